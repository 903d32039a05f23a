#include "src/text/engine/stored_id.h"

#include <utility>

namespace quorvex::text {

std::optional<std::string> stored_id(std::span<const std::uint8_t> bytes, tessary::document::DocStoreVersion version,
                                     tessary::Field id_field) {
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
