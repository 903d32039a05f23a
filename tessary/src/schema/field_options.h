// Options of the non-text field types: numbers and booleans, dates, facets,
// bytes and IP addresses.
//
// Each record writes itself as the JSON object of the schema's form
// (`to_json`) and reads itself back leniently (`from_json`): members in any
// order, unknown members skipped, a member given twice refused, or an array
// of the values in declaration order. Reading errors are JSON reader errors
// with line and column; the expected-type names they cite
// ("struct NumericOptionsDeser", ...) are part of the messages.
//
// Plain values; safe from any thread.
#pragma once

#include <string>

#include "tessary/common/datetime.h"
#include "tessary/common/json.h"
#include "tessary/src/schema/text_options.h"

namespace tessary {

// "seconds", "milliseconds", "microseconds", "nanoseconds".
[[nodiscard]] std::string_view json_name(DateTimePrecision precision) noexcept;
[[nodiscard]] json::Result<DateTimePrecision> date_time_precision_from_json(const json::Value& value);

// Options of "u64", "i64", "f64" and "bool" fields.
class NumericOptions {
 public:
  NumericOptions() = default;

  [[nodiscard]] NumericOptions set_indexed() const { return with(&NumericOptions::indexed_); }
  [[nodiscard]] NumericOptions set_fieldnorms() const { return with(&NumericOptions::fieldnorms_); }
  [[nodiscard]] NumericOptions set_fast() const { return with(&NumericOptions::fast_); }
  [[nodiscard]] NumericOptions set_stored() const { return with(&NumericOptions::stored_); }
  [[nodiscard]] NumericOptions set_coerce() const { return with(&NumericOptions::coerce_); }
  friend NumericOptions operator|(const NumericOptions& options, StoredFlag) { return options.set_stored(); }

  [[nodiscard]] bool is_indexed() const noexcept { return indexed_; }
  // Field norms are kept only for indexed fields.
  [[nodiscard]] bool fieldnorms() const noexcept { return fieldnorms_ && indexed_; }
  [[nodiscard]] bool is_fast() const noexcept { return fast_; }
  [[nodiscard]] bool is_stored() const noexcept { return stored_; }
  [[nodiscard]] bool should_coerce() const noexcept { return coerce_; }

  // "indexed", "fieldnorms", "fast", "stored", and "coerce" only when true.
  [[nodiscard]] json::Value to_json() const;
  // Read as NumericOptionsDeser: "indexed" and "stored" required; a missing
  // or null "fieldnorms" takes the value of "indexed".
  [[nodiscard]] static json::Result<NumericOptions> from_json(const json::Value& value);
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;

 private:
  [[nodiscard]] NumericOptions with(bool NumericOptions::*flag) const {
    NumericOptions c = *this;
    c.*flag = true;
    return c;
  }

  bool indexed_ = false;
  bool fieldnorms_ = false;
  bool fast_ = false;
  bool stored_ = false;
  bool coerce_ = false;
};

// Options of "date" fields.
class DateOptions {
 public:
  DateOptions() = default;

  [[nodiscard]] DateOptions set_indexed() const { return with(&DateOptions::indexed_); }
  [[nodiscard]] DateOptions set_fieldnorms() const { return with(&DateOptions::fieldnorms_); }
  [[nodiscard]] DateOptions set_fast() const { return with(&DateOptions::fast_); }
  [[nodiscard]] DateOptions set_stored() const { return with(&DateOptions::stored_); }
  [[nodiscard]] DateOptions set_precision(DateTimePrecision precision) const {
    DateOptions c = *this;
    c.precision_ = precision;
    return c;
  }
  friend DateOptions operator|(const DateOptions& options, StoredFlag) { return options.set_stored(); }

  [[nodiscard]] bool is_indexed() const noexcept { return indexed_; }
  [[nodiscard]] bool fieldnorms() const noexcept { return fieldnorms_ && indexed_; }
  [[nodiscard]] bool is_fast() const noexcept { return fast_; }
  [[nodiscard]] bool is_stored() const noexcept { return stored_; }
  [[nodiscard]] DateTimePrecision get_precision() const noexcept { return precision_; }

  // All five members, "precision" by name.
  [[nodiscard]] json::Value to_json() const;
  // "indexed", "fieldnorms" and "stored" required.
  [[nodiscard]] static json::Result<DateOptions> from_json(const json::Value& value);
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const DateOptions&, const DateOptions&) = default;

 private:
  [[nodiscard]] DateOptions with(bool DateOptions::*flag) const {
    DateOptions c = *this;
    c.*flag = true;
    return c;
  }

  bool indexed_ = false;
  bool fieldnorms_ = false;
  bool fast_ = false;
  bool stored_ = false;
  DateTimePrecision precision_ = DateTimePrecision::Seconds;
};

// Options of "facet" fields; a facet field is always indexed and fast.
class FacetOptions {
 public:
  FacetOptions() = default;

  [[nodiscard]] FacetOptions set_stored() const {
    FacetOptions c = *this;
    c.stored_ = true;
    return c;
  }
  friend FacetOptions operator|(const FacetOptions& options, StoredFlag) { return options.set_stored(); }

  [[nodiscard]] bool is_stored() const noexcept { return stored_; }

  [[nodiscard]] json::Value to_json() const;
  [[nodiscard]] static json::Result<FacetOptions> from_json(const json::Value& value);
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;

 private:
  bool stored_ = false;
};

// Options of "bytes" fields.
class BytesOptions {
 public:
  BytesOptions() = default;

  [[nodiscard]] BytesOptions set_indexed() const { return with(&BytesOptions::indexed_); }
  [[nodiscard]] BytesOptions set_fieldnorms() const { return with(&BytesOptions::fieldnorms_); }
  [[nodiscard]] BytesOptions set_fast() const { return with(&BytesOptions::fast_); }
  [[nodiscard]] BytesOptions set_stored() const { return with(&BytesOptions::stored_); }
  friend BytesOptions operator|(const BytesOptions& options, StoredFlag) { return options.set_stored(); }

  [[nodiscard]] bool is_indexed() const noexcept { return indexed_; }
  // The flag alone: the field-norms writer only looks at indexed fields.
  [[nodiscard]] bool fieldnorms() const noexcept { return fieldnorms_; }
  [[nodiscard]] bool is_fast() const noexcept { return fast_; }
  [[nodiscard]] bool is_stored() const noexcept { return stored_; }

  [[nodiscard]] json::Value to_json() const;
  // Read as BytesOptionsDeser: "indexed", "fast" and "stored" required; a
  // missing or null "fieldnorms" takes the value of "indexed".
  [[nodiscard]] static json::Result<BytesOptions> from_json(const json::Value& value);
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;

 private:
  [[nodiscard]] BytesOptions with(bool BytesOptions::*flag) const {
    BytesOptions c = *this;
    c.*flag = true;
    return c;
  }

  bool indexed_ = false;
  bool fieldnorms_ = false;
  bool fast_ = false;
  bool stored_ = false;
};

// Options of "ip_addr" fields.
class IpAddrOptions {
 public:
  IpAddrOptions() = default;

  [[nodiscard]] IpAddrOptions set_fast() const { return with(&IpAddrOptions::fast_); }
  [[nodiscard]] IpAddrOptions set_stored() const { return with(&IpAddrOptions::stored_); }
  [[nodiscard]] IpAddrOptions set_indexed() const { return with(&IpAddrOptions::indexed_); }
  [[nodiscard]] IpAddrOptions set_fieldnorms() const { return with(&IpAddrOptions::fieldnorms_); }
  friend IpAddrOptions operator|(const IpAddrOptions& options, StoredFlag) { return options.set_stored(); }

  [[nodiscard]] bool is_fast() const noexcept { return fast_; }
  [[nodiscard]] bool is_stored() const noexcept { return stored_; }
  [[nodiscard]] bool is_indexed() const noexcept { return indexed_; }
  // The flag alone, as for bytes.
  [[nodiscard]] bool fieldnorms() const noexcept { return fieldnorms_; }

  // "fast", "stored", "indexed", "fieldnorms"; all four required on reading.
  [[nodiscard]] json::Value to_json() const;
  [[nodiscard]] static json::Result<IpAddrOptions> from_json(const json::Value& value);
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;

 private:
  [[nodiscard]] IpAddrOptions with(bool IpAddrOptions::*flag) const {
    IpAddrOptions c = *this;
    c.*flag = true;
    return c;
  }

  bool fast_ = false;
  bool stored_ = false;
  bool indexed_ = false;
  bool fieldnorms_ = false;
};

}  // namespace tessary
