// Block-max scores must bound the score of every document of their block,
// whatever average length the query's statistics give.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::postings {
namespace {

using testing::Bytes;
using testing::TermInput;
using testing::write_field;

// BM25 in f32, as a term query computes it.
struct TestBm25 {
  float weight = 0;
  // Holds the length-dependent part of the denominator for each of the 256 field norm ids, so
  // scoring needs one lookup.
  std::array<float, 256> cache{};

  // doc_freq must not exceed num_docs, because the subtraction is unsigned, and the average must
  // not be 0. For 300 of 1000 documents the idf is ln(1 + 700.5 / 300.5), about 1.203, and the
  // weight about 2.647.
  static TestBm25 make(std::uint64_t doc_freq, std::uint64_t num_docs, float average_fieldnorm) {
    constexpr float K1 = 1.2f;
    constexpr float B = 0.75f;
    TestBm25 w;
    const float idf = std::log(1.0f + (static_cast<float>(num_docs - doc_freq) + 0.5f) /
                                          (static_cast<float>(doc_freq) + 0.5f));
    w.weight = idf * (1.0f + K1);
    for (int id = 0; id < 256; ++id) {
      // A document of average length gets K1 * 1 = 1.2; a length of 0 would get 0.3.
      w.cache[id] = K1 * (1.0f - B + B * static_cast<float>(fieldnorm::FIELDNORM_TABLE[id]) / average_fieldnorm);
    }
    return w;
  }
  // The fraction grows with the frequency, shrinks as the cached length part grows, and stays
  // below 1 in exact arithmetic, so weight is the ceiling. With frequency 1 at average length it
  // is 1 / 2.2, which cancels the factor 1 + K1 and leaves the idf.
  [[nodiscard]] float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return weight * (tf / (tf + cache[fieldnorm_id]));
  }
  [[nodiscard]] float max_score() const { return score(255, 2013265920u); }
};

struct FieldSetup {
  const char* name;
  Field field;
  bool norms_at_write;  // a section existed when the segment was written
};

TEST(BlockMaxScore, BoundsEveryDocumentOfItsBlock) {
  constexpr std::uint32_t MAX_DOC = 5000;
  std::mt19937_64 rng(113);
  Bytes ids(MAX_DOC);
  std::uint64_t total_tokens = 0;
  for (auto& id : ids) {
    // About four in five documents get an id from 20 to 59, the rest any id, so blocks mix
    // ordinary lengths with outliers.
    id = static_cast<std::uint8_t>(rng() % 5 == 0 ? rng() % 256 : 20 + rng() % 40);
    total_tokens += fieldnorm::FIELDNORM_TABLE[id];
  }
  const fieldnorm::FieldNormReader norms = fieldnorm::FieldNormReader::from_bytes(OwnedBytes(ids));
  const float average = static_cast<float>(total_tokens) / MAX_DOC;

  std::vector<DocId> docs;
  std::vector<std::uint32_t> tfs;
  for (DocId d = 0; d < MAX_DOC; ++d) {
    // Keeping a third of the documents gives around 1667 postings, some thirteen blocks of 128.
    if (rng() % 3 != 0) continue;
    docs.push_back(d);
    // One posting in twenty gets a frequency of 200 to 699, the others 1 to 6, so some frequencies
    // do not fit in a byte.
    tfs.push_back(rng() % 20 == 0 ? 200 + static_cast<std::uint32_t>(rng() % 500) : 1 + static_cast<std::uint32_t>(rng() % 6));
  }
  const FieldSetup setups[] = {{"with norms", testing::FREQ, true},
                          {"without norms", testing::FREQ, false},
                          {"basic", testing::BASIC, true}};
  for (const FieldSetup& setup : setups) {
    const auto written =
        write_field(testing::layouts_schema(), setup.field, {TermInput{"a", docs, tfs}},
                    setup.norms_at_write ? std::optional(norms) : std::nullopt, total_tokens);
    // Without a section the scorer reads every document as id 1.
    const fieldnorm::FieldNormReader reader =
        setup.norms_at_write ? norms : fieldnorm::FieldNormReader::constant(MAX_DOC, 1);
    // The average of a query need not be the one known when the segment was written. A bound from
    // the smallest id and the largest frequency survives such a change, because the score is
    // monotonic in both whatever the average is.
    for (const float avg : {average, average / 10, average * 10}) {
      const TestBm25 weight = TestBm25::make(docs.size(), MAX_DOC, avg);
      // The walk uses up the cursor, so it is opened again for each average.
      SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqs);
      std::size_t checked = 0;
      for (DocId doc = postings.doc(); doc != TERMINATED; doc = postings.advance()) {
        const float bound = postings.block_cursor().block_max_score(reader, weight);
        const float score = weight.score(reader.fieldnorm_id(doc), postings.term_freq());
        ASSERT_GE(bound, score) << setup.name << " avg " << avg << " doc " << doc;
        ASSERT_GT(bound, 0.0f) << setup.name;
        ++checked;
      }
      // Guards against a walk that ends early and leaves later blocks unchecked.
      EXPECT_EQ(checked, docs.size());
    }
  }
}

// Entries without a usable pair must not give a bound of 0: a basic block
// scores with frequency 1 and no id is below 0; a stored frequency code 0
// means nothing is known, so the term's maximum.
TEST(BlockMaxScore, BlocksWithoutAPairAreNeverBoundedByZero) {
  // 300 documents make two full blocks of 128 and a tail of 44, which starts at index 256,
  // document 768.
  std::vector<DocId> docs(300);
  for (DocId i = 0; i < 300; ++i) docs[i] = 3 * i;
  const auto reader = fieldnorm::FieldNormReader::constant(1000, 1);
  const TestBm25 weight = TestBm25::make(300, 1000, 10.0f);

  const auto basic = write_field(testing::layouts_schema(), testing::BASIC, {TermInput{"a", docs}});
  SegmentPostings basic_postings = testing::open_postings(basic, 0, IndexRecordOption::WithFreqs);
  // The expected score uses id 0, although the reader gives id 1 for every document.
  EXPECT_EQ(basic_postings.block_cursor().block_max_score(reader, weight), weight.score(0, 1));

  // Written without norms, so no pair is stored and the bound falls back to the maximum for the
  // term.
  const auto no_pair = write_field(testing::layouts_schema(), testing::FREQ, {TermInput{"a", docs}});
  SegmentPostings freq_postings = testing::open_postings(no_pair, 0, IndexRecordOption::WithFreqs);
  EXPECT_EQ(freq_postings.block_cursor().block_max_score(reader, weight), weight.max_score());

  // With a pair: the score of (smallest id, largest frequency).
  const auto with_pair =
      write_field(testing::layouts_schema(), testing::FREQ, {TermInput{"a", docs}}, reader, 1000);
  SegmentPostings paired = testing::open_postings(with_pair, 0, IndexRecordOption::WithFreqs);
  EXPECT_EQ(paired.block_cursor().block_max_score(reader, weight), weight.score(1, 1));

  // The tail before it is decoded: the term's maximum; once decoded, its
  // documents' largest score.
  paired.block_cursor().seek_block(TERMINATED - 1);
  // The tail has no last document of its own to report, so TERMINATED stands in for it.
  EXPECT_EQ(paired.block_cursor().last_doc_in_block(), TERMINATED);
  EXPECT_EQ(paired.block_cursor().block_max_score(reader, weight), weight.max_score());
  // Document 801 is at index 267, past the 256 documents of the full blocks, so this seek decodes
  // the tail.
  EXPECT_EQ(paired.seek(800), 801u);
  EXPECT_EQ(paired.block_cursor().block_max_score(reader, weight), weight.score(1, 1));
}

TEST(BlockMaxScore, FrequencyCode255IsTheWeightItself) {
  std::vector<DocId> docs(128);
  for (DocId i = 0; i < 128; ++i) docs[i] = i;
  std::vector<std::uint32_t> tfs(128, 1);
  // A frequency of 300 is above what one byte can hold. The expected bound is the bare weight:
  // scoring 300 literally would give at most 300 / 300.3 of it, about 0.0045 too low and far
  // outside the tolerance of 1e-6.
  tfs[9] = 300;
  const auto reader = fieldnorm::FieldNormReader::constant(128, 0);
  const auto written =
      write_field(testing::layouts_schema(), testing::FREQ, {TermInput{"a", docs, tfs}}, reader, 128);
  SegmentPostings postings = testing::open_postings(written, 0, IndexRecordOption::WithFreqs);
  const TestBm25 weight = TestBm25::make(128, 1000, 1.0f);
  EXPECT_NEAR(postings.block_cursor().block_max_score(reader, weight), weight.weight, 1e-6);
}

}  // namespace
}  // namespace tessary::postings
