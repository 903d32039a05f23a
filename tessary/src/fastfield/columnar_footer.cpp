/*
 * Converts the footer of a columnar file to and from its fixed 20 bytes, with two byte-wise
 * helpers that keep the layout independent of the host's byte order.
 */
#include "tessary/src/fastfield/columnar_footer.h"

#include <algorithm>

namespace tessary::fastfield {
namespace {

template <class T>
void put_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T get_le(const std::uint8_t* in) {
  T value = 0;
  // Widens the byte to T before shifting: left as an int, it could not be shifted by 32 or more,
  // as the upper half of a u64 needs.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
  return value;
}

}  // namespace

// The fields sit at offsets 0, 8, 12 and 16, and the decoder reads the same ones. The version is
// written as given, without the decoder's check.
std::array<std::uint8_t, COLUMNAR_FOOTER_LEN> encode_columnar_footer(const ColumnarFooter& footer) {
  std::array<std::uint8_t, COLUMNAR_FOOTER_LEN> out{};
  put_le(out.data(), footer.directory_len);
  put_le(out.data() + 8, footer.num_docs);
  put_le(out.data() + 12, footer.format_version);
  std::copy(COLUMNAR_MAGIC.begin(), COLUMNAR_MAGIC.end(), out.begin() + 16);
  return out;
}

std::optional<ColumnarFooter> decode_columnar_footer(std::span<const std::uint8_t, COLUMNAR_FOOTER_LEN> bytes) {
  if (!std::equal(COLUMNAR_MAGIC.begin(), COLUMNAR_MAGIC.end(), bytes.begin() + 16)) return std::nullopt;
  ColumnarFooter footer;
  footer.directory_len = get_le<std::uint64_t>(bytes.data());
  footer.num_docs = get_le<std::uint32_t>(bytes.data() + 8);
  footer.format_version = get_le<std::uint32_t>(bytes.data() + 12);
  if (footer.format_version != 1 && footer.format_version != 2) return std::nullopt;
  return footer;
}

}  // namespace tessary::fastfield
