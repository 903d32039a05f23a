// Fixed-width bit packing: the writer and the bit-width rule.
//
// Value i of width b occupies bits [i*b, (i+1)*b) of a little-endian bit
// stream (bit j is bit j%8 of byte j/8), least significant bit first, with no
// header, no padding and no trailing bytes after the one holding the last
// bit. Widths are 0..56 or exactly 64. Byte layout: docs/format/tessary_bitpacked.md.
//
// Thread safety: `BitPacker` belongs to one thread at a time; the free
// functions are pure.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tessary {

// The number of significant bits of `max_value` (0 for 0), rounded up to 64
// when above 56: the readers load one unaligned 8-byte word per value, which
// holds at most 56 bits plus a sub-byte shift.
[[nodiscard]] std::uint8_t compute_num_bits(std::uint64_t max_value) noexcept;

// Appends values of a given width to a byte stream. Whole 8-byte words are
// emitted as they fill; `flush` emits the pending bits as ceil(pending/8)
// bytes. A packer must be flushed once after its last value.
class BitPacker {
 public:
  BitPacker() = default;

  // Appends `value` with `num_bits` bits (0..64; more throws
  // `quorvex::InvariantViolation`). Precondition: `value` is below
  // 2^num_bits; the packer does not mask it.
  void write(std::uint64_t value, std::uint8_t num_bits, std::vector<std::uint8_t>& output) {
    if (push(value, num_bits)) append(output);
  }

  // The same over a byte sink offering `write_all(std::span<const uint8_t>)`
  // that returns a `tl::expected<void, E>`: the sink's error is passed on.
  template <class Sink>
  auto write(std::uint64_t value, std::uint8_t num_bits, Sink& sink)
      -> decltype(sink.write_all(std::span<const std::uint8_t>())) {
    if (push(value, num_bits)) return sink.write_all(std::span<const std::uint8_t>(word_));
    return {};
  }

  // Emits the pending bits, if any, and clears them.
  void flush(std::vector<std::uint8_t>& output) {
    const std::size_t n = take_pending();
    output.insert(output.end(), word_, word_ + n);
  }

  template <class Sink>
  auto flush(Sink& sink) -> decltype(sink.write_all(std::span<const std::uint8_t>())) {
    const std::size_t n = take_pending();
    if (n == 0) return {};
    return sink.write_all(std::span<const std::uint8_t>(word_, n));
  }

 private:
  // Adds the value to the pending bits; returns true when a full word is in
  // `word_` and must be emitted.
  bool push(std::uint64_t value, std::uint8_t num_bits);
  // Moves the pending bits into `word_` and returns how many bytes of it
  // hold them.
  std::size_t take_pending() noexcept;
  void append(std::vector<std::uint8_t>& output) const {
    output.insert(output.end(), word_, word_ + sizeof(word_));
  }

  std::uint64_t mini_buffer_ = 0;
  std::uint32_t mini_buffer_written_ = 0;
  std::uint8_t word_[8] = {};
};

}  // namespace tessary
