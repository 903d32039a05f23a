/*
 * Implements a view of bytes made of a pointer, a length and a shared owner that keeps the memory
 * alive. Splitting shares the owner without copying, while advancing and reading shrink the view
 * from the front. `read_u64` goes through `read_exact` and reports short input as an error;
 * `read_u8` and `read_u32` treat it as an invariant violation.
 */
#include "tessary/ownedbytes/owned_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"

namespace tessary {

// Gives empty views a non-null pointer; the byte itself is not part of any view, since their
// length is 0.
const std::uint8_t OwnedBytes::EMPTY[1] = {0};

OwnedBytes::OwnedBytes(std::vector<std::uint8_t> bytes) {
  // The data pointer is taken once the vector is in its shared home; moving the shared pointer
  // afterwards leaves the bytes in place.
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  if (!owner->empty()) {
    data_ = owner->data();
    len_ = owner->size();
  }
  owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::from_static(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return OwnedBytes();
  // With no owner, the bytes must outlive this view and everything split from it.
  return OwnedBytes(nullptr, bytes.data(), bytes.size());
}

OwnedBytes OwnedBytes::from_owner(std::shared_ptr<const void> owner,
                                  std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return OwnedBytes(std::move(owner), EMPTY, 0);
  return OwnedBytes(std::move(owner), bytes.data(), bytes.size());
}

OwnedBytes::OwnedBytes(OwnedBytes&& other) noexcept
    : owner_(std::move(other.owner_)), data_(other.data_), len_(other.len_) {
  // The owner has moved away, so keeping the old pointer here could leave it dangling.
  other.data_ = EMPTY;
  other.len_ = 0;
}

OwnedBytes& OwnedBytes::operator=(OwnedBytes&& other) noexcept {
  if (this != &other) {
    owner_ = std::move(other.owner_);
    data_ = other.data_;
    len_ = other.len_;
    other.data_ = EMPTY;
    other.len_ = 0;
  }
  return *this;
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(std::size_t n) const {
  quorvex::check_invariant(n <= len_, "mid > len");
  return {OwnedBytes(owner_, data_, n), OwnedBytes(owner_, data_ + n, len_ - n)};
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::rsplit(std::size_t n) const {
  // Checked before the subtraction, which would otherwise wrap. On ten bytes, `rsplit(3)` gives
  // seven and three.
  quorvex::check_invariant(n <= len_, "mid > len");
  return split(len_ - n);
}

void OwnedBytes::advance(std::size_t n) {
  quorvex::check_invariant(n <= len_, "mid > len");
  data_ += n;
  len_ -= n;
}

std::uint8_t OwnedBytes::read_u8() {
  quorvex::check_invariant(len_ >= 1, "mid > len");
  const std::uint8_t b = data_[0];
  advance(1);
  return b;
}

std::uint32_t OwnedBytes::read_u32() {
  quorvex::check_invariant(len_ >= 4, "mid > len");
  std::uint32_t v = 0;
  // Little-endian, taken from the highest byte down: 78 56 34 12 gives 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[i];
  advance(4);
  return v;
}

quorvex::Result<std::uint64_t, quorvex::IoError> OwnedBytes::read_u64() {
  std::uint8_t buf[8];
  TRY(read_exact(buf));
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | buf[i];
  return v;
}

std::size_t OwnedBytes::read(std::span<std::uint8_t> buffer) noexcept {
  const std::size_t n = std::min(buffer.size(), len_);
  // An empty span may hold a null pointer, which `memcpy` must not be given even for zero bytes.
  if (n > 0) std::memcpy(buffer.data(), data_, n);
  data_ += n;
  len_ -= n;
  return n;
}

quorvex::Result<void, quorvex::IoError> OwnedBytes::read_exact(std::span<std::uint8_t> buffer) {
  // Worked out first, since `read` shrinks `len_`. Short input is still consumed: with five bytes
  // left, `read_u64` fails and leaves the view empty.
  const bool complete = buffer.size() <= len_;
  read(buffer);
  if (!complete) return quorvex::make_error(quorvex::IoError::unexpected_eof());
  return {};
}

std::string OwnedBytes::debug_string() const {
  const std::size_t shown = std::min<std::size_t>(len_, 10);
  return fmt::format("OwnedBytes({}, len={})", quorvex::debug_list(std::span<const std::uint8_t>(data_, shown)),
                     len_);
}

bool operator==(const OwnedBytes& a, const OwnedBytes& b) noexcept {
  return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data_, b.data_, a.len_) == 0);
}

}  // namespace tessary
