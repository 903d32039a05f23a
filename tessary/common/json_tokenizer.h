// Pull tokenizer of the engine's JSON layer.
//
// Hands out the tokens of ONE JSON value in text order and checks the
// structure as it goes (commas, colons, brackets, nesting up to 128 levels),
// so a consumer sees only well-formed token sequences: a `Key` token is
// always followed by the member's value, and containers always close.
// Every token and every error carries its line and column (1-based; the
// column counts bytes). Number and string rules are those of json.h.
//
// Use: call `next` until `done()`; then `finish` checks that only white space
// follows, or `offset` tells where the value ended. `next` after `done()` is
// a caller bug (InvariantViolation).
//
// Thread safety: one tokenizer belongs to one thread; it borrows the text,
// which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/common/json.h"

namespace tessary::json {

enum class TokenKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,  // a member name, in `text`
  Null,
  Bool,    // in `boolean`
  U64,     // in `u64`
  I64,     // in `i64` (always negative)
  F64,     // in `f64`
  String,  // in `text`
};

struct Token {
  TokenKind kind = TokenKind::Null;
  bool boolean = false;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::string text;
  // The token's last character (a key: its closing quote).
  Position position;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The next token, or the first error (which ends the tokenizing).
  [[nodiscard]] Result<Token> next();
  // True once the value's last token has been handed out.
  [[nodiscard]] bool done() const noexcept { return done_; }
  // After `done()`: only white space may follow, else "trailing characters".
  [[nodiscard]] Result<void> finish();
  // Bytes of the text consumed so far.
  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }

 private:
  enum class Expect : std::uint8_t { Value, ArrayFirst, ArrayNext, ObjectFirst, ObjectNext };

  void skip_space() noexcept;
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  [[nodiscard]] Position last() const noexcept {
    return Position{line_, static_cast<std::uint32_t>(pos_ - line_start_)};
  }
  [[nodiscard]] Error syntax(const char* message) const { return Error(Category::Syntax, message, last()); }
  [[nodiscard]] Error eof(const char* message) const { return Error(Category::Eof, message, last()); }

  Result<Token> value_token();
  Result<Token> key_token();
  Result<Token> literal(std::string_view word, Token token);
  Result<Token> number();
  Result<void> string_body(std::string& out);
  Result<std::uint32_t> hex4();
  Result<void> unicode_escape(std::string& out);
  Result<Token> open(bool object);
  Token close(bool object);
  void after_value() noexcept;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
  std::uint32_t line_ = 1;
  Expect expect_ = Expect::Value;
  // Open containers, innermost last: true for an object.
  std::vector<bool> open_;
  bool done_ = false;
};

}  // namespace tessary::json
