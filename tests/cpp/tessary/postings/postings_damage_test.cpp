// Damaged postings, skip and position bytes: a named error when the cursor
// opens, or an end at TERMINATED with the corruption flag; never a read
// outside the bytes (run under ASan+UBSan).
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "tessary/bitpacker/bp128.h"

#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::postings {
namespace {

using testing::Bytes;
using testing::TermInput;
using testing::write_field;

// Gaps cycle through 1 to 5, with 40 added at every eleventh posting, so documents start 41, 43,
// 46 and the 300th is 2020. Frequencies cycle through 1 to 4. Posting 6 has frequency 3 and
// positions 1, 4, 7: there are as many positions as the frequency says, in ascending order.
TermInput even_term(std::size_t n, bool with_positions) {
  TermInput term{"a", {}};
  DocId doc = 0;
  for (DocId i = 0; i < n; ++i) {
    doc += 1 + i % 5 + (i % 11 == 0 ? 40 : 0);
    term.docs.push_back(doc);
    term.tfs.push_back(1 + i % 4);
    if (with_positions) {
      std::vector<std::uint32_t> pos;
      for (std::uint32_t k = 0; k < term.tfs.back(); ++k) pos.push_back(3 * k + i % 5);
      term.positions.push_back(pos);
    }
  }
  return term;
}

// The replacement may differ in length from the n bytes it stands for, which shifts everything
// after it.
Bytes replace_front(const Bytes& bytes, std::size_t n, Bytes with) {
  with.insert(with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes.end());
  return with;
}

TEST(PostingsDamage, FaultsFoundAtOpenAreNamedErrors) {
  // 300 documents in a "freq" field: skip length 16 (0x90), two 8-byte
  // entries, then the blocks and the tail.
  const auto written = write_field(testing::layouts_schema(), testing::FREQ, {even_term(300, false)});
  const Bytes good = written.postings_of(0);
  // The offsets used below count from this single length byte, so a different layout has to stop
  // the test here.
  ASSERT_EQ(good[0], 0x90);
  Bytes bad_doc_width = good;
  // The lower five bits hold the width, so setting the bit for 32 pushes it above 31 whatever it
  // was.
  bad_doc_width[1 + 4] |= 0x20;
  Bytes bad_tf_width = good;
  bad_tf_width[1 + 5] = 33;
  Bytes descending = good;
  // The second block ends on document 1726, 0x06BE. Clearing the second byte leaves 190, below the
  // first block's last document, 861.
  descending[1 + 8 + 1] = 0;  // the second block ends before the first
  Bytes mismatched_first = good;
  // The entry now says 860 while the packed deltas still add up to 861.
  mismatched_first[1] ^= 0x01;  // the first block no longer ends on its entry's document

  // Numbers are stored seven bits at a time, lowest first, with the high bit on the last byte: 7F
  // 82 means 127 + 2 * 128 = 383, and a lone 10 never ends. In the last case four 7F bytes and 87
  // give 2^31 - 1, the first id that is not allowed. The cases with two documents have no full
  // block, so their bytes start directly with the tail.
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t doc_freq;
    const char* message;
  } cases[] = {
      {"skip length beyond the bytes", replace_front(good, 1, {0x7F, 0x82}), 300,
       "Postings data is corrupted: the skip data runs past the postings"},
      {"skip part not whole entries", replace_front(good, 1, {0x8F}), 300,
       "Postings data is corrupted: the skip data is not whole entries"},
      {"document width above 31", bad_doc_width, 300, "Postings data is corrupted: a document bit width is above 31"},
      {"frequency width above 32", bad_tf_width, 300,
       "Postings data is corrupted: a term frequency bit width is above 32"},
      {"last documents not ascending", descending, 300,
       "Postings data is corrupted: the last documents of the blocks do not ascend"},
      {"blocks beyond the bytes", Bytes(good.begin(), good.begin() + 40), 300,
       "Postings data is corrupted: the blocks run past the postings"},
      {"first block not ending on its entry", mismatched_first, 300,
       "Postings data is corrupted: a block does not end on the last document of its skip entry"},
      {"skip length cut short", Bytes{0x10}, 300, "Reach end of buffer while reading VInt"},
      {"tail cut short", Bytes{0x81, 0x82, 0x01}, 2, "Reach end of buffer while reading VInt"},
      {"tail beyond the last document id", Bytes{0x7F, 0x7F, 0x7F, 0x7F, 0x87, 0x81, 0x81, 0x81}, 2,
       "Postings data is corrupted: a document id is not below 2147483647"},
  };
  for (const Case& c : cases) {
    auto opened = testing::open_block(c.bytes, c.doc_freq, IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqs);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind(), IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(opened.error().message(), c.message) << c.name;
  }
}

TEST(PositionsDamage, FaultsFoundAtOpenAreNamedErrors) {
  // 83 announces three widths but one follows. In the last case a single block of width 2 needs
  // 128 * 2 / 8 = 32 bytes and finds three.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"block count cut short", Bytes{0x01}, "Reach end of buffer while reading VInt"},
      {"widths beyond the bytes", Bytes{0x83, 1}, "Positions: the block widths run past the end of the data"},
      {"width above 32", Bytes{0x81, 33}, "Positions: a block width is above 32"},
      {"blocks beyond the bytes", Bytes{0x81, 2, 0, 0, 0}, "Positions: the packed blocks run past the end of the data"},
  };
  for (const Case& c : cases) {
    auto opened = positions::PositionReader::open(OwnedBytes(c.bytes));
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().message(), c.message) << c.name;
  }
}

TEST(PostingsDamage, FaultsOnlyIterationFindsEndTheCursorWithTheFlag) {
  const auto written = write_field(testing::layouts_schema(), testing::FREQ, {even_term(300, false)});
  const Bytes good = written.postings_of(0);
  // The 44 documents of the tail take one byte each, as do their frequencies. Cutting 50 bytes
  // removes all the frequencies and six document deltas.
  Bytes cut_tail(good.begin(), good.end() - 50);  // the tail's frequencies and part of its documents
  // A bit of block 2's packed deltas: its documents no longer end on its
  // entry's last document.
  Bytes wrong_second_block = good;
  // Skips the length byte, the 16 bytes of entries and the first block. Packing 128 values costs
  // 16 bytes per bit of width, for documents and frequencies alike; the mask removes the flag bits
  // kept beside the document width.
  const std::size_t block2 = 17 + 16 * ((good[1 + 4] & 0x1F) + good[1 + 5]);
  wrong_second_block[block2] ^= 0x01;
  // A damaged part is dropped whole: the cut tail leaves the two full blocks, 256 documents, and
  // the damaged second block leaves the first 128.
  const std::pair<Bytes, std::size_t> cases[] = {{cut_tail, 256}, {wrong_second_block, 128}};
  for (const auto& [bytes, expected_seen] : cases) {
    auto block = testing::open_block(bytes, 300, IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqs);
    // Opening succeeds because neither fault lies in the entries or in the first block.
    ASSERT_TRUE(block.has_value());
    SegmentPostings postings(std::move(*block), std::nullopt);
    std::size_t seen = 0;
    while (postings.doc() != TERMINATED) {
      postings.advance();
      ++seen;
    }
    EXPECT_EQ(seen, expected_seen);
    EXPECT_TRUE(postings.corrupted());
    // Advancing past the end must stay at TERMINATED.
    EXPECT_EQ(postings.advance(), TERMINATED);
  }
}

// Deltas of 31 bits whose sum passes 2^32 wrap the u32 ids: the block can
// still end on its entry's document while ids inside descend or pass
// TERMINATED. The decoder refuses such a block, so no cursor ever hands out
// a descending id.
TEST(PostingsDamage, DeltasThatWrapPast32BitsAreRefused) {
  // Basic layout, 5-byte entries: strict deltas 2^31 - 1, 2^31 - 1, 5,
  // then 0.
  const auto wrapping_block = [](DocId previous, DocId& last) {
    std::array<std::uint32_t, 128> deltas{};
    deltas[0] = 0x7FFFFFFF;
    deltas[1] = 0x7FFFFFFF;
    deltas[2] = 5;
    // A strict delta stores the gap minus one. Starting one below 0 makes the first delta the
    // document id itself, so a term can begin at document 0.
    std::uint32_t doc = previous == 0 ? 0xFFFFFFFFu : previous;
    // Without a previous block the ids are 2^31 - 1, 2^32 - 1, then 5 after the wrap, and they
    // rise by one to 130. After document 127 they are 2^31 + 127, then 127 again, 133, and end at
    // 258.
    for (const std::uint32_t d : deltas) doc += d + 1;
    last = doc;
    Bytes packed(16 * 31);
    bp128::pack(deltas.data(), 31, packed.data());
    return packed;
  };
  // Five bytes: the last document, lowest byte first, then the width together with a flag bit.
  const auto entry = [](DocId last, std::uint8_t width) {
    return Bytes{static_cast<std::uint8_t>(last), static_cast<std::uint8_t>(last >> 8),
                 static_cast<std::uint8_t>(last >> 16), static_cast<std::uint8_t>(last >> 24),
                 static_cast<std::uint8_t>(width | 0x40)};
  };

  // The term's first block: found when the cursor opens.
  DocId last = 0;
  Bytes first_block = wrapping_block(0, last);
  ASSERT_LT(last, TERMINATED);
  // 127 is the least last document that 128 ascending ids can have. The entry is therefore
  // plausible by itself, and the fault shows only once the deltas are added up.
  ASSERT_GE(last, 127u);
  // 85 announces five bytes of skip data, one entry; the two-block case below uses 8A for ten.
  Bytes one{0x85};
  for (const Bytes& part : {entry(last, 31), first_block}) one.insert(one.end(), part.begin(), part.end());
  auto opened = testing::open_block(one, 128, IndexRecordOption::Basic, IndexRecordOption::Basic);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "Postings data is corrupted: the documents of a block do not ascend");

  // The second block: the walk ends after the first with the flag.
  Bytes second_block = wrapping_block(127, last);
  ASSERT_GT(last, 127u);
  ASSERT_LT(last, TERMINATED);
  Bytes two{0x8A};
  // The first block has width 0: its strict deltas are all 0, so it takes no packed bytes and
  // holds documents 0 to 127.
  for (const Bytes& part : {entry(127, 0), entry(last, 31), second_block}) two.insert(two.end(), part.begin(), part.end());
  auto block = testing::open_block(two, 256, IndexRecordOption::Basic, IndexRecordOption::Basic);
  ASSERT_TRUE(block.has_value());
  SegmentPostings postings(std::move(*block), std::nullopt);
  std::vector<DocId> seen;
  // The limit of 300 keeps a cursor that never ends from hanging the test.
  for (DocId d = postings.doc(); d != TERMINATED && seen.size() < 300; d = postings.advance()) seen.push_back(d);
  EXPECT_EQ(seen.size(), 128u);
  EXPECT_EQ(seen.back(), 127u);
  EXPECT_TRUE(postings.corrupted());
}

// Walks a cursor to its end (bounded), reading frequencies and positions.
void walk(SegmentPostings& postings, std::uint32_t doc_freq) {
  std::vector<std::uint32_t> positions;
  std::size_t steps = 0;
  for (DocId doc = postings.doc(); doc != TERMINATED; doc = postings.advance()) {
    // The loop stops at TERMINATED exactly, so an id above it would pass the loop condition and
    // has to be caught here.
    ASSERT_LT(doc, TERMINATED);
    (void)postings.term_freq();
    postings.positions(positions);
    // Damaged data must not yield more postings than the term claims, which also bounds the loop.
    ASSERT_LE(++steps, doc_freq);
  }
}

TEST(PostingsDamage, TruncationAndByteFlipSweep) {
  for (const Field field : {testing::BASIC, testing::FREQ, testing::POSITION}) {
    const bool with_positions = field == testing::POSITION;
    const auto written = write_field(testing::layouts_schema(), field, {even_term(300, with_positions)});
    const Bytes postings_bytes = written.postings_of(0);
    const Bytes positions_bytes = written.positions_of(0);
    const IndexRecordOption option = written.record_option;

    const auto try_open = [&](const Bytes& postings_data, const Bytes& positions_data) {
      auto block = testing::open_block(postings_data, 300, option, option);
      // A refusal at open is an accepted outcome of the sweep, so it is no failure; which message
      // belongs to which fault is checked by the tests above.
      if (!block) return;
      std::optional<positions::PositionReader> reader;
      if (with_positions) {
        auto opened = positions::PositionReader::open(OwnedBytes(positions_data));
        if (!opened) return;
        reader.emplace(std::move(*opened));
      }
      SegmentPostings postings(std::move(*block), std::move(reader));
      walk(postings, 300);
      // Seeks over the damaged data as well.
      auto again = testing::open_block(postings_data, 300, option, option);
      // The first cursor has been walked to its end, so seeking needs a new one. The result is
      // dereferenced without a test because the same bytes opened a moment ago.
      SegmentPostings seeker(std::move(*again), std::nullopt);
      // Targets run from 1 to 2911 in steps of 97, past the last intact document 2020, so seeks
      // beyond the end are tried too.
      for (DocId target = 1; target < 3000 && seeker.doc() != TERMINATED; target += 97) (void)seeker.seek(target);
    };

    // Tries every proper prefix of the postings, starting with no bytes at all, while the
    // positions stay intact. The next loop does the reverse.
    for (std::size_t len = 0; len < postings_bytes.size(); ++len) {
      try_open(Bytes(postings_bytes.begin(), postings_bytes.begin() + static_cast<std::ptrdiff_t>(len)),
               positions_bytes);
    }
    for (std::size_t len = 0; len < positions_bytes.size(); ++len) {
      try_open(postings_bytes,
               Bytes(positions_bytes.begin(), positions_bytes.begin() + static_cast<std::ptrdiff_t>(len)));
    }
    for (std::size_t i = 0; i < postings_bytes.size(); ++i) {
      // The masks flip the lowest bit, the highest bit and the whole byte. The highest bit matters
      // in variable-length numbers, where it decides whether the number ends.
      for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
        // A new copy for each flip keeps the damage to one byte at a time.
        Bytes damaged = postings_bytes;
        damaged[i] ^= mask;
        try_open(damaged, positions_bytes);
      }
    }
    // For fields without positions try_open ignores these bytes, so this loop bears on the
    // position reader just for the field that has them.
    for (std::size_t i = 0; i < positions_bytes.size(); ++i) {
      for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
        Bytes damaged = positions_bytes;
        damaged[i] ^= mask;
        try_open(postings_bytes, damaged);
      }
    }
  }
}

}  // namespace
}  // namespace tessary::postings
