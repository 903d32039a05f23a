// `FieldEntry`: a field's name and type.
//
// Any UTF-8 text is a valid name, the empty string and names with dots or
// backslashes included; uniqueness is the schema's business.
//
// Plain value; safe from any thread.
#pragma once

#include <string>
#include <utility>

#include "tessary/src/schema/field_type.h"

namespace tessary {

class FieldEntry {
 public:
  FieldEntry(std::string name, FieldType field_type) : name_(std::move(name)), field_type_(std::move(field_type)) {}

  [[nodiscard]] static FieldEntry new_text(std::string name, TextOptions options) {
    return FieldEntry(std::move(name), FieldType::str(std::move(options)));
  }

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const FieldType& field_type() const noexcept { return field_type_; }

  [[nodiscard]] bool is_indexed() const noexcept { return field_type_.is_indexed(); }
  [[nodiscard]] bool is_fast() const noexcept { return field_type_.is_fast(); }
  [[nodiscard]] bool is_stored() const noexcept { return field_type_.is_stored(); }
  [[nodiscard]] bool has_fieldnorms() const noexcept { return field_type_.has_fieldnorms(); }

  // {"name", "type", "options"}, in this order.
  [[nodiscard]] json::Value to_json() const;
  // "name" (a string) and "type"/"options" in any order, each exactly once;
  // other members are skipped. Not an object: expected "struct FieldEntry".
  [[nodiscard]] static json::Result<FieldEntry> from_json(const json::Value& value);
  // FieldEntry { name: "id", field_type: Str(...) }
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;

 private:
  std::string name_;
  FieldType field_type_;
};

}  // namespace tessary
