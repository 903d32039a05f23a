#include "src/text/engine/stored_id.h"

#include <string_view>
#include <utility>

#include "src/common/utf8.h"

namespace quorvex::text {

namespace {

// The id of a document in the one shape this system writes: a single pair,
// the id field, a string whose VInt length (1 or 2 bytes, the high bit
// ending it) runs exactly to the end of the bytes, and valid UTF-8. The
// decoder would give the same string for such bytes; any other shape is
// left to it.
std::optional<std::string_view> lone_string_id(std::span<const std::uint8_t> bytes, tessary::Field id_field) {
  constexpr std::uint8_t ONE_PAIR = 0x81;
  constexpr std::size_t LENGTH_AT = 6;
  if (bytes.size() <= LENGTH_AT || bytes[0] != ONE_PAIR ||
      bytes[5] != tessary::document::type_codes::TEXT) {
    return std::nullopt;
  }
  const std::uint32_t field = static_cast<std::uint32_t>(bytes[1]) | (static_cast<std::uint32_t>(bytes[2]) << 8) |
                              (static_cast<std::uint32_t>(bytes[3]) << 16) |
                              (static_cast<std::uint32_t>(bytes[4]) << 24);
  // Documents hold 16-bit field ids: the decoder refuses a larger one.
  if (field != id_field.field_id() || field > 0xFFFF) return std::nullopt;
  std::size_t length = bytes[LENGTH_AT] & 0x7Fu;
  std::size_t text_at = LENGTH_AT + 1;
  if ((bytes[LENGTH_AT] & 0x80u) == 0) {
    if (bytes.size() <= text_at || (bytes[text_at] & 0x80u) == 0) return std::nullopt;
    length |= static_cast<std::size_t>(bytes[text_at] & 0x7Fu) << 7;
    ++text_at;
  }
  if (bytes.size() - text_at != length) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data() + text_at), length);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> stored_id(std::span<const std::uint8_t> bytes, tessary::document::DocStoreVersion version,
                                     tessary::Field id_field) {
  if (const std::optional<std::string_view> lone = lone_string_id(bytes, id_field)) return std::string(*lone);
  using tessary::document::BinaryDocumentDeserializer;
  auto reader = BinaryDocumentDeserializer::from_reader(bytes, version);
  if (!reader) return std::nullopt;
  std::optional<std::string> id;
  bool id_seen = false;
  while (true) {
    auto pair = reader->next_field();
    if (!pair) return std::nullopt;
    if (!*pair) break;
    const auto& [field, value] = **pair;
    // Documents hold 16-bit field ids: a larger one is damage.
    if (field.field_id() > 0xFFFF) return std::nullopt;
    if (!id_seen && field == id_field) {
      id_seen = true;
      if (const auto text = value.as_value().as_str()) id.emplace(*text);
    }
  }
  return id;
}

}  // namespace quorvex::text
