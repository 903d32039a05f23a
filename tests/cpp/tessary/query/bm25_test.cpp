// BM25 in f32: edge values bit for bit against the formula computed here
// step by step, the explanation tree, sharing of the table, and the bound
// that block-max pruning relies on.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include "src/common/invariant.h"
#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tessary/src/scoring/bm25.h"

namespace tessary::scoring {
namespace {

// One rounding per step, in the written order; volatile keeps every step a
// separate f32 operation whatever the optimiser does.
float reference_idf(std::uint64_t n, std::uint64_t big_n) {
  // The subtraction is done in 64-bit integers and rounded once on conversion, so a count above
  // 2^53 passes through no intermediate double. It needs n <= big_n, because the unsigned
  // difference would wrap otherwise.
  volatile float a = static_cast<float>(big_n - n);
  a = a + 0.5f;
  volatile float b = static_cast<float>(n);
  b = b + 0.5f;
  volatile float x = a / b;
  // For n 1 of 10 the steps give 9.5 / 1.5 = 6.3333, then 7.3333, whose logarithm is 1.99243.
  // Adding 1 keeps the argument above 1 even when n equals big_n, so the idf stays positive.
  x = x + 1.0f;
  return logf(x);
}

// Computes the part of the denominator that depends on the length alone. The product with 0.75 is
// rounded before the division, and another order could change the last bit. For length 3 at
// average 3: 2.25 / 3 = 0.75, plus 0.25 is 1, times 1.2 is 1.2.
float reference_cache(std::uint8_t id, float avgdl) {
  volatile float p = 0.75f * static_cast<float>(fieldnorm::FIELDNORM_TABLE[id]);
  volatile float q = p / avgdl;
  volatile float r = 0.25f + q;
  return 1.2f * r;
}

// The idf is multiplied by 2.2 first and the frequency factor comes last, the grouping the bit
// comparisons depend on. For tf 1 and a field of average length the factor is 1 / (1 + 1.2), which
// cancels the 2.2 up to rounding.
float reference_score(float idf, float avgdl, std::uint8_t id, std::uint32_t tf) {
  volatile float weight = idf * 2.2f;
  volatile float t = static_cast<float>(tf);
  volatile float denominator = t + reference_cache(id, avgdl);
  volatile float factor = t / denominator;
  return weight * factor;
}

// Comparing bit patterns tells +0 from -0, which == does not, and accepts no rounding difference
// at all.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(Bm25, EdgeValuesMatchAnIndependentF32Computation) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::uint64_t big_n;
    float approx_idf;
  };
  // The approximate values come from outside both computations, so a mistake shared by the code
  // and the reference still shows. In the last row f32 cannot hold the 12345 beside 2^62, and the
  // idf is ln(2^62 / 3.5) = 41.7224.
  const Case cases[] = {
      {"n 1 of 10", 1, 10, 1.99243f},
      {"n = N = 1", 1, 1, 0.287682f},  // ln(4/3)
      {"absent term, N 3", 0, 3, 2.07944f},  // ln 8
      {"huge N", 5, std::uint64_t{1} << 40, 26.0211f},
      {"N above 2^53", 3, (std::uint64_t{1} << 62) + 12345, 41.7224f},
  };
  for (const Case& c : cases) {
    const float value = idf(c.n, c.big_n);
    EXPECT_EQ(bits(value), bits(reference_idf(c.n, c.big_n))) << c.name;
    // The tolerance is relative, one part in ten thousand, because the expected values have about
    // six digits.
    EXPECT_NEAR(value, c.approx_idf, 1e-4f * c.approx_idf) << c.name;

    const Bm25Weight w = Bm25Weight::for_one_term(c.n, c.big_n, 3.0f);
    EXPECT_EQ(bits(w.weight()), bits(reference_idf(c.n, c.big_n) * 2.2f)) << c.name;
    for (const std::uint8_t id : {0, 1, 3, 40, 41, 100, 255}) {
      // The frequencies run from 1 to the largest 32-bit value, which becomes 2^32 in f32. At id
      // 255 and average 3 the length term is about 6.04e8, so tf 1 gives a tiny factor while the
      // largest tf gives one close to 1.
      for (const std::uint32_t tf : {1u, 2u, 7u, 1000u, 2013265944u, 0xFFFFFFFFu}) {
        EXPECT_EQ(bits(w.score(id, tf)), bits(reference_score(value, 3.0f, id, tf)))
            << c.name << " id " << int{id} << " tf " << tf;
      }
    }
  }
  EXPECT_NEAR(Bm25Weight::for_one_term(1, 10, 3.0f).weight(), 4.38335f, 1e-5f);
  // A few units in the last place are allowed here, since 4 / 3 rounded directly need not equal
  // 0.5 / 1.5 plus 1.
  EXPECT_FLOAT_EQ(logf(4.0f / 3.0f), idf(1, 1));
  EXPECT_FLOAT_EQ(logf(8.0f), idf(0, 3));
}

TEST(Bm25, CacheEntriesAreTheLengthNormalisation) {
  for (const float avgdl : {1.0f, 3.0f, 10.0f, 0.37f, 123456.0f}) {
    const Bm25Weight w = Bm25Weight::new_without_explain(1.0f, avgdl);
    // An empty field: 1.2 x 0.25 whatever the average.
    EXPECT_EQ((*w.cache())[0], 0.3f) << avgdl;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int id = 0; id < 256; ++id) {
      EXPECT_EQ(bits((*w.cache())[id]), bits(reference_cache(static_cast<std::uint8_t>(id), avgdl)))
          << "avgdl " << avgdl << " id " << id;
    }
  }
  // A document as long as the average: 1.2, and frequency 1 scores
  // weight / 2.2, the idf itself.
  const Bm25Weight w = Bm25Weight::for_one_term(1, 10, 3.0f);
  EXPECT_EQ((*w.cache())[3], 1.2f);
  EXPECT_NEAR(w.score(3, 1), 1.99243f, 1e-5f);
  EXPECT_EQ(w.tf_factor(3, 1), 1.0f / 2.2f);
}

TEST(Bm25, WeightsOfOneAverageShareATableAndOtherAveragesGetTheirOwn) {
  // +0 and -0 compare equal but divide to tables of opposite infinities.
  const float averages[] = {3.0f, 3.0f, 0.0f, -0.0f, 0.0f, 7.5f, 3.0f};
  // Holding the previous table keeps it alive, so an equal address below means real sharing and
  // not memory that was freed and used again.
  std::shared_ptr<const Bm25Weight::Cache> previous;
  float previous_average = 0.0f;
  for (const float avgdl : averages) {
    const Bm25Weight w = Bm25Weight::for_one_term(2, 10, avgdl);
    // Id 0 is left out because its length is 0, and 0 / 0 at a zero average is a NaN whose bits
    // are not fixed. The other ids give plus or minus infinity there, which compare exactly.
    for (int id = 1; id < 256; ++id) {
      ASSERT_EQ(bits((*w.cache())[id]), bits(reference_cache(static_cast<std::uint8_t>(id), avgdl)))
          << "avgdl " << avgdl << " id " << id;
    }
    // Comparing averages by == would demand one table for +0 and -0. Only neighbours in the list
    // are compared, so the second 3.0 is the one that must share.
    if (previous != nullptr && bits(previous_average) == bits(avgdl)) {
      EXPECT_EQ(w.cache().get(), previous.get()) << avgdl;
    }
    previous = w.cache();
    previous_average = avgdl;
  }
}

TEST(Bm25, BoostMultipliesAndSharesTheTable) {
  const Bm25Weight w = Bm25Weight::for_one_term(7, 100, 12.0f);
  const Bm25Weight doubled = w.boost_by(2.0f);
  EXPECT_EQ(doubled.cache().get(), w.cache().get());
  // Doubling is exact in binary floating point, so the boosted weight and the scores below can be
  // compared with == and need no tolerance.
  EXPECT_EQ(doubled.weight(), w.weight() * 2.0f);
  for (const std::uint8_t id : {0, 10, 50, 255}) {
    for (const std::uint32_t tf : {1u, 3u, 99u}) EXPECT_EQ(doubled.score(id, tf), 2.0f * w.score(id, tf));
  }
  const Bm25Weight copy = w;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.cache().get(), w.cache().get());
  ASSERT_TRUE(doubled.idf_explain().has_value());
  // The boost goes into the weight only; the idf explanation keeps the unboosted value.
  EXPECT_EQ(doubled.idf_explain()->value(), w.idf_explain()->value());
}

TEST(Bm25, ExplainTree) {
  const Bm25Weight w = Bm25Weight::for_one_term(1, 10, 3.0f).boost_by(2.0f);
  const Explanation e = w.explain(5, 2);
  EXPECT_EQ(e.description(), "TermQuery, product of...");
  // Id 5 stands for length 5, so the length term is 1.2 * (0.25 + 0.75 * 5 / 3) = 1.8 and the
  // factor is 2 / 3.8, about 0.526. The boost of 2 is in the root value through the weight, but no
  // child node shows it.
  EXPECT_EQ(e.value(), w.weight() * w.tf_factor(5, 2));
  EXPECT_EQ(e.value(), w.score(5, 2));
  ASSERT_TRUE(e.details().has_value());
  const auto& details = *e.details();
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0].description(), "(K1+1)");
  EXPECT_EQ(details[0].value(), 2.2f);
  EXPECT_FALSE(details[0].details().has_value());

  EXPECT_EQ(details[1].description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  EXPECT_EQ(details[1].value(), idf(1, 10));
  ASSERT_TRUE(details[1].details().has_value());
  ASSERT_EQ(details[1].details()->size(), 2u);
  EXPECT_EQ((*details[1].details())[0].description(), "n, number of docs containing this term");
  EXPECT_EQ((*details[1].details())[0].value(), 1.0f);
  EXPECT_EQ((*details[1].details())[1].description(), "N, total number of docs");
  EXPECT_EQ((*details[1].details())[1].value(), 10.0f);

  const Explanation& freq = details[2];
  EXPECT_EQ(freq.description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  EXPECT_EQ(freq.value(), w.tf_factor(5, 2));
  ASSERT_TRUE(freq.details().has_value());
  const std::pair<const char*, float> constants[] = {
      {"freq, occurrences of term within document", 2.0f},
      {"k1, term saturation parameter", 1.2f},
      {"b, length normalization parameter", 0.75f},
      {"dl, length of field", 5.0f},
      {"avgdl, average length of field", 3.0f},
  };
  ASSERT_EQ(freq.details()->size(), std::size(constants));
  for (std::size_t i = 0; i < std::size(constants); ++i) {
    EXPECT_EQ((*freq.details())[i].description(), constants[i].first);
    EXPECT_EQ((*freq.details())[i].value(), constants[i].second);
  }
  EXPECT_FALSE(e.context().has_value());

  // Without an idf explanation the root has two children.
  const Explanation plain = Bm25Weight::new_without_explain(1.5f, 3.0f).explain(255, 1);
  ASSERT_EQ(plain.details()->size(), 2u);
  // Without the idf node the frequency node moves to index 1, and its entry 3 is the field length.
  // Both the length of id 255 and this literal round to 2013265920 in f32.
  EXPECT_EQ((*plain.details())[1].details()->at(3).value(), 2013265944.0f);
  // A given idf explanation is kept as it is, with its value as the idf.
  Explanation given("<no score>", 1.0f);
  const Bm25Weight unscored = Bm25Weight::new_weight(given, 1.0f);
  EXPECT_EQ(unscored.weight(), 2.2f);
  EXPECT_EQ(unscored.idf_explain()->description(), "<no score>");
}

TEST(Bm25, DocFreqAboveTheDocumentCountIsACallerBug) {
  // The exception is caught by hand because its text is checked too: the document count comes
  // first, then the document frequency.
  try {
    static_cast<void>(idf(11, 10));
    FAIL() << "no exception";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "10 >= 11");
  }
  EXPECT_THROW(static_cast<void>(Bm25Weight::for_one_term_without_explain(4, 3, 1.0f)), quorvex::InvariantViolation);
}

// Ids above 40 round lengths down: a one-word document of 92 tokens stores
// a length below 92 and, at average length 10, outscores the longest length
// with the largest frequency (so does one of 41 tokens at average 1). The
// bound must hold for them.
TEST(Bm25, MaxScoreBoundsShortDocumentsThatBeatTheLongestLength) {
  // The token count serves as both field length and frequency, as in a document that repeats one
  // word.
  struct Case {
    std::uint32_t tokens;
    float avgdl;
  };
  for (const Case c : {Case{92, 10.0f}, Case{41, 1.0f}}) {
    const std::uint8_t id = fieldnorm::fieldnorm_to_id(c.tokens);
    // The case depends on the stored length being too small. With 41 tokens stored as 40 at
    // average 1, the factor is 41 / (41 + 36.3) = 0.530, against 1 / 1.9 = 0.526 for the longest
    // length with an equal frequency. An exact 41 would give only 0.524.
    ASSERT_LT(fieldnorm::id_to_fieldnorm(id), c.tokens);
    for (const float boost : {1.0f, 0.5f, 7.0f}) {
      const Bm25Weight w = Bm25Weight::for_one_term(3, 1000, c.avgdl).boost_by(boost);
      // The fixture shows the fault: that score is no bound.
      EXPECT_GT(w.score(id, c.tokens), w.score(255, 2013265944u)) << c.tokens;
      EXPECT_LE(w.score(id, c.tokens), w.max_score()) << c.tokens;
    }
  }
}

TEST(Bm25, MaxScoreBoundsEveryIdAndFrequency) {
  std::vector<std::uint32_t> tfs;
  for (std::uint32_t tf = 1; tf <= 3000; ++tf) tfs.push_back(tf);
  // The 64-bit counter lets the value pass 0xFFFFFFFF and end the loop; a 32-bit one could never
  // exceed that limit. Each step grows by about an eighth, so 3001 is followed by 3377.
  for (std::uint64_t tf = 3001; tf <= 0xFFFFFFFFu; tf = tf * 9 / 8 + 1) tfs.push_back(static_cast<std::uint32_t>(tf));
  // This value and the next are different integers but the same f32, since neighbouring floats are
  // 128 apart at this size.
  tfs.push_back(2013265920u);
  tfs.push_back(2013265944u);
  tfs.push_back(0xFFFFFFFFu);
  struct Case {
    std::uint64_t n;
    std::uint64_t big_n;
    float avgdl;
    float boost;
  };
  const Case cases[] = {
      {1, 10, 10.0f, 1.0f},       {3, 1000, 1.0f, 1.0f},       {999, 1000, 0.5f, 1.0f},
      {1, 1, 1e-6f, 3.5f},        {0, 5, 2013265944.0f, 1.0f}, {50, 10000000, 92.0f, 0.25f},
      {7, 7, 41.0f, -2.0f},  // a negative boost: every score is at most 0
  };
  for (const Case& c : cases) {
    const Bm25Weight w = Bm25Weight::for_one_term(c.n, c.big_n, c.avgdl).boost_by(c.boost);
    // The bound is taken once per weight, after the boost, and must hold for every pair of id and
    // frequency below.
    const float bound = w.max_score();
    for (int id = 0; id < 256; ++id) {
      for (const std::uint32_t tf : tfs) {
        const float score = w.score(static_cast<std::uint8_t>(id), tf);
        // ASSERT ends the test at the first score above the bound, where EXPECT could report
        // hundreds of thousands of failures.
        ASSERT_LE(score, bound) << "n " << c.n << " avgdl " << c.avgdl << " id " << id << " tf " << tf;
      }
    }
  }
}

}  // namespace
}  // namespace tessary::scoring
