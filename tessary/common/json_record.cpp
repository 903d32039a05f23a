/*
 * Turns parsed JSON values into record fields and typed results, or into errors that carry a
 * position. `RecordReader::open` brings the object form and the array form into one table of value
 * pointers, indexed by the declaration order of the fields, so a caller looks fields up the same
 * way for both. The read functions then convert single values. Failures are worded by the shared
 * error builders, which put them all in the `Data` category.
 */
#include "tessary/common/json_record.h"

#include <fmt/format.h>

#include <limits>

namespace tessary::json {

namespace {

std::string struct_with_elements(std::string_view struct_name, std::size_t count) {
  // A count of 1 gives "with 1 element"; 0 and 2 take the plural.
  return fmt::format("struct {} with {} element{}", struct_name, count, count == 1 ? "" : "s");
}

Error invalid_length(std::size_t length, std::string_view struct_name, std::size_t count, Position position) {
  return Error(Category::Data,
               fmt::format("invalid length {}, expected {}", length, struct_with_elements(struct_name, count)),
               position);
}

}  // namespace

Result<RecordReader> RecordReader::open(const Value& value, std::string_view struct_name,
                                        std::span<const std::string_view> fields, std::size_t min_array_len) {
  // A null slot means that the field was not given. A JSON null in the text fills its slot with a
  // pointer to that value, so it counts as given, and a second member of that name is still a
  // duplicate.
  std::vector<const Value*> values(fields.size(), nullptr);
  // The reader keeps its own copies, because `require` needs the names after the caller's field
  // list may be gone.
  std::vector<std::string> names(fields.begin(), fields.end());
  if (const Object* members = value.as_object()) {
    for (const Member& member : *members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (member.key != fields[i]) continue;
        if (values[i] != nullptr) return quorvex::make_error(duplicate_field(fields[i], member.key_position));
        values[i] = &member.value;
        break;
      }
    }
    return RecordReader(std::move(values), std::move(names), false, value.position());
  }
  if (const Array* elements = value.as_array()) {
    // With 5 fields and a minimum of 3, arrays of 3 to 5 values pass and the slots left over stay
    // null. The upper bound also keeps the copy loop below inside `values`.
    if (elements->size() > fields.size() || elements->size() < min_array_len) {
      // The message names the full field count, also when the array is too short for
      // `min_array_len`.
      return quorvex::make_error(invalid_length(elements->size(), struct_name, fields.size(), value.position()));
    }
    for (std::size_t i = 0; i < elements->size(); ++i) values[i] = &(*elements)[i];
    return RecordReader(std::move(values), std::move(names), true, value.position());
  }
  return quorvex::make_error(invalid_type(value, fmt::format("struct {}", struct_name)));
}

Result<const Value*> RecordReader::require(std::size_t index) const {
  // `index` is not range-checked and must be below the number of fields given to `open`. An absent
  // member has no position of its own, so the error takes the record's.
  if (values_[index] == nullptr) return quorvex::make_error(missing_field(names_[index], position_));
  return values_[index];
}

Error invalid_type(const Value& value, std::string_view expected) {
  return Error(Category::Data, fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected),
               value.position());
}

Error invalid_value(const Value& value, std::string_view expected) {
  return Error(Category::Data, fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected),
               value.position());
}

Error missing_field(std::string_view name, Position position) {
  return Error(Category::Data, fmt::format("missing field `{}`", name), position);
}

Error duplicate_field(std::string_view name, Position position) {
  return Error(Category::Data, fmt::format("duplicate field `{}`", name), position);
}

Error unknown_variant(std::string_view found, std::span<const std::string_view> expected, Position position) {
  std::string message = fmt::format("unknown variant `{}`, ", found);
  if (expected.empty()) {
    message += "there are no variants";
  } else {
    message += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) message += ", ";
      fmt::format_to(std::back_inserter(message), "`{}`", expected[i]);
    }
  }
  return Error(Category::Data, std::move(message), position);
}

Error custom(std::string message, Position position) { return Error(Category::Data, std::move(message), position); }

Result<bool> read_bool(const Value& value) {
  if (const bool* b = value.as_bool()) return *b;
  return quorvex::make_error(invalid_type(value, "a boolean"));
}

Result<std::uint64_t> read_u64(const Value& value) {
  if (const std::uint64_t* u = value.as_u64()) return *u;
  // A signed integer is the right kind but outside the range, so -1 gives "invalid value", while a
  // string gives "invalid type".
  if (value.as_i64() != nullptr) return quorvex::make_error(invalid_value(value, "u64"));
  return quorvex::make_error(invalid_type(value, "u64"));
}

Result<std::uint32_t> read_u32(const Value& value) {
  if (const std::uint64_t* u = value.as_u64()) {
    // Compared before the cast, which would wrap: 4294967295 passes, while 4294967296 would become
    // 0.
    if (*u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*u);
    return quorvex::make_error(invalid_value(value, "u32"));
  }
  if (value.as_i64() != nullptr) return quorvex::make_error(invalid_value(value, "u32"));
  return quorvex::make_error(invalid_type(value, "u32"));
}

Result<std::int64_t> read_i64(const Value& value) {
  if (const std::int64_t* i = value.as_i64()) return *i;
  if (const std::uint64_t* u = value.as_u64()) {
    // The largest value accepted is 2^63 - 1; a larger one would turn negative in the cast.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
    return quorvex::make_error(invalid_value(value, "i64"));
  }
  return quorvex::make_error(invalid_type(value, "i64"));
}

Result<double> read_f64(const Value& value) {
  if (const double* d = value.as_f64()) return *d;
  // Above 2^53 not every integer has a double, so 9007199254740993 reads as 9007199254740992.
  if (const std::uint64_t* u = value.as_u64()) return static_cast<double>(*u);
  if (const std::int64_t* i = value.as_i64()) return static_cast<double>(*i);
  return quorvex::make_error(invalid_type(value, "f64"));
}

Result<std::string> read_string(const Value& value) {
  if (const std::string* s = value.as_string()) return *s;
  return quorvex::make_error(invalid_type(value, "a string"));
}

Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names) {
  const std::string* s = value.as_string();
  if (s == nullptr) return quorvex::make_error(invalid_type(value, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The comparison is exact, case included, and the first match wins. The result depends on the
    // order of `names`, so reordering a caller's list changes what each index stands for.
    if (*s == names[i]) return i;
  }
  return quorvex::make_error(unknown_variant(*s, names, value.position()));
}

}  // namespace tessary::json
