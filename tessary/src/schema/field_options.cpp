/*
 * Turns the option records of the non-text field types into JSON and debug text, and reads them
 * back from JSON. Each `from_json` opens a `RecordReader` with a list of member names and then
 * fetches the members by their position in that list, stopping at the first error. Small helpers
 * decide what an absent member means: an error, a fixed default, or the value of "indexed". The
 * writers emit the raw flags, so a record keeps settings that its getters may mask.
 */
#include "tessary/src/schema/field_options.h"

#include <fmt/format.h>

#include "tessary/common/json_record.h"

namespace tessary {

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

std::string_view precision_debug_name(DateTimePrecision precision) {
  switch (precision) {
    case DateTimePrecision::Seconds:
      return "Seconds";
    case DateTimePrecision::Milliseconds:
      return "Milliseconds";
    case DateTimePrecision::Microseconds:
      return "Microseconds";
    case DateTimePrecision::Nanoseconds:
      return "Nanoseconds";
  }
  // Reached only by a value outside the four enumerators. The switch has no default case, so a
  // compiler can warn when an enumerator is added without a name.
  return "Seconds";
}

// A required bool member.
json::Result<bool> required_bool(const json::RecordReader& r, std::size_t index) {
  ASSIGN_OR_RETURN(const json::Value* v, r.require(index));
  return json::read_bool(*v);
}

// An optional bool member that takes `fallback` when absent.
json::Result<bool> optional_bool(const json::RecordReader& r, std::size_t index, bool fallback) {
  // Only an absent member takes the fallback; a null one goes on to `read_bool`, unlike in
  // `fieldnorms_or_indexed`.
  const json::Value* v = r.get(index);
  if (v == nullptr) return fallback;
  return json::read_bool(*v);
}

// "fieldnorms" of the numeric and bytes forms: absent or null follow
// "indexed".
json::Result<bool> fieldnorms_or_indexed(const json::RecordReader& r, std::size_t index, bool indexed) {
  const json::Value* v = r.get(index);
  if (v == nullptr || v->is_null()) return indexed;
  return json::read_bool(*v);
}

}  // namespace

std::string_view json_name(DateTimePrecision precision) noexcept {
  switch (precision) {
    case DateTimePrecision::Seconds:
      return "seconds";
    case DateTimePrecision::Milliseconds:
      return "milliseconds";
    case DateTimePrecision::Microseconds:
      return "microseconds";
    case DateTimePrecision::Nanoseconds:
      return "nanoseconds";
  }
  return "seconds";
}

json::Result<DateTimePrecision> date_time_precision_from_json(const json::Value& value) {
  // The position of the matched name becomes the enumerator, so this list must stay in the order
  // of the enum's values. "microseconds" is at index 2, for example.
  ASSIGN_OR_RETURN(const std::size_t index,
                   json::read_variant(value, {"seconds", "milliseconds", "microseconds", "nanoseconds"}));
  return static_cast<DateTimePrecision>(index);
}

// NumericOptions

json::Value NumericOptions::to_json() const {
  json::Value out = json::Value::object();
  out.insert("indexed", indexed_);
  // Writes the stored flag and not `fieldnorms()`, which also asks for `indexed_`. Field norms set
  // on an unindexed field thus survive a round trip.
  out.insert("fieldnorms", fieldnorms_);
  out.insert("fast", fast_);
  out.insert("stored", stored_);
  // Leaving out a false flag loses nothing, since `from_json` reads an absent "coerce" as false.
  if (coerce_) out.insert("coerce", true);
  return out;
}

json::Result<NumericOptions> NumericOptions::from_json(const json::Value& value) {
  ASSIGN_OR_RETURN(
      const json::RecordReader r,
      json::RecordReader::open(value, "NumericOptionsDeser", {"indexed", "fieldnorms", "fast", "stored", "coerce"}, 4));
  // The indices below are positions in the name list given to `open`, so the two must change
  // together.
  NumericOptions out;
  ASSIGN_OR_RETURN(out.indexed_, required_bool(r, 0));
  // Must follow the read of `indexed_`, which is its fallback. An object with only "indexed": true
  // and "stored": false ends up with field norms on, and with fast and coerce off.
  ASSIGN_OR_RETURN(out.fieldnorms_, fieldnorms_or_indexed(r, 1, out.indexed_));
  ASSIGN_OR_RETURN(out.fast_, optional_bool(r, 2, false));
  ASSIGN_OR_RETURN(out.stored_, required_bool(r, 3));
  ASSIGN_OR_RETURN(out.coerce_, optional_bool(r, 4, false));
  return out;
}

std::string NumericOptions::debug_string() const {
  // Doubled braces are how fmt prints a literal brace.
  return fmt::format("NumericOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {}, coerce: {} }}",
                     bool_text(indexed_), bool_text(fieldnorms_), bool_text(fast_), bool_text(stored_),
                     bool_text(coerce_));
}

// DateOptions

json::Value DateOptions::to_json() const {
  json::Value out = json::Value::object();
  out.insert("indexed", indexed_);
  out.insert("fieldnorms", fieldnorms_);
  out.insert("fast", fast_);
  out.insert("stored", stored_);
  out.insert("precision", json_name(precision_));
  return out;
}

json::Result<DateOptions> DateOptions::from_json(const json::Value& value) {
  ASSIGN_OR_RETURN(
      const json::RecordReader r,
      json::RecordReader::open(value, "DateOptions", {"indexed", "fieldnorms", "fast", "stored", "precision"}, 4));
  DateOptions out;
  ASSIGN_OR_RETURN(out.indexed_, required_bool(r, 0));
  // Dates have no fallback to "indexed" here: an absent "fieldnorms" is an error.
  ASSIGN_OR_RETURN(out.fieldnorms_, required_bool(r, 1));
  ASSIGN_OR_RETURN(out.fast_, optional_bool(r, 2, false));
  ASSIGN_OR_RETURN(out.stored_, required_bool(r, 3));
  // Without a precision the default of the fresh record stays, which is seconds.
  if (const json::Value* v = r.get(4)) {
    ASSIGN_OR_RETURN(out.precision_, date_time_precision_from_json(*v));
  }
  return out;
}

std::string DateOptions::debug_string() const {
  // The precision appears here as the capitalised enumerator name, not as the lower-case name used
  // in JSON.
  return fmt::format("DateOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {}, precision: {} }}",
                     bool_text(indexed_), bool_text(fieldnorms_), bool_text(fast_), bool_text(stored_),
                     precision_debug_name(precision_));
}

// FacetOptions

json::Value FacetOptions::to_json() const {
  // Facet fields have no switch for indexing or fast access, so "stored" is the whole record.
  json::Value out = json::Value::object();
  out.insert("stored", stored_);
  return out;
}

json::Result<FacetOptions> FacetOptions::from_json(const json::Value& value) {
  ASSIGN_OR_RETURN(const json::RecordReader r, json::RecordReader::open(value, "FacetOptions", {"stored"}, 1));
  FacetOptions out;
  ASSIGN_OR_RETURN(out.stored_, required_bool(r, 0));
  return out;
}

std::string FacetOptions::debug_string() const {
  return fmt::format("FacetOptions {{ stored: {} }}", bool_text(stored_));
}

// BytesOptions

json::Value BytesOptions::to_json() const {
  json::Value out = json::Value::object();
  out.insert("indexed", indexed_);
  out.insert("fieldnorms", fieldnorms_);
  out.insert("fast", fast_);
  out.insert("stored", stored_);
  return out;
}

json::Result<BytesOptions> BytesOptions::from_json(const json::Value& value) {
  ASSIGN_OR_RETURN(const json::RecordReader r,
                   json::RecordReader::open(value, "BytesOptionsDeser",
                                            {"indexed", "fieldnorms", "fast", "stored"}, 4));
  BytesOptions out;
  ASSIGN_OR_RETURN(out.indexed_, required_bool(r, 0));
  ASSIGN_OR_RETURN(out.fieldnorms_, fieldnorms_or_indexed(r, 1, out.indexed_));
  // "fast" is required here, while the numeric and date forms read an absent one as false.
  ASSIGN_OR_RETURN(out.fast_, required_bool(r, 2));
  ASSIGN_OR_RETURN(out.stored_, required_bool(r, 3));
  return out;
}

std::string BytesOptions::debug_string() const {
  return fmt::format("BytesOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {} }}", bool_text(indexed_),
                     bool_text(fieldnorms_), bool_text(fast_), bool_text(stored_));
}

// IpAddrOptions

json::Value IpAddrOptions::to_json() const {
  // This record puts "fast" and "stored" first. The writer, the name list in `from_json` and the
  // debug text all keep that order, which also decides how an array of values is read.
  json::Value out = json::Value::object();
  out.insert("fast", fast_);
  out.insert("stored", stored_);
  out.insert("indexed", indexed_);
  out.insert("fieldnorms", fieldnorms_);
  return out;
}

json::Result<IpAddrOptions> IpAddrOptions::from_json(const json::Value& value) {
  ASSIGN_OR_RETURN(const json::RecordReader r,
                   json::RecordReader::open(value, "IpAddrOptions", {"fast", "stored", "indexed", "fieldnorms"}, 4));
  IpAddrOptions out;
  // Index 0 is "fast" here, not "indexed" as in the numeric, date and bytes forms, so these reads
  // can't be copied from one form to another.
  ASSIGN_OR_RETURN(out.fast_, required_bool(r, 0));
  ASSIGN_OR_RETURN(out.stored_, required_bool(r, 1));
  ASSIGN_OR_RETURN(out.indexed_, required_bool(r, 2));
  ASSIGN_OR_RETURN(out.fieldnorms_, required_bool(r, 3));
  return out;
}

std::string IpAddrOptions::debug_string() const {
  return fmt::format("IpAddrOptions {{ fast: {}, stored: {}, indexed: {}, fieldnorms: {} }}", bool_text(fast_),
                     bool_text(stored_), bool_text(indexed_), bool_text(fieldnorms_));
}

}  // namespace tessary
