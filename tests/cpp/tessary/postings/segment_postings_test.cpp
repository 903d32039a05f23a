// Reading postings back: random round trips through the serializer, seeks,
// positions, blocks of older writers and the per-document cursor's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "tessary/bitpacker/bp128.h"
#include "tessary/common/bitset.h"
#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::postings {
namespace {

using testing::Bytes;
using testing::TermInput;
using testing::write_field;

// Builds n distinct ascending document ids with a frequency each and, if asked, that many distinct
// ascending positions. A coin toss picks between stepping through close neighbours and drawing ids
// over the whole range; the set drops duplicates, so the loop runs until n different ids are held.
TermInput random_term(std::mt19937_64& rng, std::size_t n, bool with_positions, std::uint32_t max_tf) {
  // Ids spread up to 2^31 - 2, with runs of neighbours so both wide and
  // zero-width blocks occur.
  std::set<DocId> ids;
  const DocId max_doc = TERMINATED - 1;
  const bool dense = rng() % 2 == 0;
  std::uniform_int_distribution<DocId> any(0, max_doc);
  DocId next = static_cast<DocId>(rng() % 1000);
  while (ids.size() < n) {
    if (dense && next < max_doc) {
      ids.insert(next);
      next += 1 + static_cast<DocId>(rng() % 3);
    } else {
      ids.insert(any(rng));
    }
  }
  // The largest valid id is added as one extra, then a random id is removed if the set has grown
  // to n + 1. That id can be max_doc itself, so it is likely but not certain to be in the result;
  // for n = 1 either of the two may stay.
  ids.insert(max_doc);
  while (ids.size() > n) ids.erase(std::next(ids.begin(), static_cast<std::ptrdiff_t>(rng() % ids.size())));
  TermInput term{"t", std::vector<DocId>(ids.begin(), ids.end()), {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t tf = rng() % 50 == 0 ? 1000 + static_cast<std::uint32_t>(rng() % 100000)
                                             : 1 + static_cast<std::uint32_t>(rng() % 4);
    term.tfs.push_back(std::min(tf, max_tf));
    if (with_positions) {
      // Drawing until the set has as many members as the frequency needs max_tf to stay well below
      // the 100000 possible values, or this loop would crawl or never end. The caller passes at
      // most 300 with positions.
      std::set<std::uint32_t> pos;
      while (pos.size() < term.tfs.back()) pos.insert(static_cast<std::uint32_t>(rng() % 100000));
      term.positions.emplace_back(pos.begin(), pos.end());
    }
  }
  return term;
}

// Each size is checked against the generated input, document by document, and then by a second
// cursor that only seeks. The sizes sit on both sides of 128 and 256, where a full block ends and
// the tail begins: 127 is a tail only, 128 a block and an empty tail, 300 two blocks and a tail of
// 44.
TEST(SegmentPostingsRoundTrip, EveryDocumentFrequencyPositionAndSeek) {
  const Schema schema = testing::layouts_schema();
  std::mt19937_64 rng(30);
  const std::size_t sizes[] = {1, 127, 128, 129, 255, 256, 300, 100000};
  for (const Field field : {testing::BASIC, testing::FREQ, testing::POSITION}) {
    for (const std::size_t n : sizes) {
      const bool with_positions = field == testing::POSITION;
      // Positions are capped so that the test stays quick under the
      // sanitizers; frequencies without positions go up to 10^5.
      const std::uint32_t max_tf = !with_positions ? 200000 : n < 1000 ? 300 : 4;
      TermInput term = random_term(rng, n, with_positions, max_tf);
      const auto written = write_field(schema, field, {term});
      ASSERT_EQ(written.infos[0].doc_freq, n);

      SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqsAndPositions);
      std::vector<std::uint32_t> positions;
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(postings.doc(), term.docs[i]) << "n=" << n << " i=" << i;
        if (field == testing::BASIC) {
          ASSERT_EQ(postings.term_freq(), 1u);
        } else {
          ASSERT_EQ(postings.term_freq(), term.tfs[i]);
        }
        if (with_positions) {
          postings.positions_with_offset(10, positions);
          std::vector<std::uint32_t> expected = term.positions[i];
          for (auto& p : expected) p += 10;
          ASSERT_EQ(positions, expected);
        }
        postings.advance();
      }
      EXPECT_EQ(postings.doc(), TERMINATED);
      EXPECT_EQ(postings.advance(), TERMINATED);
      EXPECT_FALSE(postings.corrupted());

      // Ascending random seeks land on the first document >= target.
      SegmentPostings seeker = testing::open_postings(written, 0, IndexRecordOption::WithFreqs);
      DocId target = 0;
      // Steps are below TERMINATED / 150 and average half of that, so 200 of them cover about two
      // thirds of the id range on average. The sum stays under 2^32 because target is below
      // TERMINATED before the step, and the clamp then brings it back to TERMINATED at most.
      for (int s = 0; s < 200 && target < TERMINATED; ++s) {
        target += static_cast<DocId>(rng() % (TERMINATED / 150));
        target = std::min(target, TERMINATED);
        const auto it = std::lower_bound(term.docs.begin(), term.docs.end(), target);
        const DocId expected = it == term.docs.end() ? TERMINATED : *it;
        ASSERT_EQ(seeker.seek(target), expected) << "target " << target;
        if (expected != TERMINATED && field != testing::BASIC) {
          ASSERT_EQ(seeker.term_freq(), term.tfs[static_cast<std::size_t>(it - term.docs.begin())]);
        }
      }
    }
  }
}

// Seeks a few documents ahead, mixed with advances, stay within the
// decoded block, cross into the next one or reach the tail: each lands on
// the first document >= target, with its frequency.
TEST(SegmentPostings, ShortSeeksWithinAndAcrossBlocks) {
  // The written ids serve as the model: upper_bound gives the answer for an advance and
  // lower_bound the one for a seek. The sizes give a tail alone, one full block, and four blocks
  // with a tail of 88.
  std::mt19937_64 rng(31);
  for (const std::size_t n : {100, 128, 600}) {
    TermInput term{"t", {}, {}, {}};
    for (DocId d = static_cast<DocId>(rng() % 5); term.docs.size() < n; d += 1 + static_cast<DocId>(rng() % 6)) {
      term.docs.push_back(d);
      term.tfs.push_back(1 + static_cast<std::uint32_t>(rng() % 50));
    }
    const auto written = write_field(testing::layouts_schema(), testing::FREQ, {term});
    SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqs);
    DocId target = 0;
    while (postings.doc() != TERMINATED) {
      if (rng() % 4 == 0) {
        const DocId current = postings.doc();
        const auto it = std::upper_bound(term.docs.begin(), term.docs.end(), current);
        ASSERT_EQ(postings.advance(), it == term.docs.end() ? TERMINATED : *it);
        continue;
      }
      // Ids are 3.5 apart on average, so a block spans about 450 ids: a jump below 40 mostly stays
      // inside it, while one below 600 can leave it. A jump of 0 seeks the current document, which
      // must not move the cursor.
      target = std::max(target, postings.doc()) + static_cast<DocId>(rng() % 3 == 0 ? rng() % 600 : rng() % 40);
      const auto it = std::lower_bound(term.docs.begin(), term.docs.end(), target);
      const DocId expected = std::max(postings.doc(), it == term.docs.end() ? TERMINATED : *it);
      ASSERT_EQ(postings.seek(target), expected) << "n " << n << " target " << target;
      if (expected != TERMINATED) {
        ASSERT_EQ(postings.term_freq(), term.tfs[static_cast<std::size_t>(
                                            std::lower_bound(term.docs.begin(), term.docs.end(), expected) -
                                            term.docs.begin())]);
      }
    }
  }
}

// From every slot of a decoded block, every target up to 20 slots ahead
// (the near slots are compared eight at a time, the rest searched) and
// into the next block lands on the first document >= target.
TEST(SegmentPostings, SeekFromEverySlotToEveryNearTarget) {
  // Ids are odd, 3, 5, 7 and so on, so an odd ahead falls between two documents and an even one
  // hits a document. From slot 127 (id 257) the largest target is 298, which lands on 299,
  // document 148 of the term; 300 documents thus keep lower_bound from reaching the end.
  TermInput term{"t", {}, {}, {}};
  for (DocId d = 3; term.docs.size() < 300; d += 2) term.docs.push_back(d);
  const auto written = write_field(testing::layouts_schema(), testing::FREQ, {term});
  for (std::size_t slot = 0; slot < 128; ++slot) {
    for (DocId ahead = 0; ahead <= 41; ++ahead) {
      SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqs);
      for (std::size_t i = 0; i < slot; ++i) postings.advance();
      const DocId target = term.docs[slot] + ahead;
      const DocId expected = *std::lower_bound(term.docs.begin(), term.docs.end(), target);
      ASSERT_EQ(postings.seek(target), expected) << "slot " << slot << " target " << target;
    }
  }
}

// The same bytes are read with two options. With Basic the frequency is reported as 1 although 2
// was written, and appending positions leaves the vector as it was. With positions on, the append
// variant adds after what is there, while positions() replaces the contents.
TEST(SegmentPostings, FrequenciesAreOneWhenNotRequestedAndPositionsNeedTheReader) {
  const auto written = write_field(testing::layouts_schema(), testing::POSITION,
                                   {TermInput{"a", {1, 3}, {2, 1}, {{0, 2}, {5}}}});
  SegmentPostings basic = testing::open_postings(written, 0, IndexRecordOption::Basic);
  EXPECT_EQ(basic.doc(), 1u);
  EXPECT_EQ(basic.term_freq(), 1u);
  EXPECT_TRUE(basic.block_cursor().freqs().empty());
  std::vector<std::uint32_t> positions{42};
  basic.append_positions_with_offset(0, positions);
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{42}));

  SegmentPostings full = testing::open_postings(written, 0, IndexRecordOption::WithFreqsAndPositions);
  full.append_positions_with_offset(100, positions);
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{42, 100, 102}));
  EXPECT_EQ(full.advance(), 3u);
  full.positions(positions);
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{5}));
}

// A seek below the current document is a no-op: at 9, asking for 2 still gives 9. The size hint
// and cost stay at the document frequency after the end is reached; they do not count what is
// left.
TEST(SegmentPostings, SeekDoesNotGoBackAndTailSlotsAreTerminated) {
  const auto written = write_field(testing::layouts_schema(), testing::FREQ,
                                   {TermInput{"a", {4, 9, 20}}});
  SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqs);
  EXPECT_EQ(postings.seek(9), 9u);
  EXPECT_EQ(postings.seek(2), 9u);
  EXPECT_EQ(postings.seek(10), 20u);
  EXPECT_EQ(postings.seek(21), TERMINATED);
  EXPECT_EQ(postings.size_hint(), 3u);
  EXPECT_EQ(postings.cost(), 3u);
  const auto& block = postings.block_cursor();
  EXPECT_EQ(block.docs().size(), 3u);
  for (std::size_t i = 3; i < 128; ++i) ASSERT_EQ(block.doc(i), TERMINATED);
}

TEST(BlockSegmentPostings, ExactlyOneBlockThenAnEmptyTail) {
  std::vector<DocId> docs(128);
  for (DocId i = 0; i < 128; ++i) docs[i] = 3 * i;
  const auto written = write_field(testing::layouts_schema(), testing::FREQ, {TermInput{"a", docs}});
  auto block = testing::open_block(written.postings_of(0), 128, IndexRecordOption::WithFreqs,
                                   IndexRecordOption::WithFreqs);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->docs().size(), 128u);
  EXPECT_EQ(block->last_doc_in_block(), 381u);
  EXPECT_EQ(block->seek(100), 34u);  // 102 is the first >= 100
  // With 128 documents nothing follows the full block, so the next one is an empty tail: it has no
  // documents, and its bound is TERMINATED rather than a real id.
  block->advance();
  EXPECT_EQ(block->last_doc_in_block(), TERMINATED);
  EXPECT_TRUE(block->docs().empty());
  EXPECT_EQ(block->doc(0), TERMINATED);
}

TEST(BlockSegmentPostings, SeekBlockDecodesNothingAndKeepsTheDecodedBlock) {
  std::vector<DocId> docs(400);
  for (DocId i = 0; i < 400; ++i) docs[i] = 2 * i;
  const auto written = write_field(testing::layouts_schema(), testing::FREQ, {TermInput{"a", docs}});
  SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqs);
  EXPECT_EQ(postings.seek(10), 10u);
  // The skip data moves to the block that may hold 600, while the decoded ids stay those of block
  // 0. The cursor's later seek to 601 must notice that the two are apart and decode block 2 before
  // searching, giving 602 from document 301.
  postings.block_cursor().seek_block(600);
  EXPECT_EQ(postings.block_cursor().last_doc_in_block(), 766u);  // block 2: docs 256..383
  EXPECT_EQ(postings.doc(), 10u);  // the decoded block is still there
  EXPECT_EQ(postings.seek(601), 602u);
}

// A bound asked for a block far ahead moves only the skip data, which also
// says where each block's positions start: the current document's positions
// and those of every document after it still come from their own blocks.
TEST(SegmentPostings, PositionsAfterSeekBlockFarAhead) {
  // Frequencies cycle through 1, 2, 3 and positions start at 7 * i, so no two documents share a
  // position list and reading at the wrong place shows up at once.
  TermInput term{"t", {}, {}, {}};
  for (DocId i = 0; i < 600; ++i) {
    term.docs.push_back(2 * i);
    term.tfs.push_back(1 + i % 3);
    std::vector<std::uint32_t> pos;
    for (std::uint32_t k = 0; k < term.tfs.back(); ++k) pos.push_back(7 * i + k);
    term.positions.push_back(pos);
  }
  const auto written = write_field(testing::layouts_schema(), testing::POSITION, {term});
  SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqsAndPositions);
  ASSERT_EQ(postings.seek(200), 200u);
  // Document 500 lies in block 3, ids 768 to 1022, while the cursor is in block 0 at document 100.
  // The loop then walks from block 0 into block 1, so the jump ahead must not make the cursor skip
  // blocks 1 and 2.
  postings.block_cursor().seek_block(2 * 500);
  ASSERT_EQ(postings.block_cursor().last_doc_in_block(), 2u * 511);
  std::vector<std::uint32_t> positions;
  for (std::size_t i = 100; i < 600; ++i) {
    ASSERT_EQ(postings.doc(), term.docs[i]);
    postings.positions(positions);
    ASSERT_EQ(positions, term.positions[i]) << "doc " << term.docs[i];
    postings.advance();
  }
  EXPECT_EQ(postings.doc(), TERMINATED);
  EXPECT_FALSE(postings.corrupted());
}

// A block written by an older writer: no strict flag, plain deltas, and
// frequencies taken as stored.
TEST(BlockSegmentPostings, BlockWithoutTheStrictFlag) {
  // The block is built by hand. The first delta is counted from 0 and the rest are 2, so the ids
  // run 5, 7, up to 5 + 127 * 2 = 259. A delta of 5 needs 3 bits and a frequency of 3 needs 2.
  std::array<std::uint32_t, 128> deltas{};
  std::array<std::uint32_t, 128> freqs{};
  for (std::size_t i = 0; i < 128; ++i) {
    deltas[i] = i == 0 ? 5 : 2;
    freqs[i] = 3;
  }
  Bytes data{0x88};
  const DocId last = 5 + 127 * 2;
  // The last id goes in as four little-endian bytes; 259 fits in two, giving 3, 1, 0, 0. The 3 and
  // 2 after it are the bit widths used in packing below.
  data.insert(data.end(), {static_cast<std::uint8_t>(last), static_cast<std::uint8_t>(last >> 8), 0, 0, 3, 2, 0, 0});
  const std::size_t at = data.size();
  // 128 values at b bits take 16 * b bytes, so the deltas fill 48 bytes and the frequencies the
  // next 32.
  data.resize(at + 16 * 3 + 16 * 2);
  bp128::pack(deltas.data(), 3, data.data() + at);
  bp128::pack(freqs.data(), 2, data.data() + at + 48);
  auto block = testing::open_block(data, 128, IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqs);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->doc(0), 5u);
  EXPECT_EQ(block->doc(1), 7u);
  EXPECT_EQ(block->doc(127), last);
  EXPECT_EQ(block->freq(0), 3u);
  EXPECT_FALSE(block->corrupted());
}

// 5-byte entries in a position field are recognised by their total length.
TEST(BlockSegmentPostings, BasicEntriesInAPositionFieldAreReadAsBasic) {
  std::vector<DocId> docs(300);
  for (DocId i = 0; i < 300; ++i) docs[i] = i * 7;
  const auto written = write_field(testing::layouts_schema(), testing::JSON,
                                   {TermInput{"n", docs, std::vector<std::uint32_t>(300, 0), {}, false}});
  // Frequencies and positions are requested, yet the cursor reports NoFreq, since what the term's
  // data holds overrides the option passed in. Each document then counts once, although 0 was
  // given as its frequency.
  SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(postings.block_cursor().freq_reading_option(), FreqReadingOption::NoFreq);
  for (std::size_t i = 0; i < 300; ++i) {
    ASSERT_EQ(postings.doc(), docs[i]);
    ASSERT_EQ(postings.term_freq(), 1u);
    postings.advance();
  }
  EXPECT_FALSE(postings.corrupted());
}

TEST(SegmentPostings, DocFreqGivenDeletesCountsOnACopy) {
  std::vector<DocId> docs;
  for (DocId d = 0; d < 500; d += 2) docs.push_back(d);
  const auto written = write_field(testing::layouts_schema(), testing::FREQ, {TermInput{"a", docs}});
  SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqs);
  BitSet bits = BitSet::with_max_value(500);
  // The term holds the 250 even ids below 500, and the multiples of 4 mark 125 of them alive. The
  // count leaves the cursor on document 0 and does not change doc_freq, which ignores deletes.
  for (DocId d = 0; d < 500; d += 4) bits.insert(d);  // every other document of the term is alive
  VecSink sink;
  ASSERT_TRUE(bits.serialize(sink).has_value());
  auto read_only = ReadOnlyBitSet::open(OwnedBytes(sink.take()));
  ASSERT_TRUE(read_only.has_value());
  const fastfield::AliveBitSet alive(std::move(*read_only));
  EXPECT_EQ(postings.doc_freq_given_deletes(alive), 125u);
  EXPECT_EQ(postings.doc(), 0u);
  EXPECT_EQ(postings.doc_freq(), 250u);
}

// Every way the cursor moves (advance, seek within and across blocks and
// into the tail, bulk copies, block views, copies of the cursor) keeps the
// positions it reads those of its current document, whichever documents
// before it had theirs read or not.
TEST(SegmentPostings, PositionsFollowEveryCursorMove) {
  // 5 full blocks and a tail of 60; frequencies 1..5 so that where a
  // document's positions start depends on every frequency before it.
  constexpr std::size_t n = 700;
  // Frequencies repeat as 1, 3, 5, 2, 4 and the first position as 0, 1, 2, 3, so the pair repeats
  // only every 20 documents and a read that is off by a few documents gives the wrong list.
  // Document 1, for example, has positions 1, 4, 7.
  TermInput term{"t", {}, {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    term.docs.push_back(static_cast<DocId>(3 * i));
    term.tfs.push_back(1 + static_cast<std::uint32_t>((i * 7) % 5));
    std::vector<std::uint32_t> pos;
    for (std::uint32_t j = 0; j < term.tfs.back(); ++j) pos.push_back(static_cast<std::uint32_t>(i % 4) + 3 * j);
    term.positions.push_back(pos);
  }
  const auto written = write_field(testing::layouts_schema(), testing::POSITION, {term});

  enum class Move { Advance, Seek, Fill, SkipPeeked, Copy };
  struct Step {
    Move move;
    DocId arg;  // documents to move past, or the seek target
    // When false, the positions of the document reached stay unread, so the next read has to step
    // over the frequencies passed meanwhile. The document id is still checked.
    bool read = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Targets between two ids round up: 3 * 500 + 2 = 1502 lands on 1503, document 501. In the case
  // of the lower slot, document 120 is slot 120 of block 0, 130 is slot 2 of block 1 and 257 is
  // slot 1 of block 2, so a slot number alone cannot tell whether the cursor moved forward.
  const std::vector<Case> cases = {
      {"advance without reading, then read late in the block",
       {{Move::Advance, 1, false}, {Move::Advance, 90, false}, {Move::Advance, 1}, {Move::Advance, 1}}},
      {"seek forward within the block after a read",
       {{Move::Advance, 5}, {Move::Seek, 3 * 40}, {Move::Seek, 3 * 41 - 1}, {Move::Seek, 3 * 100 + 1}}},
      {"seek to the current document and below it stays",
       {{Move::Seek, 3 * 60}, {Move::Seek, 3 * 60}, {Move::Seek, 3}}},
      {"seek to a lower slot of a later block",
       {{Move::Seek, 3 * 120}, {Move::Seek, 3 * 130}, {Move::Seek, 3 * 257}, {Move::Advance, 1}}},
      {"advance across block ends",
       {{Move::Seek, 3 * 126}, {Move::Advance, 1}, {Move::Advance, 1}, {Move::Advance, 1}, {Move::Advance, 127}}},
      {"seek across several blocks into the tail",
       {{Move::Advance, 3}, {Move::Seek, 3 * 500 + 2, false}, {Move::Seek, 3 * 650}, {Move::Advance, 49},
        {Move::Advance, 1}}},
      {"bulk copies and block views between reads",
       {{Move::Advance, 10}, {Move::Fill, 50}, {Move::Fill, 200}, {Move::SkipPeeked, 30}, {Move::SkipPeeked, 128},
        {Move::Advance, 2}}},
      {"a copy reads on from where the original was",
       {{Move::Advance, 70}, {Move::Copy, 0}, {Move::Advance, 100}, {Move::Copy, 0}, {Move::Seek, 3 * 690}}},
      {"to the end", {{Move::Seek, 3 * 699}, {Move::Advance, 1}, {Move::Seek, TERMINATED}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqsAndPositions);
    std::size_t i = 0;  // the written document the cursor should be on
    std::vector<std::uint32_t> positions;
    std::vector<DocId> buffer;
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE(::testing::Message() << "step " << s);
      const Step& step = c.steps[s];
      switch (step.move) {
        case Move::Advance:
          for (DocId k = 0; k < step.arg; ++k) postings.advance();
          i = std::min(n, i + step.arg);
          break;
        case Move::Seek:
          postings.seek(step.arg);
          // The model only moves forward: a target at or below the current document leaves i
          // alone, as does any seek once the end is reached.
          if (i < n && term.docs[i] < step.arg) {
            i = static_cast<std::size_t>(std::lower_bound(term.docs.begin(), term.docs.end(), step.arg) -
                                         term.docs.begin());
          }
          break;
        case Move::Fill:
          buffer.assign(step.arg, 0);
          // fill_buffer returns how many documents it copied and leaves the cursor after them, so
          // the model moves by the returned count, not by the requested one.
          i += postings.fill_buffer(buffer);
          break;
        case Move::SkipPeeked: {
          const std::size_t k = postings.peek_block_docs(step.arg).size();
          postings.skip_block_docs(k);
          i += k;
          break;
        }
        case Move::Copy: {
          // Assigning the copy back makes the remaining steps run on copied state, which must
          // include the place reached in the positions.
          SegmentPostings copy = postings;
          postings = copy;
          break;
        }
      }
      ASSERT_EQ(postings.doc(), i < n ? term.docs[i] : TERMINATED);
      if (!step.read || i >= n) continue;
      // Twice: reading does not move the cursor.
      for (int twice = 0; twice < 2; ++twice) {
        postings.positions_with_offset(7, positions);
        std::vector<std::uint32_t> expected = term.positions[i];
        for (auto& p : expected) p += 7;
        ASSERT_EQ(positions, expected);
      }
    }
    EXPECT_FALSE(postings.corrupted());
  }
}

// The written positions are running sums of values, and the reader hands back the differences, so
// the output is compared with values and not with positions. Offsets are drawn independently of
// each other, so reads jump back as well as forward.
TEST(PositionReader, RandomOffsetsForwardAndBack) {
  std::mt19937_64 rng(7);
  std::vector<std::uint32_t> values(1000);
  for (auto& v : values) v = static_cast<std::uint32_t>(rng() % (rng() % 2 ? 16 : 70000));
  std::vector<std::uint32_t> positions;
  std::uint32_t acc = 0;
  for (const auto v : values) positions.push_back(acc += v);
  const auto written =
      write_field(testing::layouts_schema(), testing::POSITION, {TermInput{"a", {0}, {1000}, {positions}}});
  auto reader = positions::PositionReader::open(OwnedBytes(written.positions_of(0)));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->num_values(), 1000u);
  for (int round = 0; round < 300; ++round) {
    const std::size_t offset = rng() % 1000;
    const std::size_t len = std::min<std::size_t>(1 + rng() % 300, 1000 - offset);
    std::vector<std::uint32_t> out(len);
    reader->read(offset, out);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), values.begin() + static_cast<std::ptrdiff_t>(offset)))
        << "offset " << offset << " len " << len;
  }
  EXPECT_FALSE(reader->corrupted());
  // Values beyond the sequence: zeros and the flag, no read outside.
  std::vector<std::uint32_t> out(5, 9);
  // Only 998 and 999 exist, so the last three slots are filled with 0; the 9s put in beforehand
  // would show if they had been left untouched.
  reader->read(998, out);
  EXPECT_EQ(out[0], values[998]);
  EXPECT_EQ(out[2], 0u);
  EXPECT_TRUE(reader->corrupted());
  // Summed, the missing values add nothing: the sum stays where it was.
  const std::uint32_t last = 5 + values[998] + values[999];
  reader->read_summed(998, 5, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{5 + values[998], last, last, last, last}));
}

// A phrase walk's reads: a document's few positions at a time, mostly
// inside the decoded block, some straddling into the next, some jumping
// back or far ahead; each must give exactly the written values.
TEST(PositionReader, ShortReadsInsideAndAcrossBlocks) {
  std::mt19937_64 rng(11);
  std::vector<std::uint32_t> values(700);
  for (auto& v : values) v = static_cast<std::uint32_t>(1 + rng() % 40);
  std::vector<std::uint32_t> positions;
  std::uint32_t acc = 0;
  for (const auto v : values) positions.push_back(acc += v);
  const auto written =
      write_field(testing::layouts_schema(), testing::POSITION, {TermInput{"a", {0}, {700}, {positions}}});
  auto reader = positions::PositionReader::open(OwnedBytes(written.positions_of(0)));
  ASSERT_TRUE(reader.has_value());
  struct Read {
    std::size_t offset;
    std::size_t len;
  };
  // The fixed reads cluster around multiples of 128: 126 with 2 values ends right at 128, 127 with
  // 3 crosses it, 5 and 600 go backwards, and 640 with 60 runs to the last value.
  std::vector<Read> reads = {{0, 1}, {1, 3}, {4, 2}, {126, 2}, {127, 3}, {130, 1}, {128, 1},
                             {5, 2}, {255, 1}, {256, 4}, {640, 60}, {600, 1}, {699, 1}};
  // Steps take 1 to 4 values and skip 0 to 2, and the minimum keeps each read inside the 700
  // values, so the corrupted flag must stay clear.
  for (std::size_t offset = 0; offset < 700;) {  // a walk of short steps
    const std::size_t len = std::min<std::size_t>(1 + rng() % 4, 700 - offset);
    reads.push_back({offset, len});
    offset += len + rng() % 3;
  }
  positions::PositionReader summing = *reader;  // an independent copy
  for (const Read& r : reads) {
    std::vector<std::uint32_t> out(r.len);
    reader->read(r.offset, out);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), values.begin() + static_cast<std::ptrdiff_t>(r.offset)))
        << "offset " << r.offset << " len " << r.len;
    // The same values summed onto a base, which may wrap like positions do.
    const std::uint32_t base = static_cast<std::uint32_t>(r.offset * 2654435761u);
    std::vector<std::uint32_t> expected(r.len);
    std::uint32_t sum = base;
    // Each output includes its own value: base 10 with values 3 and 4 gives 13 and 17. Unsigned
    // addition wraps modulo 2^32, and the reader has to match that.
    for (std::size_t i = 0; i < r.len; ++i) expected[i] = sum += values[r.offset + i];
    summing.read_summed(r.offset, base, out);
    ASSERT_EQ(out, expected) << "offset " << r.offset << " len " << r.len;
  }
  EXPECT_FALSE(reader->corrupted());
  EXPECT_FALSE(summing.corrupted());
}

}  // namespace
}  // namespace tessary::postings
