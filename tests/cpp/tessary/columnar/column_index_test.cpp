/*
 * Checks the bytes that column indexes are written as and the answers they give once opened. Row
 * lists go through the serializers into a sink, and the bytes are opened again and queried. The
 * golden tests compare small indexes byte for byte, the query tests put single questions to fixed
 * indexes, and the model tests compare generated row sets with answers worked out from plain
 * sorted vectors. Multivalued columns are also checked in the V1 layout, whose payload is
 * assembled by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/columnar/column_index.h"
#include "tests/cpp/tessary/columnar/test_util.h"

namespace tessary::columnar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Bytes;

// Keeps the rows inside the iterable, so a serializable index can be built from temporary lists.
// Cursors read from the iterable's own vector, so it has to outlive them.
std::shared_ptr<const Iterable<std::uint32_t>> owned_rows(std::vector<std::uint32_t> rows) {
  struct Owned final : Iterable<std::uint32_t> {
    explicit Owned(std::vector<std::uint32_t> v) : values(std::move(v)) {}
    std::unique_ptr<ValueCursor<std::uint32_t>> boxed_iter() const override {
      // Each call starts a new cursor at the first row, so the rows can be read more than once.
      return std::make_unique<SpanCursor<std::uint32_t>>(values);
    }
    std::vector<std::uint32_t> values;
  };
  return std::make_shared<Owned>(std::move(rows));
}

// `starts` has one entry more than `rows`, beginning with 0 and ending with the total number of
// values. For rows 0 and 2 with two values and one, it is 0, 2, 3.
SerializableColumnIndex multivalued(std::vector<std::uint32_t> rows, std::uint32_t num_rows,
                                    std::vector<std::uint32_t> starts) {
  SerializableMultivalueIndex index;
  index.doc_ids_with_values.non_null_row_ids = owned_rows(std::move(rows));
  index.doc_ids_with_values.num_rows = num_rows;
  index.start_offsets = owned_rows(std::move(starts));
  SerializableColumnIndex column;
  column.index = std::move(index);
  return column;
}

// Writes the optional index alone, without the cardinality byte that serialize_column_index puts
// in front. Tests that open the result as a whole column add that byte themselves.
Bytes optional_bytes(const std::vector<std::uint32_t>& rows, std::uint32_t num_rows) {
  VecSink sink;
  const SpanIterable<std::uint32_t> iterable(rows);
  EXPECT_TRUE(serialize_optional_index(iterable, num_rows, sink).has_value());
  return sink.take();
}

OptionalIndex open_optional(const Bytes& bytes) {
  auto opened = open_optional_index(OwnedBytes(bytes));
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  return std::move(*opened);
}

// Half-open: `to` is not included, so range(0, 5120) yields 5,120 rows.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(ColumnIndexGolden, OptionalIndexBytes) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> rows;
    std::uint32_t num_rows;
    Bytes bytes;
  } cases[] = {
      {"10 rows", {1, 4, 7}, 10, {0x8A, 0x01, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
      {"no row of 10", {}, 10, {0x8A, 0x00, 0x00}},
      {"row 70000", {70000}, 70001, {0x71, 0x22, 0x84, 0x70, 0x11, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}},
  };
  // The writer is compared with the fixed bytes and the reader is fed those same bytes, so a
  // matching mistake in both can't cancel out as it could in a round trip.
  for (const auto& c : cases) {
    EXPECT_THAT(optional_bytes(c.rows, c.num_rows), ElementsAreArray(c.bytes)) << c.name;
    EXPECT_EQ(open_optional(c.bytes).iter_non_null_docs(), c.rows) << c.name;
  }
  // Row 70,000 is offset 4,464 of block 1. The opened index must still hold a meta for block 0,
  // since the metas are looked up here by block number.
  const OptionalIndex far = open_optional(cases[2].bytes);
  ASSERT_EQ(far.block_metas().size(), 2u);  // an empty meta for block 0
  EXPECT_EQ(far.block_metas()[0], (BlockMeta{BlockVariant::sparse(0), 0, 0}));
}

TEST(ColumnIndexGolden, DenseBlock) {
  const Bytes bytes = optional_bytes(range(0, 5120), 5120);
  // 2 bytes of row count, 65,536 / 64 = 1,024 entries of 10 bytes and 6 closing bytes make 10,248.
  // An entry is a 64-bit word of presence bits followed by the 2-byte number of rows set before
  // it.
  ASSERT_EQ(bytes.size(), 10'248u);
  EXPECT_THAT(Bytes(bytes.begin(), bytes.begin() + 2), ElementsAre(0x00, 0xA8));
  // The second entry, after the 2-byte row count and the first entry: its 64 rows are all present,
  // and 64 rows come before it.
  EXPECT_THAT(Bytes(bytes.begin() + 12, bytes.begin() + 22),
              ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x00));
  // Entry 80 begins at row 80 * 64 = 5,120, just past the last row, so its bits are zero while its
  // rank is the full 5,120. Entries are written for the whole block, even beyond the column's end.
  EXPECT_THAT(Bytes(bytes.begin() + 2 + 80 * 10, bytes.begin() + 2 + 81 * 10),
              ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x14));
  // The block's row count is stored less one, 5,119 for 5,120 rows. That is how a full block of
  // 65,536 still fits in two bytes.
  EXPECT_THAT(Bytes(bytes.end() - 6, bytes.end()), ElementsAre(0x00, 0x00, 0xFF, 0x13, 0x01, 0x00));
  // 5,119 rows stay sparse: 2 bytes each.
  EXPECT_EQ(optional_bytes(range(0, 5119), 5119).size(), 2u + 10'238u + 6u);
  // A full block is dense and stores its count as FF FF.
  const Bytes full = optional_bytes(range(0, 65536), 65536);
  EXPECT_THAT(Bytes(full.end() - 6, full.end()), ElementsAre(0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00));
}

TEST(ColumnIndexGolden, ColumnIndexPayloads) {
  VecSink full;
  auto written = serialize_column_index(SerializableColumnIndex{ColumnIndex::Full{}}, full);
  ASSERT_TRUE(written.has_value());
  // The returned number is the count of bytes written; a full index takes nothing beyond its
  // cardinality byte.
  EXPECT_EQ(*written, 1u);
  EXPECT_THAT(full.bytes(), ElementsAre(0x00));

  VecSink optional;
  written = serialize_column_index(SerializableColumnIndex{SerializableOptionalIndex{owned_rows({1, 4, 7}), 10}},
                                   optional);
  ASSERT_TRUE(written.has_value());
  // The 13 bytes of the 10-row optional index plus the cardinality byte.
  EXPECT_EQ(*written, 14u);
  EXPECT_EQ(optional.bytes().size(), 14u);
  EXPECT_EQ(optional.bytes()[0], 0x01);

  // 5 rows: row 0 has two values, row 2 one.
  VecSink multi;
  written = serialize_column_index(
      multivalued({0, 2}, 5, {0, 2, 3}), multi);
  ASSERT_TRUE(written.has_value());
  // Cardinality byte, optional index, start offsets, and last the optional index's length in four
  // bytes, 11 here.
  const Bytes expected = {0x02, 0x85, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                          0x00, 0x80, 0x81, 0x83, 0x83, 0x38,  // Bitpacked 0, 2, 3
                          0x0B, 0x00, 0x00, 0x00};
  EXPECT_THAT(multi.bytes(), ElementsAreArray(expected));
  EXPECT_EQ(*written, expected.size());
  const auto index = open_column_index(OwnedBytes(multi.bytes()), Version::V2);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->get_cardinality(), Cardinality::Multivalued);
  EXPECT_EQ(index->value_row_ids(0), (U32Range{0, 2}));
  // In this layout a row without values answers 0..0, not an empty range at its position among the
  // values.
  EXPECT_EQ(index->value_row_ids(1), (U32Range{0, 0}));
  EXPECT_EQ(index->value_row_ids(2), (U32Range{2, 3}));
  // Five rows map to three values: the result is a range of value rows, not of rows.
  EXPECT_EQ(index->docid_range_to_rowids({0, 5}), (U32Range{0, 3}));
  // Value rows 0 and 1 both belong to row 0, which is reported once, so the vector shrinks from
  // three entries to two.
  std::vector<std::uint32_t> ranks = {0, 1, 2};
  index->select_batch_in_place(0, ranks);
  EXPECT_THAT(ranks, ElementsAre(0, 2));
}

// The answers of the 10-row example (rows 1, 4 and 7 have a value) and of
// the 5,120-row dense example, one query per line.
TEST(ColumnIndexQueries, WorkedExamples) {
  // The 10-row golden bytes with the cardinality byte for optional in front.
  const Bytes ten = {0x01, 0x8A, 0x01, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
  Bytes dense = {0x01};
  const Bytes dense_optional = optional_bytes(range(0, 5120), 5120);
  dense.insert(dense.end(), dense_optional.begin(), dense_optional.end());
  enum class Query { Rank, RankIfExists, Select, Contains, ValueRowIds, DocidRange };
  const struct {
    const Bytes* payload;
    Query query;
    // Only DocidRange reads arg_end; the other queries leave it at 0.
    std::uint32_t arg, arg_end;
    std::vector<std::uint32_t> expected;  // empty for none / false; two for a range
  } cases[] = {
      {&ten, Query::Rank, 5, 0, {2}},
      {&ten, Query::RankIfExists, 4, 0, {1}},
      {&ten, Query::RankIfExists, 5, 0, {}},
      {&ten, Query::Select, 2, 0, {7}},
      {&ten, Query::Rank, 10, 0, {3}},
      {&ten, Query::Rank, 0xFFFFFFFF, 0, {3}},
      {&ten, Query::Contains, 4, 0, {1}},
      {&ten, Query::Contains, 5, 0, {}},
      {&ten, Query::ValueRowIds, 7, 0, {2, 3}},
      {&ten, Query::ValueRowIds, 8, 0, {0, 0}},
      {&ten, Query::DocidRange, 2, 8, {1, 3}},
      {&dense, Query::Rank, 100, 0, {100}},
      {&dense, Query::Select, 4999, 0, {4999}},
      {&dense, Query::Contains, 0, 0, {1}},
      {&dense, Query::Contains, 5119, 0, {1}},
      {&dense, Query::RankIfExists, 4096, 0, {4096}},
      {&dense, Query::DocidRange, 64, 5120, {64, 5120}},
  };
  // Ranks count the rows with a value strictly below the argument: rank 5 is 2 for rows 1 and 4,
  // and an argument past the end gives the total of 3. A row range takes the rank at both ends, so
  // rows 2 to 8 give 1..3.
  for (const auto& c : cases) {
    const auto index = open_column_index(OwnedBytes(*c.payload), Version::V2);
    ASSERT_TRUE(index.has_value());
    const OptionalIndex& optional = *index->optional();
    // Stays empty when a lookup finds nothing, which is what the empty expected lists stand for.
    // Value ranges are always written out, so a row without a value yields 0, 0 instead.
    std::vector<std::uint32_t> got;
    switch (c.query) {
      case Query::Rank:
        got = {optional.rank(c.arg)};
        break;
      case Query::RankIfExists:
        if (const auto k = optional.rank_if_exists(c.arg)) got = {*k};
        break;
      case Query::Select:
        got = {optional.select(c.arg)};
        break;
      case Query::Contains:
        if (optional.contains(c.arg)) got = {1};
        break;
      case Query::ValueRowIds: {
        const U32Range r = index->value_row_ids(c.arg);
        got = {r.start, r.end};
        break;
      }
      case Query::DocidRange: {
        const U32Range r = index->docid_range_to_rowids({c.arg, c.arg_end});
        got = {r.start, r.end};
        break;
      }
    }
    // Names the payload and the query's number, since the cases carry no names of their own.
    EXPECT_EQ(got, c.expected) << (c.payload == &ten ? "ten rows" : "dense") << " query "
                               << static_cast<int>(c.query) << " of " << c.arg;
  }
  const auto index = open_column_index(OwnedBytes(ten), Version::V2);
  ASSERT_TRUE(index.has_value());
  // With one value per row, ranks turn into row ids one for one and the vector keeps its length:
  // the first and third rows with a value are 1 and 7.
  std::vector<std::uint32_t> ranks = {0, 2};
  index->select_batch_in_place(0, ranks);
  EXPECT_THAT(ranks, ElementsAre(1, 7));
}

TEST(ColumnIndexQueries, EmptyFullAndCardinality) {
  const ColumnIndex empty(ColumnIndex::Empty{10});
  // With no rows there is no row without a value, so the cardinality is full rather than optional.
  const ColumnIndex empty0(ColumnIndex::Empty{0});
  const ColumnIndex full(ColumnIndex::Full{});
  EXPECT_EQ(empty.get_cardinality(), Cardinality::Optional);
  EXPECT_EQ(empty0.get_cardinality(), Cardinality::Full);
  EXPECT_EQ(full.get_cardinality(), Cardinality::Full);
  EXPECT_FALSE(empty.has_value(3));
  EXPECT_TRUE(full.has_value(3));
  EXPECT_EQ(empty.value_row_ids(3), (U32Range{0, 0}));
  // In a full index the value row equals the row, so row 3 maps to 3..4 and row ranges come back
  // unchanged.
  EXPECT_EQ(full.value_row_ids(3), (U32Range{3, 4}));
  EXPECT_EQ(full.docid_range_to_rowids({2, 9}), (U32Range{2, 9}));
  std::vector<std::uint32_t> ranks = {1, 2};
  full.select_batch_in_place(0, ranks);
  EXPECT_THAT(ranks, ElementsAre(1, 2));
  // The vector still holds 1 and 2 from the full index. An absent column has no values to select,
  // so it must be cleared and not left as it was.
  empty.select_batch_in_place(0, ranks);
  EXPECT_TRUE(ranks.empty());
  const OptionalIndex none = open_optional({0x8A, 0x00, 0x00});
  EXPECT_EQ(none.rank(7), 0u);
  EXPECT_FALSE(none.contains(7));
  // Ten rows need one block, and it gets a meta although no row has a value.
  EXPECT_THAT(none.block_metas(), ElementsAre(BlockMeta{BlockVariant::sparse(0), 0, 0}));
  // Codes 0 to 2 appear as cardinality bytes in the payloads above; an unknown code gives no value
  // instead of throwing.
  EXPECT_EQ(cardinality_try_from_code(3), std::nullopt);
  // The stored count is one less than the real one, so a block without rows can't be expressed and
  // is refused.
  const SerializedBlockMeta no_rows{0, 0};
  EXPECT_THROW((void)no_rows.to_bytes(), quorvex::InvariantViolation);
}

// k counts set bits from 0, and 64 means that the word has too few of them. In 0b1011 bits 0, 1
// and 3 are set, so k = 2 gives 3 and k = 3 gives 64.
TEST(ColumnIndexQueries, SelectU64) {
  const struct {
    std::uint64_t bitvec;
    std::uint16_t k;
    std::uint16_t position;
  } cases[] = {{0b1011, 0, 0}, {0b1011, 1, 1}, {0b1011, 2, 3}, {0b1011, 3, 64}, {0, 0, 64},
               {~std::uint64_t{0}, 63, 63}, {std::uint64_t{1} << 63, 0, 63}, {0x0100'0000'0000'0100ull, 1, 56}};
  for (const auto& c : cases) EXPECT_EQ(select_u64(c.bitvec, c.k), c.position) << c.bitvec << " " << c.k;
  // Against a bit-by-bit walk, on words of every density.
  std::mt19937_64 rng(44);
  for (int n = 0; n < 2000; ++n) {
    std::uint64_t bitvec = rng();
    // Each AND with another random word halves the expected number of set bits, so the four rounds
    // average 32, 16, 8 and 4 bits.
    for (int thin = n % 4; thin > 0; --thin) bitvec &= rng();
    std::uint16_t k = 0;
    for (std::uint16_t bit = 0; bit < 64; ++bit) {
      if (((bitvec >> bit) & 1) == 0) continue;
      ASSERT_EQ(select_u64(bitvec, k), bit) << bitvec << " " << k;
      ++k;
    }
    // After the walk k equals the number of set bits, the first index that has no match.
    ASSERT_EQ(select_u64(bitvec, k), 64) << bitvec;
  }
}

// Every query of an optional index against the sorted row list it holds.
void check_optional_against_model(const OptionalIndex& index, const std::vector<std::uint32_t>& rows,
                                  std::uint32_t num_rows, std::mt19937& rng) {
  ASSERT_EQ(index.num_docs(), num_rows);
  ASSERT_EQ(index.num_non_null_docs(), rows.size());
  // num_rows itself is included because rank accepts it as the end of a range. For a column
  // without rows the three probes collapse to 0.
  std::vector<std::uint32_t> probes = {0, num_rows > 0 ? num_rows - 1 : 0, num_rows};
  // Rows next to a present one are where an off-by-one in rank would show.
  for (const std::uint32_t r : rows) {
    probes.push_back(r);
    if (r > 0) probes.push_back(r - 1);
    probes.push_back(r + 1);
  }
  for (int i = 0; i < 300 && num_rows > 0; ++i) probes.push_back(rng() % num_rows);
  // The first row of each block and the last row of the one before, where the rank counted up to a
  // block meets the rank inside it.
  for (std::uint32_t b = 0; b * ELEMENTS_PER_BLOCK < num_rows; ++b) {
    probes.push_back(b * ELEMENTS_PER_BLOCK);
    if (b > 0) probes.push_back(b * ELEMENTS_PER_BLOCK - 1);
  }
  for (const std::uint32_t row : probes) {
    if (row > num_rows) continue;
    // lower_bound gives the number of listed rows below `row`, which is its rank whether or not
    // the row is present.
    const auto it = std::lower_bound(rows.begin(), rows.end(), row);
    const auto rank = static_cast<std::uint32_t>(it - rows.begin());
    const bool present = it != rows.end() && *it == row;
    ASSERT_EQ(index.rank(row), rank) << row;
    // Membership is asked only for rows inside the column; at num_rows only the rank is checked.
    if (row < num_rows) {
      ASSERT_EQ(index.contains(row), present) << row;
      ASSERT_EQ(index.rank_if_exists(row), present ? std::optional<std::uint32_t>(rank) : std::nullopt) << row;
    }
  }
  ASSERT_EQ(index.iter_non_null_docs(), rows);
  for (int i = 0; i < 50 && !rows.empty(); ++i) {
    const std::uint32_t k = rng() % rows.size();
    ASSERT_EQ(index.select(k), rows[k]) << k;
  }
  // Ascending ranks through one cursor: long jumps, and runs of
  // consecutive ranks broken by repeats and short skips.
  for (const std::uint32_t max_step : {700u, 3u}) {
    std::vector<std::uint32_t> ranks;
    // Steps run from 0 to max_step - 1, so a rank can repeat. With 700 the cursor jumps far, with
    // 3 it moves by 0, 1 or 2.
    for (std::uint32_t k = 0; k < rows.size(); k += rng() % max_step) ranks.push_back(k);
    std::vector<std::uint32_t> selected = ranks;
    // select_batch overwrites ranks with row ids, so the original ranks are kept aside for the
    // comparison.
    index.select_batch(selected);
    for (std::size_t i = 0; i < ranks.size(); ++i) ASSERT_EQ(selected[i], rows[ranks[i]]) << ranks[i];
  }
  // Ranks out of order take the cursor's way; the rows are the same.
  if (rows.size() > 1) {
    // The last rank first, then the first, then the middle one, so the batch has to go backwards
    // and forwards again.
    std::vector<std::uint32_t> ranks = {static_cast<std::uint32_t>(rows.size() - 1), 0,
                                        static_cast<std::uint32_t>(rows.size() / 2)};
    std::vector<std::uint32_t> selected = ranks;
    index.select_batch(selected);
    for (std::size_t i = 0; i < ranks.size(); ++i) ASSERT_EQ(selected[i], rows[ranks[i]]) << ranks[i];
  }
}

std::vector<std::pair<std::string, std::pair<std::vector<std::uint32_t>, std::uint32_t>>> row_sets() {
  std::mt19937 rng(45);
  std::vector<std::pair<std::string, std::pair<std::vector<std::uint32_t>, std::uint32_t>>> sets;
  // Appends `count` distinct rows of one block in ascending order: the block's offsets are
  // shuffled, cut to `count` and sorted again. Row lists must be ascending as a whole, so blocks
  // have to be added from low to high.
  const auto take_in_block = [&](std::vector<std::uint32_t>& rows, std::uint32_t block, std::uint32_t count) {
    std::vector<std::uint32_t> all = range(0, ELEMENTS_PER_BLOCK);
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(count);
    std::sort(all.begin(), all.end());
    for (const std::uint32_t r : all) rows.push_back(block * ELEMENTS_PER_BLOCK + r);
  };
  // 5,119 and 5,120 lie on either side of the change from sparse to dense; 65,535 and 65,536 are a
  // block with one gap and a block with none.
  for (const std::uint32_t count : {1u, 5119u, 5120u, 65535u, 65536u}) {
    std::vector<std::uint32_t> rows;
    take_in_block(rows, 0, count);
    sets.push_back({"one block of " + std::to_string(count), {rows, ELEMENTS_PER_BLOCK}});
  }
  {
    // Blocks 0 and 3 hold rows, 1 and 2 none; the column ends inside block 4.
    std::vector<std::uint32_t> rows;
    take_in_block(rows, 0, 5119);
    take_in_block(rows, 3, 5120);
    // Offset 10 of block 4 with a row count of offset 11 makes the last row of the column a
    // present one.
    rows.push_back(4 * ELEMENTS_PER_BLOCK + 10);
    sets.push_back({"empty blocks between", {rows, 4 * ELEMENTS_PER_BLOCK + 11}});
  }
  {
    // The last row of block 0 and the first and last rows of block 1; the five rows of block 2
    // have no value.
    std::vector<std::uint32_t> rows = {ELEMENTS_PER_BLOCK - 1, ELEMENTS_PER_BLOCK, 2 * ELEMENTS_PER_BLOCK - 1};
    sets.push_back({"block edges", {rows, 2 * ELEMENTS_PER_BLOCK + 5}});
  }
  // Two different kinds of emptiness: three blocks without a single value, and a column that has
  // no blocks.
  sets.push_back({"no rows", {{}, 3 * ELEMENTS_PER_BLOCK}});
  sets.push_back({"zero rows", {{}, 0}});
  return sets;
}

TEST(ColumnIndexModel, OptionalIndexAnswersAsBruteForce) {
  std::mt19937 rng(46);
  for (const auto& [name, set] : row_sets()) {
    SCOPED_TRACE(name);
    const auto& [rows, num_rows] = set;
    check_optional_against_model(open_optional(optional_bytes(rows, num_rows)), rows, num_rows, rng);
  }
}

// A multivalued column: row -> number of values. Checked in both layouts.
TEST(ColumnIndexModel, MultivaluedAnswersAsBruteForce) {
  std::mt19937 rng(47);
  for (const auto& [name, set] : row_sets()) {
    // Leaves out the two larger sets, of three blocks and of more than four, as the model keeps a
    // count and an offset for each row.
    if (set.second > 2 * ELEMENTS_PER_BLOCK + 20) continue;
    SCOPED_TRACE(name);
    const auto& [rows, num_rows] = set;
    std::vector<std::uint32_t> counts(num_rows, 0);
    for (const std::uint32_t r : rows) counts[r] = 1 + rng() % 3;
    // The model for both layouts. Counts of 2, 0, 1 give 0, 2, 2, 3 for V1, with an entry for each
    // row, and 0, 2, 3 for V2, with entries just for rows with values.
    std::vector<std::uint32_t> starts_v1 = {0};
    std::vector<std::uint32_t> starts_v2 = {0};
    for (std::uint32_t r = 0; r < num_rows; ++r) {
      starts_v1.push_back(starts_v1.back() + counts[r]);
      if (counts[r] > 0) starts_v2.push_back(starts_v2.back() + counts[r]);
    }
    VecSink v2_sink;
    ASSERT_TRUE(serialize_column_index(multivalued(rows, num_rows, starts_v2), v2_sink).has_value());
    Bytes v1_bytes = {0x02};
    const Bytes offsets = testing::serialize_values(starts_v1, U32_CODECS);
    v1_bytes.insert(v1_bytes.end(), offsets.begin(), offsets.end());
    const auto v2 = open_column_index(OwnedBytes(v2_sink.bytes()), Version::V2);
    const auto v1 = open_column_index(OwnedBytes(v1_bytes), Version::V1);
    ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
    ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
    for (const ColumnIndex* index : {&*v1, &*v2}) {
      const bool is_v1 = index == &*v1;
      // Goes on to the next row after one with values, and otherwise mostly skips 97 rows, so
      // sparse sets don't take a query per empty row.
      for (std::uint32_t r = 0; r < num_rows; r += (counts[r] > 0 || rng() % 50 == 0) ? 1 : 97) {
        ASSERT_EQ(index->has_value(r), counts[r] > 0) << r;
        // The old layout answers a row without values with its empty range
        // of start offsets, the written one with 0..0.
        const U32Range expected =
            counts[r] > 0 || is_v1 ? U32Range{starts_v1[r], starts_v1[r + 1]} : U32Range{};
        ASSERT_EQ(index->value_row_ids(r), expected) << r;
      }
      // Both ends are drawn from 0 to num_rows inclusive and may be equal, which covers empty
      // ranges and ranges to the end. The V1 offsets serve as the model for both layouts, since
      // they give the value position at any row.
      for (int i = 0; i < 40 && num_rows > 0; ++i) {
        std::uint32_t s = rng() % (num_rows + 1);
        std::uint32_t e = rng() % (num_rows + 1);
        if (s > e) std::swap(s, e);
        ASSERT_EQ(index->docid_range_to_rowids({s, e}), (U32Range{starts_v1[s], starts_v1[e]})) << s << " " << e;
      }
      // Ascending value rows from one row on: each owning row once.
      const std::uint32_t total = starts_v1.back();
      // Without values `rows` is empty, and the modulo by its size below would divide by zero.
      if (total == 0) continue;
      // A row that has values, so the value rows start at its first value. Starting lower would
      // break what select_batch_in_place requires of its first rank.
      const std::uint32_t docid_start = rows[rng() % rows.size()];
      std::vector<std::uint32_t> value_rows;
      std::vector<std::uint32_t> owners;
      for (std::uint32_t v = starts_v1[docid_start]; v < total; v += 1 + rng() % 3) {
        value_rows.push_back(v);
        // The owner is the last row whose start is not above v. With starts 0, 2, 2, 3 and v = 2,
        // upper_bound lands on entry 3, so the owner is row 2 and the empty row 1 is passed over.
        const auto owner = static_cast<std::uint32_t>(
            std::upper_bound(starts_v1.begin(), starts_v1.end(), v) - starts_v1.begin() - 1);
        // Value rows ascend, so repeats of an owner are adjacent and comparing with the last entry
        // is enough.
        if (owners.empty() || owners.back() != owner) owners.push_back(owner);
      }
      index->select_batch_in_place(docid_start, value_rows);
      ASSERT_EQ(value_rows, owners);
    }
  }
}

// The first rank must not lie before the first value of docid_start. Row 2 starts at value 2, so
// ranks 0 and 1 belong to row 0 and have to be refused in either layout.
TEST(ColumnIndexModel, SelectBatchChecksItsFirstRank) {
  VecSink sink;
  ASSERT_TRUE(serialize_column_index(multivalued({0, 2}, 5, {0, 2, 3}), sink).has_value());
  const auto v2 = open_column_index(OwnedBytes(sink.bytes()), Version::V2);
  ASSERT_TRUE(v2.has_value());
  std::vector<std::uint32_t> ranks = {0};
  EXPECT_THROW(v2->select_batch_in_place(2, ranks), quorvex::InvariantViolation);
  Bytes v1_bytes = {0x02};
  // Six offsets for five rows: rows 3 and 4 have no values and repeat the total of 3.
  const Bytes offsets = testing::serialize_values<std::uint32_t>({0, 2, 2, 3, 3, 3}, U32_CODECS);
  v1_bytes.insert(v1_bytes.end(), offsets.begin(), offsets.end());
  const auto v1 = open_column_index(OwnedBytes(v1_bytes), Version::V1);
  ASSERT_TRUE(v1.has_value());
  ranks = {1};
  EXPECT_THROW(v1->select_batch_in_place(2, ranks), quorvex::InvariantViolation);
}

}  // namespace
}  // namespace tessary::columnar
