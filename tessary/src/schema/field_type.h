// `FieldType`: the type of a schema field with its options.
//
// Ten variants in a fixed order; the order is that of the "type" names in
// error messages and of the value-type table. The predicates answer, per
// variant, whether the field is indexed, fast, stored and has field norms,
// and which postings option it is indexed with.
//
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessary/common/json.h"
#include "tessary/src/schema/field_options.h"
#include "tessary/src/schema/index_record_option.h"
#include "tessary/src/schema/json_object_options.h"
#include "tessary/src/schema/text_options.h"
#include "tessary/src/schema/type.h"

namespace tessary {

class FieldType {
 public:
  enum class Kind : std::uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };

  [[nodiscard]] static FieldType str(TextOptions o) { return FieldType(std::in_place_index<0>, std::move(o)); }
  [[nodiscard]] static FieldType u64(NumericOptions o) { return FieldType(std::in_place_index<1>, o); }
  [[nodiscard]] static FieldType i64(NumericOptions o) { return FieldType(std::in_place_index<2>, o); }
  [[nodiscard]] static FieldType f64(NumericOptions o) { return FieldType(std::in_place_index<3>, o); }
  [[nodiscard]] static FieldType boolean(NumericOptions o) { return FieldType(std::in_place_index<4>, o); }
  [[nodiscard]] static FieldType date(DateOptions o) { return FieldType(std::in_place_index<5>, o); }
  [[nodiscard]] static FieldType facet(FacetOptions o) { return FieldType(std::in_place_index<6>, o); }
  [[nodiscard]] static FieldType bytes(BytesOptions o) { return FieldType(std::in_place_index<7>, o); }
  [[nodiscard]] static FieldType json_object(JsonObjectOptions o) {
    return FieldType(std::in_place_index<8>, std::move(o));
  }
  [[nodiscard]] static FieldType ip_addr(IpAddrOptions o) { return FieldType(std::in_place_index<9>, o); }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }

  // The options of the variant; null for the other variants.
  [[nodiscard]] const TextOptions* text_options() const noexcept { return std::get_if<0>(&v_); }
  // For U64, I64, F64 and Bool.
  [[nodiscard]] const NumericOptions* numeric_options() const noexcept;
  [[nodiscard]] const DateOptions* date_options() const noexcept { return std::get_if<5>(&v_); }
  [[nodiscard]] const FacetOptions* facet_options() const noexcept { return std::get_if<6>(&v_); }
  [[nodiscard]] const BytesOptions* bytes_options() const noexcept { return std::get_if<7>(&v_); }
  [[nodiscard]] const JsonObjectOptions* json_object_options() const noexcept { return std::get_if<8>(&v_); }
  [[nodiscard]] const IpAddrOptions* ip_addr_options() const noexcept { return std::get_if<9>(&v_); }

  [[nodiscard]] bool is_indexed() const noexcept;
  [[nodiscard]] bool is_fast() const noexcept;
  [[nodiscard]] bool is_stored() const noexcept;
  [[nodiscard]] bool has_fieldnorms() const noexcept;
  // The postings option of an indexed field; none when not indexed.
  [[nodiscard]] std::optional<IndexRecordOption> get_index_record_option() const noexcept;
  // As above, Basic for a field that is not indexed.
  [[nodiscard]] IndexRecordOption index_record_option() const noexcept;
  [[nodiscard]] Type value_type() const noexcept;
  [[nodiscard]] bool is_json() const noexcept { return kind() == Kind::JsonObject; }

  // "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes",
  // "json_object", "ip_addr".
  [[nodiscard]] std::string_view type_name() const noexcept;
  // The options object of the variant.
  [[nodiscard]] json::Value options_to_json() const;
  // Reads the variant named by `type` (a JSON string) with the options in
  // `options`; an unknown name lists the ten names.
  [[nodiscard]] static json::Result<FieldType> from_json(const json::Value& type, const json::Value& options);
  // "Str(TextOptions { ... })".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  template <std::size_t I, class T>
  FieldType(std::in_place_index_t<I> index, T&& options) : v_(index, std::forward<T>(options)) {}

  std::variant<TextOptions, NumericOptions, NumericOptions, NumericOptions, NumericOptions, DateOptions, FacetOptions,
               BytesOptions, JsonObjectOptions, IpAddrOptions>
      v_;
};

}  // namespace tessary
