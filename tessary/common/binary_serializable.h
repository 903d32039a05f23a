// The engine's primitive binary encodings (byte layout:
// docs/format/tessary_binary_encodings.md).
//
// `BinarySerializable<T>` is specialised for each encoded type with
//   static IoResult<void> serialize(const T&, Write&);
//   template <ByteReader R> static IoResult<T> deserialize(R&);
// and the free functions `serialize`, `deserialize<T>` and `num_bytes` use
// it. Encoded types: u8, u16, u32, u64, i64, u128 (fixed-width
// little-endian), f64 (IEEE bits, little-endian), bool (one byte), `VInt`,
// `VIntU128`, `std::string` (VInt byte length, then UTF-8), byte vectors
// (VInt length, then the bytes) and vectors of any encoded type (VInt count,
// then the items). `std::string_view` and byte spans serialize like strings
// and byte vectors.
//
// Readers are consumed from the front: an `OwnedBytes` or a
// `std::span<const std::uint8_t>` (a byte slice advanced past each value).
// On failure the reader is left behind the bytes that were examined.
//
// Errors (I/O error values, never exceptions):
// - a short fixed-width value, string or byte vector: UnexpectedEof "failed
//   to fill whole buffer", the reader left empty;
// - a VInt without its end byte: InvalidData "Reach end of buffer while
//   reading VInt" (input ended) or "VInt is longer than 10 bytes" (u64) /
//   "VInt is longer than 19 bytes" (u128); a last byte whose bits do not fit
//   the width: InvalidData "VInt overflows 64 bits" / "... 128 bits";
// - a bool byte of 2 or more: InvalidData "invalid bool value on
//   deserialization, data corrupted";
// - string bytes that are not UTF-8: InvalidData "stream did not contain
//   valid UTF-8".
// A length or count read from input never reserves more memory than the
// remaining input could fill.
//
// Thread safety: stateless; readers and writers belong to the caller.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/common/utf8.h"
#include "tessary/common/io_error.h"
#include "tessary/common/vint.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary {

using u128 = unsigned __int128;

// Readers

// Access to the unread bytes of a reader and a way to consume them.
inline std::span<const std::uint8_t> reader_view(const OwnedBytes& r) noexcept { return r.as_slice(); }
inline void reader_consume(OwnedBytes& r, std::size_t n) { r.advance(n); }
inline std::span<const std::uint8_t> reader_view(const std::span<const std::uint8_t>& r) noexcept { return r; }
inline void reader_consume(std::span<const std::uint8_t>& r, std::size_t n) { r = r.subspan(n); }

template <class R>
concept ByteReader = requires(R& r, std::size_t n) {
  { reader_view(r) } -> std::convertible_to<std::span<const std::uint8_t>>;
  reader_consume(r, n);
};

// Takes exactly `n` bytes from the front of `reader`; with fewer left, takes
// them all and fails with UnexpectedEof.
template <ByteReader R>
[[nodiscard]] IoResult<std::span<const std::uint8_t>> read_exactly(R& reader, std::size_t n) {
  const std::span<const std::uint8_t> view = reader_view(reader);
  if (view.size() < n) {
    reader_consume(reader, view.size());
    return quorvex::make_error(IoError::unexpected_eof());
  }
  reader_consume(reader, n);
  return view.first(n);
}

// Variable-length integers

struct VInt {
  std::uint64_t value = 0;

  // Writes the encoding at the front of `buffer`; returns its length.
  std::size_t serialize_into(std::array<std::uint8_t, VINT_MAX_LEN_U64>& buffer) const noexcept {
    return vint_serialize_into(value, buffer);
  }
  void serialize_into_vec(std::vector<std::uint8_t>& out) const { vint_serialize_into_vec(value, out); }

  // Decodes a u64 from the front of `reader`.
  template <ByteReader R>
  [[nodiscard]] static IoResult<std::uint64_t> deserialize_u64(R& reader);

  friend bool operator==(const VInt&, const VInt&) = default;
};

struct VIntU128 {
  u128 value = 0;
  friend bool operator==(const VIntU128&, const VIntU128&) = default;
};

namespace encoding_detail {

// Decodes one VInt of at most `MaxLen` bytes into a `T`.
template <class T, std::size_t MaxLen, ByteReader R>
IoResult<T> read_vint(R& reader, const char* too_long, const char* overflow) {
  constexpr unsigned BITS = sizeof(T) * 8;
  const std::span<const std::uint8_t> view = reader_view(reader);
  const std::uint8_t* p = view.data();
  if constexpr (std::same_as<T, std::uint64_t> && std::endian::native == std::endian::little) {
    // With 8 bytes at hand, a number of up to 8 bytes is decoded without a
    // branch per byte: find the end byte, then squeeze the 7-bit groups
    // together pairwise.
    if (view.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t stops = word & 0x8080808080808080ull;
      if (stops != 0) {
        const unsigned len = (static_cast<unsigned>(std::countr_zero(stops)) >> 3) + 1;
        std::uint64_t x = word & 0x7F7F7F7F7F7F7F7Full;
        if (len < 8) x &= (std::uint64_t{1} << (8 * len)) - 1;
        x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
        x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
        x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
        reader_consume(reader, len);
        return x;
      }
    }
  }
  const std::size_t limit = view.size() < MaxLen ? view.size() : MaxLen;
  T value = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t b = p[i];
    // 7 * i <= 7 * (MaxLen - 1) < BITS: no shift reaches the width.
    value |= static_cast<T>(b & 0x7Fu) << (7 * i);
    if (b & 0x80u) {
      reader_consume(reader, i + 1);
      // The last possible byte may only carry the bits left of the width.
      if (i == MaxLen - 1 && ((b & 0x7Fu) >> (BITS - 7 * (MaxLen - 1))) != 0) {
        return quorvex::make_error(invalid_data(overflow));
      }
      return value;
    }
  }
  reader_consume(reader, limit);
  if (limit == MaxLen) return quorvex::make_error(invalid_data(too_long));
  return quorvex::make_error(invalid_data("Reach end of buffer while reading VInt"));
}

}  // namespace encoding_detail

template <ByteReader R>
IoResult<std::uint64_t> VInt::deserialize_u64(R& reader) {
  return encoding_detail::read_vint<std::uint64_t, VINT_MAX_LEN_U64>(reader, "VInt is longer than 10 bytes",
                                                                     "VInt overflows 64 bits");
}

// The u32 form read from file bytes: like `read_u32_vint`, but a missing end
// byte is the InvalidData error "Corrupted data. Invalid VInt 32" instead of
// a stop. The slice is advanced only on success.
[[nodiscard]] IoResult<std::uint32_t> try_read_u32_vint(std::span<const std::uint8_t>& bytes);

// The encodings

template <class T>
struct BinarySerializable;

template <class T>
concept Serializable = requires(const T& v, Write& w) {
  { BinarySerializable<T>::serialize(v, w) } -> std::same_as<IoResult<void>>;
};

template <Serializable T>
[[nodiscard]] IoResult<void> serialize(const T& value, Write& writer) {
  return BinarySerializable<T>::serialize(value, writer);
}

template <class T, ByteReader R>
[[nodiscard]] IoResult<T> deserialize(R& reader) {
  return BinarySerializable<T>::deserialize(reader);
}

// The encoded size in bytes.
template <Serializable T>
[[nodiscard]] std::uint64_t num_bytes(const T& value) {
  ByteCounter counter;
  (void)BinarySerializable<T>::serialize(value, counter);  // a counter never fails
  return counter.count();
}

namespace encoding_detail {

template <class T>
IoResult<void> write_le(T value, Write& writer) {
  std::uint8_t buf[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    buf[i] = static_cast<std::uint8_t>(value & 0xFF);
    if constexpr (sizeof(T) > 1) value >>= 8;
  }
  return writer.write_all(buf);
}

template <class T, ByteReader R>
IoResult<T> read_le(R& reader) {
  ASSIGN_OR_RETURN(auto bytes, read_exactly(reader, sizeof(T)));
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    if constexpr (sizeof(T) > 1) value <<= 8;
    value |= bytes[i];
  }
  return value;
}

inline IoResult<void> write_length_prefixed(std::span<const std::uint8_t> bytes, Write& writer) {
  std::array<std::uint8_t, VINT_MAX_LEN_U64> prefix;
  const std::size_t n = vint_serialize_into(bytes.size(), prefix);
  TRY(writer.write_all(std::span<const std::uint8_t>(prefix.data(), n)));
  return writer.write_all(bytes);
}

// The bytes of a length-prefixed string or byte vector. A length beyond the
// input fails with UnexpectedEof rather than yielding a truncated value.
template <ByteReader R>
IoResult<std::span<const std::uint8_t>> read_length_prefixed(R& reader) {
  ASSIGN_OR_RETURN(std::uint64_t len, VInt::deserialize_u64(reader));
  const std::size_t available = reader_view(reader).size();
  if (len > available) {
    reader_consume(reader, available);
    return quorvex::make_error(IoError::unexpected_eof());
  }
  return read_exactly(reader, static_cast<std::size_t>(len));
}

}  // namespace encoding_detail

template <class T>
  requires(std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t> ||
           std::same_as<T, std::uint64_t> || std::same_as<T, u128>)
struct BinarySerializable<T> {
  static IoResult<void> serialize(const T& value, Write& writer) { return encoding_detail::write_le<T>(value, writer); }
  template <ByteReader R>
  static IoResult<T> deserialize(R& reader) {
    return encoding_detail::read_le<T>(reader);
  }
};

template <>
struct BinarySerializable<std::int64_t> {
  static IoResult<void> serialize(const std::int64_t& value, Write& writer) {
    return encoding_detail::write_le<std::uint64_t>(static_cast<std::uint64_t>(value), writer);
  }
  template <ByteReader R>
  static IoResult<std::int64_t> deserialize(R& reader) {
    ASSIGN_OR_RETURN(std::uint64_t bits, encoding_detail::read_le<std::uint64_t>(reader));
    return static_cast<std::int64_t>(bits);
  }
};

template <>
struct BinarySerializable<double> {
  static IoResult<void> serialize(const double& value, Write& writer) {
    return encoding_detail::write_le<std::uint64_t>(std::bit_cast<std::uint64_t>(value), writer);
  }
  template <ByteReader R>
  static IoResult<double> deserialize(R& reader) {
    ASSIGN_OR_RETURN(std::uint64_t bits, encoding_detail::read_le<std::uint64_t>(reader));
    return std::bit_cast<double>(bits);
  }
};

template <>
struct BinarySerializable<bool> {
  static IoResult<void> serialize(const bool& value, Write& writer) {
    const std::uint8_t b = value ? 1 : 0;
    return writer.write_all(std::span<const std::uint8_t>(&b, 1));
  }
  template <ByteReader R>
  static IoResult<bool> deserialize(R& reader) {
    ASSIGN_OR_RETURN(auto bytes, read_exactly(reader, 1));
    if (bytes[0] > 1) return quorvex::make_error(invalid_data("invalid bool value on deserialization, data corrupted"));
    return bytes[0] == 1;
  }
};

template <>
struct BinarySerializable<VInt> {
  static IoResult<void> serialize(const VInt& value, Write& writer) {
    std::array<std::uint8_t, VINT_MAX_LEN_U64> buf;
    const std::size_t n = value.serialize_into(buf);
    return writer.write_all(std::span<const std::uint8_t>(buf.data(), n));
  }
  template <ByteReader R>
  static IoResult<VInt> deserialize(R& reader) {
    ASSIGN_OR_RETURN(std::uint64_t v, VInt::deserialize_u64(reader));
    return VInt{v};
  }
};

template <>
struct BinarySerializable<VIntU128> {
  static IoResult<void> serialize(const VIntU128& value, Write& writer) {
    std::uint8_t buf[VINT_MAX_LEN_U128];
    std::size_t n = 0;
    u128 v = value.value;
    while (v >= 0x80) {
      buf[n++] = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
    }
    buf[n++] = static_cast<std::uint8_t>(v | 0x80);
    return writer.write_all(std::span<const std::uint8_t>(buf, n));
  }
  template <ByteReader R>
  static IoResult<VIntU128> deserialize(R& reader) {
    ASSIGN_OR_RETURN(u128 v, (encoding_detail::read_vint<u128, VINT_MAX_LEN_U128>(
                                 reader, "VInt is longer than 19 bytes", "VInt overflows 128 bits")));
    return VIntU128{v};
  }
};

template <>
struct BinarySerializable<std::string_view> {
  static IoResult<void> serialize(const std::string_view& value, Write& writer) {
    return encoding_detail::write_length_prefixed(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()), writer);
  }
};

template <>
struct BinarySerializable<std::string> {
  static IoResult<void> serialize(const std::string& value, Write& writer) {
    return BinarySerializable<std::string_view>::serialize(value, writer);
  }
  template <ByteReader R>
  static IoResult<std::string> deserialize(R& reader) {
    ASSIGN_OR_RETURN(auto bytes, encoding_detail::read_length_prefixed(reader));
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!quorvex::is_valid_utf8(text)) return quorvex::make_error(invalid_data("stream did not contain valid UTF-8"));
    return text;
  }
};

template <>
struct BinarySerializable<std::span<const std::uint8_t>> {
  static IoResult<void> serialize(const std::span<const std::uint8_t>& value, Write& writer) {
    return encoding_detail::write_length_prefixed(value, writer);
  }
};

// Vectors: a VInt count, then each item. For bytes this is the byte-vector
// encoding, read in one step.
template <class T>
struct BinarySerializable<std::vector<T>> {
  static IoResult<void> serialize(const std::vector<T>& items, Write& writer) {
    if constexpr (std::same_as<T, std::uint8_t>) {
      return encoding_detail::write_length_prefixed(items, writer);
    } else {
      TRY(BinarySerializable<VInt>::serialize(VInt{items.size()}, writer));
      for (const T& item : items) TRY(BinarySerializable<T>::serialize(item, writer));
      return {};
    }
  }
  template <ByteReader R>
  static IoResult<std::vector<T>> deserialize(R& reader) {
    if constexpr (std::same_as<T, std::uint8_t>) {
      ASSIGN_OR_RETURN(auto bytes, encoding_detail::read_length_prefixed(reader));
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    } else {
      ASSIGN_OR_RETURN(std::uint64_t count, VInt::deserialize_u64(reader));
      std::vector<T> items;
      // Every item takes at least one byte: never reserve beyond the input.
      const std::size_t available = reader_view(reader).size();
      items.reserve(count < available ? static_cast<std::size_t>(count) : available);
      for (std::uint64_t i = 0; i < count; ++i) {
        ASSIGN_OR_RETURN(T item, BinarySerializable<T>::template deserialize<R>(reader));
        items.push_back(std::move(item));
      }
      return items;
    }
  }
};

}  // namespace tessary
