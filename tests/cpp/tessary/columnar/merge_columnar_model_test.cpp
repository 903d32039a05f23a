// Random inputs merged under both row orders and compared with a model:
// every merged row's values, every column's type and every dictionary.
//
// Inputs mix numerical types and a Str column under one name, hold some
// columns in some inputs only, come in both file layouts, and have
// deletions in some inputs for the shuffled order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/cpp/tessary/columnar/merge_test_util.h"

namespace tessary::columnar {
namespace {

using namespace testing;  // NOLINT

// One recorded value.
struct Value {
  // Says which of the fields below holds the value. DateTime shares i, as nanoseconds, and Bytes
  // shares s with Str.
  ColumnType type = ColumnType::I64;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;
  Ipv6Addr ip;
};

Value typed(ColumnType type) {
  Value v;
  v.type = type;
  return v;
}
Value text(ColumnType type, std::string s) {
  Value v = typed(type);
  v.s = std::move(s);
  return v;
}

// How a value reads back from a column of type `out`.
std::string text_as(const Value& v, ColumnType out) {
  // The casts follow the type rules in expected_columns: an I64 value is read as U64 only where no
  // counted input holds a negative one. F64 needs no choice, because an F64 input that counts
  // leaves F64 as the only possible output.
  switch (v.type) {
    case ColumnType::I64:
      if (out == ColumnType::I64) return cell_text(v.i);
      if (out == ColumnType::U64) return cell_text(static_cast<std::uint64_t>(v.i));
      return cell_text(static_cast<double>(v.i));
    case ColumnType::U64:
      if (out == ColumnType::I64) return cell_text(static_cast<std::int64_t>(v.u));
      if (out == ColumnType::U64) return cell_text(v.u);
      return cell_text(static_cast<double>(v.u));
    case ColumnType::F64:
      return cell_text(v.f);
    case ColumnType::Bool:
      return cell_text(v.b);
    case ColumnType::DateTime:
      return cell_text(v.i);
    case ColumnType::IpAddr:
      return cell_text(v.ip);
    case ColumnType::Str:
    case ColumnType::Bytes:
      break;
  }
  return v.s;
}

using Key = std::pair<std::string, ColumnType>;

// The model of one input file. The key includes the type, so one name can carry a numerical and a
// Str column side by side. Each column has exactly `rows` entries, empty ones included.
struct ModelInput {
  std::uint32_t rows = 0;
  // Per column, per row, its values in recorded order.
  std::map<Key, std::vector<std::vector<Value>>> columns;
  bool v1 = false;
  // Alive rows of an input with deletions (shuffled order only).
  std::optional<std::vector<std::uint32_t>> alive;
};

// All draws come from one engine, so a seed fixes the whole case. Adding, removing or reordering a
// draw changes everything generated after it for every seed, and with it which type outcomes the
// test at the end gets to see.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1; n must be at least 1, as 0 - 1 would wrap to the largest value.
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // How many values each row of a column gets, by its cardinality.
  std::uint32_t count(int cardinality) {
    if (cardinality == 0) return 1;
    if (cardinality == 1) return chance(0.6) ? 1 : 0;
    return below(4);
  }

  // The flavour steers how I64 and U64 inputs meet. Flavour 0 gives signed values from -500 to 499
  // and small unsigned ones; the other gives non-negative signed values and unsigned ones around
  // the I64 limit.
  Value numeric(ColumnType type, int flavour) {
    Value v = typed(type);
    switch (type) {
      case ColumnType::I64:
        v.i = flavour == 0 ? static_cast<std::int64_t>(below(1000)) - 500 : static_cast<std::int64_t>(below(1000));
        break;
      case ColumnType::U64:
        // The large values are 2^63 - 2 plus zero, one or two times 2^40. The first still counts
        // as fitting I64 and the other two do not, so both sides of the limit are met.
        v.u = flavour == 0 ? below(1000) : (1ull << 63) - 2 + below(3) * (1ull << 40);
        break;
      default:
        // Eighths from -250 to 249.875 are exact in binary.
        v.f = static_cast<double>(below(4000)) / 8.0 - 250.0;
        break;
    }
    return v;
  }

  ModelInput input() {
    ModelInput in;
    // About one input in five has zero to two rows, which covers empty inputs; the others have 50
    // to 449.
    in.rows = below(5) == 0 ? below(3) : 50 + below(400);
    in.v1 = chance(0.35);
    const auto fill = [&](const Key& key, int cardinality, auto make) {
      // The entry is created even if no row ends up with a value, so the model also holds columns
      // that are present but empty.
      auto& rows = in.columns[key];
      rows.resize(in.rows);
      for (std::uint32_t r = 0; r < in.rows; ++r) {
        const std::uint32_t n = count(cardinality);
        for (std::uint32_t k = 0; k < n; ++k) rows[r].push_back(make());
      }
    };
    // "n": one numerical type per input (or none), sometimes text too.
    static constexpr ColumnType NUMERIC[] = {ColumnType::I64, ColumnType::U64, ColumnType::F64};
    if (!chance(0.2)) {
      const ColumnType type = NUMERIC[below(3)];
      const int flavour = static_cast<int>(below(2));
      fill({"n", type}, static_cast<int>(below(3)), [&] { return numeric(type, flavour); });
    }
    if (chance(0.3)) {
      // The text column under the same name belongs to another category, so it must merge into a
      // column of its own and leave the numerical type alone.
      fill({"n", ColumnType::Str}, 1, [&] { return text(ColumnType::Str, fmt::format("n{}", below(9))); });
    }
    if (!chance(0.25)) {
      fill({"tag", ColumnType::Str}, static_cast<int>(below(3)),
           [&] { return text(ColumnType::Str, fmt::format("t{:02}", below(40))); });
    }
    if (chance(0.6)) {
      // One to three copies of a single byte drawn from the full range, so the values need not be
      // valid text.
      fill({"raw", ColumnType::Bytes}, 1,
           [&] { return text(ColumnType::Bytes, std::string(1 + below(3), static_cast<char>(below(256)))); });
    }
    if (chance(0.7)) fill({"flag", ColumnType::Bool}, static_cast<int>(below(2)), [&] {
      Value v = typed(ColumnType::Bool);
      v.b = chance(0.5);
      return v;
    });
    if (chance(0.6)) {
      fill({"ip", ColumnType::IpAddr}, static_cast<int>(below(3)), [&] {
        Value v = typed(ColumnType::IpAddr);
        // Octet 10 outranks octet 15, so addresses differ both in their lowest byte and further
        // up.
        v.ip.octets[15] = static_cast<std::uint8_t>(below(200));
        v.ip.octets[10] = static_cast<std::uint8_t>(below(3));
        return v;
      });
    }
    if (chance(0.7)) {
      fill({"when", ColumnType::DateTime}, static_cast<int>(below(2)),
           [&] {
        Value v = typed(ColumnType::DateTime);
        // The -7 makes the earliest time negative and keeps every value off a whole multiple of
        // 1000, so any loss of precision would show.
        v.i = static_cast<std::int64_t>(below(1'000'000)) * 1000 - 7;
        return v;
      });
    }
    return in;
  }

  void delete_some(ModelInput& in) {
    std::vector<std::uint32_t> alive;
    // One time in five all rows go, otherwise each row is kept with probability 0.5 or 0.9.
    // Deleting everything leaves an empty list, which differs from nullopt, the mark of an input
    // without deletions.
    const double keep = chance(0.2) ? 0.0 : 0.5 + 0.4 * static_cast<double>(below(2));
    for (std::uint32_t r = 0; r < in.rows; ++r) {
      // Rows are added in ascending order, which the binary search in expected_columns needs.
      if (chance(keep)) alive.push_back(r);
    }
    in.alive = std::move(alive);
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

// Records the model column by column, with rows ascending and the values of a row in model order,
// which is the order check_merge expects back.
Bytes write_input(const ModelInput& in) {
  ColumnarWriter writer;
  for (const auto& [key, rows] : in.columns) {
    // The type is declared because the model takes the key's type as the stored one, and so that a
    // column without any value still exists in the file.
    if (numerical_type(key.second)) writer.record_column_type(key.first, key.second, false);
    if (key.second == ColumnType::Str || key.second == ColumnType::Bytes) {
      writer.record_column_type(key.first, key.second, false);
    }
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
      for (const Value& v : rows[r]) {
        switch (key.second) {
          case ColumnType::I64:
            writer.record_numerical(r, key.first, NumericalValue::i64(v.i));
            break;
          case ColumnType::U64:
            writer.record_numerical(r, key.first, NumericalValue::u64(v.u));
            break;
          case ColumnType::F64:
            writer.record_numerical(r, key.first, NumericalValue::f64(v.f));
            break;
          case ColumnType::Bool:
            writer.record_bool(r, key.first, v.b);
            break;
          case ColumnType::DateTime:
            writer.record_datetime(r, key.first, DateTime::from_timestamp_nanos(v.i));
            break;
          case ColumnType::IpAddr:
            writer.record_ip_addr(r, key.first, v.ip);
            break;
          case ColumnType::Str:
            writer.record_str(r, key.first, v.s);
            break;
          case ColumnType::Bytes:
            writer.record_bytes(r, key.first,
                                std::span(reinterpret_cast<const std::uint8_t*>(v.s.data()), v.s.size()));
            break;
        }
      }
    }
  }
  const Bytes file = write_file(writer, in.rows);
  // The V1 layout is made by converting the finished file, so both layouts carry the same content.
  return in.v1 ? to_v1(file) : file;
}

std::uint8_t category(ColumnType type) { return static_cast<std::uint8_t>(column_type_category(type)); }

// The output type and the inputs that count, by the merge's rules.
struct ExpectedColumn {
  ColumnType type;
  // One flag per input: true if it has at least one value in a surviving row. An input that does
  // not count has no say in the output type.
  std::vector<bool> counts;
  // U64 met I64 (and nothing else) in the counting inputs.
  bool u64_with_i64 = false;
};

std::map<std::pair<std::string, std::uint8_t>, ExpectedColumn> expected_columns(
    const std::vector<ModelInput>& inputs, const Required& required, bool shuffled) {
  // Columns are grouped by name and category, so I64, U64 and F64 under one name share a group.
  // Each slot holds the type one input contributes, or nothing if that input does not count.
  std::map<std::pair<std::string, std::uint8_t>, std::vector<std::optional<ColumnType>>> groups;
  std::map<std::pair<std::string, std::uint8_t>, ColumnType> required_types;
  for (const auto& [name, type] : required) {
    // Required columns get a group with empty slots up front, so they are expected in the output
    // even if no input has them.
    groups[{name, category(type)}].resize(inputs.size());
    required_types[{name, category(type)}] = type;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (const auto& [key, rows] : inputs[i].columns) {
      auto& slots = groups[{key.first, category(key.second)}];
      slots.resize(inputs.size());
      bool has_value = false;
      for (std::uint32_t r = 0; r < rows.size(); ++r) {
        // The stacked order ignores deletions; in the shuffled one an input without an alive list
        // keeps all its rows.
        const bool alive = !shuffled || !inputs[i].alive ||
                           std::binary_search(inputs[i].alive->begin(), inputs[i].alive->end(), r);
        has_value = has_value || (alive && !rows[r].empty());
      }
      // A column whose values all sit in deleted rows leaves its slot empty, so it cannot widen
      // the output type.
      if (has_value) slots[i] = key.second;
    }
  }
  std::map<std::pair<std::string, std::uint8_t>, ExpectedColumn> out;
  for (const auto& [group, slots] : groups) {
    ExpectedColumn column{ColumnType::I64, {}, false};
    std::set<ColumnType> types;
    for (const auto& slot : slots) {
      column.counts.push_back(slot.has_value());
      if (slot) types.insert(*slot);
    }
    column.u64_with_i64 = types == std::set<ColumnType>{ColumnType::I64, ColumnType::U64};
    if (const auto it = required_types.find(group); it != required_types.end()) {
      // A required type wins over whatever types the inputs hold.
      column.type = it->second;
    } else if (types.empty()) {
      // No counting input and no requirement: the merge is expected to drop the column.
      continue;
    } else if (types.size() == 1) {
      column.type = *types.begin();
    } else {
      // Extremes over every value of the counting inputs, deleted ones too.
      bool within_i64 = true;
      bool within_u64 = true;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) continue;
        for (const auto& row : inputs[i].columns.at({group.first, *slots[i]})) {
          for (const Value& v : row) {
            if (v.type == ColumnType::I64 && v.i < 0) within_u64 = false;
            // The limit is strict: 2^63 - 1 would fit I64 but already counts as outside, while
            // 2^63 - 2 is still inside.
            if (v.type == ColumnType::U64 && v.u >= (1ull << 63) - 1) within_i64 = false;
            if (v.type == ColumnType::F64) within_i64 = within_u64 = false;
          }
        }
      }
      // I64 is preferred, then U64, then F64. Values 0 to 999 with 2^63 - 2 stay I64; with 2^63 -
      // 2 + 2^40 they become U64; if -500 is also there, neither integer type fits and F64 is
      // left.
      column.type = within_i64 ? ColumnType::I64 : within_u64 ? ColumnType::U64 : ColumnType::F64;
    }
    out[group] = column;
  }
  return out;
}

// Merges once, then compares the file read back with the model: the number of columns, their
// types, the values of every row and the dictionaries. Stacked and shuffled orders share the code,
// because both are first turned into a list of source addresses.
void check_merge(const std::vector<ModelInput>& inputs, const Readers& readers, const Required& required,
                 const MergeRowOrder& order, std::map<ColumnType, int>& numeric_outcomes, const std::string& name) {
  const auto merged = merge_to_bytes(readers, required, order);
  ASSERT_TRUE(merged.has_value()) << name << ": " << merged.error().to_string();
  const ReadFile file = read_file(*merged);
  const bool shuffled = order.shuffled() != nullptr;

  // addrs[n] names the input and row that merged row n comes from. For the stacked order it is
  // spelled out as all rows of input 0, then of input 1, and so on.
  std::vector<RowAddr> addrs;
  if (shuffled) {
    addrs = order.shuffled()->new_row_id_to_old_row_id;
  } else {
    for (std::uint32_t i = 0; i < inputs.size(); ++i) {
      for (std::uint32_t r = 0; r < inputs[i].rows; ++r) addrs.push_back({i, r});
    }
  }
  const auto expected = expected_columns(inputs, required, shuffled);
  // Equal counts, together with finding each expected column below, rule out extra columns in the
  // file.
  ASSERT_EQ(file.size(), expected.size()) << name;
  for (const auto& [group, column] : expected) {
    // The lookup includes the type, so a column merged to the wrong type fails here as not found.
    const auto found = file.find({group.first, column.type});
    ASSERT_NE(found, file.end()) << name << " column " << group.first << " type " << to_string(column.type);
    const ReadColumn& read = found->second;
    // Tallies which type a mix of U64 and I64 led to, so the test can prove at the end that every
    // outcome came up.
    if (column.u64_with_i64) ++numeric_outcomes[column.type];
    std::set<std::string> used;
    for (std::size_t n = 0; n < addrs.size(); ++n) {
      const ModelInput& in = inputs[addrs[n].segment_ord];
      std::vector<std::string> values;
      if (column.counts[addrs[n].segment_ord]) {
        for (const auto& [key, rows] : in.columns) {
          // Within one input at most one key matches, as the generator gives "n" a single
          // numerical type.
          if (key.first != group.first || category(key.second) != group.second) continue;
          for (const Value& v : rows[addrs[n].row_id]) values.push_back(text_as(v, column.type));
        }
      }
      used.insert(values.begin(), values.end());
      ASSERT_EQ(read.rows[n], values) << name << " column " << group.first << " row " << n;
    }
    if (column.type == ColumnType::Str || column.type == ColumnType::Bytes) {
      // Terms of surviving rows, and every term of inputs without deletions.
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Only an input without deletions adds its full dictionary. One with deletions adds just
        // the terms met in surviving rows, which the loop above has already gathered.
        if (!column.counts[i] || (shuffled && inputs[i].alive)) continue;
        for (const auto& row : inputs[i].columns.at({group.first, column.type})) {
          for (const Value& v : row) used.insert(v.s);
        }
      }
      // The set is sorted and free of duplicates, as the merged dictionary must be. std::string
      // compares its characters as unsigned bytes, so Bytes values from 0x80 up sort after the
      // lower ones.
      EXPECT_EQ(read.terms, std::vector<std::string>(used.begin(), used.end())) << name << " " << group.first;
    }
  }
}

TEST(MergeColumnarModel, RandomInputsUnderBothOrders) {
  // The generator never makes "absent", so it must come out as a column with every row empty. The
  // other two are present in some inputs and missing from others.
  const Required required = {{"when", ColumnType::DateTime}, {"tag", ColumnType::Str}, {"absent", ColumnType::U64}};
  std::map<ColumnType, int> numeric_outcomes;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    Generator gen(seed);
    // Two to five inputs.
    std::vector<ModelInput> inputs(2 + gen.below(4));
    for (ModelInput& in : inputs) in = gen.input();
    Readers readers;
    for (const ModelInput& in : inputs) {
      readers.push_back(open_reader(write_input(in)));
      ASSERT_EQ(readers.back()->format_version(), in.v1 ? Version::V1 : Version::V2);
    }
    const std::string name = fmt::format("seed {}", seed);
    // The same readers serve both checks. Deletions are drawn afterwards and live only in the
    // merge order, so the files are not written again.
    check_merge(inputs, readers, required, StackMergeOrder::stack(readers), numeric_outcomes, name + " stacked");

    // Deletions in some inputs; the survivors in input order or shuffled.
    for (ModelInput& in : inputs) {
      if (gen.chance(0.6)) gen.delete_some(in);
    }
    ShuffleMergeOrder order;
    for (std::uint32_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].alive) {
        // The list needs one entry per input in input order, which is why the other branch adds an
        // empty one.
        order.alive_bitsets.emplace_back(alive_set(inputs[i].rows, *inputs[i].alive));
        // Deleted rows are simply left out of the address list, in agreement with the bitset.
        for (const std::uint32_t r : *inputs[i].alive) order.new_row_id_to_old_row_id.push_back({i, r});
      } else {
        order.alive_bitsets.emplace_back();
        for (std::uint32_t r = 0; r < inputs[i].rows; ++r) order.new_row_id_to_old_row_id.push_back({i, r});
      }
    }
    auto& addrs = order.new_row_id_to_old_row_id;
    // Half of the cases keep the input order, so dropping rows is also tested without moving them.
    // Otherwise rows of different inputs mix freely.
    if (gen.chance(0.5)) std::shuffle(addrs.begin(), addrs.end(), gen.rng());
    check_merge(inputs, readers, required, order, numeric_outcomes, name + " shuffled");
  }
  // U64 meeting I64 ended in each of the three types at least once.
  EXPECT_GT(numeric_outcomes[ColumnType::I64], 0);
  EXPECT_GT(numeric_outcomes[ColumnType::U64], 0);
  EXPECT_GT(numeric_outcomes[ColumnType::F64], 0);
}

}  // namespace
}  // namespace tessary::columnar
