/*
 * Walks JSON text token by token without recursion. `next` branches on `expect_`, which says what
 * the grammar allows at this point, while `open_` remembers the enclosing containers in place of a
 * call stack. Opening a container pushes onto that stack; closing one pops it and, like the end of
 * a scalar, goes through `after_value`, which picks the next state or sets `done_`. Positions come
 * from `pos_`, the count of consumed bytes, so code that refuses a byte steps over it before it
 * builds the error.
 */
#include "tessary/common/json_tokenizer.h"

#include <charconv>
#include <cmath>

#include "src/common/invariant.h"
#include "src/common/utf8.h"

namespace tessary::json {

namespace {

// Compared before the push in `open`, so 128 containers may be open at once and the 129th is
// refused.
constexpr std::size_t MAX_DEPTH = 128;

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lets `hex4` tell a character that is no hex digit from the digit 0.
  return -1;
}

}  // namespace

void Tokenizer::skip_space() noexcept {
  // Line numbers advance only here: a raw line feed is not allowed anywhere
  // else, so columns are the byte distance from the last line start.
  while (pos_ < text_.size() && is_space(text_[pos_])) {
    if (text_[pos_] == '\n') {
      ++line_;
      // Makes the first byte of the new line column 1 once it is consumed, since `last` subtracts
      // this from `pos_`.
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }
}

Result<Token> Tokenizer::next() {
  // `after_value` leaves `expect_` as it was when the outermost value ends. Without this check, a
  // further call on "1 2" would hand out the 2 as a second value.
  quorvex::check_invariant(!done_, "JSON tokenizer read past its value");
  switch (expect_) {
    case Expect::Value:
      return value_token();
    // Kept apart from `ArrayNext` because `]` may follow `[` directly but not a comma: "[]"
    // closes, "[1,]" is an error.
    case Expect::ArrayFirst:
      skip_space();
      if (at_end()) return quorvex::make_error(eof("EOF while parsing a list"));
      if (text_[pos_] == ']') {
        ++pos_;
        return close(false);
      }
      return value_token();
    case Expect::ArrayNext: {
      skip_space();
      if (at_end()) return quorvex::make_error(eof("EOF while parsing a list"));
      const char c = text_[pos_++];
      if (c == ']') return close(false);
      if (c != ',') return quorvex::make_error(syntax("expected `,` or `]`"));
      skip_space();
      if (at_end()) return quorvex::make_error(eof("EOF while parsing a value"));
      // Looked for here because `value_token` would report the bracket as "expected value"
      // instead.
      if (text_[pos_] == ']') {
        ++pos_;
        return quorvex::make_error(syntax("trailing comma"));
      }
      return value_token();
    }
    case Expect::ObjectFirst:
      skip_space();
      if (at_end()) return quorvex::make_error(eof("EOF while parsing an object"));
      if (text_[pos_] == '}') {
        ++pos_;
        return close(true);
      }
      return key_token();
    case Expect::ObjectNext: {
      skip_space();
      if (at_end()) return quorvex::make_error(eof("EOF while parsing an object"));
      const char c = text_[pos_++];
      if (c == '}') return close(true);
      if (c != ',') return quorvex::make_error(syntax("expected `,` or `}`"));
      skip_space();
      if (at_end()) return quorvex::make_error(eof("EOF while parsing a value"));
      // Without this, `key_token` would report "key must be a string" for the brace.
      if (text_[pos_] == '}') {
        ++pos_;
        return quorvex::make_error(syntax("trailing comma"));
      }
      return key_token();
    }
  }
  return quorvex::make_error(syntax("expected value"));
}

Result<void> Tokenizer::finish() {
  skip_space();
  if (!at_end()) {
    // Point at the first byte that should not be there.
    Position p = last();
    // Nothing of the stray byte is consumed yet, so `last` gives the column before it: in "1 x"
    // that is 2, and x stands at 3.
    ++p.column;
    return quorvex::make_error(Error(Category::Syntax, "trailing characters", p));
  }
  return {};
}

// Runs once for each completed value, containers included. Keys do not come here; `key_token` sets
// `Expect::Value` itself.
void Tokenizer::after_value() noexcept {
  if (open_.empty()) {
    done_ = true;
  } else {
    expect_ = open_.back() ? Expect::ObjectNext : Expect::ArrayNext;
  }
}

Result<Token> Tokenizer::open(bool object) {
  // Consumed before the depth check, so that the error points at the bracket.
  ++pos_;
  if (open_.size() >= MAX_DEPTH) return quorvex::make_error(syntax("recursion limit exceeded"));
  open_.push_back(object);
  expect_ = object ? Expect::ObjectFirst : Expect::ArrayFirst;
  Token token;
  token.kind = object ? TokenKind::BeginObject : TokenKind::BeginArray;
  token.position = last();
  return token;
}

Token Tokenizer::close(bool object) {
  // Must come before `after_value`, which would otherwise take the container just closed for the
  // enclosing one.
  open_.pop_back();
  Token token;
  token.kind = object ? TokenKind::EndObject : TokenKind::EndArray;
  token.position = last();
  after_value();
  return token;
}

Result<Token> Tokenizer::key_token() {
  // Reads without a bounds check: the callers in `next` have already ruled out the end of the
  // text.
  if (text_[pos_] != '"') {
    ++pos_;
    return quorvex::make_error(syntax("key must be a string"));
  }
  ++pos_;
  Token token;
  token.kind = TokenKind::Key;
  TRY(string_body(token.text));
  // Taken before the colon is consumed, so the position stays on the closing quote.
  token.position = last();
  skip_space();
  if (at_end()) return quorvex::make_error(eof("EOF while parsing an object"));
  if (text_[pos_++] != ':') return quorvex::make_error(syntax("expected `:`"));
  expect_ = Expect::Value;
  return token;
}

Result<Token> Tokenizer::value_token() {
  // Needed for the outermost value and after a colon, where no caller has skipped white space yet.
  skip_space();
  if (at_end()) return quorvex::make_error(eof("EOF while parsing a value"));
  const char c = text_[pos_];
  Token token;
  switch (c) {
    case 'n':
      token.kind = TokenKind::Null;
      // The first letter was only peeked at, so `literal` compares the whole word from its start.
      return literal("null", std::move(token));
    case 't':
      token.kind = TokenKind::Bool;
      token.boolean = true;
      return literal("true", std::move(token));
    case 'f':
      token.kind = TokenKind::Bool;
      return literal("false", std::move(token));
    case '"':
      ++pos_;
      token.kind = TokenKind::String;
      TRY(string_body(token.text));
      token.position = last();
      after_value();
      return token;
    case '[': return open(false);
    case '{': return open(true);
    default:
      if (c == '-' || is_digit(c)) {
        // `number` has several successful exits and does not advance the state itself, so that is
        // done once here.
        ASSIGN_OR_RETURN(token, number());
        after_value();
        return token;
      }
      ++pos_;
      return quorvex::make_error(syntax("expected value"));
  }
}

// Text that ends inside the word is an early end, a differing byte a syntax error. In "nullx" the
// word passes, and the x is refused by the following `next` or `finish`.
Result<Token> Tokenizer::literal(std::string_view word, Token token) {
  for (char expected : word) {
    if (at_end()) return quorvex::make_error(eof("EOF while parsing a value"));
    if (text_[pos_] != expected) {
      ++pos_;
      return quorvex::make_error(syntax("expected ident"));
    }
    ++pos_;
  }
  token.position = last();
  after_value();
  return token;
}

Result<Token> Tokenizer::number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return quorvex::make_error(eof("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) {
    ++pos_;
    return quorvex::make_error(syntax("invalid number"));
  }
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "01" is refused, while "0.5" and "0e1" go on.
    if (!at_end() && is_digit(text_[pos_])) {
      ++pos_;
      return quorvex::make_error(syntax("invalid number"));
    }
  } else {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  bool integral = true;
  if (!at_end() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (at_end()) return quorvex::make_error(eof("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return quorvex::make_error(syntax("invalid number"));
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
    if (at_end()) return quorvex::make_error(eof("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return quorvex::make_error(syntax("invalid number"));
    }
    while (!at_end() && is_digit(text_[pos_])) {
      // Stops growing at six digits, at most 999999, so a long exponent cannot overflow; its
      // remaining digits are still consumed. The value serves only the range decision below, as
      // `from_chars` reads the exponent from the text.
      if (exponent < 100000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exponent_negative) exponent = -exponent;
  }
  const char* first = text_.data() + start;
  const char* last_char = text_.data() + pos_;
  Token token;
  if (integral) {
    std::uint64_t magnitude = 0;
    // The minus is skipped because an unsigned `from_chars` does not accept it. An integer above
    // 2^64 - 1 fails here and is read as a double instead.
    const auto [ptr, ec] = std::from_chars(first + (negative ? 1 : 0), last_char, magnitude);
    if (ec == std::errc() && ptr == last_char) {
      // "-0" becomes the unsigned 0, which keeps `I64` tokens strictly negative.
      if (!negative || magnitude == 0) {
        token.kind = TokenKind::U64;
        token.u64 = magnitude;
        token.position = last();
        return token;
      }
      // A larger negative magnitude, such as -9223372036854775809, falls through to the double.
      if (magnitude <= std::uint64_t{1} << 63) {
        // Two's complement negation in unsigned arithmetic; -2^63 included.
        token.kind = TokenKind::I64;
        token.i64 = static_cast<std::int64_t>(~magnitude + 1);
        token.position = last();
        return token;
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
    // "1e400" gives 1 + 400 = 401 and is refused; "1e-400" gives 1 - 400 = -399 and becomes zero.
    if (!leading_zero && static_cast<std::int64_t>(int_digits) + exponent > 0) {
      return quorvex::make_error(syntax("number out of range"));
    }
    // `from_chars` leaves `d` unchanged when out of range, so the sign has to be put back here:
    // "-1e-400" reads as -0.0.
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last_char) {
    return quorvex::make_error(syntax("invalid number"));
  }
  if (!std::isfinite(d)) return quorvex::make_error(syntax("number out of range"));
  token.kind = TokenKind::F64;
  token.f64 = d;
  token.position = last();
  return token;
}

// After the opening quote; leaves `pos_` after the closing quote.
Result<void> Tokenizer::string_body(std::string& out) {
  // Each round appends a run of plain bytes in one go, then handles the byte that ended it: a
  // quote, a backslash or a control character.
  for (;;) {
    std::size_t run = pos_;
    while (run < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[run]);
      // These are all ASCII bytes, which never occur inside a multi-byte UTF-8 sequence, so a run
      // can be checked on its own without splitting a valid character.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    if (run > pos_) {
      const std::string_view chunk = text_.substr(pos_, run - pos_);
      if (auto bad = quorvex::find_utf8_error(chunk)) {
        // An incomplete sequence that the text cuts off is an early end.
        pos_ += bad->valid_up_to + 1;
        // Both conditions are needed: a sequence cut short by the closing quote, not by the end of
        // the text, is a syntax error.
        if (!bad->error_len && run == text_.size()) return quorvex::make_error(eof("EOF while parsing a string"));
        return quorvex::make_error(syntax("invalid unicode code point"));
      }
      out.append(chunk);
      pos_ = run;
    }
    if (at_end()) return quorvex::make_error(eof("EOF while parsing a string"));
    const char c = text_[pos_++];
    if (c == '"') return {};
    if (c != '\\') return quorvex::make_error(syntax("control character (\\u0000-\\u001F) found while parsing a string"));
    if (at_end()) return quorvex::make_error(eof("EOF while parsing a string"));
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
      case 'u': TRY(unicode_escape(out)); break;
      default: return quorvex::make_error(syntax("invalid escape"));
    }
  }
}

Result<std::uint32_t> Tokenizer::hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return quorvex::make_error(eof("EOF while parsing a string"));
    const int h = hex_value(text_[pos_++]);
    if (h < 0) return quorvex::make_error(syntax("invalid escape"));
    // Each digit shifts in 4 bits, so four digits reach at most 0xFFFF: "00e9" gives 0xE9.
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return v;
}

// After "\u".
Result<void> Tokenizer::unicode_escape(std::string& out) {
  ASSIGN_OR_RETURN(std::uint32_t cp, hex4());
  if (cp >= 0xDC00 && cp <= 0xDFFF) return quorvex::make_error(syntax("lone trailing surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      // The text may stop right after the first escape or after the next backslash; both could
      // still have become a pair, so they count as an early end.
      if (text_.size() - pos_ < 2 && (at_end() || text_[pos_] == '\\')) return quorvex::make_error(eof("EOF while parsing a string"));
      return quorvex::make_error(syntax("lone leading surrogate in hex escape"));
    }
    pos_ += 2;
    ASSIGN_OR_RETURN(std::uint32_t low, hex4());
    if (low < 0xDC00 || low > 0xDFFF) return quorvex::make_error(syntax("lone leading surrogate in hex escape"));
    // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  // Surrogates are refused or combined by now, so `cp` is a valid code point of at most 0x10FFFF.
  quorvex::append_utf8(out, cp);
  return {};
}

}  // namespace tessary::json
