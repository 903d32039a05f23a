/*
 * Turns JSON text into a tree of values and such trees back into text. Parsing pulls tokens one at
 * a time from a single tokenizer, and a recursive builder consumes exactly the tokens of one
 * value; the entry points differ in what they do with the text after it. Writing walks the tree
 * recursively and appends to one string. The first error ends either direction and is returned in
 * place of a partial result.
 */
#include "tessary/common/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"
#include "src/common/utf8.h"
#include "tessary/common/json_tokenizer.h"

namespace tessary::json {

std::string Error::to_string() const {
  if (position_.line == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, position_.line, position_.column);
}

std::string Error::debug_string() const {
  return fmt::format("Error({}, line: {}, column: {})", quorvex::debug_str(message_), position_.line,
                     position_.column);
}

// Existing keys are not looked up, so inserting "a" twice leaves two members, of which `find`
// returns the first.
Value& Value::insert(std::string key, Value value) {
  Object* members = as_object();
  quorvex::check_invariant(members != nullptr, "JSON member inserted into a value that is not an object");
  members->push_back(Member{std::move(key), std::move(value), {}});
  return *this;
}

Value& Value::push(Value value) {
  Array* elements = as_array();
  quorvex::check_invariant(elements != nullptr, "JSON element pushed onto a value that is not an array");
  elements->push_back(std::move(value));
  return *this;
}

// The result points into the member vector, so a later insert into this object may reallocate and
// leave it dangling.
const Value* Value::find(std::string_view key) const noexcept {
  const Object* members = as_object();
  if (members == nullptr) return nullptr;
  for (const Member& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The variant compares the held kind before the content: 1 held as U64 differs from 1.0 held as
// F64, and a value containing NaN is unequal even to itself.
bool operator==(const Value& a, const Value& b) noexcept { return a.data_ == b.data_; }

namespace {

// Builds the value whose first token is `first`; nesting is bounded by the
// tokenizer.
Result<Value> build(Tokenizer& tokens, Token first) {
  // The caller has already pulled `first`, because it must look at that token to tell a value from
  // a closing bracket. A scalar takes the position of its only token.
  switch (first.kind) {
    case TokenKind::Null: {
      Value v;
      v.set_position(first.position);
      return v;
    }
    case TokenKind::Bool: {
      Value v(first.boolean);
      v.set_position(first.position);
      return v;
    }
    case TokenKind::U64: {
      Value v(first.u64);
      v.set_position(first.position);
      return v;
    }
    case TokenKind::I64: {
      Value v(first.i64);
      v.set_position(first.position);
      return v;
    }
    case TokenKind::F64: {
      Value v(first.f64);
      v.set_position(first.position);
      return v;
    }
    case TokenKind::String: {
      Value v(std::move(first.text));
      v.set_position(first.position);
      return v;
    }
    case TokenKind::BeginArray: {
      Array elements;
      for (;;) {
        ASSIGN_OR_RETURN(Token token, tokens.next());
        if (token.kind == TokenKind::EndArray) {
          Value v(std::move(elements));
          // The closing token supplies the position, since a value's position is where it ends.
          // `first.position` would be the opening bracket.
          v.set_position(token.position);
          return v;
        }
        ASSIGN_OR_RETURN(Value element, build(tokens, std::move(token)));
        elements.push_back(std::move(element));
      }
    }
    case TokenKind::BeginObject: {
      Object members;
      for (;;) {
        ASSIGN_OR_RETURN(Token token, tokens.next());
        if (token.kind == TokenKind::EndObject) {
          Value v(std::move(members));
          v.set_position(token.position);
          return v;
        }
        Member member;
        // Any token other than EndObject is taken as the key without testing its kind; this relies
        // on the tokenizer yielding only keys at this point. The next token pulled must then be
        // the first of the member's value.
        member.key = std::move(token.text);
        member.key_position = token.position;
        ASSIGN_OR_RETURN(Token value_token, tokens.next());
        ASSIGN_OR_RETURN(member.value, build(tokens, std::move(value_token)));
        members.push_back(std::move(member));
      }
    }
    case TokenKind::EndObject:
    case TokenKind::EndArray:
    case TokenKind::Key:
      break;
  }
  // The tokenizer never starts a value with a closing or key token.
  quorvex::fail_invariant("JSON value built from a token that cannot start one");
}

// Writing

Result<void> append_quoted(std::string& out, std::string_view text) {
  // Checked before the opening quote is appended, so a refused string leaves `out` as it was.
  if (!quorvex::is_valid_utf8(text)) {
    return quorvex::make_error(Error(Category::Data, "invalid UTF-8 in a string to serialize"));
  }
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  // `run` is the start of the bytes not yet copied, which lets unescaped stretches be appended
  // whole. For a"b the quote at index 1 flushes `a`, sets run to 2 and appends the escape; the
  // append after the loop adds `b`.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass the test below; as a signed char they would
    // be negative and be taken for control characters.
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

// The shortest form of a finite double needs at most 24 characters, so the buffer cannot run out.
// 100.0 comes out as `100` and gains `.0`, while 1e+22 already has an `e` and stays as it is.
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

// Serves one document: `write` appends to `out_`, then `take` moves it out. After a failed `write`
// the text so far remains in `out_`, so callers must return the error without calling `take`.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // `indent` counts nesting levels, not spaces. Each dereference below relies on `kind()` having
  // just selected the matching alternative.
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
        // Steps back to the container's own level before the closing bracket. An empty array skips
        // this, which keeps `[]` on one line in the pretty form.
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
  // Does nothing in compact form, so both forms share the same traversal. At level 2 it writes a
  // line feed and four spaces.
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
  Tokenizer tokens(text);
  ASSIGN_OR_RETURN(Token first, tokens.next());
  ASSIGN_OR_RETURN(Value value, build(tokens, std::move(first)));
  // Building stops at the end of the first value, so without this call `1 2` would be accepted as
  // 1.
  TRY(tokens.finish());
  return value;
}

Result<Prefix> parse_prefix(std::string_view text) {
  Tokenizer tokens(text);
  ASSIGN_OR_RETURN(Token first, tokens.next());
  ASSIGN_OR_RETURN(Value value, build(tokens, std::move(first)));
  // The offset is read only after the value has been built. For `[1] x` it is 3, and what follows
  // is left unexamined.
  return Prefix{std::move(value), tokens.offset()};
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
      // Shares the writer's number format, so 2.0 is reported as `2.0` and stays distinct from the
      // integer `2`.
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
