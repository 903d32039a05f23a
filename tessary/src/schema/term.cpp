/*
 * Builds and reads the byte form of index terms: one type code byte, then a payload whose layout
 * depends on the type. Factories on the term side start from a one-byte buffer, stamp field and
 * code into it, then append the payload, so the stamping has to come before any value byte.
 * Reading goes the other way, through a non-owning view over the same buffer whose accessors check
 * the code and length before decoding. A JSON value nests a second code and payload behind its
 * path, so its accessors hand out a further view into the same bytes.
 */
#include "tessary/src/schema/term.h"

#include <algorithm>
#include <cstring>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"
#include "src/common/utf8.h"
#include "tessary/common/json_path_writer.h"
#include "tessary/src/schema/json_path.h"
#include "tessary/src/schema/schema.h"

namespace tessary {

namespace {

// Ends the path inside a JSON value. as_json splits at the first such byte, so what follows may
// itself contain zeros, as big-endian numbers often do.
constexpr std::uint8_t kEndOfPath = 0x00;

// Folds from the most significant byte down: 00 00 00 00 00 00 01 02 gives 0x0102, which is 258.
// More than 8 bytes would shift the leading ones out, so fixed_u64 checks the length before
// calling.
std::uint64_t read_u64_be(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) noexcept {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::span<const std::uint8_t> as_bytes_of(std::string_view text) noexcept {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

// ValueBytes

ValueBytes ValueBytes::owned(std::vector<std::uint8_t> bytes) {
  // Starts as an empty borrowed view. is_owned_ must be set before rebind, which does nothing for
  // a borrowed view and would leave bytes_ empty.
  ValueBytes v{std::span<const std::uint8_t>()};
  v.owned_ = std::move(bytes);
  v.is_owned_ = true;
  v.rebind();
  return v;
}

// Copying bytes_ is right for a borrowed view, but for an owning one it still points into the
// other object's vector. rebind then aims it at this object's own copy; without that the view
// would dangle once the source is destroyed.
ValueBytes::ValueBytes(const ValueBytes& other)
    : owned_(other.owned_), bytes_(other.bytes_), is_owned_(other.is_owned_) {
  rebind();
}

// Both members are replaced before rebind runs, since it reads the new is_owned_ and owned_. A
// borrowed source leaves this object borrowed too, with the same lifetime limit on the underlying
// bytes.
ValueBytes& ValueBytes::operator=(const ValueBytes& other) {
  if (this != &other) {
    owned_ = other.owned_;
    bytes_ = other.bytes_;
    is_owned_ = other.is_owned_;
    rebind();
  }
  return *this;
}

// After the move the source becomes an empty borrowed view, so it no longer refers to storage that
// now belongs to this object.
ValueBytes::ValueBytes(ValueBytes&& other) noexcept
    : owned_(std::move(other.owned_)), bytes_(other.bytes_), is_owned_(other.is_owned_) {
  rebind();
  other.bytes_ = {};
  other.is_owned_ = false;
}

ValueBytes& ValueBytes::operator=(ValueBytes&& other) noexcept {
  // Without this test a self-move would end by clearing the object's own view.
  if (this != &other) {
    owned_ = std::move(other.owned_);
    bytes_ = other.bytes_;
    is_owned_ = other.is_owned_;
    rebind();
    other.bytes_ = {};
    other.is_owned_ = false;
  }
  return *this;
}

// Copies from bytes_ rather than owned_, so it works alike for borrowed and owning views.
ValueBytes ValueBytes::to_owned() const {
  return owned(std::vector<std::uint8_t>(bytes_.begin(), bytes_.end()));
}

// The returned span stays valid after the local json is gone, because the nested view borrows from
// this value's bytes and owns nothing. With a JSON payload of 'a', 00, 's', 'h', 'i', the nested
// view starts at 's' and the result is "hi". A missing end-of-path byte or nothing after it gives
// an empty span.
std::span<const std::uint8_t> ValueBytes::value_bytes_payload() const noexcept {
  if (typ_code() != to_code(Type::Json)) return raw_value_bytes_payload();
  const auto json = as_json();
  if (!json || json->second.as_slice().empty()) return {};
  return json->second.raw_value_bytes_payload();
}

// Text that is not valid UTF-8 answers none, just like a wrong type code. The result points into
// this value's bytes, so it must not outlive them.
std::optional<std::string_view> ValueBytes::as_str() const noexcept {
  if (typ_code() != to_code(Type::Str)) return std::nullopt;
  const std::string_view text = as_chars(raw_value_bytes_payload());
  if (!quorvex::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<Facet> ValueBytes::as_facet() const {
  if (typ_code() != to_code(Type::Facet)) return std::nullopt;
  return Facet::from_encoded(std::string(as_chars(raw_value_bytes_payload())));
}

std::optional<std::span<const std::uint8_t>> ValueBytes::as_bytes() const noexcept {
  if (typ_code() != to_code(Type::Bytes)) return std::nullopt;
  return raw_value_bytes_payload();
}

// Shared gate of the numeric, bool and date accessors: the code must match and the payload must be
// exactly 8 bytes. It returns the raw big-endian number; undoing the order-keeping mapping is left
// to the caller.
std::optional<std::uint64_t> ValueBytes::fixed_u64(Type type) const noexcept {
  if (typ_code() != to_code(type)) return std::nullopt;
  const auto payload = raw_value_bytes_payload();
  if (payload.size() != 8) return std::nullopt;
  return read_u64_be(payload);
}

std::optional<std::uint64_t> ValueBytes::as_u64() const noexcept { return fixed_u64(Type::U64); }

std::optional<std::int64_t> ValueBytes::as_i64() const noexcept {
  const auto raw = fixed_u64(Type::I64);
  if (!raw) return std::nullopt;
  // Counterpart of the i64_to_u64 applied when the term was written; changing one side alone would
  // misread stored values.
  return u64_to_i64(*raw);
}

std::optional<double> ValueBytes::as_f64() const noexcept {
  const auto raw = fixed_u64(Type::F64);
  if (!raw) return std::nullopt;
  return u64_to_f64(*raw);
}

std::optional<bool> ValueBytes::as_bool() const noexcept {
  const auto raw = fixed_u64(Type::Bool);
  if (!raw) return std::nullopt;
  // Writers store 0 or 1, but any nonzero number reads as true.
  return *raw != 0;
}

std::optional<DateTime> ValueBytes::as_date() const noexcept {
  const auto raw = fixed_u64(Type::Date);
  if (!raw) return std::nullopt;
  return DateTime::from_timestamp_nanos(u64_to_i64(*raw));
}

std::optional<Ipv6Addr> ValueBytes::as_ip_addr() const noexcept {
  if (typ_code() != to_code(Type::IpAddr)) return std::nullopt;
  const auto payload = raw_value_bytes_payload();
  // An exact length is required, as the copy below fills the octets from the whole payload without
  // a bound of its own.
  if (payload.size() != 16) return std::nullopt;
  Ipv6Addr addr;
  std::copy(payload.begin(), payload.end(), addr.octets.begin());
  return addr;
}

// For a payload of 'a', 01, 'b', 00, 's', 'x' the zero sits at index 3, so the path is the first 3
// bytes and the nested view starts at index 4 with 's'. If the zero is the last byte, the nested
// view is empty but the result is still present; with no zero at all the answer is none.
std::optional<std::pair<std::string_view, ValueBytes>> ValueBytes::as_json() const noexcept {
  if (typ_code() != to_code(Type::Json)) return std::nullopt;
  const auto payload = raw_value_bytes_payload();
  const auto end = std::find(payload.begin(), payload.end(), kEndOfPath);
  if (end == payload.end()) return std::nullopt;
  const auto path_len = static_cast<std::size_t>(end - payload.begin());
  return std::pair<std::string_view, ValueBytes>(as_chars(payload.first(path_len)),
                                                 ValueBytes::wrap(payload.subspan(path_len + 1)));
}

std::optional<ValueBytes> ValueBytes::as_json_value_bytes() const noexcept {
  auto json = as_json();
  if (!json) return std::nullopt;
  return std::move(json->second);
}

std::optional<Type> ValueBytes::json_path_type() const noexcept {
  const auto nested = as_json_value_bytes();
  if (!nested) return std::nullopt;
  // An empty nested view reports code 0, which is no type's code, so a bare path gives none here
  // as well.
  return nested->typ();
}

// An unknown type code writes nothing at all. A known code with an undecodable payload still
// leaves its "type=..., " prefix, since that is written before the accessor is asked. JSON
// recurses into the nested value, which is shorter each time because the code and end-of-path
// bytes are dropped, so the recursion ends.
void ValueBytes::append_debug(std::string& out) const {
  const auto type = typ();
  if (!type) return;
  out += "type=";
  out += type_debug_name(*type);
  out += ", ";
  switch (*type) {
    case Type::Str:
      if (const auto text = as_str()) quorvex::append_debug_str(out, *text);
      break;
    case Type::U64:
      if (const auto v = as_u64()) out += fmt::format("{}", *v);
      break;
    case Type::I64:
      if (const auto v = as_i64()) out += fmt::format("{}", *v);
      break;
    case Type::F64:
      if (const auto v = as_f64()) out += quorvex::format_f64(*v);
      break;
    case Type::Bool:
      if (const auto v = as_bool()) out += *v ? "true" : "false";
      break;
    case Type::Date:
      if (const auto v = as_date()) out += v->debug_string();
      break;
    case Type::Facet:
      if (const auto v = as_facet()) out += v->debug_string();
      break;
    case Type::Bytes:
      out += quorvex::debug_list(raw_value_bytes_payload());
      break;
    case Type::IpAddr:
      if (const auto v = as_ip_addr()) out += v->to_string();
      break;
    case Type::Json:
      if (const auto json = as_json()) {
        out += "path=";
        // Separator bytes are shown as dots, so a key that itself contains a dot looks the same as
        // two segments here.
        for (const char c : json->first) out.push_back(c == JSON_PATH_SEGMENT_SEP ? '.' : c);
        out += ", ";
        json->second.append_debug(out);
      }
      break;
  }
}

// Term

Term Term::with_capacity(std::size_t n) {
  std::vector<std::uint8_t> bytes;
  // One more than asked for, so the code byte does not use up the room meant for the value.
  bytes.reserve(n + 1);
  bytes.push_back(0);
  return Term(std::move(bytes), Field(0));
}

Term Term::with_type_and_field(Type type, Field field) {
  // Eight bytes fit the fixed-width payload that the from_fast_value overloads append, so they do
  // not reallocate.
  Term term = with_capacity(8);
  term.set_field_and_type(field, type);
  return term;
}

Term Term::with_bytes_and_field_and_payload(Type type, Field field, std::span<const std::uint8_t> bytes) {
  Term term = with_capacity(bytes.size());
  term.set_field_and_type(field, type);
  term.bytes_.insert(term.bytes_.end(), bytes.begin(), bytes.end());
  return term;
}

Term Term::from_fast_value(Field field, std::uint64_t value) {
  Term term = with_type_and_field(Type::U64, field);
  term.append_u64_be(value);
  return term;
}

Term Term::from_fast_value(Field field, std::int64_t value) {
  Term term = with_type_and_field(Type::I64, field);
  term.append_u64_be(i64_to_u64(value));
  return term;
}

Term Term::from_fast_value(Field field, double value) {
  Term term = with_type_and_field(Type::F64, field);
  term.append_u64_be(f64_to_u64(value));
  return term;
}

Term Term::from_fast_value(Field field, bool value) {
  Term term = with_type_and_field(Type::Bool, field);
  term.append_u64_be(value ? 1 : 0);
  return term;
}

Term Term::from_fast_value(Field field, DateTime value) {
  Term term = with_type_and_field(Type::Date, field);
  term.append_u64_be(i64_to_u64(value.into_timestamp_nanos()));
  return term;
}

// Drops the sub-second part before encoding, so two times within the same second give equal terms.
// Comparing against a term from from_field_date, which keeps nanoseconds, would miss.
Term Term::from_field_date_for_search(Field field, DateTime value) {
  return from_fast_value(field, value.truncate(DateTimePrecision::Seconds));
}

Term Term::from_field_text(Field field, std::string_view text) {
  return with_bytes_and_field_and_payload(Type::Str, field, as_bytes_of(text));
}

Term Term::from_field_bytes(Field field, std::span<const std::uint8_t> bytes) {
  return with_bytes_and_field_and_payload(Type::Bytes, field, bytes);
}

Term Term::from_facet(Field field, const Facet& facet) {
  return with_bytes_and_field_and_payload(Type::Facet, field, as_bytes_of(facet.encoded_str()));
}

Term Term::from_field_ip_addr(Field field, const Ipv6Addr& addr) {
  return with_bytes_and_field_and_payload(Type::IpAddr, field, addr.octets);
}

Term Term::from_field_json_path(Field field, std::string_view json_path, bool expand_dots) {
  JsonPathWriter writer = JsonPathWriter::with_expand_dots(expand_dots);
  for (const std::string& segment : split_json_path(json_path)) writer.push(segment);
  // Must run before as_str is read below, so that both the size and the copied path include the
  // end-of-path byte.
  writer.set_end();
  // The extra 9 bytes hold a nested code and an 8-byte number, which is what
  // append_type_and_fast_value adds later.
  Term term = with_capacity(writer.as_str().size() + 9);
  term.set_field_and_type(field, Type::Json);
  const std::string_view path = writer.as_str();
  term.bytes_.insert(term.bytes_.end(), path.begin(), path.end());
  return term;
}

void Term::set_field_and_type(Field field, Type type) {
  // Rewriting the code under existing value bytes would make them decode as another type, hence
  // the demand for a one-byte buffer.
  quorvex::check_invariant(is_empty(), "assertion failed: self.is_empty()");
  field_ = field;
  bytes_[0] = to_code(type);
}

// The given bytes must not lie in this term's own buffer, which is cut down and may be reallocated
// here.
void Term::set_bytes(std::span<const std::uint8_t> bytes) {
  bytes_.resize(1);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

// Writes a second code after the current end and leaves byte 0 alone, so a JSON term keeps its
// outer type. It belongs right after the end-of-path byte, where as_json starts the nested value.
void Term::append_type_and_str(std::string_view text) {
  bytes_.push_back(to_code(Type::Str));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void Term::append_type_and_fast_value(std::uint64_t value) {
  bytes_.push_back(to_code(Type::U64));
  append_u64_be(value);
}

void Term::append_type_and_fast_value(std::int64_t value) {
  bytes_.push_back(to_code(Type::I64));
  append_u64_be(i64_to_u64(value));
}

void Term::append_type_and_fast_value(double value) {
  bytes_.push_back(to_code(Type::F64));
  append_u64_be(f64_to_u64(value));
}

void Term::append_type_and_fast_value(bool value) {
  bytes_.push_back(to_code(Type::Bool));
  append_u64_be(value ? 1 : 0);
}

void Term::append_type_and_fast_value(DateTime value) {
  bytes_.push_back(to_code(Type::Date));
  append_u64_be(i64_to_u64(value.into_timestamp_nanos()));
}

void Term::truncate_value_bytes(std::size_t n) {
  // With 5 value bytes and n = 3 the buffer shrinks from 6 to 4. Comparing n itself, not n + 1,
  // keeps a maximal n from wrapping to 0.
  if (n < bytes_.size() - 1) bytes_.resize(n + 1);
}

// A fresh term fails here, since its placeholder 0 is no type's code; stamp a type first.
Type Term::typ() const {
  const auto type = type_from_code(bytes_[0]);
  if (!type) quorvex::fail_invariant("The term has an invalid type code");
  return *type;
}

std::optional<std::string> Term::get_json_path() const {
  const auto json = value().as_json();
  if (!json) return std::nullopt;
  // Copied out, so the result survives later changes to the term's buffer.
  return std::string(json->first);
}

// The path is appended as stored, with its 0x01 separators, unlike the debug form, which shows
// dots.
std::string Term::get_full_path(const Schema& schema) const {
  std::string path(schema.get_field_name(field_));
  if (const auto json_path = get_json_path()) {
    path.push_back('.');
    path += *json_path;
  }
  return path;
}

std::string Term::debug_string() const {
  std::string out = fmt::format("Term(field={}, ", field_.field_id());
  value().append_debug(out);
  out.push_back(')');
  return out;
}

// memcmp compares bytes as unsigned, which the big-endian payloads rely on for numeric order.
// Within a field the code byte is compared first, so values group by type. When the shared length
// is equal, the shorter buffer sorts first: "ab" comes before "abc".
std::strong_ordering operator<=>(const Term& a, const Term& b) noexcept {
  if (const auto c = a.field_ <=> b.field_; c != 0) return c;
  const std::size_t n = std::min(a.bytes_.size(), b.bytes_.size());
  if (n > 0) {
    const int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.bytes_.size() <=> b.bytes_.size();
}

// Fills from the last byte back, so 258 ends in 01 02. Most significant first is what makes byte
// order agree with numeric order.
void Term::append_u64_be(std::uint64_t value) {
  std::uint8_t be[8];
  for (int i = 7; i >= 0; --i) {
    be[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  bytes_.insert(bytes_.end(), be, be + 8);
}

}  // namespace tessary

// Covers the same two parts as operator==, buffer and field, so equal terms hash equally. The
// multiplication spreads the field's hash over more bits before it is mixed in, so that equal
// values in neighbouring fields differ in more than a few low bits.
std::size_t std::hash<tessary::Term>::operator()(const tessary::Term& term) const noexcept {
  const auto bytes = term.serialized_term();
  const std::size_t h = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return h ^ (std::hash<std::uint32_t>{}(term.field().field_id()) * 0x9E3779B97F4A7C15ULL);
}
