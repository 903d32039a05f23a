// Tokenizers, their boxed form, and token filters.
//
// A `Tokenizer` is a copyable value whose `token_stream(text)` returns a
// concrete `TokenStreamType` over `text`; the stream borrows the tokenizer
// (see token_stream.h). Copies are independent: each belongs to one thread
// at a time, and copies may be moved between threads.
//
// A `TokenFilter` turns a tokenizer into another one with `transform`, which
// takes the tokenizer by value and returns a new concrete type wrapping it:
// chains are nested types fixed at compile time.
//
// `BoxableTokenizer` is the type-erased form: `box_token_stream` boxes the
// concrete stream and `box_clone` copies the whole tokenizer. `box_tokenizer`
// wraps any `Tokenizer` in it.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "tessary/tokenizer-api/token_stream.h"

namespace tessary::tokenizer_api {

template <class T>
concept Tokenizer = std::copy_constructible<T> && std::move_constructible<T> &&
                    requires(T& tokenizer, std::string_view text) {
                      { tokenizer.token_stream(text) } -> TokenStreamType;
                    };

template <class F, class T>
concept TokenFilter = Tokenizer<T> && requires(const F& filter, T tokenizer) {
  { filter.transform(std::move(tokenizer)) } -> Tokenizer;
};

class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;
  // A boxed stream over `text`; borrows this tokenizer and `text`.
  [[nodiscard]] virtual BoxTokenStream box_token_stream(std::string_view text) = 0;
  // An independent copy.
  [[nodiscard]] virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
};

// Builds its streams in one loan of storage it keeps while none of its
// streams is alive, which is how the indexer uses a tokenizer: it asks for a
// stream per value, and a heap box per value cost an allocation and a free
// per document field. A stream asked for while another one is still alive
// goes to the heap as before. A stream dropped after its tokenizer frees the
// loan itself.
template <Tokenizer T>
class BoxedTokenizer final : public BoxableTokenizer {
 public:
  explicit BoxedTokenizer(T tokenizer) : tokenizer_(std::move(tokenizer)) {}
  BoxedTokenizer(const BoxedTokenizer&) = delete;
  BoxedTokenizer& operator=(const BoxedTokenizer&) = delete;
  ~BoxedTokenizer() override {
    if (loan_ == nullptr) return;
    if (loan_->lent) {
      loan_->orphaned = true;
    } else {
      delete loan_;
    }
  }

  [[nodiscard]] BoxTokenStream box_token_stream(std::string_view text) override {
    if (loan_ != nullptr && loan_->lent) return BoxTokenStream::box(tokenizer_.token_stream(text));
    if (loan_ == nullptr) loan_ = new Loan();
    Stream* stream = ::new (static_cast<void*>(loan_->storage)) Stream(tokenizer_.token_stream(text));
    loan_->lent = true;
    return BoxTokenStream(stream, loan_);
  }
  [[nodiscard]] std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<BoxedTokenizer<T>>(tokenizer_);
  }

 private:
  using Stream = decltype(std::declval<T&>().token_stream(std::string_view()));

  struct Loan : StreamLoan {
    Loan() { free = [](StreamLoan* loan) { delete static_cast<Loan*>(loan); }; }
    alignas(Stream) std::byte storage[sizeof(Stream)];
  };

  T tokenizer_;
  Loan* loan_ = nullptr;
};

template <Tokenizer T>
[[nodiscard]] std::unique_ptr<BoxableTokenizer> box_tokenizer(T tokenizer) {
  return std::make_unique<BoxedTokenizer<T>>(std::move(tokenizer));
}

}  // namespace tessary::tokenizer_api
