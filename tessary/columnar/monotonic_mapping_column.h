// A column seen through a strictly monotonic function.
//
// `MonotonicMappingColumn<C, M>` exposes the column `C` (values of
// M::External) as a `ColumnValues<M::Internal>`: every value, `min_value`
// and `max_value` go through `M::mapping`, and a value range is taken back
// through `M::inverse`, bound by bound, before the inner column searches it,
// so an inner reader with its own range search keeps it.
//
// `C` is either a value-codec reader held by value (a `final` type, whose
// `get_val` is then called without a virtual call) or a shared
// `std::shared_ptr<const ColumnValues<M::External>>`, of which the adapter
// holds one more reference.
//
// Thread safety and errors: those of `ColumnValues` (immutable, any thread).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "tessary/columnar/column_values.h"
#include "tessary/columnar/monotonic_mapping.h"

namespace tessary::columnar {

namespace mapping_detail {

template <class C>
struct IsSharedPtr : std::false_type {};
template <class X>
struct IsSharedPtr<std::shared_ptr<X>> : std::true_type {};

// Maps the values of an inner cursor batch by batch.
template <class M>
class MappedCursor final : public ValueCursor<typename M::Internal> {
 public:
  using Input = typename M::External;
  using Output = typename M::Internal;

  MappedCursor(std::unique_ptr<ValueCursor<Input>> inner, M mapping) noexcept
      : inner_(std::move(inner)), mapping_(mapping) {}

  [[nodiscard]] std::size_t next(std::span<Output> out) override {
    const std::size_t want = std::min(out.size(), buffer_.size());
    const std::size_t n = inner_->next(std::span<Input>(buffer_.data(), want));
    for (std::size_t i = 0; i < n; ++i) out[i] = mapping_.mapping(buffer_[i]);
    return n;
  }

 private:
  std::unique_ptr<ValueCursor<Input>> inner_;
  M mapping_;
  std::array<Input, 256> buffer_{};
};

}  // namespace mapping_detail

template <class C, StrictlyMonotonicFn M>
class MonotonicMappingColumn final
    : public ColumnValuesDefaults<MonotonicMappingColumn<C, M>, typename M::Internal> {
 public:
  using Input = typename M::External;
  using Output = typename M::Internal;

  MonotonicMappingColumn(C from_column, M monotonic_mapping)
      : from_column_(std::move(from_column)), monotonic_mapping_(monotonic_mapping) {}

  [[nodiscard]] Output get_val(std::uint32_t row) const override {
    return monotonic_mapping_.mapping(inner().get_val(row));
  }
  [[nodiscard]] Output min_value() const override { return monotonic_mapping_.mapping(inner().min_value()); }
  [[nodiscard]] Output max_value() const override { return monotonic_mapping_.mapping(inner().max_value()); }
  [[nodiscard]] std::uint32_t num_vals() const override { return inner().num_vals(); }

  void get_row_ids_for_value_range(RangeInclusive<Output> values, RowRange rows,
                                   std::vector<std::uint32_t>& out) const override {
    inner().get_row_ids_for_value_range(
        RangeInclusive<Input>{monotonic_mapping_.inverse(values.start), monotonic_mapping_.inverse(values.end)},
        rows, out);
  }

  [[nodiscard]] std::unique_ptr<ValueCursor<Output>> iter() const override {
    return std::make_unique<mapping_detail::MappedCursor<M>>(inner().iter(), monotonic_mapping_);
  }

  [[nodiscard]] const auto& from_column() const noexcept { return inner(); }

 private:
  const auto& inner() const noexcept {
    if constexpr (mapping_detail::IsSharedPtr<C>::value) {
      return *from_column_;
    } else {
      return from_column_;
    }
  }

  C from_column_;
  M monotonic_mapping_;
};

}  // namespace tessary::columnar
