// The compact record codec shared by every subsystem's binary blobs
// (byte layout: docs/format/compact_codec.md).
//
// Values are written one after another with no names, tags or padding:
//   u8                  one raw byte
//   u16, u32, u64       unsigned LEB128 varint (at most 3, 5, 10 bytes)
//   i16, i32, i64       zigzag, then as the unsigned varint of that width
//   bool, option tag    one byte, 0 or 1
//   f32, f64            IEEE 754 bits, little-endian
//   string              varint byte length, then the UTF-8 bytes
//   byte list           varint length, then the bytes
//   sequence, map       varint element count, then the elements
//   enum variant        varint of the variant's declaration index
//
// `Encoder` appends to a byte vector it owns. `Decoder` reads from the front
// of a borrowed byte span and never reads outside it. Every length or count
// is checked against the bytes that remain and against a cap before the
// caller (or the decoder) reserves memory, so hostile input costs at most
// the caps. Bytes after the last value are the caller's to ignore.
//
// Neither type is thread-safe; each is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"

namespace quorvex::codec {

// Default ceiling for string and byte-list lengths and sequence counts.
// Callers that know a tighter bound for a field pass it explicitly.
inline constexpr std::size_t MAX_LENGTH = std::size_t{1} << 31;

enum class CodecErrorKind {
  UnexpectedEnd,     // input ends inside a value
  VarintTooLong,     // more bytes than the width allows
  VarintOverflow,    // the last byte sets bits beyond the width
  InvalidBool,       // bool byte other than 0 or 1
  InvalidOptionTag,  // option byte other than 0 or 1
  InvalidUtf8,       // string bytes are not UTF-8
  LengthTooLarge,    // length or count above the cap or the remaining bytes
  InvalidVariant,    // enum index not below the number of variants
  Custom,            // a caller's own validation of decoded data
};

// A decoding (or encoding) failure with its descriptive text. Copyable,
// immutable once made.
class CodecError {
 public:
  CodecError(CodecErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An error of the caller's own validation (a bitmap that does not parse,
  // an index out of range) carried as a codec error.
  [[nodiscard]] static CodecError custom(std::string message) {
    return CodecError(CodecErrorKind::Custom, std::move(message));
  }

  [[nodiscard]] CodecErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  CodecErrorKind kind_;
  std::string message_;
};

template <class T>
using CodecResult = Result<T, CodecError>;

class Encoder {
 public:
  Encoder() = default;
  // Appends after `prefix` (for example a header the caller wrote first).
  explicit Encoder(std::vector<std::uint8_t> prefix) : out_(std::move(prefix)) {}

  void put_u8(std::uint8_t value) { out_.push_back(value); }
  void put_u16(std::uint16_t value) { put_varint(value); }
  void put_u32(std::uint32_t value) { put_varint(value); }
  void put_u64(std::uint64_t value) { put_varint(value); }
  void put_i16(std::int16_t value);
  void put_i32(std::int32_t value);
  void put_i64(std::int64_t value);
  void put_bool(bool value) { out_.push_back(value ? 1 : 0); }
  void put_f32(float value);
  void put_f64(double value);

  // Writes the length and the bytes. Text that is not UTF-8 could never be
  // read back, so it is refused: nothing is written and `finish` reports it.
  void put_str(std::string_view text);
  void put_bytes(std::span<const std::uint8_t> bytes);
  // Element count of a sequence or map; the elements follow.
  void put_len(std::size_t count) { put_varint(count); }
  void put_variant(std::uint32_t index) { put_varint(index); }
  // 0 for an absent optional value, 1 for a present one (which follows).
  void put_option_tag(bool present) { put_bool(present); }
  // Bytes as they are, with no length (fixed-size fields).
  void put_raw(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::size_t size() const { return out_.size(); }
  [[nodiscard]] bool ok() const { return !error_; }

  // The bytes written, or the first error met while writing.
  [[nodiscard]] CodecResult<std::vector<std::uint8_t>> finish() &&;

 private:
  void put_varint(std::uint64_t value);

  std::vector<std::uint8_t> out_;
  bool error_ = false;
  std::string error_message_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> input) : input_(input) {}

  // Every read either returns a value and advances past it, or returns an
  // error and leaves the position where it was.
  [[nodiscard]] CodecResult<std::uint8_t> read_u8();
  [[nodiscard]] CodecResult<std::uint16_t> read_u16();
  [[nodiscard]] CodecResult<std::uint32_t> read_u32();
  [[nodiscard]] CodecResult<std::uint64_t> read_u64();
  [[nodiscard]] CodecResult<std::int16_t> read_i16();
  [[nodiscard]] CodecResult<std::int32_t> read_i32();
  [[nodiscard]] CodecResult<std::int64_t> read_i64();
  [[nodiscard]] CodecResult<bool> read_bool();
  [[nodiscard]] CodecResult<float> read_f32();
  [[nodiscard]] CodecResult<double> read_f64();

  // A string of at most `max_len` bytes that must be valid UTF-8.
  [[nodiscard]] CodecResult<std::string> read_str(std::size_t max_len = MAX_LENGTH);
  // The same without copying: a view into the input.
  [[nodiscard]] CodecResult<std::string_view> read_str_view(std::size_t max_len = MAX_LENGTH);
  // A byte list of at most `max_len` bytes.
  [[nodiscard]] CodecResult<std::vector<std::uint8_t>> read_bytes(std::size_t max_len = MAX_LENGTH);
  [[nodiscard]] CodecResult<std::span<const std::uint8_t>> read_bytes_view(
      std::size_t max_len = MAX_LENGTH);

  // Element count of a sequence or map whose every element takes at least
  // `min_element_size` bytes (0 for elements that may be empty). The count
  // is refused when it is above `max_count` or when that many elements
  // cannot fit in the remaining bytes, so reserving `count` elements is safe.
  [[nodiscard]] CodecResult<std::size_t> read_len(std::size_t min_element_size,
                                                  std::size_t max_count = MAX_LENGTH);
  // Declaration index of an enum variant; it must be below `variant_count`.
  [[nodiscard]] CodecResult<std::uint32_t> read_variant(std::uint32_t variant_count);
  // True when an optional value follows.
  [[nodiscard]] CodecResult<bool> read_option_tag();
  // Exactly `count` bytes as they are.
  [[nodiscard]] CodecResult<std::span<const std::uint8_t>> read_raw(std::size_t count);

  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return input_.size() - pos_; }

 private:
  [[nodiscard]] CodecResult<std::uint64_t> read_varint(unsigned max_bytes, unsigned width_bits);
  [[nodiscard]] CodecResult<std::uint8_t> read_flag(CodecErrorKind kind, const char* what);
  [[nodiscard]] CodecResult<std::size_t> read_length(std::size_t max_len);

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

}  // namespace quorvex::codec
