/*
 * Writes integers, floats, strings and byte lists as a compact byte stream and reads them back
 * with bounds checks. On the writing side, integers wider than a byte go through put_varint,
 * signed ones after zigzag, and a refused string leaves an error that comes out in finish. On the
 * reading side, read_varint and read_raw check the bounds, and the typed reads convert what they
 * return. Reads made of several steps save the start position and restore it when a later check
 * fails. The stream carries no field types, so reads must follow the order and widths of the
 * writes.
 */
#include "src/common/codec.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "src/common/utf8.h"

namespace quorvex::codec {
namespace {

// Zigzag maps signed values to unsigned ones so that small magnitudes of
// either sign stay short: 0, -1, 1, -2 ... become 0, 1, 2, 3 ... Written in
// unsigned arithmetic so that no shift of a negative value is involved.
std::uint64_t zigzag_encode(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  // All ones for a negative value, zero otherwise. For -2 the shifted bits end in 0xFC, and
  // flipping them all gives 3.
  const std::uint64_t sign_mask = std::uint64_t{0} - (bits >> 63);
  return (bits << 1) ^ sign_mask;
}

std::int64_t zigzag_decode(std::uint64_t code) {
  // The low bit holds the sign. Code 3 gives an all-ones mask, and flipping 3 >> 1 = 1 yields -2.
  const std::uint64_t sign_mask = std::uint64_t{0} - (code & 1);
  return static_cast<std::int64_t>((code >> 1) ^ sign_mask);
}

// Shifting makes the output independent of the host's byte order: 0x01020304 in 4 bytes becomes 04
// 03 02 01. `bytes` must not exceed 8, or the shift would reach the width of the type.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t bits, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Inverse of append_le, with the same limit of 8 bytes.
std::uint64_t load_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) bits |= std::uint64_t{bytes[i]} << (8 * i);
  return bits;
}

// `need` and `have` both count from `pos`, not from the start of the input.
CodecError unexpected_end(std::size_t pos, std::size_t need, std::size_t have) {
  return CodecError(CodecErrorKind::UnexpectedEnd,
                    fmt::format("unexpected end of input at offset {}: need {} bytes, have {}", pos,
                                need, have));
}

}  // namespace

// Widening to 64 bits keeps the sign, and the zigzag code still fits the original width: -32768
// becomes 65535, within the 16 bits read_i16 allows.
void Encoder::put_i16(std::int16_t value) { put_varint(zigzag_encode(value)); }
void Encoder::put_i32(std::int32_t value) { put_varint(zigzag_encode(value)); }
void Encoder::put_i64(std::int64_t value) { put_varint(zigzag_encode(value)); }

// The bit pattern is written unchanged, so negative zero and NaN payloads are kept.
void Encoder::put_f32(float value) { append_le(out_, std::bit_cast<std::uint32_t>(value), 4); }
void Encoder::put_f64(double value) { append_le(out_, std::bit_cast<std::uint64_t>(value), 8); }

void Encoder::put_str(std::string_view text) {
  // Checked before the length goes out, so a refused string leaves no partial field behind. Later
  // puts still append, but finish then returns the error instead of the bytes.
  if (auto bad = find_utf8_error(text)) {
    // Only the first failure is kept.
    if (!error_) {
      error_ = true;
      error_message_ = fmt::format("string to encode is not valid UTF-8: {}", bad->to_string());
    }
    return;
  }
  put_varint(text.size());
  out_.insert(out_.end(), text.begin(), text.end());
}

void Encoder::put_bytes(std::span<const std::uint8_t> bytes) {
  put_varint(bytes.size());
  put_raw(bytes);
}

void Encoder::put_raw(std::span<const std::uint8_t> bytes) {
  // The span must not point into this encoder's own buffer, because vector insertion does not
  // allow a source range inside the vector itself.
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Encoder::put_varint(std::uint64_t value) {
  // Low seven bits go first, with the high bit set while more follow: 300 becomes AC 02. Zero
  // skips the loop and still takes one byte.
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

// Moves the buffer or the message out, so the encoder is spent afterwards.
CodecResult<std::vector<std::uint8_t>> Encoder::finish() && {
  if (error_) return make_error(CodecError(CodecErrorKind::InvalidUtf8, std::move(error_message_)));
  return std::move(out_);
}

// The two limits must belong together: the bytes before the last carry 7 bits each, and the last
// must have between 1 and 7 left. 3 bytes for 16 bits leave 2, 5 for 32 leave 4, and 10 for 64
// leave 1.
CodecResult<std::uint64_t> Decoder::read_varint(unsigned max_bytes, unsigned width_bits) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    // Tested before each byte is touched. `pos_` has not moved yet, so the error names the start
    // of the varint.
    if (pos_ + i >= input_.size()) return make_error(unexpected_end(pos_, i + 1, i));
    const std::uint8_t byte = input_[pos_ + i];
    const bool last_allowed = i + 1 == max_bytes;
    if (last_allowed) {
      if (byte & 0x80) {
        return make_error(CodecError(
            CodecErrorKind::VarintTooLong,
            fmt::format("varint at offset {} is longer than {} bytes", pos_, max_bytes)));
      }
      // The last byte may only carry the bits the width has left.
      const unsigned spare_bits = width_bits - 7 * i;
      // For 16 bits the third byte may be at most 3: FF FF 03 is 65535, while FF FF 04 is refused.
      if ((std::uint64_t{byte} >> spare_bits) != 0) {
        return make_error(CodecError(
            CodecErrorKind::VarintOverflow,
            fmt::format("varint at offset {} does not fit in {} bits", pos_, width_bits)));
      }
    }
    // Padded forms are accepted, so 80 00 reads as 0 just as 00 does.
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) {
      // The only place the position moves, which leaves it untouched on every failure.
      pos_ += i + 1;
      return value;
    }
  }
  // Unreachable: the last allowed byte either ends the varint or fails.
  return make_error(CodecError(CodecErrorKind::VarintTooLong, "malformed varint"));
}

CodecResult<std::uint8_t> Decoder::read_u8() {
  if (remaining() < 1) return make_error(unexpected_end(pos_, 1, 0));
  return input_[pos_++];
}

CodecResult<std::uint16_t> Decoder::read_u16() {
  ASSIGN_OR_RETURN(const std::uint64_t v, read_varint(3, 16));
  // The width check in read_varint means this cast drops no bits.
  return static_cast<std::uint16_t>(v);
}

CodecResult<std::uint32_t> Decoder::read_u32() {
  ASSIGN_OR_RETURN(const std::uint64_t v, read_varint(5, 32));
  return static_cast<std::uint32_t>(v);
}

CodecResult<std::uint64_t> Decoder::read_u64() { return read_varint(10, 64); }

CodecResult<std::int16_t> Decoder::read_i16() {
  ASSIGN_OR_RETURN(const std::uint64_t v, read_varint(3, 16));
  return static_cast<std::int16_t>(zigzag_decode(v));
}

CodecResult<std::int32_t> Decoder::read_i32() {
  ASSIGN_OR_RETURN(const std::uint64_t v, read_varint(5, 32));
  return static_cast<std::int32_t>(zigzag_decode(v));
}

CodecResult<std::int64_t> Decoder::read_i64() {
  ASSIGN_OR_RETURN(const std::uint64_t v, read_varint(10, 64));
  return zigzag_decode(v);
}

CodecResult<std::uint8_t> Decoder::read_flag(CodecErrorKind kind, const char* what) {
  if (remaining() < 1) return make_error(unexpected_end(pos_, 1, 0));
  // Looks at the byte without consuming it, so a bad value leaves the position on it.
  const std::uint8_t byte = input_[pos_];
  if (byte > 1) {
    return make_error(CodecError(
        kind, fmt::format("invalid {} byte {} at offset {}, expected 0 or 1", what, byte, pos_)));
  }
  ++pos_;
  return byte;
}

CodecResult<bool> Decoder::read_bool() {
  ASSIGN_OR_RETURN(const std::uint8_t b, read_flag(CodecErrorKind::InvalidBool, "bool"));
  return b == 1;
}

CodecResult<bool> Decoder::read_option_tag() {
  ASSIGN_OR_RETURN(const std::uint8_t b, read_flag(CodecErrorKind::InvalidOptionTag, "option tag"));
  return b == 1;
}

CodecResult<float> Decoder::read_f32() {
  ASSIGN_OR_RETURN(const auto bytes, read_raw(4));
  return std::bit_cast<float>(static_cast<std::uint32_t>(load_le(bytes)));
}

CodecResult<double> Decoder::read_f64() {
  ASSIGN_OR_RETURN(const auto bytes, read_raw(8));
  return std::bit_cast<double>(load_le(bytes));
}

CodecResult<std::span<const std::uint8_t>> Decoder::read_raw(std::size_t count) {
  // Comparing with the remaining bytes avoids `pos_ + count`, which could wrap for a huge count.
  if (remaining() < count) return make_error(unexpected_end(pos_, count, remaining()));
  const auto bytes = input_.subspan(pos_, count);
  pos_ += count;
  return bytes;
}

// On success the position is just past the prefix and at least the returned number of bytes
// remain, so callers can take the subspan without another check.
CodecResult<std::size_t> Decoder::read_length(std::size_t max_len) {
  const std::size_t start = pos_;
  ASSIGN_OR_RETURN(const std::uint64_t len, read_varint(10, 64));
  if (len > max_len) {
    pos_ = start;
    return make_error(CodecError(
        CodecErrorKind::LengthTooLarge,
        fmt::format("length {} at offset {} exceeds the limit of {}", len, start, max_len)));
  }
  if (len > remaining()) {
    // Taken before the position is restored, since remaining() depends on it and would otherwise
    // count the prefix too.
    const std::size_t have = remaining();
    pos_ = start;
    return make_error(CodecError(
        CodecErrorKind::LengthTooLarge,
        fmt::format("length {} at offset {} exceeds the {} bytes remaining", len, start, have)));
  }
  return static_cast<std::size_t>(len);
}

CodecResult<std::span<const std::uint8_t>> Decoder::read_bytes_view(std::size_t max_len) {
  ASSIGN_OR_RETURN(const std::size_t len, read_length(max_len));
  // The view points into the caller's input and is valid only as long as that buffer is.
  const auto bytes = input_.subspan(pos_, len);
  pos_ += len;
  return bytes;
}

CodecResult<std::vector<std::uint8_t>> Decoder::read_bytes(std::size_t max_len) {
  // The length has passed its checks before the copy allocates, so the allocation cannot exceed
  // the input's size.
  ASSIGN_OR_RETURN(const auto bytes, read_bytes_view(max_len));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

CodecResult<std::string_view> Decoder::read_str_view(std::size_t max_len) {
  // read_bytes_view has already moved past the text when the UTF-8 check runs, so a failure there
  // must rewind over prefix and text.
  const std::size_t start = pos_;
  ASSIGN_OR_RETURN(const auto bytes, read_bytes_view(max_len));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto bad = find_utf8_error(text)) {
    pos_ = start;
    return make_error(CodecError(
        CodecErrorKind::InvalidUtf8,
        fmt::format("string at offset {} is not valid UTF-8: {}", start, bad->to_string())));
  }
  return text;
}

CodecResult<std::string> Decoder::read_str(std::size_t max_len) {
  ASSIGN_OR_RETURN(const std::string_view text, read_str_view(max_len));
  return std::string(text);
}

// With a minimum element size of 4 and 10 bytes left after the count, 2 elements pass and 3 are
// refused. A minimum of 0 leaves `max_count` as the only bound.
CodecResult<std::size_t> Decoder::read_len(std::size_t min_element_size, std::size_t max_count) {
  const std::size_t start = pos_;
  ASSIGN_OR_RETURN(const std::uint64_t count, read_varint(10, 64));
  if (count > max_count) {
    pos_ = start;
    return make_error(CodecError(
        CodecErrorKind::LengthTooLarge,
        fmt::format("count {} at offset {} exceeds the limit of {}", count, start, max_count)));
  }
  // Division keeps the test free of overflow for any count.
  if (min_element_size > 0 && count > remaining() / min_element_size) {
    const std::size_t have = remaining();
    pos_ = start;
    return make_error(CodecError(
        CodecErrorKind::LengthTooLarge,
        fmt::format("count {} at offset {} of elements of at least {} bytes exceeds the {} bytes "
                    "remaining",
                    count, start, min_element_size, have)));
  }
  return static_cast<std::size_t>(count);
}

CodecResult<std::uint32_t> Decoder::read_variant(std::uint32_t variant_count) {
  const std::size_t start = pos_;
  ASSIGN_OR_RETURN(const std::uint64_t index, read_varint(5, 32));
  // A `variant_count` of 0 refuses every index.
  if (index >= variant_count) {
    pos_ = start;
    return make_error(CodecError(CodecErrorKind::InvalidVariant,
                                 fmt::format("invalid variant index {} at offset {}, expected "
                                             "less than {}",
                                             index, start, variant_count)));
  }
  return static_cast<std::uint32_t>(index);
}

}  // namespace quorvex::codec
