// `SegmentId`: the 16-byte UUID that names one segment of an engine index.
//
// Text forms: 32 lowercase hex digits for segment file names
// (`uuid_string`), the hyphenated 8-4-4-4-12 form inside meta.json
// (`hyphenated`), the first 8 digits for debug text (`short_uuid_string`),
// and the debug form Seg("1a2b3c4d"). `parse` reads the 32-digit, hyphenated,
// braced and "urn:uuid:" forms, in either case.
//
// Plain value; safe from any thread. `generate_random` uses the system's
// random source through libuuid.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "src/common/result.h"

namespace tessary {

// The operation sequence number of an index writer.
using Opstamp = std::uint64_t;

class SegmentId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr SegmentId() noexcept = default;
  constexpr explicit SegmentId(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // A fresh random (version 4) UUID.
  [[nodiscard]] static SegmentId generate_random();
  // Parses any of the four text forms; the error is a description of what
  // is wrong with the text.
  [[nodiscard]] static quorvex::Result<SegmentId, std::string> parse(std::string_view text);

  [[nodiscard]] const Bytes& as_bytes() const noexcept { return bytes_; }
  // 32 lowercase hex digits.
  [[nodiscard]] std::string uuid_string() const;
  // 8-4-4-4-12 lowercase hex digits joined by '-'.
  [[nodiscard]] std::string hyphenated() const;
  // The first 8 characters of `uuid_string`.
  [[nodiscard]] std::string short_uuid_string() const;
  // Seg("1a2b3c4d").
  [[nodiscard]] std::string debug_string() const;

  friend constexpr auto operator<=>(const SegmentId&, const SegmentId&) noexcept = default;

  template <class H>
  friend H AbslHashValue(H h, const SegmentId& id) {
    return H::combine(std::move(h), id.bytes_);
  }

 private:
  Bytes bytes_{};
};

}  // namespace tessary

template <>
struct std::hash<tessary::SegmentId> {
  std::size_t operator()(const tessary::SegmentId& id) const noexcept;
};
