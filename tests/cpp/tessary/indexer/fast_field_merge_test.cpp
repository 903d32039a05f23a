// Segment merges of an index with fast fields of every type: the merged
// segment's columnar file reads back, column by column and row by row,
// like the one of a segment written directly from the surviving documents.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_merger.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tests/cpp/support/engine_index.h"
#include "tests/cpp/tessary/columnar/merge_test_util.h"
#include "tests/cpp/tessary/indexer/merge_steps.h"

namespace tessary::indexer {
namespace {

using document::CompactDoc;
using document::OwnedValue;

// Writes three segments of pseudo-random documents per case, marks some documents deleted and
// merges the segments. The documents not deleted are gathered along the way and written as one
// segment, whose fast field file is the expected result. Field handles run from make_schema
// through make_docs into the documents, and fast_bytes copies each finished file out for
// comparison. The comparison depends on order: survivors must be gathered input by input and then
// by document id, since a row is a document's position in its segment.
struct Fields {
  Schema schema;
  Field price, delta, score, flag, when, tag, blob, addr, attrs;
};

// The handles are collected while the builder is filled; build() consumes the builder, so a new
// field has to be added before that call.
Fields make_schema() {
  SchemaBuilder b;
  Fields f;
  f.price = b.add_field(FieldEntry("price", FieldType::u64(NumericOptions().set_fast())));
  f.delta = b.add_field(FieldEntry("delta", FieldType::i64(NumericOptions().set_fast())));
  f.score = b.add_field(FieldEntry("score", FieldType::f64(NumericOptions().set_fast())));
  f.flag = b.add_field(FieldEntry("flag", FieldType::boolean(NumericOptions().set_fast())));
  f.when = b.add_field(FieldEntry("when", FieldType::date(DateOptions().set_fast())));
  f.tag = b.add_text_field("tag", TextOptions().set_fast(FastFieldTextOptions::IsEnabled{true}));
  f.blob = b.add_field(FieldEntry("blob", FieldType::bytes(BytesOptions().set_fast())));
  f.addr = b.add_field(FieldEntry("addr", FieldType::ip_addr(IpAddrOptions().set_fast())));
  f.attrs = b.add_field(
      FieldEntry("attrs", FieldType::json_object(JsonObjectOptions().set_fast(FastFieldTextOptions::IsEnabled{true}))));
  f.schema = std::move(b).build();
  return f;
}

// Documents of one input: some fields missing, some with several values;
// the JSON path "attrs.n" holds unsigned numbers in some inputs and
// negative ones in others.
std::vector<CompactDoc> make_docs(const Fields& f, std::size_t n, std::uint32_t seed) {
  std::vector<CompactDoc> docs;
  std::uint32_t x = seed * 2'654'435'761u + 7;
  // A linear congruential step that relies on unsigned wraparound at 32 bits. The low bits of such
  // a generator repeat after short periods, so the lowest eight are dropped. A seed gives the same
  // documents on each run, but adding or reordering a draw changes the values after it.
  const auto next = [&] {
    x = x * 1'664'525u + 1'013'904'223u;
    return x >> 8;
  };
  for (std::size_t i = 0; i < n; ++i) {
    CompactDoc doc;
    // The count is drawn once, in the loop header: 0, 1 or 2 values, so rows without a value and
    // rows with several both occur.
    for (std::uint32_t k = next() % 3; k > 0; --k) {
      doc.add_field_value(f.price, OwnedValue(std::uint64_t{next() % 1000}));
    }
    // The cast comes before the subtraction: a draw of 30 gives -70, where unsigned arithmetic
    // would wrap to a huge number. The range is -100 to 99.
    if (next() % 4 != 0) doc.add_field_value(f.delta, OwnedValue(static_cast<std::int64_t>(next() % 200) - 100));
    doc.add_field_value(f.score, OwnedValue(static_cast<double>(next() % 1000) / 4.0));
    // Seeds are input positions plus one, so only the second of three inputs has flags. When that
    // input is fully deleted, no survivor has one.
    if (seed % 2 == 0) doc.add_field_value(f.flag, OwnedValue(next() % 2 == 0));
    doc.add_field_value(f.when, OwnedValue(DateTime::from_timestamp_nanos(static_cast<std::int64_t>(next() % 100'000) *
                                                                          1'000'000'000)));
    for (std::uint32_t k = next() % 3; k > 0; --k) doc.add_field_value(f.tag, fmt::format("tag{}", next() % 30));
    if (next() % 3 == 0) {
      doc.add_field_value(f.blob, OwnedValue(std::vector<std::uint8_t>{static_cast<std::uint8_t>(next() % 9)}));
    }
    if (next() % 2 == 0) {
      Ipv6Addr ip;
      ip.octets[15] = static_cast<std::uint8_t>(next() % 50);
      doc.add_field_value(f.addr, OwnedValue(ip));
    }
    const auto magnitude = static_cast<std::int64_t>(next() % 50);
    // Only the third input turns negative, which makes the merge bring unsigned and signed numbers
    // together under one JSON path.
    const std::int64_t number = seed == 3 ? -magnitude : magnitude;
    doc.add_field_value(f.attrs, OwnedValue(document::OwnedObject{{"n", OwnedValue(number)},
                                                                   {"c", OwnedValue(fmt::format("c{}", next() % 4))}}));
    docs.push_back(std::move(doc));
  }
  return docs;
}

using merger_testing::merge;
using quorvex::test_support::write_segment;
using merger_testing::with_deletes;

columnar::testing::Bytes fast_bytes(const Segment& segment) {
  auto file = segment.open_read(SegmentComponent::FastFields);
  EXPECT_TRUE(file.has_value());
  auto bytes = file->read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return columnar::testing::Bytes(bytes->as_slice().begin(), bytes->as_slice().end());
}

TEST(FastFieldMerge, MergedColumnsEqualThoseOfTheSurvivorsWrittenDirectly) {
  const Fields f = make_schema();
  struct Input {
    std::size_t docs;
    std::vector<DocId> deleted;
  };
  struct Case {
    std::string name;
    std::vector<Input> inputs;
  };
  // The deleted ids cover the first and last row (0 and 199 of 200), a run (5 to 7), and an input
  // that adds no row at all.
  const std::vector<Case> cases = {
      {"stacked", {{300, {}}, {200, {}}, {150, {}}}},
      {"deletes in one input", {{300, {}}, {200, {0, 5, 6, 7, 199}}, {150, {}}}},
      {"deletes everywhere", {{300, {1, 2, 3}}, {200, {150}}, {150, {0}}}},
      {"an all-deleted input", {{300, {}}, {3, {0, 1, 2}}, {150, {10}}}},
  };
  for (const Case& c : cases) {
    const Index index = Index::create_in_ram(f.schema);
    std::vector<Segment> inputs;
    std::vector<CompactDoc> survivors;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      const std::vector<CompactDoc> docs = make_docs(f, c.inputs[i].docs, static_cast<std::uint32_t>(i + 1));
      Segment segment = write_segment(index, docs);
      if (!c.inputs[i].deleted.empty()) segment = with_deletes(segment, c.inputs[i].deleted);
      inputs.push_back(segment);
      for (DocId d = 0; d < docs.size(); ++d) {
        const auto& deleted = c.inputs[i].deleted;
        // Appending here keeps the survivors in merge order; the second case leaves 300 + 195 +
        // 150 = 645 of them.
        if (std::find(deleted.begin(), deleted.end(), d) == deleted.end()) survivors.push_back(docs[d]);
      }
    }
    auto merged = merge(index, inputs);
    ASSERT_TRUE(merged.has_value()) << c.name << ": " << merged.error().to_string();
    const Segment direct = write_segment(index, survivors);
    const auto merged_file = columnar::testing::read_file(fast_bytes(*merged));
    const auto direct_file = columnar::testing::read_file(fast_bytes(direct));
    // Every fast field has its column, and the JSON paths theirs.
    ASSERT_GE(direct_file.size(), 9u) << c.name;
    // With equal sizes, finding each direct column in the merged file also rules out extra merged
    // columns.
    ASSERT_EQ(merged_file.size(), direct_file.size()) << c.name;
    for (const auto& [key, column] : direct_file) {
      const auto found = merged_file.find(key);
      ASSERT_NE(found, merged_file.end()) << c.name << " column " << key.first;
      EXPECT_TRUE(found->second == column) << c.name << " column " << key.first;
    }
    // Stricter than the column checks above, which name the column that differs: here the encoding
    // and layout must match too.
    EXPECT_EQ(fast_bytes(*merged), fast_bytes(direct)) << c.name;
  }
}

}  // namespace
}  // namespace tessary::indexer
