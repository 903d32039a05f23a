// The text engine's own small JSON layer.
//
// The engine's JSON files (meta.json, the schema, file footers,
// .managed.json) need what a general JSON library does not give together:
// objects that keep their members in insertion order (both when parsed and
// when written), exact u64 and i64 numbers, and errors that carry the line
// and column where the text went wrong. This header holds the document model
// (`Value`), the parser and the two writers; json_tokenizer.h holds the pull
// tokenizer the parser is built on, json_record.h the lenient record reader.
//
// Parsing: `parse` takes one value that only white space (space, tab, line
// feed, carriage return) may follow; `parse_prefix` takes one value and
// stops right after it. Objects keep every member in text order, duplicates
// included: refusing a repeated member is the record reader's job, since
// members it does not know are skipped whatever they are. Nesting deeper
// than 128 levels is refused. Strings must be UTF-8.
//
// Numbers: an integer without fraction or exponent that fits is held exactly
// as U64 (when non-negative) or I64 (when negative); any other number is an
// F64. A number too large for a double is refused.
//
// Writing: compact (no white space) or pretty (two-space indentation, ": "
// after keys, one member or element per line, "[]" and "{}" for empty
// containers). Strings escape only `"` `\` and the control characters
// (\b \f \n \r \t by name, the others as lowercase \u00xx); a string that is
// not UTF-8 is refused. Doubles are written in shortest round-trip form with
// a ".0" when they would otherwise read back as integers; NaN and the
// infinities are written as null.
//
// Thread safety: values are plain data; distinct values may be used from any
// threads, one value from several threads only for reading.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/result.h"

namespace tessary::json {

// A place in the text, 1-based; line 0 means "no position" (values built in
// code, errors of the writers).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// What went wrong, for callers that map JSON errors onto I/O error kinds:
// malformed text (Syntax), text that ended inside a value (Eof), or a
// well-formed value that does not fit what was asked (Data).
enum class Category : std::uint8_t { Syntax, Eof, Data };

class Error {
 public:
  Error(Category category, std::string message, Position position = {})
      : category_(category), message_(std::move(message)), position_(position) {}

  [[nodiscard]] Category category() const noexcept { return category_; }
  // The message without position: "missing field `opstamp`".
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] Position position() const noexcept { return position_; }
  [[nodiscard]] std::uint32_t line() const noexcept { return position_.line; }
  [[nodiscard]] std::uint32_t column() const noexcept { return position_.column; }

  // "{message} at line {line} column {column}", or the message alone when
  // the error has no position.
  [[nodiscard]] std::string to_string() const;
  // Error("{message}", line: {line}, column: {column}), the message quoted
  // and escaped.
  [[nodiscard]] std::string debug_string() const;

 private:
  Category category_;
  std::string message_;
  Position position_;
};

template <class T>
using Result = quorvex::Result<T, Error>;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;
// Members in insertion (text) order.
using Object = std::vector<Member>;

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}  // NOLINT: implicit, like the literal null
  Value(bool b) noexcept : data_(b) {}  // NOLINT
  // Integers of any width; negative values are held as I64, the others as U64.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) {
        data_ = static_cast<std::int64_t>(v);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(v);
  }
  Value(double d) noexcept : data_(d) {}  // NOLINT
  Value(std::string s) noexcept : data_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}  // NOLINT
  Value(const char* s) : data_(std::string(s)) {}  // NOLINT
  Value(Array a) noexcept : data_(std::move(a)) {}  // NOLINT
  Value(Object o) noexcept : data_(std::move(o)) {}  // NOLINT

  [[nodiscard]] static Value array() { return Value(Array{}); }
  [[nodiscard]] static Value object() { return Value(Object{}); }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] bool is_number() const noexcept {
    return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64;
  }

  // Typed views; null when the value holds another kind.
  [[nodiscard]] const bool* as_bool() const noexcept { return std::get_if<bool>(&data_); }
  [[nodiscard]] const std::uint64_t* as_u64() const noexcept { return std::get_if<std::uint64_t>(&data_); }
  [[nodiscard]] const std::int64_t* as_i64() const noexcept { return std::get_if<std::int64_t>(&data_); }
  [[nodiscard]] const double* as_f64() const noexcept { return std::get_if<double>(&data_); }
  [[nodiscard]] const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] Array* as_array() noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Object* as_object() const noexcept { return std::get_if<Object>(&data_); }
  [[nodiscard]] Object* as_object() noexcept { return std::get_if<Object>(&data_); }

  // Appends a member at the end and returns *this for chaining. Object
  // values only: on another kind it is a caller bug (InvariantViolation).
  Value& insert(std::string key, Value value);
  // Appends an element. Array values only, as for `insert`.
  Value& push(Value value);
  // The first member named `key`, or null when absent or not an object.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;

  // Where the value ends in the parsed text (its last character); no
  // position for values built in code.
  [[nodiscard]] Position position() const noexcept { return position_; }
  void set_position(Position position) noexcept { position_ = position; }

  // Structural equality: same kinds, same numbers, same members in the same
  // order. Positions do not take part.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
  Position position_;
};

struct Member {
  std::string key;
  Value value;
  // Where the key's closing quote is in the parsed text.
  Position key_position;
  friend bool operator==(const Member& a, const Member& b) noexcept {
    return a.key == b.key && a.value == b.value;
  }
};

// One value that only white space may follow.
[[nodiscard]] Result<Value> parse(std::string_view text);

struct Prefix {
  Value value;
  // Bytes of `text` taken: leading white space and the value, nothing after.
  std::size_t consumed = 0;
};
// One value from the front of `text`, stopping right after it.
[[nodiscard]] Result<Prefix> parse_prefix(std::string_view text);

// The compact form; refuses strings (and keys) that are not UTF-8.
[[nodiscard]] Result<std::string> to_string(const Value& value);
// The pretty form, without a trailing line feed.
[[nodiscard]] Result<std::string> to_string_pretty(const Value& value);

// A JSON string literal of `text` (quotes included) with the escaping above;
// refuses text that is not UTF-8.
[[nodiscard]] Result<std::string> quote(std::string_view text);

// How a value is named in "invalid type" messages: null, boolean `true`,
// integer `5`, floating point `1.5`, string "abc", sequence, map.
[[nodiscard]] std::string describe_unexpected(const Value& value);

}  // namespace tessary::json
