// The schema of one engine index: an ordered list of named, typed fields.
//
// A field is referred to everywhere by its `Field` id, its position in the
// list. `SchemaBuilder` assembles the list on one thread; `build` freezes it
// into a `Schema`, a shared immutable handle that is copied freely into the
// index handle, writers, readers and searchers and read from any thread
// without locking. The schema travels inside meta.json as a JSON array
// (docs/format/tessary_meta_json.md).
//
// Errors: `get_field` of an unknown name gives `TessaryError::FieldNotFound`;
// `add_field` of a name already present is a broken invariant
// ("Field already exists in schema {}"); reading the JSON form gives JSON
// reader errors with line and column, a repeated name included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "tessary/common/json.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/schema/field_entry.h"

namespace tessary {

class Schema;

class SchemaBuilder {
 public:
  SchemaBuilder() = default;

  // Appends `entry` under the next id. A name already present is a broken
  // invariant (InvariantViolation); the builder must not be used after it.
  Field add_field(FieldEntry entry);
  Field add_text_field(std::string name, TextOptions options) {
    return add_field(FieldEntry::new_text(std::move(name), std::move(options)));
  }
  [[nodiscard]] bool contains(std::string_view name) const {
    return fields_map_.contains(absl::string_view(name.data(), name.size()));
  }

  // Freezes the fields into a schema; the builder is left empty.
  [[nodiscard]] Schema build() &&;

 private:
  std::vector<FieldEntry> fields_;
  absl::flat_hash_map<std::string, Field> fields_map_;
};

class Schema {
 public:
  // An empty schema.
  Schema();

  [[nodiscard]] static SchemaBuilder builder() { return SchemaBuilder(); }

  // Exact, case-sensitive match of the whole name.
  [[nodiscard]] TessaryResult<Field> get_field(std::string_view name) const;
  // Resolves a dotted path to the field named by its longest matching prefix
  // and the JSON path after it (a view into `full_path`, escapes kept). An
  // exact name wins; each prefix ends before an unescaped '.', and is tried
  // as written and then with its escapes resolved. None when nothing
  // matches.
  [[nodiscard]] std::optional<std::pair<Field, std::string_view>> find_field(std::string_view full_path) const;
  // Precondition: `field` belongs to this schema.
  [[nodiscard]] const FieldEntry& get_field_entry(Field field) const;
  [[nodiscard]] const std::string& get_field_name(Field field) const { return get_field_entry(field).name(); }
  // The pairs (field, entry) in id order.
  [[nodiscard]] std::vector<std::pair<Field, const FieldEntry*>> fields() const;
  [[nodiscard]] std::size_t num_fields() const noexcept { return inner_->fields.size(); }

  // The JSON array, one {"name","type","options"} object per field.
  [[nodiscard]] json::Value to_json() const;
  // Reads the array back; the first error ends the read.
  [[nodiscard]] static json::Result<Schema> from_json(const json::Value& value);

  // Two schemas are equal when their fields are.
  friend bool operator==(const Schema& a, const Schema& b) noexcept {
    return a.inner_ == b.inner_ || a.inner_->fields == b.inner_->fields;
  }

 private:
  friend class SchemaBuilder;

  struct InnerSchema {
    std::vector<FieldEntry> fields;
    absl::flat_hash_map<std::string, Field> fields_map;
  };

  explicit Schema(std::shared_ptr<const InnerSchema> inner) : inner_(std::move(inner)) {}
  [[nodiscard]] const Field* lookup(std::string_view name) const;

  std::shared_ptr<const InnerSchema> inner_;
};

}  // namespace tessary
