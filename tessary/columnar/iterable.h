// Re-iterable value sequences: the input of every column writer.
//
// A writer reads its values more than once (statistics and codec estimates
// first, then the chosen encoding), so it takes an `Iterable<T>`, which hands
// out a fresh `ValueCursor<T>` over the same values on every `boxed_iter`
// call. Cursors deliver values in batches through `next(span)`, so a pass
// costs one virtual call per batch rather than one per value.
//
// Ownership: a cursor borrows what its iterable borrows (for `SpanIterable`,
// the caller's values); it must not outlive them.
//
// Thread safety: an `Iterable` that owns no mutable state (all of those
// here) may hand out cursors to several threads at once; a cursor belongs to
// one thread.
//
// Errors: none; a sequence cannot fail mid-way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>

namespace tessary::columnar {

template <class T>
class ValueCursor {
 public:
  virtual ~ValueCursor() = default;
  // Writes the next values into a prefix of `out` and returns their count.
  // 0 for a non-empty `out` means the sequence has ended; any other count
  // may be short of `out.size()` without meaning the end.
  [[nodiscard]] virtual std::size_t next(std::span<T> out) = 0;
};

template <class T>
class Iterable {
 public:
  virtual ~Iterable() = default;
  // A cursor at the first value. Every call yields the same values.
  [[nodiscard]] virtual std::unique_ptr<ValueCursor<T>> boxed_iter() const = 0;
};

// A cursor over borrowed, contiguous values.
template <class T>
class SpanCursor final : public ValueCursor<T> {
 public:
  explicit SpanCursor(std::span<const T> values) noexcept : values_(values) {}
  [[nodiscard]] std::size_t next(std::span<T> out) override {
    const std::size_t n = std::min(out.size(), values_.size() - pos_);
    std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const T> values_;
  std::size_t pos_ = 0;
};

// The iterable of borrowed, contiguous values (a vector, an array).
template <class T>
class SpanIterable final : public Iterable<T> {
 public:
  explicit SpanIterable(std::span<const T> values) noexcept : values_(values) {}
  [[nodiscard]] std::unique_ptr<ValueCursor<T>> boxed_iter() const override {
    return std::make_unique<SpanCursor<T>>(values_);
  }

 private:
  std::span<const T> values_;
};

}  // namespace tessary::columnar
