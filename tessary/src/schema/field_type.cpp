/*
 * Answers questions about a field's type by finding which alternative of the variant `v_` is
 * active, and turns the type into JSON or debug text and back. The alternative's index ties
 * everything together: it equals the `Kind` value and selects the entry in the three tables below.
 * The predicates try the option accessors in turn and pass the question to the options they find,
 * or answer it themselves where the kind alone decides. `from_json` runs the other way, from a
 * name to an index to the matching factory.
 */
#include "tessary/src/schema/field_type.h"

#include <array>

#include "tessary/common/json_record.h"

namespace tessary {

namespace {

// The position of a name is its variant index, so the three tables, `Kind` and the variant must
// keep one order. For example, "date" stands at 5, which is `Kind::Date` and the `DateOptions`
// alternative. The names are also the JSON form, so changing one makes schemas already written
// with it unreadable.
constexpr std::array<std::string_view, 10> kTypeNames = {"text", "u64",   "i64",   "f64",         "bool",
                                                         "date", "facet", "bytes", "json_object", "ip_addr"};
constexpr std::array<std::string_view, 10> kDebugNames = {"Str",  "U64",   "I64",   "F64",        "Bool",
                                                          "Date", "Facet", "Bytes", "JsonObject", "IpAddr"};
constexpr std::array<Type, 10> kValueTypes = {Type::Str,  Type::U64,   Type::I64,   Type::F64,  Type::Bool,
                                              Type::Date, Type::Facet, Type::Bytes, Type::Json, Type::IpAddr};

}  // namespace

// Four alternatives share the type `NumericOptions`, so they can only be told apart by index; a
// `get_if` by type would not compile.
const NumericOptions* FieldType::numeric_options() const noexcept {
  switch (v_.index()) {
    case 1:
      return std::get_if<1>(&v_);
    case 2:
      return std::get_if<2>(&v_);
    case 3:
      return std::get_if<3>(&v_);
    case 4:
      return std::get_if<4>(&v_);
    default:
      return nullptr;
  }
}

// The accessors must rule out alternatives 0 to 8 before the last line, because `std::get<9>`
// throws for any other one, and a throw in a `noexcept` function terminates the process. A new
// alternative therefore needs a branch here and in the three predicates that follow.
bool FieldType::is_indexed() const noexcept {
  if (const auto* o = text_options()) return o->get_indexing_options().has_value();
  if (const auto* o = numeric_options()) return o->is_indexed();
  if (const auto* o = date_options()) return o->is_indexed();
  if (facet_options() != nullptr) return true;
  if (const auto* o = bytes_options()) return o->is_indexed();
  if (const auto* o = json_object_options()) return o->is_indexed();
  return std::get<9>(v_).is_indexed();
}

bool FieldType::is_fast() const noexcept {
  if (const auto* o = text_options()) return o->is_fast();
  if (const auto* o = numeric_options()) return o->is_fast();
  if (const auto* o = date_options()) return o->is_fast();
  if (facet_options() != nullptr) return true;
  if (const auto* o = bytes_options()) return o->is_fast();
  if (const auto* o = json_object_options()) return o->is_fast();
  return std::get<9>(v_).is_fast();
}

bool FieldType::is_stored() const noexcept {
  if (const auto* o = text_options()) return o->is_stored();
  if (const auto* o = numeric_options()) return o->is_stored();
  if (const auto* o = date_options()) return o->is_stored();
  // Unlike indexed and fast, which hold for every facet, stored depends on the facet's options.
  if (const auto* o = facet_options()) return o->is_stored();
  if (const auto* o = bytes_options()) return o->is_stored();
  if (const auto* o = json_object_options()) return o->is_stored();
  return std::get<9>(v_).is_stored();
}

bool FieldType::has_fieldnorms() const noexcept {
  if (const auto* o = text_options()) {
    // The presence test must come first, since reading an empty optional is undefined.
    return o->get_indexing_options().has_value() && o->get_indexing_options()->fieldnorms();
  }
  if (const auto* o = numeric_options()) return o->fieldnorms();
  if (const auto* o = date_options()) return o->fieldnorms();
  // These two kinds report no field norms even when they are indexed.
  if (facet_options() != nullptr || json_object_options() != nullptr) return false;
  if (const auto* o = bytes_options()) return o->fieldnorms();
  return std::get<9>(v_).fieldnorms();
}

std::optional<IndexRecordOption> FieldType::get_index_record_option() const noexcept {
  if (const auto* o = text_options()) {
    if (!o->get_indexing_options()) return std::nullopt;
    return o->get_indexing_options()->index_option();
  }
  if (const auto* o = json_object_options()) {
    if (!o->get_text_indexing_options()) return std::nullopt;
    return o->get_text_indexing_options()->index_option();
  }
  if (facet_options() != nullptr) return IndexRecordOption::Basic;
  // Numeric, date, bytes and IP address fields get here; they have no option of their own to
  // choose, so being indexed means Basic.
  if (is_indexed()) return IndexRecordOption::Basic;
  return std::nullopt;
}

// A result of Basic does not show that the field is indexed; `get_index_record_option` keeps the
// two cases apart.
IndexRecordOption FieldType::index_record_option() const noexcept {
  return get_index_record_option().value_or(IndexRecordOption::Basic);
}

Type FieldType::value_type() const noexcept { return kValueTypes[v_.index()]; }

std::string_view FieldType::type_name() const noexcept { return kTypeNames[v_.index()]; }

json::Value FieldType::options_to_json() const {
  return std::visit([](const auto& options) { return options.to_json(); }, v_);
}

json::Result<FieldType> FieldType::from_json(const json::Value& type, const json::Value& options) {
  ASSIGN_OR_RETURN(const std::size_t index, json::read_variant(type, kTypeNames));
  switch (static_cast<Kind>(index)) {
    case Kind::Str: {
      ASSIGN_OR_RETURN(TextOptions o, TextOptions::from_json(options));
      return str(std::move(o));
    }
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
    case Kind::Bool: {
      ASSIGN_OR_RETURN(const NumericOptions o, NumericOptions::from_json(options));
      // The four kinds parse the same options, so the index, here 1 to 4, must pick the factory,
      // or the kind would be lost.
      if (index == 1) return u64(o);
      if (index == 2) return i64(o);
      if (index == 3) return f64(o);
      return boolean(o);
    }
    case Kind::Date: {
      ASSIGN_OR_RETURN(const DateOptions o, DateOptions::from_json(options));
      return date(o);
    }
    case Kind::Facet: {
      ASSIGN_OR_RETURN(const FacetOptions o, FacetOptions::from_json(options));
      return facet(o);
    }
    case Kind::Bytes: {
      ASSIGN_OR_RETURN(const BytesOptions o, BytesOptions::from_json(options));
      return bytes(o);
    }
    case Kind::JsonObject: {
      ASSIGN_OR_RETURN(JsonObjectOptions o, JsonObjectOptions::from_json(options));
      return json_object(std::move(o));
    }
    case Kind::IpAddr: {
      ASSIGN_OR_RETURN(const IpAddrOptions o, IpAddrOptions::from_json(options));
      return ip_addr(o);
    }
  }
  // Each `Kind` returns inside the switch, so only an index outside the enum could arrive here.
  return quorvex::make_error(json::custom("unreachable field type", type.position()));
}

std::string FieldType::debug_string() const {
  std::string out(kDebugNames[v_.index()]);
  out.push_back('(');
  out += std::visit([](const auto& options) { return options.debug_string(); }, v_);
  out.push_back(')');
  return out;
}

}  // namespace tessary
