// Streams of tokens.
//
// `TokenStream` is the interface of every stream: `advance` moves to the
// next token and returns false once the stream is exhausted; `token` and
// `token_mut` give the current token, valid only after an `advance` that
// returned true. Filters rewrite the current token in place through
// `token_mut`.
//
// Concrete streams are `final` classes held by value inside the streams of
// the filters that wrap them, so a filter chain calls its inner streams
// directly; only the outermost stream, boxed in a `BoxTokenStream`, is called
// through the virtual interface.
//
// Lifetime: a stream borrows the tokenizer (its token and scratch buffers)
// and the text it was made from; both must outlive it and the tokenizer must
// not be used for another stream meanwhile. A stream belongs to one thread.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include "tessary/tokenizer-api/token.h"

namespace tessary::tokenizer_api {

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false when the stream is exhausted.
  virtual bool advance() = 0;
  // The current token. Precondition: the last `advance` returned true.
  [[nodiscard]] virtual const Token& token() const = 0;
  [[nodiscard]] virtual Token& token_mut() = 0;

  // `advance`, then the current token, or null at the end.
  [[nodiscard]] const Token* next() { return advance() ? &token() : nullptr; }

  // Calls `sink(const Token&)` with every remaining token, in order.
  template <class Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token());
  }

 protected:
  TokenStream() = default;
  TokenStream(const TokenStream&) = default;
  TokenStream(TokenStream&&) = default;
  TokenStream& operator=(const TokenStream&) = default;
  TokenStream& operator=(TokenStream&&) = default;
};

// A concrete stream type that filters can hold by value.
template <class S>
concept TokenStreamType = std::derived_from<S, TokenStream> && std::move_constructible<S>;

// Storage that a tokenizer lends to one stream at a time (see
// `BoxedTokenizer`). It lives apart from the tokenizer because a stream may
// be dropped after its tokenizer: whichever of the two goes last frees it.
struct StreamLoan {
  bool lent = false;
  // The tokenizer is gone; the stream frees the loan when it ends.
  bool orphaned = false;
  void (*free)(StreamLoan*) = nullptr;
};

// One boxed stream; itself a stream. Borrows what the boxed stream borrows.
// The stream lives either on the heap or in a tokenizer's `StreamLoan`,
// where it is destroyed in place and the loan ended.
class BoxTokenStream final : public TokenStream {
 public:
  // Precondition: `inner` is not null.
  explicit BoxTokenStream(std::unique_ptr<TokenStream> inner) noexcept : inner_(inner.release()) {}
  // A stream built in `loan`'s storage, which it ends when destroyed.
  // Preconditions: neither is null.
  BoxTokenStream(TokenStream* in_place, StreamLoan* loan) noexcept : inner_(in_place), loan_(loan) {}
  template <TokenStreamType S>
  [[nodiscard]] static BoxTokenStream box(S stream) {
    return BoxTokenStream(std::make_unique<S>(std::move(stream)));
  }

  BoxTokenStream(const BoxTokenStream&) = delete;
  BoxTokenStream& operator=(const BoxTokenStream&) = delete;
  BoxTokenStream(BoxTokenStream&& other) noexcept
      : inner_(std::exchange(other.inner_, nullptr)), loan_(std::exchange(other.loan_, nullptr)) {}
  BoxTokenStream& operator=(BoxTokenStream&& other) noexcept {
    if (this != &other) {
      release();
      inner_ = std::exchange(other.inner_, nullptr);
      loan_ = std::exchange(other.loan_, nullptr);
    }
    return *this;
  }
  ~BoxTokenStream() override { release(); }

  bool advance() override { return inner_->advance(); }
  [[nodiscard]] const Token& token() const override { return inner_->token(); }
  [[nodiscard]] Token& token_mut() override { return inner_->token_mut(); }

 private:
  void release() noexcept {
    if (inner_ == nullptr) return;
    if (loan_ != nullptr) {
      inner_->~TokenStream();
      if (loan_->orphaned) {
        loan_->free(loan_);
      } else {
        loan_->lent = false;
      }
    } else {
      delete inner_;
    }
    inner_ = nullptr;
    loan_ = nullptr;
  }

  TokenStream* inner_;
  StreamLoan* loan_ = nullptr;
};

}  // namespace tessary::tokenizer_api
