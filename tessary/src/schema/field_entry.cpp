/*
 * Writes a field entry as a JSON object and rebuilds it from one, leaving the options of each type
 * to `FieldType`. Reading first gathers the three known members and only then decodes them,
 * because the type is decoded together with its options and the two may come in either order.
 */
#include "tessary/src/schema/field_entry.h"

#include "src/common/debug_format.h"
#include "tessary/common/json_record.h"

namespace tessary {

json::Value FieldEntry::to_json() const {
  json::Value out = json::Value::object();
  out.insert("name", name_);
  out.insert("type", field_type_.type_name());
  out.insert("options", field_type_.options_to_json());
  return out;
}

json::Result<FieldEntry> FieldEntry::from_json(const json::Value& value) {
  const json::Object* members = value.as_object();
  if (members == nullptr) return quorvex::make_error(json::invalid_type(value, "struct FieldEntry"));
  const json::Member* name = nullptr;
  const json::Member* type = nullptr;
  const json::Member* options = nullptr;
  for (const json::Member& member : *members) {
    // Points at whichever of the three locals matches the key, so that one test below catches a
    // repeat of any of them.
    const json::Member** slot = nullptr;
    if (member.key == "name") {
      slot = &name;
    } else if (member.key == "type") {
      slot = &type;
    } else if (member.key == "options") {
      slot = &options;
    } else {
      continue;
    }
    if (*slot != nullptr) return quorvex::make_error(json::duplicate_field(member.key, member.key_position));
    *slot = &member;
  }
  // The checks run in a fixed order, whatever the order of the members: a missing or malformed
  // name is reported before a missing type or missing options.
  if (name == nullptr) return quorvex::make_error(json::missing_field("name", value.position()));
  ASSIGN_OR_RETURN(std::string field_name, json::read_string(name->value));
  if (type == nullptr) return quorvex::make_error(json::missing_field("type", value.position()));
  if (options == nullptr) return quorvex::make_error(json::missing_field("options", value.position()));
  ASSIGN_OR_RETURN(FieldType field_type, FieldType::from_json(type->value, options->value));
  return FieldEntry(std::move(field_name), std::move(field_type));
}

std::string FieldEntry::debug_string() const {
  return "FieldEntry { name: " + quorvex::debug_str(name_) + ", field_type: " + field_type_.debug_string() + " }";
}

}  // namespace tessary
