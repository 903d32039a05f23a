// Read-only bytes kept alive by a shared owner.
//
// An `OwnedBytes` is a view (pointer and length) into a contiguous byte
// sequence whose address never moves: a byte vector, a static slice or a
// memory map. The owner is held through a reference-counted pointer, so
// slicing, splitting, advancing and copying adjust the view and the count and
// never copy bytes; the owner is released when its last view goes, from
// whichever thread drops it.
//
// Thread safety: a value is immutable apart from the consuming readers
// (`advance`, `read_*`), which only shrink the view from the front. Distinct
// values over the same owner may be used from any threads at once.
//
// Errors: the stream reads `read_u64` and `read_exact` return the
// unexpected-end-of-input I/O error "failed to fill whole buffer" on short
// input. Every other out-of-range request (`slice`, `split`, `rsplit`,
// `advance`, `read_u8`, `read_u32`) is a caller bug and throws
// `quorvex::InvariantViolation`; no operation ever reads outside the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "src/common/io_error.h"
#include "src/common/result.h"

namespace tessary {

class OwnedBytes {
 public:
  // An empty view over a static empty slice.
  OwnedBytes() noexcept = default;

  // Takes ownership of `bytes`; the view covers all of them.
  explicit OwnedBytes(std::vector<std::uint8_t> bytes);

  // A view over bytes that live for the whole process (string literals,
  // static tables). Nothing is owned.
  [[nodiscard]] static OwnedBytes from_static(std::span<const std::uint8_t> bytes) noexcept;

  // A view over `bytes`, which must lie inside memory kept alive and
  // unmoved by `owner` (a memory map, a custom buffer). The view holds one
  // reference to `owner`.
  [[nodiscard]] static OwnedBytes from_owner(std::shared_ptr<const void> owner,
                                             std::span<const std::uint8_t> bytes) noexcept;

  [[nodiscard]] static OwnedBytes empty() noexcept { return OwnedBytes(); }

  OwnedBytes(const OwnedBytes&) = default;
  OwnedBytes& operator=(const OwnedBytes&) = default;
  // A moved-from value is empty, never a view over bytes it no longer owns.
  OwnedBytes(OwnedBytes&& other) noexcept;
  OwnedBytes& operator=(OwnedBytes&& other) noexcept;
  ~OwnedBytes() = default;

  [[nodiscard]] std::size_t len() const noexcept { return len_; }
  [[nodiscard]] bool is_empty() const noexcept { return len_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> as_slice() const noexcept { return {data_, len_}; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  // What keeps the bytes alive: views over one buffer or one map share it.
  // Null for static and empty views.
  [[nodiscard]] const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
  [[nodiscard]] std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  // Bytes [start, end) of the view, sharing the owner. Requires
  // start <= end <= len().
  [[nodiscard]] OwnedBytes slice(std::size_t start, std::size_t end) const {
    quorvex::check_invariant(start <= end, "assertion failed: start <= end");
    quorvex::check_invariant(end <= len_, "assertion failed: end <= len");
    return OwnedBytes(owner_, data_ + start, end - start);
  }

  // (first n bytes, the rest). Requires n <= len(), else "mid > len".
  [[nodiscard]] std::pair<OwnedBytes, OwnedBytes> split(std::size_t n) const;

  // (all but the last n bytes, the last n bytes). Requires n <= len(), else
  // "mid > len".
  [[nodiscard]] std::pair<OwnedBytes, OwnedBytes> rsplit(std::size_t n) const;

  // Drops the first n bytes of the view. Requires n <= len(), else
  // "mid > len".
  void advance(std::size_t n);

  // The first byte, then advances by 1. Requires len() >= 1.
  std::uint8_t read_u8();
  // The first 4 bytes as little-endian u32, then advances by 4. Requires
  // len() >= 4.
  std::uint32_t read_u32();
  // The first 8 bytes as little-endian u64, then advances by 8. With fewer
  // bytes left: UnexpectedEof "failed to fill whole buffer" and the view is
  // left empty.
  [[nodiscard]] quorvex::Result<std::uint64_t, quorvex::IoError> read_u64();

  // Copies min(len(), buffer.size()) bytes into `buffer`, advances by that
  // count and returns it (0 at the end).
  std::size_t read(std::span<std::uint8_t> buffer) noexcept;
  // Fills `buffer` completely. With fewer bytes left, copies what there is,
  // leaves the view empty and fails with UnexpectedEof "failed to fill whole
  // buffer".
  [[nodiscard]] quorvex::Result<void, quorvex::IoError> read_exact(std::span<std::uint8_t> buffer);

  // "OwnedBytes([1, 2, 3], len=3)": at most the first 10 bytes in decimal.
  [[nodiscard]] std::string debug_string() const;

  // Byte-wise equality of the views (owners do not matter).
  friend bool operator==(const OwnedBytes& a, const OwnedBytes& b) noexcept;

 private:
  OwnedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t len) noexcept
      : owner_(std::move(owner)), data_(data), len_(len) {}

  static const std::uint8_t EMPTY[1];

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = EMPTY;
  std::size_t len_ = 0;
};

}  // namespace tessary
