// Version records, version mismatches and the data-corruption record.
//
// Plain immutable values; safe to copy and hand between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessary {

// The engine version and index format that wrote a file.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t index_format_version = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// Why an index cannot be opened by this library.
class Incompatibility {
 public:
  struct IndexMismatch {
    Version library_version;
    Version index_version;
  };
  struct CompressionMismatch {
    std::string library_compression_format;
    std::string index_compression_format;
  };
  using Variant = std::variant<IndexMismatch, CompressionMismatch>;

  Incompatibility(Variant v) : v_(std::move(v)) {}  // NOLINT: each case converts

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  // "{reason}. {advice}":
  //   "Library version: 7, index version: 9. Change tessary to a version
  //    compatible with index format 9 (e.g. 0.30.x) and rebuild your project."
  //   "Library was compiled with \"lz4\" compression, index was compressed
  //    with \"zstd\". Change the feature flag to \"zstd\" and rebuild the library"
  [[nodiscard]] std::string debug_string() const;

 private:
  Variant v_;
};

// A damaged file: what is wrong and, when known, which file.
class DataCorruption {
 public:
  DataCorruption(std::string filepath, std::string comment)
      : filepath_(std::move(filepath)), comment_(std::move(comment)) {}
  [[nodiscard]] static DataCorruption comment_only(std::string comment) {
    DataCorruption c(std::string(), std::move(comment));
    c.filepath_.reset();
    return c;
  }

  [[nodiscard]] const std::optional<std::string>& filepath() const noexcept { return filepath_; }
  [[nodiscard]] const std::string& comment() const noexcept { return comment_; }
  // "Data corruption (in file `\"meta.json\"`): {comment}." — the file part
  // only when a path is known, the path in quoted form.
  [[nodiscard]] std::string debug_string() const;

 private:
  std::optional<std::string> filepath_;
  std::string comment_;
};

}  // namespace tessary
