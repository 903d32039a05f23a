/*
 * Converts the options of JSON object fields to a JSON object and back, and prints them for
 * debugging.
 */
#include "tessary/src/schema/json_object_options.h"

#include <fmt/format.h>

#include "tessary/common/json_record.h"

namespace tessary {

json::Value JsonObjectOptions::to_json() const {
  json::Value out = json::Value::object();
  out.insert("stored", stored_);
  // Absent indexing is written as an explicit null, so the key is present in every written object.
  out.insert("indexing", indexing_ ? indexing_->to_json() : json::Value(nullptr));
  out.insert("fast", fast_.to_json());
  out.insert("expand_dots_enabled", expand_dots_enabled_);
  return out;
}

json::Result<JsonObjectOptions> JsonObjectOptions::from_json(const json::Value& value) {
  // The order of these names fixes the numbers passed to `require` and `get` below: 0 is "stored",
  // 3 is "expand_dots_enabled".
  ASSIGN_OR_RETURN(const json::RecordReader r,
                   json::RecordReader::open(value, "JsonObjectOptions",
                                            {"stored", "indexing", "fast", "expand_dots_enabled"}, 3));
  JsonObjectOptions out;
  ASSIGN_OR_RETURN(const json::Value* stored, r.require(0));
  ASSIGN_OR_RETURN(out.stored_, json::read_bool(*stored));
  ASSIGN_OR_RETURN(out.indexing_, read_optional_indexing(r.get(1)));
  ASSIGN_OR_RETURN(const json::Value* fast, r.require(2));
  ASSIGN_OR_RETURN(out.fast_, FastFieldTextOptions::from_json(*fast));
  // When the key is missing, the member keeps its default, false.
  if (const json::Value* v = r.get(3)) {
    ASSIGN_OR_RETURN(out.expand_dots_enabled_, json::read_bool(*v));
  }
  return out;
}

std::string JsonObjectOptions::debug_string() const {
  return fmt::format("JsonObjectOptions {{ stored: {}, indexing: {}, fast: {}, expand_dots_enabled: {} }}",
                     stored_ ? "true" : "false", debug_optional_indexing(indexing_), fast_.debug_string(),
                     expand_dots_enabled_ ? "true" : "false");
}

}  // namespace tessary
