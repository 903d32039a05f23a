// The merged column index: its cardinality, its rows with values and its
// start offsets, for stacked and shuffled orders over every index kind.
#include "tessary/columnar/column_index_merge.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/columnar/codec.h"
#include "tessary/columnar/value_rows_walker.h"
#include "tests/cpp/tessary/columnar/test_util.h"

namespace tessary::columnar {
namespace {

using testing::Bytes;
using testing::drain;
using Rows = std::vector<std::uint32_t>;

// Failures are reported with EXPECT rather than ASSERT, because ASSERT can't be used in a function
// that returns a value.
ColumnIndex open_index(const Bytes& bytes, Version version = Version::V2) {
  auto index = open_column_index(OwnedBytes(bytes), version);
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  return std::move(*index);
}

// A full index carries no row count, so the merge learns how many rows it covers from the order:
// stacked_rows in the stacked cases, the addresses in the shuffled ones.
ColumnIndex full() { return ColumnIndex(ColumnIndex::Full{}); }
ColumnIndex empty(std::uint32_t rows) { return ColumnIndex(ColumnIndex::Empty{rows}); }

// Goes through serialized bytes, so the merge reads an opened index as it would from storage.
// `rows` holds ascending row ids below num_rows.
ColumnIndex optional(const Rows& rows, std::uint32_t num_rows) {
  VecSink sink;
  const auto it = std::make_shared<const SpanIterable<std::uint32_t>>(rows);
  EXPECT_TRUE(serialize_column_index(SerializableColumnIndex{SerializableOptionalIndex{it, num_rows}}, sink));
  return open_index(sink.take());
}

// Rows with values and their start offsets (0, ..., total).
ColumnIndex multivalued_v2(const Rows& rows, const Rows& offsets, std::uint32_t num_rows) {
  // `offsets` needs one entry more than `rows`: value k of the pair list means that rows[k] owns
  // the values from offsets[k] up to offsets[k + 1]. Rows without a value appear in neither list.
  VecSink sink;
  const auto it = std::make_shared<const SpanIterable<std::uint32_t>>(rows);
  const auto starts = std::make_shared<const SpanIterable<std::uint32_t>>(offsets);
  EXPECT_TRUE(serialize_column_index(
      SerializableColumnIndex{SerializableMultivalueIndex{SerializableOptionalIndex{it, num_rows}, starts}}, sink));
  return open_index(sink.take());
}

// The old layout: one start offset per row, then the total.
ColumnIndex multivalued_v1(const Rows& offsets) {
  // Put together by hand, the cardinality byte first and the encoded offsets right behind it,
  // since the output of serialize_column_index is opened as V2 in these tests. Row r owns
  // offsets[r] up to offsets[r + 1], so a row without values repeats its predecessor's end.
  Bytes bytes = {static_cast<std::uint8_t>(Cardinality::Multivalued)};
  const Bytes starts = testing::serialize_values<std::uint32_t>(offsets, U32_CODECS);
  bytes.insert(bytes.end(), starts.begin(), starts.end());
  return open_index(bytes, Version::V1);
}

// Builds the bit set of surviving rows for one input. The callers pass the input's row count as
// max_value, so the bound is exclusive: with 3, rows 0 to 2 can be set. Rows left out count as
// deleted.
ReadOnlyBitSet alive(std::uint32_t max_value, const Rows& rows) {
  BitSet bits = BitSet::with_max_value(max_value);
  for (const std::uint32_t row : rows) bits.insert(row);
  VecSink sink;
  EXPECT_TRUE(bits.serialize(sink));
  auto opened = ReadOnlyBitSet::open(OwnedBytes(sink.take()));
  EXPECT_TRUE(opened.has_value());
  return std::move(*opened);
}

// What the serializers would read; every view is read twice, and both
// passes must agree.
struct Merged {
  // The defaults are what read() returns for a full index, which has neither row ids nor a row
  // count to copy.
  Cardinality cardinality = Cardinality::Full;
  Rows rows;
  Rows offsets;
  std::uint32_t num_rows = 0;
  friend bool operator==(const Merged&, const Merged&) = default;
};

std::string debug(const Merged& m) {
  return fmt::format("cardinality {} rows [{}] offsets [{}] num_rows {}", static_cast<int>(m.cardinality),
                     fmt::join(m.rows, " "), fmt::join(m.offsets, " "), m.num_rows);
}

// GoogleTest finds this overload through the argument's namespace and prints a readable text when
// an EXPECT_EQ on Merged fails, instead of raw object bytes.
void PrintTo(const Merged& m, std::ostream* os) { *os << debug(m); }

// Both cursors are opened before either is drained, so a view that kept its position in the
// iterable rather than in the cursor would give different lists. The differing second arguments to
// drain, 3 and 1000, make sure the rows don't depend on that number either.
Rows read_twice(const Iterable<std::uint32_t>& iterable) {
  auto first = iterable.boxed_iter();
  auto second = iterable.boxed_iter();
  const Rows a = drain(*first, 3);
  const Rows b = drain(*second, 1000);
  EXPECT_EQ(a, b);
  return a;
}

// Works from the alternative held by the variant. When it is neither optional nor multivalued, the
// default Merged is returned unchanged and stands for a full index.
Merged read(const SerializableColumnIndex& index) {
  Merged merged;
  if (const auto* o = std::get_if<SerializableOptionalIndex>(&index.index)) {
    merged.cardinality = Cardinality::Optional;
    merged.rows = read_twice(*o->non_null_row_ids);
    merged.num_rows = o->num_rows;
  } else if (const auto* m = std::get_if<SerializableMultivalueIndex>(&index.index)) {
    merged.cardinality = Cardinality::Multivalued;
    merged.rows = read_twice(*m->doc_ids_with_values.non_null_row_ids);
    merged.num_rows = m->doc_ids_with_values.num_rows;
    merged.offsets = read_twice(*m->start_offsets);
  }
  return merged;
}

// Row 0 two values, row 1 none, row 2 one value, in both layouts.
ColumnIndex example_multivalued(Version version) {
  // Row 1 shows the difference between the layouts: V2 doesn't mention it and needs three offsets
  // for two rows, while V1 gives it the empty range 2..2 and needs four offsets for three rows.
  return version == Version::V2 ? multivalued_v2({0, 2}, {0, 2, 3}, 3) : multivalued_v1({0, 2, 2, 3});
}

TEST(MergeColumnIndex, StackedAndShuffledExamples) {
  struct Case {
    std::string name;
    std::vector<ColumnIndex> indexes;
    // The inputs' row counts of a stacked merge; none for a shuffled one.
    std::vector<std::uint32_t> stacked_rows;
    // New row i comes from addrs[i], written as input number and row within that input. The list
    // holds surviving rows only, so it has to agree with the alive sets below.
    std::vector<RowAddr> addrs;
    // One entry per input of a shuffled merge; nullopt means that the input has no deletions.
    std::vector<std::optional<ReadOnlyBitSet>> alive;
    Merged expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no inputs", {}, {}, {}, {}, {Cardinality::Full, {}, {}, 0}});
  // An absent column of zero rows has no row that lacks a value, so it must not turn the result
  // optional.
  cases.push_back(
      {"an absent column without rows", {empty(0), full()}, {0, 0}, {}, {}, {Cardinality::Full, {}, {}, 0}});
  // The three full rows keep ids 0 to 2; the two absent rows only raise the row count to 3 + 2 =
  // 5.
  cases.push_back({"full then absent", {full(), empty(2)}, {3, 2}, {}, {}, {Cardinality::Optional, {0, 1, 2}, {}, 5}});
  // Row ids of a later input are shifted by the rows before it: rows 0 and 1 of the full input
  // become 4 and 5.
  cases.push_back({"optional then full", {optional({1, 3}, 4), full()}, {4, 2}, {}, {},
                   {Cardinality::Optional, {1, 3, 4, 5}, {}, 6}});
  for (const Version version : {Version::V2, Version::V1}) {
    const std::string v = version == Version::V2 ? " (V2)" : " (V1)";
    // The full input adds one value per row, so the offsets go on from the first input's total: 0,
    // 2, 3, then 4 and 5.
    cases.push_back({"multivalued then full" + v, {example_multivalued(version), full()}, {3, 2}, {}, {},
                     {Cardinality::Multivalued, {0, 2, 3, 4}, {0, 2, 3, 4, 5}, 5}});
    cases.push_back({"multivalued then absent" + v, {example_multivalued(version), empty(4)}, {3, 4}, {}, {},
                     {Cardinality::Multivalued, {0, 2}, {0, 2, 3}, 7}});
    // Deleting row 0 leaves at most one value per row, so the result drops from multivalued to
    // optional. New row 0 is old row 1, which has no value; new rows 1 to 3 have one each.
    cases.push_back({"shuffled, the two-value row deleted" + v,
                     {example_multivalued(version), full()},
                     {},
                     {{0, 1}, {0, 2}, {1, 0}, {1, 1}},
                     {alive(3, {1, 2}), std::nullopt},
                     {Cardinality::Optional, {1, 2, 3}, {}, 4}});
    // The two-value row survives as new row 0, so offsets are needed: 0, 2, 3, 4 for new rows 0, 2
    // and 3. Old row 1 becomes new row 1 and is left out.
    cases.push_back({"shuffled, the two-value row alive" + v,
                     {example_multivalued(version), full()},
                     {},
                     {{0, 0}, {0, 1}, {0, 2}, {1, 0}},
                     {alive(3, {0, 1, 2}), alive(2, {0})},
                     {Cardinality::Multivalued, {0, 2, 3}, {0, 2, 3, 4}, 4}});
    // An input that contributes no row has no say in the cardinality, whatever its own kind is.
    cases.push_back({"shuffled, every row of the multivalued input deleted" + v,
                     {example_multivalued(version), full()},
                     {},
                     {{1, 1}, {1, 0}},
                     {alive(3, {}), std::nullopt},
                     {Cardinality::Full, {}, {}, 2}});
  }
  // Rows 0 and 2, the ones without a value, are gone, so each remaining row has exactly one value
  // and the result is full.
  cases.push_back({"shuffled, an optional input whose rows without a value are deleted",
                   {optional({1, 3}, 4), full()},
                   {},
                   {{0, 1}, {0, 3}, {1, 0}, {1, 1}},
                   {alive(4, {1, 3}), std::nullopt},
                   {Cardinality::Full, {}, {}, 4}});
  // Of the new rows, only row 2 comes from a row without a value, (0, 2), so the merged list is 0,
  // 1, 3. The inputs alternate here, so ids must follow the new order and not the input order.
  cases.push_back({"shuffled, an optional input with a row without value alive",
                   {optional({1, 3}, 4), full()},
                   {},
                   {{1, 1}, {0, 3}, {0, 2}, {1, 0}},
                   {alive(4, {2, 3}), std::nullopt},
                   {Cardinality::Optional, {0, 1, 3}, {}, 4}});
  cases.push_back({"shuffled, an absent column with an alive row",
                   {empty(3), full()},
                   {},
                   {{0, 2}, {1, 0}},
                   {alive(3, {2}), std::nullopt},
                   {Cardinality::Optional, {1}, {}, 2}});
  cases.push_back({"shuffled, an absent column with no alive row",
                   {empty(3), full()},
                   {},
                   {{1, 0}},
                   {alive(3, {}), std::nullopt},
                   {Cardinality::Full, {}, {}, 1}});

  for (const Case& c : cases) {
    // A case is shuffled when it has inputs but no stacked row counts. The case without inputs
    // also has no counts, and the second condition sends it to the stacked order.
    const MergeRowOrder order = c.stacked_rows.empty() && !c.indexes.empty()
                                    ? MergeRowOrder(ShuffleMergeOrder{c.addrs, c.alive})
                                    : MergeRowOrder(StackMergeOrder::from_row_counts(c.stacked_rows));
    const Merged merged = read(merge_column_index(c.indexes, order));
    Merged expected = c.expected;
    // A full result carries no row count, so read() yields 0. The expected count is cleared for
    // the comparison and checked against the order itself further down.
    if (expected.cardinality == Cardinality::Full) expected.num_rows = 0;
    EXPECT_EQ(merged, expected) << c.name;
    if (c.expected.cardinality == Cardinality::Full) {
      EXPECT_EQ(order.num_rows(), c.expected.num_rows) << c.name;
    }
  }
}

TEST(MergeColumnIndex, SingleInputCardinalityByAliveRows) {
  struct Case {
    std::string name;
    ColumnIndex index;
    // nullopt means no deletions, whereas an empty list means that all rows were deleted; the two
    // lead to different answers for the same index.
    std::optional<Rows> alive_rows;
    Cardinality expected;
  };
  const std::vector<Case> cases = {
      {"no deletions keeps its own", optional({1}, 3), std::nullopt, Cardinality::Optional},
      {"full stays full", full(), Rows{}, Cardinality::Full},
      {"optional, alive rows with values", optional({0, 2}, 3), Rows{0, 2}, Cardinality::Full},
      {"optional, an alive row without", optional({0, 2}, 3), Rows{0, 1}, Cardinality::Optional},
      {"multivalued, one value per alive row", example_multivalued(Version::V2), Rows{2}, Cardinality::Full},
      {"multivalued V1, one or none", example_multivalued(Version::V1), Rows{1, 2}, Cardinality::Optional},
      {"multivalued, two values alive", example_multivalued(Version::V2), Rows{0}, Cardinality::Multivalued},
      {"absent with an alive row", empty(3), Rows{1}, Cardinality::Optional},
      {"absent, nothing alive", empty(3), Rows{}, Cardinality::Full},
  };
  for (const Case& c : cases) {
    // Kept in a local so that the pointer passed below stays valid during the call; a null pointer
    // stands for no deletions.
    const std::optional<ReadOnlyBitSet> bits =
        c.alive_rows ? std::optional<ReadOnlyBitSet>(alive(3, *c.alive_rows)) : std::nullopt;
    EXPECT_EQ(detect_cardinality_single_column_index(c.index, bits ? &*bits : nullptr), c.expected) << c.name;
  }
}

TEST(MergeColumnIndex, StackedOptionalViewRefusesMultivaluedInputs) {
  const std::vector<ColumnIndex> indexes = {example_multivalued(Version::V2), full()};
  const StackMergeOrder order = StackMergeOrder::from_row_counts(std::vector<std::uint32_t>{3, 2});
  // The cardinality is passed in by hand. Detection would choose multivalued for these inputs, so
  // this is the way to get an optional view over a multivalued input.
  const SerializableColumnIndex index = merge_column_index_stacked(indexes, Cardinality::Optional, order);
  const auto& optional = std::get<SerializableOptionalIndex>(index.index);
  // Building the view and opening its cursor stay outside the try block, so an exception there
  // would fail the test. The refusal is expected while the rows are being read.
  auto cursor = optional.non_null_row_ids->boxed_iter();
  try {
    (void)drain(*cursor);
    FAIL() << "a multivalued input reached the optional view";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "No multivalued index is allowed when stacking column index");
  }
}

// Rows that step, go back, and jump across blocks: every answer equals the
// index's own, for every index kind, with dense and sparse blocks.
TEST(ValueRowsWalker, AnswersAsTheIndexInAnyRowOrder) {
  constexpr std::uint32_t NUM_ROWS = 150'000;
  Rows dense_and_sparse;  // dense in block 0, sparse in block 1, none after
  // Block 0 gets 43,690 rows, far above the 5,120 at which a block turns dense; block 1 gets 676
  // and stays sparse. The last 18,928 rows lie in block 2, which holds no value.
  for (std::uint32_t r = 0; r < NUM_ROWS; ++r) {
    if ((r < 65'536 && r % 3 != 0) || (r >= 65'536 && r < 131'072 && r % 97 == 0)) dense_and_sparse.push_back(r);
  }
  Rows offsets = {0};
  // Value counts cycle through 1, 2, 3, so both single and multiple values per row occur.
  for (std::size_t k = 0; k < dense_and_sparse.size(); ++k) offsets.push_back(offsets.back() + 1 + k % 3);
  Rows v1_offsets = {0};
  // Integer division makes r % 4 / 2 run 0, 0, 1, 1, so pairs of rows without values alternate
  // with pairs of rows with one value.
  for (std::uint32_t r = 0; r < 3'000; ++r) v1_offsets.push_back(v1_offsets.back() + r % 4 / 2);
  struct Case {
    std::string name;
    ColumnIndex index;
    std::uint32_t num_rows;
  };
  const std::vector<Case> cases = {
      {"optional", optional(dense_and_sparse, NUM_ROWS), NUM_ROWS},
      {"multivalued", multivalued_v2(dense_and_sparse, offsets, NUM_ROWS), NUM_ROWS},
      {"multivalued, old layout", multivalued_v1(v1_offsets), 3'000},
      {"full", full(), NUM_ROWS},
      {"absent", empty(NUM_ROWS), NUM_ROWS},
  };
  // A fixed seed keeps the row sequence the same from run to run, so a failing row can be
  // reproduced.
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    Rows rows;
    for (std::uint32_t r = 0; r < c.num_rows; r += 1 + rng() % 5) rows.push_back(r);  // steps
    for (int i = 0; i < 2'000; ++i) rows.push_back(rng() % c.num_rows);              // anywhere
    for (std::uint32_t r = 0; r < c.num_rows; r += 300 + rng() % 3'000) rows.push_back(r);  // jumps
    // One walker serves the whole sequence, because the answers must hold whatever position the
    // earlier rows left it in. The index is asked afresh for each row and serves as the reference.
    ValueRowsWalker walker(c.index);
    for (const std::uint32_t row : rows) {
      const U32Range expected = c.index.value_row_ids(row);
      const U32Range got = walker.value_row_ids(row);
      // Ranges are compared by length first, and by position only when they hold values: for a row
      // without values, the walker may return a different empty range than the index.
      ASSERT_EQ(got.end - got.start, expected.end - expected.start) << c.name << " row " << row;
      if (expected.start < expected.end) {
        ASSERT_EQ(got, expected) << c.name << " row " << row;
      }
    }
  }
}

}  // namespace
}  // namespace tessary::columnar
