/*
 * Builds schemas, looks up fields by name or dotted path, and reads and writes the JSON array. The
 * builder fills a vector, whose positions are the field ids, and a map from name to id; `build`
 * moves both into one shared block that the `Schema` handles then only read. `from_json` goes
 * through the same builder, so ids follow the order of the array.
 */
#include "tessary/src/schema/schema.h"

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/common/json_record.h"
#include "tessary/src/schema/json_path.h"

namespace tessary {

Field SchemaBuilder::add_field(FieldEntry entry) {
  const Field field(static_cast<std::uint32_t>(fields_.size()));
  // The name is claimed in the map before `entry` is moved into the vector, as the name is read
  // from `entry`.
  const auto [it, inserted] = fields_map_.try_emplace(entry.name(), field);
  if (!inserted) quorvex::fail_invariant(fmt::format("Field already exists in schema {}", entry.name()));
  fields_.push_back(std::move(entry));
  return field;
}

Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<Schema::InnerSchema>();
  inner->fields = std::move(fields_);
  inner->fields_map = std::move(fields_map_);
  fields_.clear();
  fields_map_.clear();
  return Schema(std::move(inner));
}

Schema::Schema() : inner_(std::make_shared<const InnerSchema>()) {}

const Field* Schema::lookup(std::string_view name) const {
  // The returned pointer refers into the shared map, so it must not outlive the last handle on it.
  const auto it = inner_->fields_map.find(absl::string_view(name.data(), name.size()));
  return it == inner_->fields_map.end() ? nullptr : &it->second;
}

TessaryResult<Field> Schema::get_field(std::string_view name) const {
  if (const Field* field = lookup(name)) return *field;
  return quorvex::make_error(TessaryError::field_not_found(std::string(name)));
}

std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view full_path) const {
  if (const Field* field = lookup(full_path)) return std::pair(*field, std::string_view());
  std::vector<std::size_t> separators;
  for (std::size_t i = 0; i < full_path.size(); ++i) {
    if (full_path[i] == '\\') {
      // Skips the escaped character, so `a\.b.c` has one separator, the second dot.
      ++i;
    } else if (full_path[i] == '.') {
      separators.push_back(i);
    }
  }
  // Going from right to left tries the longest prefix first: `a.b.c` is tried as `a.b` with rest
  // `c`, then as `a` with rest `b.c`.
  for (auto it = separators.rbegin(); it != separators.rend(); ++it) {
    const std::size_t p = *it;
    const std::string_view prefix = full_path.substr(0, p);
    const std::string_view rest = full_path.substr(p + 1);
    if (const Field* field = lookup(prefix)) return std::pair(*field, rest);
    // Only a prefix with a backslash can read differently unescaped.
    if (prefix.find('\\') == std::string_view::npos) continue;
    std::string unescaped;
    bool first = true;
    // Joining the segments with dots drops the escapes, so the prefix `a\.b` is looked up as
    // `a.b`.
    for (const std::string& segment : split_json_path(prefix)) {
      if (!first) unescaped.push_back('.');
      first = false;
      unescaped += segment;
    }
    if (const Field* field = lookup(unescaped)) return std::pair(*field, rest);
  }
  return std::nullopt;
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  quorvex::check_invariant(field.field_id() < inner_->fields.size(), "field id outside the schema");
  return inner_->fields[field.field_id()];
}

// The entry pointers refer into the shared block and stay valid only while some handle keeps it
// alive.
std::vector<std::pair<Field, const FieldEntry*>> Schema::fields() const {
  std::vector<std::pair<Field, const FieldEntry*>> out;
  out.reserve(inner_->fields.size());
  for (std::size_t i = 0; i < inner_->fields.size(); ++i) {
    out.emplace_back(Field(static_cast<std::uint32_t>(i)), &inner_->fields[i]);
  }
  return out;
}

json::Value Schema::to_json() const {
  json::Value out = json::Value::array();
  for (const FieldEntry& entry : inner_->fields) out.push(entry.to_json());
  return out;
}

json::Result<Schema> Schema::from_json(const json::Value& value) {
  const json::Array* elements = value.as_array();
  if (elements == nullptr) return quorvex::make_error(json::invalid_type(value, "struct Schema"));
  SchemaBuilder builder;
  for (const json::Value& element : *elements) {
    ASSIGN_OR_RETURN(FieldEntry entry, FieldEntry::from_json(element));
    // A repeated name in the input must be caught here as a read error, because `add_field` would
    // treat it as a broken invariant.
    if (builder.contains(entry.name())) {
      const json::Value* name = element.find("name");
      return quorvex::make_error(json::custom(fmt::format("duplicate field name `{}` in schema", entry.name()),
                                              name != nullptr ? name->position() : element.position()));
    }
    builder.add_field(std::move(entry));
  }
  return std::move(builder).build();
}

}  // namespace tessary
