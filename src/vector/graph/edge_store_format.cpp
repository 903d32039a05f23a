// EdgeStore::to_bytes and EdgeStore::from_bytes; the byte layout is
// docs/format/edge_store.md.
#include <exception>
#include <string_view>
#include <utility>

#include "src/common/codec.h"
#include "src/common/json_value.h"
#include "src/vector/graph/edge_store.h"

namespace quorvex::graph {
namespace {

// The smallest edge: three empty strings (one length byte each), the f32
// weight and the metadata's option byte.
constexpr std::size_t MIN_EDGE_BYTES = 3 + 4 + 1;

// Metadata that is not exactly one JSON value, is null, or is nested beyond
// the stored-JSON depth cap is no metadata.
std::optional<Json> parse_metadata(std::span<const std::uint8_t> text) {
  std::optional<Json> value = parse_stored_json(text);
  if (value && value->is_null()) return std::nullopt;
  return value;
}

}  // namespace

StoreResult<std::vector<std::uint8_t>> EdgeStore::to_bytes() const {
  // Counted from the lists themselves, so the count always matches the
  // edges that follow.
  std::size_t count = 0;
  for (const auto& entry : outgoing_) count += entry.second.size();
  codec::Encoder out;
  out.put_len(count);
  for (const auto& [from_id, list] : outgoing_) {
    for (const EdgeRecord& record : list) {
      out.put_str(from_id);
      out.put_str(record.peer_id);
      out.put_str(record.edge_type);
      out.put_f32(record.weight);
      out.put_option_tag(record.metadata.has_value());
      if (record.metadata) {
        auto text = compact_json(*record.metadata);
        if (!text) return make_error(StoreError::format("Failed to serialize edge metadata: {}", text.error()));
        out.put_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      }
    }
  }
  auto bytes = std::move(out).finish();
  if (!bytes) return make_error(StoreError::format("Failed to serialize EdgeStore: {}", bytes.error().message()));
  return std::move(*bytes);
}

StoreResult<EdgeStore> EdgeStore::from_bytes(std::span<const std::uint8_t> bytes) {
  codec::Decoder in(bytes);
  EdgeStore store;
  const auto decoded = [&]() -> codec::CodecResult<void> {
    ASSIGN_OR_RETURN(const std::size_t count, in.read_len(MIN_EDGE_BYTES));
    for (std::size_t i = 0; i < count; ++i) {
      Edge edge;
      ASSIGN_OR_RETURN(edge.from_id, in.read_str());
      ASSIGN_OR_RETURN(edge.to_id, in.read_str());
      ASSIGN_OR_RETURN(edge.edge_type, in.read_str());
      ASSIGN_OR_RETURN(edge.weight, in.read_f32());
      ASSIGN_OR_RETURN(const bool has_metadata, in.read_option_tag());
      if (has_metadata) {
        ASSIGN_OR_RETURN(const auto text, in.read_bytes_view());
        edge.metadata = parse_metadata(text);
      }
      store.add_edge(std::move(edge));
    }
    return {};
  }();
  if (!decoded) {
    return make_error(StoreError::format("Failed to deserialize EdgeStore: {}", decoded.error().message()));
  }
  return store;
}

}  // namespace quorvex::graph
