// Random access to the values of one column.
//
// `ColumnValues<T>` numbers its values 0 to `num_vals` - 1 (value rows; the
// column index ties document rows to them) and holds one T per value row.
// `min_value` and `max_value` bound every value (0 and 0, as T, for an empty
// column). Only `get_val`, `min_value`, `max_value` and `num_vals` must be
// supplied; the batch reads, the range search and `iter` have defaults built
// on `get_val`.
//
// Implementations derive from `ColumnValuesDefaults<Derived, T>` and mark
// themselves `final`: the defaults then call `Derived::get_val` directly,
// without a virtual call per value. Callers holding only the interface can
// identify and downcast the implementation with the language's own run-time
// type information (`typeid`, `dynamic_cast`, `std::dynamic_pointer_cast`).
//
// Ownership: columns are shared, reference-counted (`std::shared_ptr<const
// ColumnValues<T>>`). A cursor from `iter` borrows its column, which must
// outlive it.
//
// Thread safety: implementations are immutable once built; every operation
// is read-only, takes no lock and may run on any number of threads at once.
//
// Errors: none are returned. Slices of different lengths given to
// `get_vals`/`get_vals_opt` are a caller bug and throw
// `quorvex::InvariantViolation`. A row at or beyond `num_vals` is a caller
// bug too; it yields an unspecified value but never reads outside the
// column's bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/bitpacker/bit_unpacker.h"
#include "tessary/columnar/iterable.h"

namespace tessary::columnar {

// The inclusive value range [start, end]; start > end holds nothing.
template <class T>
struct RangeInclusive {
  T start;
  T end;
};

template <class T>
class ColumnValues {
 public:
  virtual ~ColumnValues() = default;

  [[nodiscard]] virtual T get_val(std::uint32_t row) const = 0;

  // output[i] = get_val(indexes[i]). The slices must have the same length.
  virtual void get_vals(std::span<const std::uint32_t> indexes, std::span<T> output) const = 0;
  // The same, every value present.
  virtual void get_vals_opt(std::span<const std::uint32_t> indexes, std::span<std::optional<T>> output) const = 0;
  // output[i] = get_val(start + i), the row taken modulo 2^32.
  virtual void get_range(std::uint64_t start, std::span<T> output) const = 0;
  // Appends to `out`, ascending, each row r of `rows` below `num_vals` whose
  // value lies in `values`. Callers pass an empty `out`; some
  // implementations replace its content.
  virtual void get_row_ids_for_value_range(RangeInclusive<T> values, RowRange rows,
                                           std::vector<std::uint32_t>& out) const = 0;

  [[nodiscard]] virtual T min_value() const = 0;
  [[nodiscard]] virtual T max_value() const = 0;
  [[nodiscard]] virtual std::uint32_t num_vals() const = 0;

  // get_val(0), ..., get_val(num_vals - 1), in batches.
  [[nodiscard]] virtual std::unique_ptr<ValueCursor<T>> iter() const = 0;
};

// The default operations over any column type `Col` with a `get_val`.
namespace column_defaults {

template <class T, class Col>
void get_vals(const Col& col, std::span<const std::uint32_t> indexes, std::span<T> output) {
  quorvex::check_invariant(indexes.size() == output.size(), "assertion failed: indexes.len() == output.len()");
  const std::size_t n = indexes.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    output[i] = col.get_val(indexes[i]);
    output[i + 1] = col.get_val(indexes[i + 1]);
    output[i + 2] = col.get_val(indexes[i + 2]);
    output[i + 3] = col.get_val(indexes[i + 3]);
  }
  for (; i < n; ++i) output[i] = col.get_val(indexes[i]);
}

template <class T, class Col>
void get_vals_opt(const Col& col, std::span<const std::uint32_t> indexes, std::span<std::optional<T>> output) {
  quorvex::check_invariant(indexes.size() == output.size(), "assertion failed: indexes.len() == output.len()");
  const std::size_t n = indexes.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    output[i] = col.get_val(indexes[i]);
    output[i + 1] = col.get_val(indexes[i + 1]);
    output[i + 2] = col.get_val(indexes[i + 2]);
    output[i + 3] = col.get_val(indexes[i + 3]);
  }
  for (; i < n; ++i) output[i] = col.get_val(indexes[i]);
}

template <class T, class Col>
void get_range(const Col& col, std::uint64_t start, std::span<T> output) {
  for (std::size_t i = 0; i < output.size(); ++i) {
    output[i] = col.get_val(static_cast<std::uint32_t>(start + i));
  }
}

template <class T, class Col>
void get_row_ids_for_value_range(const Col& col, RangeInclusive<T> values, RowRange rows,
                                 std::vector<std::uint32_t>& out) {
  if (values.end < values.start) return;
  const std::uint32_t end = std::min(rows.end, col.num_vals());
  for (std::uint32_t r = rows.start; r < end; ++r) {
    const T v = col.get_val(r);
    if (values.start <= v && v <= values.end) out.push_back(r);
  }
}

// The cursor of the default `iter`.
template <class T, class Col>
class RowCursor final : public ValueCursor<T> {
 public:
  explicit RowCursor(const Col& col) noexcept : col_(col), num_vals_(col.num_vals()) {}
  [[nodiscard]] std::size_t next(std::span<T> out) override {
    const std::size_t n = std::min<std::size_t>(out.size(), num_vals_ - pos_);
    for (std::size_t i = 0; i < n; ++i) out[i] = col_.get_val(static_cast<std::uint32_t>(pos_ + i));
    pos_ += static_cast<std::uint32_t>(n);
    return n;
  }

 private:
  const Col& col_;
  std::uint32_t num_vals_;
  std::uint32_t pos_ = 0;
};

}  // namespace column_defaults

// Supplies the default operations to a `final` implementation `Derived` of
// `ColumnValues<T>`, which defines `get_val`, `min_value`, `max_value` and
// `num_vals` and may override any default.
template <class Derived, class T>
class ColumnValuesDefaults : public ColumnValues<T> {
 public:
  void get_vals(std::span<const std::uint32_t> indexes, std::span<T> output) const override {
    column_defaults::get_vals<T>(self(), indexes, output);
  }
  void get_vals_opt(std::span<const std::uint32_t> indexes, std::span<std::optional<T>> output) const override {
    column_defaults::get_vals_opt<T>(self(), indexes, output);
  }
  void get_range(std::uint64_t start, std::span<T> output) const override {
    column_defaults::get_range<T>(self(), start, output);
  }
  void get_row_ids_for_value_range(RangeInclusive<T> values, RowRange rows,
                                   std::vector<std::uint32_t>& out) const override {
    column_defaults::get_row_ids_for_value_range<T>(self(), values, rows, out);
  }
  [[nodiscard]] std::unique_ptr<ValueCursor<T>> iter() const override {
    return std::make_unique<column_defaults::RowCursor<T, Derived>>(self());
  }

 private:
  const Derived& self() const noexcept { return static_cast<const Derived&>(*this); }
};

}  // namespace tessary::columnar
