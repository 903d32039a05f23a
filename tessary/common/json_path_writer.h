// Builds the byte path under which a value inside a JSON field is indexed.
//
// Segments are joined by the separator byte 0x01; `set_end` closes the path
// with 0x00. Segment bytes are copied unchanged (a 0x01 or 0x00 inside a key
// is not escaped). With `expand_dots`, every '.' of a pushed segment becomes
// a separator too; there is no escape form at this level (paths that users
// write with escaped dots are split into segments before they get here).
//
// Thread safety: one thread at a time. Errors: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

inline constexpr char JSON_PATH_SEGMENT_SEP = '\x01';
inline constexpr char JSON_END_OF_PATH = '\x00';

// Rewrites every `needle` byte of `bytes` as `replacement`, in place.
void replace_in_place(std::uint8_t needle, std::uint8_t replacement, std::span<std::uint8_t> bytes) noexcept;

class JsonPathWriter {
 public:
  // Empty, with `expand_dots` off.
  JsonPathWriter() = default;
  [[nodiscard]] static JsonPathWriter with_expand_dots(bool expand_dots) {
    JsonPathWriter w;
    w.expand_dots_ = expand_dots;
    return w;
  }

  void set_expand_dots(bool expand_dots) noexcept { expand_dots_ = expand_dots; }

  // Appends a separator (unless this is the first segment) and `segment`.
  void push(std::string_view segment);
  // Removes the last pushed segment with its separator; nothing when none
  // was pushed.
  void pop();
  // Appends the end byte 0x00.
  void set_end() { path_.push_back(JSON_END_OF_PATH); }
  // Empties the path and the pushed segments; `expand_dots` stays.
  void clear() noexcept {
    path_.clear();
    indices_.clear();
  }

  [[nodiscard]] std::string_view as_str() const noexcept { return path_; }
  [[nodiscard]] std::string into_string() && noexcept { return std::move(path_); }

 private:
  std::string path_;
  std::vector<std::size_t> indices_;
  bool expand_dots_ = false;
};

}  // namespace tessary
