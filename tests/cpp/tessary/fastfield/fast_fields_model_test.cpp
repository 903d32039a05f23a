// Random documents through the fast-field writer and back through the
// readers, against a model that records what each column must hold: typed
// fields of every kind with several values per document, values of another
// numeric type, facets, tokenized text, and JSON fields (expand-dots off and
// on) with nested objects and arrays, dotted and escaped keys, mixed leaf
// types, skipped leaves and leaves past the depth budget. Every document's
// values must equal the model's, every column must be found by its field
// name or path, and the document range search must equal a brute-force
// scan of the same column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "src/common/debug_format.h"
#include "tessary/src/document/owned_value.h"
#include "tessary/src/fastfield/fast_field_readers.h"
#include "tessary/src/fastfield/fast_fields_writer.h"
#include "tessary/src/schema/facet.h"
#include "tests/cpp/tessary/fastfield/fast_field_contents.h"

namespace tessary::fastfield {
namespace {

using columnar::ColumnType;
using columnar::NumericalType;
using columnar::NumericalValue;
using document::CompactDoc;
using document::OwnedArray;
using document::OwnedObject;
using document::OwnedValue;
using Bytes = std::vector<std::uint8_t>;

// No word contains a space, so text joined with single spaces splits back into exactly these
// words.
const std::vector<std::string> WORDS = {"red", "green", "blue", "a", "b"};
// The keys cover a plain name, a dot, a backslash and a NUL. The last one passes its length
// because a string built from the bare literal would end at the NUL.
const std::vector<std::string> KEYS = {"a", "b", "c.d", "x\\y", std::string("n\0l", 3)};

// The fields of the model's schema.
struct Fields {
  Schema schema;
  Field u, i, x, flag, when, addr, blob, tag, title, words, j, je, plain;
};

// Registers the fields under the names that `Model` declares its typed columns with; the two lists
// must stay in step. The schema is built last because `build` consumes the builder.
Fields make_fields() {
  SchemaBuilder b;
  Fields f;
  // With this option a text is one term, while `whitespace` below splits it. `record_common_leaf`
  // repeats that split for `words` and `je`, the two fields using it.
  const auto fast = FastFieldTextOptions::IsEnabled{true};
  const auto whitespace = FastFieldTextOptions::EnabledWithTokenizer{TokenizerName("whitespace")};
  f.u = b.add_field(FieldEntry("u", FieldType::u64(NumericOptions().set_fast())));
  f.i = b.add_field(FieldEntry("i", FieldType::i64(NumericOptions().set_fast().set_indexed())));
  f.x = b.add_field(FieldEntry("x", FieldType::f64(NumericOptions().set_fast())));
  f.flag = b.add_field(FieldEntry("flag", FieldType::boolean(NumericOptions().set_fast())));
  f.when = b.add_field(
      FieldEntry("when", FieldType::date(DateOptions().set_fast().set_precision(DateTimePrecision::Microseconds))));
  f.addr = b.add_field(FieldEntry("addr", FieldType::ip_addr(IpAddrOptions().set_fast())));
  f.blob = b.add_field(FieldEntry("blob", FieldType::bytes(BytesOptions().set_fast())));
  f.tag = b.add_field(FieldEntry("tag", FieldType::facet(FacetOptions())));
  f.title = b.add_field(FieldEntry("title", FieldType::str(TextOptions().set_fast(fast))));
  f.words = b.add_field(FieldEntry("words", FieldType::str(TextOptions().set_fast(whitespace))));
  f.j = b.add_field(FieldEntry("j", FieldType::json_object(JsonObjectOptions().set_fast(fast))));
  f.je = b.add_field(
      FieldEntry("je", FieldType::json_object(JsonObjectOptions().set_fast(whitespace).set_expand_dots_enabled())));
  // Stored but not fast, so no column may appear for it; `record` ignores its values.
  f.plain = b.add_field(FieldEntry("plain", FieldType::u64(NumericOptions().set_stored())));
  f.schema = std::move(b).build();
  return f;
}

// One recorded value, before the column settles its type.
using ModelValue = std::variant<NumericalValue, std::string, Bytes, bool, DateTime, Ipv6Addr>;

// Part of a column's key. Integers and floats share `Numeric`, so mixed numbers at one JSON path
// meet in one column whose type is settled later, while text or bools at the same path get columns
// of their own.
enum class Kind { Numeric, Str, Bytes, Bool, Date, Ip };

struct ModelColumn {
  // Set for the typed numeric fields `u`, `i` and `x`. An empty value on a numeric column means
  // its type is inferred from the values recorded.
  std::optional<NumericalType> declared;
  // When set, each document's values are compared in sorted order instead of the order they were
  // recorded in.
  bool sorted = false;
  // A dotted path (or field name) that resolves to this column.
  std::string path;
  // Indexed by document, then by the order of recording. It holds an entry for every document,
  // empty where nothing was recorded.
  std::vector<std::vector<ModelValue>> docs;
};

// The value as `type` when exact; none otherwise.
std::optional<NumericalValue> exact(const NumericalValue& v, NumericalType type) {
  // INT64_MAX has no exact double, so the limits are powers of two with an exclusive upper bound:
  // 2^63 for I64 and twice that for U64.
  constexpr double TWO_63 = 9223372036854775808.0;
  if (v.numerical_type() == type) return v;
  if (const auto* i = v.as_i64()) {
    if (type == NumericalType::U64) return *i >= 0 ? std::optional(NumericalValue::u64(static_cast<std::uint64_t>(*i))) : std::nullopt;
    const double d = static_cast<double>(*i);
    // The range test comes first because casting an out-of-range double back to an integer is
    // undefined: INT64_MAX rounds up to 2^63 and stops here. Coming back unchanged then proves the
    // conversion exact: 2^53 + 1 becomes 2^53, differs, and gives none.
    return d >= -TWO_63 && d < TWO_63 && static_cast<std::int64_t>(d) == *i ? std::optional(NumericalValue::f64(d))
                                                                           : std::nullopt;
  }
  if (const auto* u = v.as_u64()) {
    if (type == NumericalType::I64) {
      return *u <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional(NumericalValue::i64(static_cast<std::int64_t>(*u)))
                                                         : std::nullopt;
    }
    const double d = static_cast<double>(*u);
    return d < 2 * TWO_63 && static_cast<std::uint64_t>(d) == *u ? std::optional(NumericalValue::f64(d)) : std::nullopt;
  }
  const double d = *v.as_f64();
  // Drops fractions such as 2.5, and NaN too, which is unequal to itself. Infinities pass this
  // line but fail both range tests below.
  if (d != std::trunc(d)) return std::nullopt;
  if (type == NumericalType::I64 && d >= -TWO_63 && d < TWO_63) {
    return NumericalValue::i64(static_cast<std::int64_t>(d));
  }
  if (type == NumericalType::U64 && d >= 0 && d < 2 * TWO_63) {
    return NumericalValue::u64(static_cast<std::uint64_t>(d));
  }
  return std::nullopt;
}

// `v` in the type inferred for its column.
std::optional<NumericalValue> settled(const NumericalValue& v, NumericalType type) {
  // For I64 and U64 nothing is lost, as `inferred` picks them only when the values fit. F64
  // instead accepts rounding: 2^63 + 1 becomes 2^63 here, where `exact` would give none.
  if (type != NumericalType::F64) return exact(v, type);
  if (const auto* i = v.as_i64()) return NumericalValue::f64(static_cast<double>(*i));
  if (const auto* u = v.as_u64()) return NumericalValue::f64(static_cast<double>(*u));
  return v;
}

// Holds what the file must contain, built from the same values the writer gets. `record` files
// each value under a column name and kind without converting numbers; `expected` can settle
// numeric types only after all documents are in, because one late value can change the type of a
// whole column.
class Model {
 public:
  // Typed columns are declared up front because they must be in the file even when no document has
  // a value for them. JSON columns come into being with their first value.
  Model(const Fields& fields, std::uint32_t num_docs) : fields_(fields), num_docs_(num_docs) {
    declare("u", Kind::Numeric, NumericalType::U64);
    declare("i", Kind::Numeric, NumericalType::I64);
    declare("x", Kind::Numeric, NumericalType::F64);
    declare("flag", Kind::Bool);
    declare("when", Kind::Date);
    declare("addr", Kind::Ip);
    declare("blob", Kind::Bytes);
    declare("tag", Kind::Str).sorted = true;
    declare("title", Kind::Str);
    declare("words", Kind::Str);
  }

  // Records `value` of `field` in document `doc` as the writer must.
  void record(std::uint32_t doc, Field field, const OwnedValue& value) {
    if (field == fields_.plain) return;
    const std::string& name = fields_.schema.get_field_name(field);
    const OwnedValue::Variant& v = value.variant();
    if (const auto* array = std::get_if<OwnedArray>(&v)) {
      // Arrays are flattened: the elements become further values of the same document, in order.
      for (const OwnedValue& element : *array) record(doc, field, element);
    } else if (const auto* object = std::get_if<OwnedObject>(&v)) {
      const bool expand = field == fields_.je;
      for (const auto& [key, child] : *object) {
        // The column name joins segments with \x01, the lookup path with dots. Key "c.d" gives
        // name "j\x01c.d" in `j` but "je\x01c\x01d" in `je`, while the path escapes the dot in
        // both, as in "j.c\.d". The 20 is the depth budget that `record_json` counts down.
        record_json(doc, field, child, name + "\x01" + segment(key, expand), name + "." + escaped(key), 20);
      }
    } else if (const auto* date = std::get_if<DateTime>(&v)) {
      // Applies to a date that is the field's own value. One placed directly in a JSON field is
      // cut to seconds, whereas a date inside an object keeps its nanoseconds in `record_json`.
      const DateTimePrecision precision = field == fields_.when ? DateTimePrecision::Microseconds : DateTimePrecision::Seconds;
      add(doc, name, name, Kind::Date, date->truncate(precision));
    } else if (const auto* facet = std::get_if<Facet>(&v)) {
      add(doc, name, name, Kind::Str, facet->encoded_str());
    } else if (const auto* pre = std::get_if<tokenizer::PreTokenizedString>(&v)) {
      // Tokens are taken as they are, one value each, without passing through the field's
      // tokenizer.
      for (const auto& token : pre->tokens) add(doc, name, name, Kind::Str, token.text);
    } else if (const auto* bytes = std::get_if<Bytes>(&v)) {
      add(doc, name, name, Kind::Bytes, *bytes);
    } else if (const auto* ip = std::get_if<Ipv6Addr>(&v)) {
      add(doc, name, name, Kind::Ip, *ip);
    } else {
      record_common_leaf(doc, field, name, name, value);
    }
  }

  // The file's columns and values as `testing::read_contents` gives them.
  [[nodiscard]] testing::Contents expected() const {
    testing::Contents out;
    for (const auto& [key, column] : columns_) {
      const auto& [name, kind] = key;
      if (name.find('\0') != std::string::npos) continue;  // such names are not written
      ColumnType type = column_type(kind);
      std::optional<NumericalType> numerical = column.declared;
      // Must wait until recording is over, since the inference looks at the values of every
      // document.
      if (kind == Kind::Numeric && !numerical) numerical = inferred(column);
      if (numerical) type = columnar::to_column_type(*numerical);
      testing::DocValues docs(num_docs_);
      for (std::uint32_t doc = 0; doc < num_docs_; ++doc) {
        for (const ModelValue& value : column.docs[doc]) {
          if (const auto* n = std::get_if<NumericalValue>(&value)) {
            // A declared type takes exact conversions only; an inferred one
            // fits every integer, and F64 rounds them to nearest.
            const auto converted = column.declared ? exact(*n, *numerical) : settled(*n, *numerical);
            // A value that does not convert is left out while its document and column stay: 2.5
            // sent to `u` leaves no trace, 3.0 is kept as 3.
            if (converted) docs[doc].push_back(render(*converted));
          } else {
            docs[doc].push_back(render(value));
          }
        }
        if (column.sorted) std::sort(docs[doc].begin(), docs[doc].end());
      }
      // The type is part of the key, so one name can give several entries, for example a Str and a
      // Bool column for the same JSON path.
      out[{name, type}] = std::move(docs);
    }
    return out;
  }

  // Every written column with a path that resolves to it.
  [[nodiscard]] std::map<std::string, std::string> paths() const {
    std::map<std::string, std::string> out;
    for (const auto& [key, column] : columns_) {
      // Keyed by name alone. Columns that share a name but differ in kind collapse into one entry,
      // and the first path is kept.
      if (key.first.find('\0') == std::string::npos) out.emplace(key.first, column.path);
    }
    return out;
  }

 private:
  ModelColumn& declare(const std::string& name, Kind kind, std::optional<NumericalType> declared = std::nullopt) {
    ModelColumn& column = column_of(name, name, kind);
    column.declared = declared;
    return column;
  }

  // The only place that creates columns. Sizing `docs` at once lets `add` index any document
  // directly and leaves earlier documents empty when a column first shows up late. References into
  // the map stay valid as it grows, which `declare` relies on.
  ModelColumn& column_of(const std::string& name, const std::string& path, Kind kind) {
    auto [it, fresh] = columns_.try_emplace({name, kind});
    if (fresh) {
      it->second.path = path;
      it->second.docs.resize(num_docs_);
    }
    return it->second;
  }

  void add(std::uint32_t doc, const std::string& name, const std::string& path, Kind kind, ModelValue value) {
    column_of(name, path, kind).docs[doc].push_back(std::move(value));
  }

  static std::string segment(const std::string& key, bool expand) {
    std::string s = key;
    // With expanded dots, a dotted key must name the same column as nested objects would: "c.d"
    // becomes the two segments c and d.
    if (expand) std::replace(s.begin(), s.end(), '.', '\x01');
    return s;
  }
  static std::string escaped(const std::string& key) {
    std::string s;
    for (char c : key) {
      // The backslash needs escaping as well, or a key holding one would read as an escape in the
      // path. Key x\y becomes x\\y.
      if (c == '.' || c == '\\') s += '\\';
      s += c;
    }
    return s;
  }

  // Text, numbers, bools: the same inside and outside JSON.
  void record_common_leaf(std::uint32_t doc, Field field, const std::string& name, const std::string& path,
                          const OwnedValue& value) {
    const OwnedValue::Variant& v = value.variant();
    if (const auto* text = std::get_if<std::string>(&v)) {
      // Splits at spaces and skips empty pieces. For "red a" the first end is 3, giving "red"; the
      // search resumes at 4, finds no space and takes "a" up to 5. Empty text therefore records
      // nothing here, but is a value of its own in the untokenized fields.
      if (field == fields_.words || field == fields_.je) {
        std::size_t start = 0;
        while (start < text->size()) {
          std::size_t end = text->find(' ', start);
          if (end == std::string::npos) end = text->size();
          if (end > start) add(doc, name, path, Kind::Str, text->substr(start, end - start));
          start = end + 1;
        }
      } else {
        add(doc, name, path, Kind::Str, *text);
      }
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      add(doc, name, path, Kind::Numeric, NumericalValue::u64(*u));
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      add(doc, name, path, Kind::Numeric, NumericalValue::i64(*i));
    } else if (const auto* d = std::get_if<double>(&v)) {
      add(doc, name, path, Kind::Numeric, NumericalValue::f64(*d));
    } else if (const auto* b = std::get_if<bool>(&v)) {
      // Whatever matches no branch records nothing. That is how null leaves are skipped, and
      // inside JSON objects also facets, bytes, addresses and pre-tokenized text.
      add(doc, name, path, Kind::Bool, *b);
    }
  }

  void record_json(std::uint32_t doc, Field field, const OwnedValue& value, const std::string& name,
                   const std::string& path, int budget) {
    // Each array or object on the way down costs one. The child of the outermost object starts
    // with 20, so a leaf below 19 further containers still has 1 and is recorded, while one below
    // 20 arrives with 0 and is dropped.
    if (budget == 0) return;
    const OwnedValue::Variant& v = value.variant();
    const bool expand = field == fields_.je;
    if (const auto* array = std::get_if<OwnedArray>(&v)) {
      // Elements keep the array's name and path, so an array never adds a path segment, but it
      // does use up budget.
      for (const OwnedValue& element : *array) record_json(doc, field, element, name, path, budget - 1);
    } else if (const auto* object = std::get_if<OwnedObject>(&v)) {
      for (const auto& [key, child] : *object) {
        record_json(doc, field, child, name + "\x01" + segment(key, expand), path + "." + escaped(key), budget - 1);
      }
    } else if (const auto* date = std::get_if<DateTime>(&v)) {
      add(doc, name, path, Kind::Date, *date);
    } else {
      record_common_leaf(doc, field, name, path, value);
    }
  }

  static ColumnType column_type(Kind kind) {
    switch (kind) {
      case Kind::Str:
        return ColumnType::Str;
      case Kind::Bytes:
        return ColumnType::Bytes;
      case Kind::Bool:
        return ColumnType::Bool;
      case Kind::Date:
        return ColumnType::DateTime;
      case Kind::Ip:
        return ColumnType::IpAddr;
      case Kind::Numeric:
        break;
    }
    // Only a placeholder for numbers: `expected` replaces it with the declared or inferred type.
    return ColumnType::I64;
  }

  // Prefers I64, then U64, then F64, and a single float decides for F64 at once. So 5 and -3 give
  // I64, 5 and 2^63 give U64, and -3 with 2^63 fits neither integer type and gives F64. Call it
  // for numeric columns only, as `std::get` throws on other values.
  static NumericalType inferred(const ModelColumn& column) {
    bool fits_i64 = true;
    bool fits_u64 = true;
    for (const auto& doc : column.docs) {
      for (const ModelValue& value : doc) {
        const auto& n = std::get<NumericalValue>(value);
        if (const auto* i = n.as_i64()) {
          fits_u64 = fits_u64 && *i >= 0;
        } else if (const auto* u = n.as_u64()) {
          // Strict comparison: an unsigned value equal to INT64_MAX already rules out I64.
          fits_i64 = fits_i64 && *u < static_cast<std::uint64_t>(INT64_MAX);
        } else {
          return NumericalType::F64;
        }
      }
    }
    return fits_i64 ? NumericalType::I64 : fits_u64 ? NumericalType::U64 : NumericalType::F64;
  }

  static std::string render(const NumericalValue& n) {
    if (const auto* i = n.as_i64()) return testing::render(*i);
    if (const auto* u = n.as_u64()) return testing::render(*u);
    return testing::render(*n.as_f64());
  }
  static std::string render(const ModelValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          // Strings stay as they are and bytes become hex, matching how `testing::term_values`
          // renders terms read from the file.
          if constexpr (std::is_same_v<V, NumericalValue>) {
            return render(v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            return v;
          } else if constexpr (std::is_same_v<V, Bytes>) {
            return testing::hex(v);
          } else {
            return testing::render(v);
          }
        },
        value);
  }

  // Held by reference, so the `Fields` object must outlive the model.
  const Fields& fields_;
  std::uint32_t num_docs_;
  std::map<std::pair<std::string, Kind>, ModelColumn> columns_;
};

// Draws everything from one seeded engine, so a seed reported by a failure can be run again. Each
// draw moves the engine on: adding, removing or reordering one changes all the values that follow
// it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // `n` must not be zero. The slight bias of the remainder does not matter for test data.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }

  std::string text() {
    std::string s;
    // Zero to three words, so empty text occurs too.
    const std::uint64_t n = below(4);
    for (std::uint64_t k = 0; k < n; ++k) s += (k ? " " : "") + WORDS[below(WORDS.size())];
    return s;
  }
  // One in eight lies from 2^63 to 2^63 + 4: too large for i64 and, apart from 2^63 itself, not
  // exact as a double. These values force U64 or F64 columns and are dropped from `i`.
  OwnedValue u64() { return one_in(8) ? (std::uint64_t{1} << 63) + below(5) : below(1000); }
  OwnedValue i64() { return static_cast<std::int64_t>(below(2000)) - 1000; }
  // Quarters from -25 to 24.75. Whole ones convert to an integer type that can hold them, the
  // others exercise the dropped case.
  OwnedValue f64() { return static_cast<double>(below(200)) / 4 - 25; }
  // Nanoseconds that the field's microseconds and JSON's nanoseconds tell apart.
  OwnedValue date() { return DateTime::from_timestamp_nanos(static_cast<std::int64_t>(below(4'000'000)) - 2'000'000); }
  OwnedValue ip() {
    Ipv6Addr a;
    a.octets[0] = static_cast<std::uint8_t>(below(3));
    a.octets[15] = static_cast<std::uint8_t>(below(256));
    return a;
  }
  // Parentheses matter: this is zero to two copies of one byte, where braces would make a list of
  // two bytes.
  OwnedValue bytes() { return Bytes(below(3), static_cast<std::uint8_t>(below(3))); }
  OwnedValue facet() {
    static const std::vector<std::string> paths = {"/a", "/a/b", "/c", "/c/d/e"};
    return *Facet::from_text(paths[below(paths.size())]);
  }
  OwnedValue number() {
    switch (below(3)) {
      case 0:
        return u64();
      case 1:
        return i64();
      default:
        return f64();
    }
  }

  // A value for a typed field: its own type mostly, sometimes another
  // number, sometimes an array of values.
  OwnedValue typed(const std::function<OwnedValue()>& own) {
    if (one_in(6)) return OwnedArray{own(), own()};
    return own();
  }

  OwnedValue json_leaf() {
    // Null records nothing. Facets, bytes, addresses and pre-tokenized text are skipped inside an
    // object, yet recorded when the leaf is itself the value of the JSON field.
    switch (below(12)) {
      case 0:
        return text();
      case 1:
        return u64();
      case 2:
        return i64();
      case 3:
        return f64();
      case 4:
        return below(2) == 0;
      case 5:
        return date();
      case 6:
        return nullptr;
      case 7:
        return facet();
      case 8:
        return bytes();
      case 9:
        return ip();
      case 10: {
        tokenizer::PreTokenizedString p;
        p.tokens.emplace_back();
        p.tokens.back().text = "tok";
        return p;
      }
      default:
        return WORDS[below(WORDS.size())];
    }
  }

  OwnedValue json(int depth) {
    // Beyond depth 3 only leaves are made, which ends the recursion and keeps these values far
    // from the depth budget; `deep` covers that limit.
    if (depth > 3 || one_in(3)) return json_leaf();
    if (one_in(4)) {
      OwnedArray array;
      // May run zero times; an empty array creates no column.
      for (std::uint64_t k = below(3); k > 0; --k) array.push_back(json(depth + 1));
      return array;
    }
    return json_object(depth);
  }

  OwnedObject json_object(int depth) {
    OwnedObject object;
    // Keys are drawn with replacement, so an object can carry the same key twice, and the model
    // records both values in turn.
    for (std::uint64_t k = 1 + below(3); k > 0; --k) object.emplace_back(KEYS[below(KEYS.size())], json(depth + 1));
    return object;
  }

  // A leaf below 18 to 21 containers inside a fresh object.
  OwnedObject deep() {
    // Straddles the budget of 20: leaves below 18 or 19 containers must be recorded, those below
    // 20 or 21 must not.
    const int containers = 18 + static_cast<int>(below(4));
    OwnedValue v = json_leaf();
    // Wraps from the inside out, mixing arrays and objects because both must count against the
    // budget.
    for (int c = 0; c < containers; ++c) v = one_in(2) ? OwnedValue(OwnedArray{v}) : OwnedValue(OwnedObject{{"k", v}});
    return OwnedObject{{"deep", v}};
  }

 private:
  std::mt19937_64 rng_;
};

std::vector<std::pair<Field, OwnedValue>> random_document(const Fields& f, Generator& g) {
  std::vector<std::pair<Field, OwnedValue>> values;
  const auto maybe = [&](Field field, const std::function<OwnedValue()>& make) {
    // Up to three values, with a coin flip before each that can end the loop, so many documents
    // have no value for a field and some have several.
    for (std::uint64_t k = g.below(4); k > 0 && !g.one_in(2); --k) values.emplace_back(field, make());
  };
  // One time in five the number may be of another type, to exercise the exact conversions into a
  // declared column.
  maybe(f.u, [&] { return g.one_in(5) ? g.number() : g.typed([&] { return g.u64(); }); });
  maybe(f.i, [&] { return g.one_in(5) ? g.number() : g.typed([&] { return g.i64(); }); });
  maybe(f.x, [&] { return g.one_in(5) ? g.number() : g.typed([&] { return g.f64(); }); });
  maybe(f.flag, [&] { return OwnedValue(g.below(2) == 0); });
  maybe(f.when, [&] { return g.date(); });
  maybe(f.addr, [&] { return g.ip(); });
  maybe(f.blob, [&] { return g.bytes(); });
  maybe(f.tag, [&] { return g.facet(); });
  maybe(f.title, [&] { return OwnedValue(g.text()); });
  maybe(f.words, [&] { return OwnedValue(g.text()); });
  maybe(f.plain, [&] { return g.u64(); });
  for (const Field json : {f.j, f.je}) {
    maybe(json, [&] {
      if (g.one_in(8)) return OwnedValue(g.deep());
      // A bare leaf as the value of a JSON field has no path below the field, so its column
      // carries the field's own name.
      if (g.one_in(10)) return g.json_leaf();
      return OwnedValue(g.json_object(0));
    });
  }
  // The document's order mixes fields, as callers may.
  std::shuffle(values.begin(), values.end(), std::mt19937_64(g.below(1u << 30)));
  return values;
}

// Rows of `column` in `rows` with a value in `range`, by scanning.
std::vector<std::uint32_t> brute_force(const columnar::Column<std::uint64_t>& column,
                                       columnar::RangeInclusive<std::uint64_t> range, columnar::U32Range rows) {
  // Value bounds are inclusive at both ends, rows exclude their end. The end is clipped because
  // callers pass ends past the last row, and the `break` lists a row once however many of its
  // values match.
  std::vector<std::uint32_t> out;
  for (std::uint32_t row = rows.start; row < std::min(rows.end, column.num_docs()); ++row) {
    for (const std::uint64_t v : column.values_for_doc(row)) {
      if (v >= range.start && v <= range.end) {
        out.push_back(row);
        break;
      }
    }
  }
  return out;
}

// The differences between two file contents, one line each, so that a
// failure names the column and document rather than printing both.
std::string differences(const testing::Contents& actual, const testing::Contents& expected) {
  // An empty result means the contents agree. Expected columns are checked for presence and
  // values, then the actual ones for names that nobody expected.
  std::string out;
  const auto name = [](const testing::ColumnKey& key) {
    // Names go through the debug form because JSON column names contain the \x01 separator.
    return quorvex::debug_str(key.first) + "/" + columnar::to_string(key.second);
  };
  for (const auto& [key, docs] : expected) {
    const auto it = actual.find(key);
    if (it == actual.end()) {
      out += "missing column " + name(key) + "\n";
      continue;
    }
    for (std::size_t doc = 0; doc < docs.size(); ++doc) {
      if (doc >= it->second.size() || it->second[doc] != docs[doc]) {
        out += "column " + name(key) + " doc " + std::to_string(doc) + ": got " +
               ::testing::PrintToString(doc < it->second.size() ? it->second[doc] : std::vector<std::string>{}) +
               " expected " + ::testing::PrintToString(docs[doc]) + "\n";
      }
    }
  }
  for (const auto& [key, docs] : actual) {
    if (!expected.contains(key)) out += "unexpected column " + name(key) + "\n";
  }
  return out;
}

TEST(FastFieldsModel, RandomDocumentsReadBackAsRecorded) {
  const Fields fields = make_fields();
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    Generator g(seed);
    // Every fourth seed makes a file of zero to two documents, which brings in empty files and
    // columns without values; the others have 20 to 139.
    const auto num_docs = static_cast<std::uint32_t>(seed % 4 == 0 ? g.below(3) : 20 + g.below(120));
    Model model(fields, num_docs);
    auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(fields.schema,
                                                                      tokenizer::TokenizerManager::default_manager());
    ASSERT_TRUE(writer.has_value());
    for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
      CompactDoc compact;
      // Writer and model get the same values in the same order, which the comparison of each
      // document's list depends on.
      for (const auto& [field, value] : random_document(fields, g)) {
        compact.add_field_value(field, value);
        model.record(doc, field, value);
      }
      ASSERT_TRUE(writer->add_document(compact).has_value());
    }
    VecSink sink;
    ASSERT_TRUE(std::move(*writer).serialize(sink).has_value());
    auto readers = FastFieldReaders::open(FileSlice::from_bytes(sink.take()), fields.schema);
    ASSERT_TRUE(readers.has_value());
    // Must hold before the contents are compared, since both sides size their lists by the
    // document count.
    ASSERT_EQ(readers->columnar()->num_docs(), num_docs);

    const testing::Contents expected = model.expected();
    // Fatal, as the lookups below assume that every expected column is really in the file.
    ASSERT_EQ(differences(testing::read_contents(*readers), expected), "");

    const std::map<std::string, std::string> paths = model.paths();
    for (const auto& [key, docs] : expected) {
      const auto& [name, type] = key;
      // `at` finds an entry for each expected column, because `expected` and `paths` leave out the
      // same names.
      const std::string& path = paths.at(name);
      SCOPED_TRACE(path);
      auto resolved = readers->resolve_field(path);
      ASSERT_TRUE(resolved.has_value());
      EXPECT_EQ(*resolved, name);
      auto handle = readers->dynamic_column_handle(path, type);
      ASSERT_TRUE(handle.has_value() && handle->has_value());
      if (type == ColumnType::Str) {
        auto column = readers->str(path);
        ASSERT_TRUE(column.has_value() && column->has_value());
        EXPECT_EQ(testing::term_values((*column)->bytes_column, num_docs, false), docs);
      }
      if (type == ColumnType::IpAddr) {
        auto column = readers->column_opt(path);
        ASSERT_TRUE(column.has_value() && column->has_value());
        EXPECT_EQ(testing::typed_values(**column, num_docs), docs);
      }

      // Allowing just one type picks the intended column where several types share this path.
      const ColumnType allowed[] = {type};
      auto lenient = readers->u64_lenient_for_type(std::span<const ColumnType>(allowed), path);
      ASSERT_TRUE(lenient.has_value() && lenient->has_value());
      EXPECT_EQ((*lenient)->second, type);
      const columnar::Column<std::uint64_t>& column = (*lenient)->first;
      std::vector<std::uint64_t> present;
      for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
        const std::vector<std::uint64_t> values = column.values_for_doc(doc);
        // Only the number of values is compared here: these are the column's u64 forms, not the
        // rendered text held in `docs`.
        ASSERT_EQ(values.size(), docs[doc].size()) << doc;
        present.insert(present.end(), values.begin(), values.end());
      }
      // Ranges around the values present, over all rows and over parts.
      std::vector<std::uint32_t> docids;
      for (int q = 0; q < 6; ++q) {
        // Bounds are taken from values present, so both inclusive ends get hit. Typed columns can
        // be empty, and then small arbitrary bounds are used.
        std::uint64_t lo = present.empty() ? g.below(10) : present[g.below(present.size())];
        std::uint64_t hi = present.empty() ? lo + g.below(10) : present[g.below(present.size())];
        if (lo > hi) std::swap(lo, hi);
        // The first query spans the whole u64 range and so must return every row that has a value.
        if (q == 0) lo = 0, hi = UINT64_MAX;
        // Three queries cover all rows, the other three a random part. Its start may equal the row
        // count and its end may lie past it, so empty and overlong row ranges are tested too.
        const std::uint32_t start = q < 3 ? 0 : static_cast<std::uint32_t>(g.below(num_docs + 1));
        const std::uint32_t end = q < 3 ? num_docs : start + static_cast<std::uint32_t>(g.below(num_docs + 2));
        // `docids` is reused between queries, so the call must replace its contents; leftovers
        // would break the comparison.
        column.get_docids_for_value_range({lo, hi}, {start, end}, docids);
        EXPECT_EQ(docids, brute_force(column, {lo, hi}, {start, end})) << lo << ".." << hi << " rows " << start << ".." << end;
      }
    }
  }
}

}  // namespace
}  // namespace tessary::fastfield
