// The footer that ends every file written through the managed directory.
//
// Layout (docs/format/tessary_footer.md): payload, the `Footer` as compact
// JSON (J bytes), J as u32 LE, the magic number 1337 as u32 LE. `FooterProxy`
// appends it when the file is terminated; `Footer::extract_footer` checks it
// and cuts it off, so format readers only ever see the payload.
//
// The CRC-32 (zlib) of the payload is compared by `check_crc`, which the
// managed directory runs before it hands a payload to a format reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "src/common/result.h"
#include "tessary/common/file_slice.h"
#include "tessary/common/writer.h"
#include "tessary/src/error/tessary_error.h"

namespace tessary {

inline constexpr std::uint32_t FOOTER_MAGIC_NUMBER = 1337;
inline constexpr std::uint32_t FOOTER_MAX_LEN = 50'000;
inline constexpr std::uint32_t INDEX_FORMAT_OLDEST_SUPPORTED_VERSION = 4;
inline constexpr std::uint32_t INDEX_FORMAT_VERSION = 7;

// The engine version written into every footer: 0.26.0, index format 7.
inline constexpr Version VERSION{0, 26, 0, INDEX_FORMAT_VERSION};

struct Footer {
  Version version;
  std::uint32_t crc = 0;

  // The compact JSON form, keys in declaration order.
  [[nodiscard]] std::string to_json() const;

  // Checks the footer at the end of `file` and splits it off. Errors are
  // I/O errors: UnexpectedEof for files too short for what they announce,
  // InvalidData for a wrong magic number, an oversized length or bad JSON.
  [[nodiscard]] static IoResult<std::pair<Footer, FileSlice>> extract_footer(
      const FileSlice& file);

  // InvalidData "File corrupted. ..." when the CRC-32 of `payload` is not
  // the one this footer records.
  [[nodiscard]] IoResult<void> check_crc(std::span<const std::uint8_t> payload) const;

  // `IndexMismatch` when the index format is outside 4..=7.
  [[nodiscard]] quorvex::Result<void, Incompatibility> is_compatible() const;
};

// A writer that passes bytes through to `writer`, keeping a running CRC-32
// of them, and appends the footer on terminate before terminating `writer`.
// Belongs to one thread. Writing after terminate is a broken invariant.
class FooterProxy final : public TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<TerminatingWrite> writer);

  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  IoResult<void> flush() override;

 public:
  IoResult<void> terminate_ref(AntiCallToken token) override;

 private:
  std::optional<unsigned long> hasher_;
  std::unique_ptr<TerminatingWrite> writer_;
};

}  // namespace tessary
