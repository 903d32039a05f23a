#include "tessary/common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "src/common/debug_format.h"
#include "src/common/utf8.h"

namespace tessary::json {

std::string Error::to_string() const {
  if (position_.line == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, position_.line, position_.column);
}

std::string Error::debug_string() const {
  return fmt::format("Error({}, line: {}, column: {})", quorvex::debug_str(message_), position_.line,
                     position_.column);
}

Value& Value::insert(std::string key, Value value) {
  if (auto* members = as_object()) members->push_back(Member{std::move(key), std::move(value), {}});
  return *this;
}

Value& Value::push(Value value) {
  if (auto* elements = as_array()) elements->push_back(std::move(value));
  return *this;
}

const Value* Value::find(std::string_view key) const noexcept {
  const Object* members = as_object();
  if (members == nullptr) return nullptr;
  for (const Member& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) noexcept { return a.data_ == b.data_; }

namespace {

constexpr int MAX_DEPTH = 128;

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Recursive descent over the text. `pos_` is the next byte to read; line
// numbers advance only in white space, the one place a raw line feed may
// appear, so columns are the byte distance from the last line start.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> parse_value(int depth) {
    skip_space();
    if (at_end()) return eof("EOF while parsing a value");
    const char c = text_[pos_];
    switch (c) {
      case 'n': return parse_literal("null", Value());
      case 't': return parse_literal("true", Value(true));
      case 'f': return parse_literal("false", Value(false));
      case '"': {
        ++pos_;
        std::string s;
        TRY(parse_string_body(s));
        Value v(std::move(s));
        v.set_position(last());
        return v;
      }
      case '[': return parse_array(depth);
      case '{': return parse_object(depth);
      default:
        if (c == '-' || is_digit(c)) return parse_number();
        ++pos_;
        return syntax("expected value");
    }
  }

  void skip_space() noexcept {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      if (text_[pos_] == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      }
      ++pos_;
    }
  }

  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }

  // Position of the byte just consumed (column 0 when nothing of the line
  // has been consumed yet).
  [[nodiscard]] Position last() const noexcept {
    return Position{line_, static_cast<std::uint32_t>(pos_ - line_start_)};
  }

  Error syntax_error(const char* message) const { return Error(Category::Syntax, message, last()); }

 private:
  quorvex::Unexpected<Error> syntax(const char* message) const { return quorvex::make_error(syntax_error(message)); }
  quorvex::Unexpected<Error> eof(const char* message) const {
    return quorvex::make_error(Error(Category::Eof, message, last()));
  }

  Result<Value> parse_literal(std::string_view word, Value value) {
    for (char expected : word) {
      if (at_end()) return eof("EOF while parsing a value");
      if (text_[pos_] != expected) {
        ++pos_;
        return syntax("expected ident");
      }
      ++pos_;
    }
    value.set_position(last());
    return value;
  }

  Result<Value> parse_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return eof("EOF while parsing a value");
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return syntax("invalid number");
    }
    if (text_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_digit(text_[pos_])) {
        ++pos_;
        return syntax("invalid number");
      }
    } else {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return eof("EOF while parsing a value");
      if (!is_digit(text_[pos_])) {
        ++pos_;
        return syntax("invalid number");
      }
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    std::int64_t exponent = 0;
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      bool exponent_negative = false;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        exponent_negative = text_[pos_] == '-';
        ++pos_;
      }
      if (at_end()) return eof("EOF while parsing a value");
      if (!is_digit(text_[pos_])) {
        ++pos_;
        return syntax("invalid number");
      }
      while (!at_end() && is_digit(text_[pos_])) {
        if (exponent < 100000) exponent = exponent * 10 + (text_[pos_] - '0');
        ++pos_;
      }
      if (exponent_negative) exponent = -exponent;
    }
    const char* first = text_.data() + start;
    const char* last_char = text_.data() + pos_;
    Value result;
    if (integral) {
      std::uint64_t magnitude = 0;
      const auto [ptr, ec] = std::from_chars(first + (negative ? 1 : 0), last_char, magnitude);
      if (ec == std::errc() && ptr == last_char) {
        if (!negative) {
          result = Value(magnitude);
        } else if (magnitude <= std::uint64_t{1} << 63) {
          // Two's complement negation in unsigned arithmetic; -2^63 included.
          result = Value(static_cast<std::int64_t>(~magnitude + 1));
        }
        if (!result.is_null()) {
          result.set_position(last());
          return result;
        }
      }
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(first, last_char, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only a magnitude beyond the double range is
      // refused. The decimal exponent of the leading digit tells which.
      std::size_t int_digits = 0;
      const char* p = first + (negative ? 1 : 0);
      while (p < last_char && is_digit(*p)) ++p, ++int_digits;
      const bool leading_zero = int_digits == 1 && first[negative ? 1 : 0] == '0';
      if (!leading_zero && static_cast<std::int64_t>(int_digits) + exponent > 0) {
        return syntax("number out of range");
      }
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != last_char) {
      return syntax("invalid number");
    }
    if (!std::isfinite(d)) return syntax("number out of range");
    result = Value(d);
    result.set_position(last());
    return result;
  }

  // After the opening quote; leaves `pos_` after the closing quote.
  Result<void> parse_string_body(std::string& out) {
    for (;;) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      if (run > pos_) {
        const std::string_view chunk = text_.substr(pos_, run - pos_);
        if (auto bad = quorvex::find_utf8_error(chunk)) {
          // An incomplete sequence that the text cuts off is an early end.
          pos_ += bad->valid_up_to + 1;
          if (!bad->error_len && run == text_.size()) return eof("EOF while parsing a string");
          return syntax("invalid unicode code point");
        }
        out.append(chunk);
        pos_ = run;
      }
      if (at_end()) return eof("EOF while parsing a string");
      const char c = text_[pos_++];
      if (c == '"') return {};
      if (c != '\\') return syntax("control character (\\u0000-\\u001F) found while parsing a string");
      if (at_end()) return eof("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': TRY(parse_unicode_escape(out)); break;
        default: return syntax("invalid escape");
      }
    }
  }

  Result<std::uint32_t> parse_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return eof("EOF while parsing a string");
      const int h = hex_value(text_[pos_++]);
      if (h < 0) return syntax("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
  }

  // After "\u".
  Result<void> parse_unicode_escape(std::string& out) {
    ASSIGN_OR_RETURN(std::uint32_t cp, parse_hex4());
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        if (text_.size() - pos_ < 2 && (at_end() || text_[pos_] == '\\')) return eof("EOF while parsing a string");
        return syntax("lone leading surrogate in hex escape");
      }
      pos_ += 2;
      ASSIGN_OR_RETURN(std::uint32_t low, parse_hex4());
      if (low < 0xDC00 || low > 0xDFFF) return syntax("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  Result<Value> parse_array(int depth) {
    ++pos_;
    if (depth >= MAX_DEPTH) return syntax("recursion limit exceeded");
    Array elements;
    skip_space();
    if (at_end()) return eof("EOF while parsing a list");
    if (text_[pos_] == ']') {
      ++pos_;
      Value v(std::move(elements));
      v.set_position(last());
      return v;
    }
    for (;;) {
      ASSIGN_OR_RETURN(Value element, parse_value(depth + 1));
      elements.push_back(std::move(element));
      skip_space();
      if (at_end()) return eof("EOF while parsing a list");
      const char c = text_[pos_++];
      if (c == ']') break;
      if (c != ',') return syntax("expected `,` or `]`");
      skip_space();
      if (at_end()) return eof("EOF while parsing a value");
      if (text_[pos_] == ']') {
        ++pos_;
        return syntax("trailing comma");
      }
    }
    Value v(std::move(elements));
    v.set_position(last());
    return v;
  }

  Result<Value> parse_object(int depth) {
    ++pos_;
    if (depth >= MAX_DEPTH) return syntax("recursion limit exceeded");
    Object members;
    skip_space();
    if (at_end()) return eof("EOF while parsing an object");
    if (text_[pos_] == '}') {
      ++pos_;
      Value v(std::move(members));
      v.set_position(last());
      return v;
    }
    for (;;) {
      if (text_[pos_] != '"') {
        ++pos_;
        return syntax("key must be a string");
      }
      ++pos_;
      Member member;
      TRY(parse_string_body(member.key));
      member.key_position = last();
      skip_space();
      if (at_end()) return eof("EOF while parsing an object");
      if (text_[pos_++] != ':') return syntax("expected `:`");
      ASSIGN_OR_RETURN(member.value, parse_value(depth + 1));
      members.push_back(std::move(member));
      skip_space();
      if (at_end()) return eof("EOF while parsing an object");
      const char c = text_[pos_++];
      if (c == '}') break;
      if (c != ',') return syntax("expected `,` or `}`");
      skip_space();
      if (at_end()) return eof("EOF while parsing a value");
      if (text_[pos_] == '}') {
        ++pos_;
        return syntax("trailing comma");
      }
    }
    Value v(std::move(members));
    v.set_position(last());
    return v;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
  std::uint32_t line_ = 1;
};

// ---------------------------------------------------------------------------
// Writing

Result<void> append_quoted(std::string& out, std::string_view text) {
  if (!quorvex::is_valid_utf8(text)) {
    return quorvex::make_error(Error(Category::Data, "invalid UTF-8 in a string to serialize"));
  }
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
  return {};
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view digits(buf, static_cast<std::size_t>(ptr - buf));
  out.append(digits);
  // A double must read back as a double, not as an integer.
  if (digits.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  Result<void> write(const Value& value, int indent) {
    switch (value.kind()) {
      case Kind::Null: out_.append("null"); return {};
      case Kind::Bool: out_.append(*value.as_bool() ? "true" : "false"); return {};
      case Kind::U64: fmt::format_to(std::back_inserter(out_), "{}", *value.as_u64()); return {};
      case Kind::I64: fmt::format_to(std::back_inserter(out_), "{}", *value.as_i64()); return {};
      case Kind::F64: append_double(out_, *value.as_f64()); return {};
      case Kind::String: return append_quoted(out_, *value.as_string());
      case Kind::Array: {
        const Array& elements = *value.as_array();
        out_.push_back('[');
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (i > 0) out_.push_back(',');
          newline(indent + 1);
          TRY(write(elements[i], indent + 1));
        }
        if (!elements.empty()) newline(indent);
        out_.push_back(']');
        return {};
      }
      case Kind::Object: {
        const Object& members = *value.as_object();
        out_.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i > 0) out_.push_back(',');
          newline(indent + 1);
          TRY(append_quoted(out_, members[i].key));
          out_.append(pretty_ ? ": " : ":");
          TRY(write(members[i].value, indent + 1));
        }
        if (!members.empty()) newline(indent);
        out_.push_back('}');
        return {};
      }
    }
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  void newline(int indent) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent) * 2, ' ');
  }

  bool pretty_;
  std::string out_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  Parser parser(text);
  ASSIGN_OR_RETURN(Value value, parser.parse_value(0));
  parser.skip_space();
  if (!parser.at_end()) {
    // Point at the first byte that should not be there.
    Position p = parser.last();
    ++p.column;
    return quorvex::make_error(Error(Category::Syntax, "trailing characters", p));
  }
  return value;
}

Result<Prefix> parse_prefix(std::string_view text) {
  Parser parser(text);
  ASSIGN_OR_RETURN(Value value, parser.parse_value(0));
  return Prefix{std::move(value), parser.offset()};
}

Result<std::string> to_string(const Value& value) {
  Writer writer(false);
  TRY(writer.write(value, 0));
  return writer.take();
}

Result<std::string> to_string_pretty(const Value& value) {
  Writer writer(true);
  TRY(writer.write(value, 0));
  return writer.take();
}

Result<std::string> quote(std::string_view text) {
  std::string out;
  TRY(append_quoted(out, text));
  return out;
}

std::string describe_unexpected(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", *value.as_bool());
    case Kind::U64: return fmt::format("integer `{}`", *value.as_u64());
    case Kind::I64: return fmt::format("integer `{}`", *value.as_i64());
    case Kind::F64: {
      std::string s;
      append_double(s, *value.as_f64());
      return fmt::format("floating point `{}`", s);
    }
    case Kind::String: return fmt::format("string {}", quorvex::debug_str(*value.as_string()));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

}  // namespace tessary::json
