// Merging Str columns: the merged dictionary, each input's ordinal mapping
// and the remapped ordinals, stacked and shuffled.
#include "tessary/columnar/dictionary_merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/cpp/tessary/columnar/merge_test_util.h"

namespace tessary::columnar {
namespace {

using namespace testing;  // NOLINT
using Terms = std::vector<std::string>;
// Per row, its terms.
using StrRows = std::vector<Terms>;

// Row i of the file holds the terms of rows[i], in that order. The column is declared before any
// term is recorded, so it exists even when every row is empty, and trailing empty rows still count
// because the row total comes from rows.size().
Bytes str_file(const StrRows& rows) {
  ColumnarWriter writer;
  writer.record_column_type("s", ColumnType::Str, false);
  for (std::uint32_t row = 0; row < rows.size(); ++row) {
    for (const std::string& term : rows[row]) writer.record_str(row, "s", term);
  }
  return write_file(writer, static_cast<std::uint32_t>(rows.size()));
}

// Opens the first column named "s", which must be a Str column because the get_if result is
// dereferenced. A file without the column gives nullopt, and that is how an input lacking it is
// handed to serialize_merged_dict.
std::optional<BytesColumn> str_column(const ColumnarReader& reader) {
  auto handles = reader.read_columns("s");
  EXPECT_TRUE(handles.has_value());
  if (handles->empty()) return std::nullopt;
  auto column = handles->front().open();
  EXPECT_TRUE(column.has_value());
  return column->get_if<StrColumn>()->bytes_column;
}

TEST(DictionaryMerge, ExamplesStackedAndShuffled) {
  struct Case {
    std::string name;
    std::vector<StrRows> inputs;
    // Per input its alive rows; none for an input without deletions.
    std::vector<std::optional<std::vector<std::uint32_t>>> alive;
    // Shuffled when not empty.
    std::vector<RowAddr> addrs;
    // The terms of the merged file in ascending order, so a term's index here is its merged
    // ordinal.
    Terms dictionary;
    // The merged column's ordinals laid flat in row order, without row boundaries.
    std::vector<std::uint64_t> ordinals;
    // mapping[i][old] is the merged ordinal of the term that had ordinal old in input i. An input
    // without the column has an empty list.
    std::vector<std::vector<std::uint64_t>> mapping;
  };
  // Input 0 has the dictionary a=0, c=1 and input 1 has b=0, c=1. Merged, a=0, b=1 and c=2, so the
  // mappings are {0, 2} and {1, 2}, and the stacked rows a, c, a, c, b become 0, 2, 0, 2, 1.
  const std::vector<StrRows> example = {{{"a"}, {"c"}, {"a"}}, {{"c"}, {"b"}}};
  // In the second case both rows holding c are deleted, so c gets no merged ordinal and its
  // mapping entries stay 0, which no surviving row refers to. In the third case input 1 has no
  // deletions, so its whole dictionary is kept and c survives although no addressed row uses input
  // 0's copy.
  const std::vector<Case> cases = {
      {"stacked", example, {}, {}, {"a", "b", "c"}, {0, 2, 0, 2, 1}, {{0, 2}, {1, 2}}},
      {"shuffled, a term used only by deleted rows is left out",
       example,
       {std::vector<std::uint32_t>{0, 2}, std::vector<std::uint32_t>{1}},
       {{0, 0}, {0, 2}, {1, 1}},
       {"a", "b"},
       {0, 0, 1},
       {{0, 0}, {1, 0}}},
      {"shuffled, a deleted term kept by an input without deletions",
       example,
       {std::vector<std::uint32_t>{0, 2}, std::nullopt},
       {{0, 0}, {0, 2}, {1, 0}, {1, 1}},
       {"a", "b", "c"},
       {0, 0, 2, 1},
       {{0, 2}, {1, 2}}},
      {"multivalued rows keep their order",
       {{{"x", "b"}, {}, {"b"}}, {{"a", "x", "a"}}},
       {},
       {},
       {"a", "b", "x"},
       {2, 1, 1, 0, 2, 0},
       {{1, 2}, {0, 2}}},
      {"an input without the column",
       {{{"b"}}, {}, {{"a"}}},
       {},
       {},
       {"a", "b"},
       {1, 0},
       {{1}, {}, {0}}},
  };
  for (const Case& c : cases) {
    Readers readers;
    for (const StrRows& rows : c.inputs) {
      // An empty row list stands for an input that lacks the column: its file has one row and no
      // column at all. In the stacked order that row adds no ordinal, which is why three inputs
      // yield only {1, 0}.
      if (rows.empty()) {
        ColumnarWriter none;
        readers.push_back(open_reader(write_file(none, 1)));
      } else {
        readers.push_back(open_reader(str_file(rows)));
      }
    }
    // One entry per input, in input order; nullopt means no row of that input is deleted. The
    // stacked cases leave c.alive empty, so the list stays empty and is not used.
    std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets;
    for (std::size_t i = 0; i < c.alive.size(); ++i) {
      if (c.alive[i]) {
        alive_bitsets.emplace_back(alive_set(readers[i]->num_docs(), *c.alive[i]));
      } else {
        alive_bitsets.emplace_back();
      }
    }
    const MergeRowOrder order = c.addrs.empty() ? MergeRowOrder(StackMergeOrder::stack(readers))
                                                : MergeRowOrder(ShuffleMergeOrder{c.addrs, alive_bitsets});

    std::vector<std::optional<BytesColumn>> columns;
    for (const auto& reader : readers) columns.push_back(str_column(*reader));
    VecSink dictionary_sink;
    // The dictionary merge is called on its own first, because the ordinal mapping is not visible
    // in a finished file. The whole merge below then checks the same order from the outside.
    const auto mapping = serialize_merged_dict(columns, order, dictionary_sink);
    ASSERT_TRUE(mapping.has_value()) << c.name;
    for (std::size_t i = 0; i < c.mapping.size(); ++i) {
      const auto list = mapping->get_segment(i);
      EXPECT_EQ(std::vector<std::uint64_t>(list.begin(), list.end()), c.mapping[i]) << c.name << " input " << i;
    }

    const auto merged = merge_to_bytes(readers, {}, order);
    ASSERT_TRUE(merged.has_value()) << c.name << ": " << merged.error().to_string();
    const auto merged_reader = open_reader(*merged);
    const std::optional<BytesColumn> column = str_column(*merged_reader);
    ASSERT_TRUE(column.has_value()) << c.name;
    // Iterating the values ignores row boundaries. In the multivalued case the rows {x, b}, {},
    // {b}, {a, x, a} read as 2, 1, 1, 0, 2, 0 with a=0, b=1, x=2, so a change of order inside a
    // row would show.
    auto cursor = column->term_ord_column.values()->iter();
    EXPECT_EQ(drain(*cursor), c.ordinals) << c.name;
    EXPECT_EQ(read_file(*merged).at({"s", ColumnType::Str}).terms, c.dictionary) << c.name;
  }
}

TEST(DictionaryMerge, EmptyDictionariesAndNoColumnAtAll) {
  // A present column with no term, next to one with terms.
  ColumnarWriter empty;
  empty.record_column_type("s", ColumnType::Str, false);
  Readers readers{open_reader(write_file(empty, 2)), open_reader(str_file({{"q"}}))};
  std::vector<std::optional<BytesColumn>> columns;
  for (const auto& reader : readers) columns.push_back(str_column(*reader));
  // The first input must be a present column with an empty dictionary, not nullopt, or the case
  // would only repeat the one of an absent column.
  ASSERT_TRUE(columns[0].has_value());
  VecSink sink;
  const auto mapping = serialize_merged_dict(columns, StackMergeOrder::stack(readers), sink);
  ASSERT_TRUE(mapping.has_value());
  EXPECT_TRUE(mapping->get_segment(0).empty());
  EXPECT_EQ(mapping->get_segment(1).size(), 1u);

  // Required but held by no input: no key, no value, every row empty.
  ColumnarWriter none;
  Readers bare{open_reader(write_file(none, 3))};
  const auto merged = merge_to_bytes(bare, {{"s", ColumnType::Str}}, StackMergeOrder::stack(bare));
  ASSERT_TRUE(merged.has_value());
  const ReadFile file = read_file(*merged);
  const ReadColumn& s = file.at({"s", ColumnType::Str});
  EXPECT_TRUE(s.terms.empty());
  EXPECT_EQ(s.rows, std::vector<std::vector<std::string>>(3));
}

// The dictionary of the keys a, b, c, damaged by `damage`.
std::shared_ptr<const sstable::Dictionary<sstable::VoidSSTable>> damaged_dictionary(
    const std::function<void(Bytes&)>& damage) {
  // Valid bytes are built first and damaged afterwards, since the builder itself takes the keys in
  // order.
  VecSink sink;
  auto writer = sstable::Dictionary<sstable::VoidSSTable>::builder(&sink);
  for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(writer.insert(std::string_view(key)).has_value());
  EXPECT_TRUE(std::move(writer).finish().has_value());
  Bytes bytes = sink.take();
  damage(bytes);
  // Each kind of damage must still let the dictionary open, so that the error is raised by the
  // merge and not here.
  auto dictionary = sstable::Dictionary<sstable::VoidSSTable>::from_bytes(OwnedBytes(bytes));
  EXPECT_TRUE(dictionary.has_value());
  return std::make_shared<const sstable::Dictionary<sstable::VoidSSTable>>(std::move(*dictionary));
}

// Overwrites the eight bytes that end four bytes before the end of the file with count, lowest
// byte first. The last four bytes stay as they were.
void set_term_count(Bytes& bytes, std::uint64_t count) {
  for (int i = 0; i < 8; ++i) bytes[bytes.size() - 12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
}

// Each damage must end in an InvalidData error with its own message. With a count of 2, the third
// key's ordinal 2 lies past the count; with 2^40, the count is far more than the few bytes can
// hold; with a turned into d, a key is followed by the smaller b.
TEST(DictionaryMerge, DamagedDictionariesAreInvalidDataNotAWildWrite) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fewer terms counted than keys", [](Bytes& b) { set_term_count(b, 2); },
       "Column dictionary holds more terms than it counts"},
      {"a count beyond the bytes", [](Bytes& b) { set_term_count(b, 1ull << 40); },
       "Column dictionary counts more terms than its bytes hold"},
      {"keys out of order", [](Bytes& b) { *std::find(b.begin(), b.end(), std::uint8_t{'a'}) = 'd'; },
       "Column dictionary keys do not ascend"},
  };
  // The column uses ordinals 0 and 1 only, as its own dictionary of two
  // terms allows; the damaged one has three keys.
  const auto reader = open_reader(str_file({{"a"}, {"b"}}));
  for (const Case& c : cases) {
    std::optional<BytesColumn> column = str_column(*reader);
    ASSERT_TRUE(column.has_value());
    // Only the dictionary is swapped; the column of ordinals stays intact, so an error can come
    // from nothing but the dictionary.
    column->dictionary = damaged_dictionary(c.damage);
    // Both orders are tried because the shuffled one with an alive set has to find out which terms
    // are still used, while the stacked one keeps them all.
    for (const bool shuffled : {false, true}) {
      const std::vector<std::optional<BytesColumn>> columns = {column};
      const MergeRowOrder order =
          shuffled ? MergeRowOrder(ShuffleMergeOrder{{{0, 0}, {0, 1}}, {alive_set(2, {0, 1})}})
                   : MergeRowOrder(StackMergeOrder::from_row_counts(std::vector<std::uint32_t>{2}));
      VecSink sink;
      const auto mapping = serialize_merged_dict(columns, order, sink);
      ASSERT_FALSE(mapping.has_value()) << c.name;
      EXPECT_EQ(mapping.error().kind(), quorvex::IoErrorKind::InvalidData) << c.name;
      EXPECT_EQ(mapping.error().message(), c.message) << c.name;
    }
  }
}

// The inputs' dictionaries are b=0, m=1, then b=0, z=1, then b=0. The key b therefore comes once
// with three holders, while m and z each come with one holder at ordinal 1.
TEST(TermMerger, KeysInOrderWithTheirHoldersInInputOrder) {
  const std::vector<StrRows> inputs = {{{"m"}, {"b"}}, {{"b"}, {"z"}}, {{"b"}}};
  Readers readers;
  for (const StrRows& rows : inputs) readers.push_back(open_reader(str_file(rows)));
  std::vector<TermsWithSegmentOrd> streams;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto stream = str_column(*readers[i])->dictionary->stream();
    ASSERT_TRUE(stream.has_value());
    // The index i travels with the stream and comes back as the first half of each holder pair.
    streams.push_back({std::move(*stream), i});
  }
  TermMerger merger(std::move(streams));
  std::vector<std::pair<std::string, std::vector<std::pair<std::size_t, std::uint64_t>>>> seen;
  while (true) {
    // The outcome has two layers: an error while reading a stream, and false once all streams are
    // used up. The key and its holders are read only after a true result.
    const auto advanced = merger.advance();
    ASSERT_TRUE(advanced.has_value());
    if (!*advanced) break;
    seen.emplace_back(std::string(merger.key().begin(), merger.key().end()), merger.matching_segments());
  }
  using Holders = std::vector<std::pair<std::size_t, std::uint64_t>>;
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Holders>>{
                      {"b", {{0, 0}, {1, 0}, {2, 0}}}, {"m", {{0, 1}}}, {"z", {{1, 1}}}}));
}

}  // namespace
}  // namespace tessary::columnar
