// The serializer over a segment's own managed files, read back through the
// segment: footers, composite sections and the term dictionary fit together.
#include <gtest/gtest.h>

#include "tessary/src/index/index.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/termdict/term_dictionary.h"
#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::postings {
namespace {

// Two fields with the same two terms are written first, then everything is read from the closed
// files. The lookup of "pear" in the position field chains them: the term dictionary gives byte
// ranges, the ranges cut the postings and positions files, and the two slices feed one cursor.
TEST(InvertedIndexFiles, WrittenThroughTheSegmentAndReadBack) {
  const Index index = Index::create_in_ram(testing::layouts_schema());
  const Segment segment = index.new_segment();
  auto serializer = InvertedIndexSerializer::open(segment);
  ASSERT_TRUE(serializer.has_value());
  for (const Field field : {testing::FREQ, testing::POSITION}) {
    auto field_serializer = serializer->new_field(field, 6, std::nullopt);
    ASSERT_TRUE(field_serializer.has_value());
    const std::string keys[] = {"apple", "pear"};
    for (std::size_t k = 0; k < 2; ++k) {
      const std::vector<std::uint8_t> key(keys[k].begin(), keys[k].end());
      ASSERT_TRUE(field_serializer->new_term(key, 2, true).has_value());
      // Deltas are position gaps that start again from 0 in each document: for "pear" k is 1, so
      // {1, 1} stands for positions 1 and 2 in both document 1 and document 4.
      const std::uint32_t deltas[] = {static_cast<std::uint32_t>(k), 1};
      field_serializer->write_doc(1, 2, deltas);
      field_serializer->write_doc(4, 2, deltas);
      ASSERT_TRUE(field_serializer->close_term().has_value());
    }
    ASSERT_TRUE(std::move(*field_serializer).close().has_value());
  }
  ASSERT_TRUE(std::move(*serializer).close().has_value());

  // EXPECT is used here because a gtest ASSERT returns without a value and cannot stand in a
  // lambda that returns a file.
  const auto open = [&](SegmentComponent component) {
    auto slice = segment.open_read(component);
    EXPECT_TRUE(slice.has_value());
    auto file = composite::CompositeFile::open(*slice);
    EXPECT_TRUE(file.has_value());
    return std::move(*file);
  };
  const auto terms = open(SegmentComponent::Terms);
  const auto postings = open(SegmentComponent::Postings);
  const auto positions = open(SegmentComponent::Positions);
  // Both fields have all three sub-files; the "freq" field's positions are empty.
  EXPECT_EQ(positions.open_read(testing::FREQ)->len(), 0u);
  // The basic field was never given to new_field, so the composite file has no entry for it,
  // unlike the empty entry above.
  EXPECT_FALSE(postings.open_read(testing::BASIC).has_value());

  auto dict = termdict::TermDictionary::open(*terms.open_read(testing::POSITION));
  ASSERT_TRUE(dict.has_value());
  auto info = dict->get("pear");
  // Two layers: the outer value says the lookup succeeded, the inner one that the term exists.
  ASSERT_TRUE(info.has_value() && info->has_value());
  auto section = postings.open_read(testing::POSITION)->read_bytes();
  ASSERT_TRUE(section.has_value());
  // postings_range counts from byte 8 of the field's section, so those bytes are cut off before
  // the range is applied; positions_range below applies to its section directly.
  auto body = section->slice(8, section->len());
  auto block = BlockSegmentPostings::open(
      (*info)->doc_freq, body.slice((*info)->postings_range.start, (*info)->postings_range.end),
      IndexRecordOption::WithFreqsAndPositions, IndexRecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(block.has_value());
  auto position_bytes = positions.open_read(testing::POSITION)->read_bytes_slice((*info)->positions_range.start,
                                                                                (*info)->positions_range.end);
  ASSERT_TRUE(position_bytes.has_value());
  auto reader = positions::PositionReader::open(*position_bytes);
  ASSERT_TRUE(reader.has_value());
  SegmentPostings cursor(std::move(*block), std::move(*reader));
  std::vector<std::uint32_t> out;
  EXPECT_EQ(cursor.doc(), 1u);
  cursor.positions(out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(cursor.advance(), 4u);
  cursor.positions(out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(cursor.advance(), TERMINATED);
}

}  // namespace
}  // namespace tessary::postings
