// Block-WAND against an exhaustive walk on Zipf-distributed postings, over
// one segment and over several with their own length distributions, and
// its threshold edges.
#include "tessary/src/query/block_wand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tests/cpp/tessary/query/term_postings_fixture.h"

namespace tessary::query {
namespace {

using testing::TermPostings;
using testing::TermPostingsFixture;

constexpr std::size_t VOCABULARY = 40;

struct Hit {
  DocId doc;
  Score score;
  std::uint32_t segment;
};

bool better(const Hit& a, const Hit& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.segment != b.segment ? a.segment < b.segment : a.doc < b.doc;
}

// A segment of documents whose lengths come from `lengths` and whose tokens
// follow a Zipf law over the vocabulary. A few documents repeat one rare
// word 92 times: at average length 10 such a short document outscores the
// longest length with the largest frequency, which a bound must allow for.
TermPostingsFixture zipf_segment(std::uint64_t seed, std::uint32_t max_doc, std::uint32_t min_len,
                                 std::uint32_t max_len) {
  std::mt19937_64 rng(seed);
  std::vector<double> weights(VOCABULARY);
  for (std::size_t i = 0; i < VOCABULARY; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<std::size_t> zipf(weights.begin(), weights.end());
  std::vector<TermPostings> terms(VOCABULARY);
  std::vector<std::uint8_t> norms(max_doc);
  for (DocId d = 0; d < max_doc; ++d) {
    std::map<std::size_t, std::uint32_t> counts;
    std::uint32_t len = min_len + static_cast<std::uint32_t>(rng() % (max_len - min_len + 1));
    if (rng() % 500 == 0) {
      len = 92;
      counts[VOCABULARY - 1 - rng() % 5] = 92;
    } else {
      for (std::uint32_t t = 0; t < len; ++t) ++counts[zipf(rng)];
    }
    norms[d] = fieldnorm::fieldnorm_to_id(len);
    for (const auto& [term, tf] : counts) {
      terms[term].docs.push_back(d);
      terms[term].tfs.push_back(tf);
    }
  }
  return TermPostingsFixture(std::move(terms), std::move(norms));
}

// Weights over all segments, as a searcher's statistics give them.
std::vector<scoring::Bm25Weight> global_weights(const std::vector<TermPostingsFixture>& segments, float average) {
  std::vector<scoring::Bm25Weight> weights;
  std::uint64_t total = 0;
  for (const auto& s : segments) total += s.max_doc();
  for (std::size_t t = 0; t < VOCABULARY; ++t) {
    std::uint64_t df = 0;
    for (const auto& s : segments) df += s.term(t).docs.size();
    weights.push_back(scoring::Bm25Weight::for_one_term(df, total, average));
  }
  return weights;
}

// Keeps the best k; once full, answers the k-th best score as threshold.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k), heap_(worse) {}
  Score push(Hit hit) {
    heap_.push(hit);
    if (heap_.size() > k_) heap_.pop();
    return threshold();
  }
  Score threshold() const { return heap_.size() == k_ ? heap_.top().score : std::numeric_limits<Score>::lowest(); }
  std::vector<Hit> sorted() {
    std::vector<Hit> out;
    while (!heap_.empty()) {
      out.push_back(heap_.top());
      heap_.pop();
    }
    std::sort(out.begin(), out.end(), better);
    return out;
  }

 private:
  static bool worse(const Hit& a, const Hit& b) { return better(a, b); }
  std::size_t k_;
  std::priority_queue<Hit, std::vector<Hit>, decltype(&worse)> heap_;
};

// The score of every document holding a query term: term scores added in
// query order.
std::vector<Hit> exhaustive(const std::vector<TermPostingsFixture>& segments,
                            const std::vector<scoring::Bm25Weight>& weights, const std::vector<std::size_t>& query) {
  std::vector<Hit> all;
  for (std::uint32_t s = 0; s < segments.size(); ++s) {
    std::map<DocId, Score> scores;
    for (const std::size_t t : query) {
      const TermPostings& postings = segments[s].term(t);
      for (std::size_t j = 0; j < postings.docs.size(); ++j) {
        scores[postings.docs[j]] += segments[s].score(t, j, weights[t]);
      }
    }
    for (const auto& [doc, score] : scores) all.push_back({doc, score, s});
  }
  std::sort(all.begin(), all.end(), better);
  return all;
}

std::vector<Hit> pruned(const std::vector<TermPostingsFixture>& segments,
                        const std::vector<scoring::Bm25Weight>& weights, const std::vector<std::size_t>& query,
                        std::size_t k) {
  TopK top(k);
  for (std::uint32_t s = 0; s < segments.size(); ++s) {
    std::vector<TermScorer> scorers;
    for (const std::size_t t : query) scorers.push_back(segments[s].scorer(t, weights[t]));
    block_wand(std::move(scorers), top.threshold(), [&](DocId doc, Score score) {
      EXPECT_GT(score, top.threshold());
      return top.push({doc, score, s});
    });
  }
  return top.sorted();
}

void expect_same_top_k(const std::vector<Hit>& all, const std::vector<Hit>& got, std::size_t k, bool exact,
                       const std::string& context) {
  const std::size_t n = std::min(k, all.size());
  ASSERT_EQ(got.size(), n) << context;
  for (std::size_t i = 0; i < n; ++i) {
    if (exact) {
      // Two terms add up the same in either order: bit for bit, documents
      // included.
      ASSERT_EQ(got[i].score, all[i].score) << context << " rank " << i;
      ASSERT_EQ(got[i].doc, all[i].doc) << context << " rank " << i;
      ASSERT_EQ(got[i].segment, all[i].segment) << context << " rank " << i;
    } else {
      // More terms may be added in another order: scores agree to rounding,
      // and documents wherever the scores are not within rounding of a tie.
      ASSERT_NEAR(got[i].score, all[i].score, 4e-6f * all[i].score) << context << " rank " << i;
      const bool tied = (i > 0 && all[i - 1].score - all[i].score <= 1e-5f * all[i].score) ||
                        (i + 1 < all.size() && all[i].score - all[i + 1].score <= 1e-5f * all[i].score);
      if (!tied) {
        ASSERT_EQ(got[i].doc, all[i].doc) << context << " rank " << i;
      }
    }
  }
}

TEST(BlockWand, RandomQueriesMatchTheExhaustiveTopK) {
  struct Setup {
    const char* name;
    std::vector<TermPostingsFixture> segments;
    float average;
  };
  std::vector<Setup> setups;
  {
    std::vector<TermPostingsFixture> one;
    one.push_back(zipf_segment(1, 6000, 3, 30));
    setups.push_back({"one segment", std::move(one), 10.0f});
  }
  {
    // Each segment with its own lengths; the weights use the average of all.
    std::vector<TermPostingsFixture> several;
    several.push_back(zipf_segment(2, 3000, 1, 6));
    several.push_back(zipf_segment(3, 2500, 20, 120));
    several.push_back(zipf_segment(4, 500, 3, 12));
    setups.push_back({"several segments", std::move(several), 25.0f});
  }
  std::mt19937_64 rng(7);
  for (const Setup& setup : setups) {
    const std::vector<scoring::Bm25Weight> weights = global_weights(setup.segments, setup.average);
    for (int q = 0; q < 25; ++q) {
      std::vector<std::size_t> query;
      const std::size_t terms = 2 + rng() % 5;
      while (query.size() < terms) {
        // Rare and frequent words mixed.
        const std::size_t t = rng() % 2 ? rng() % 6 : 6 + rng() % (VOCABULARY - 6);
        if (std::find(query.begin(), query.end(), t) == query.end()) query.push_back(t);
      }
      const std::vector<Hit> all = exhaustive(setup.segments, weights, query);
      for (const std::size_t k : {1u, 10u, 100u}) {
        const std::string context = std::string(setup.name) + " query " + std::to_string(q) + " k " + std::to_string(k);
        expect_same_top_k(all, pruned(setup.segments, weights, query, k), k, query.size() == 2, context);
      }
    }
  }
}

// The loop written the plainest way: whole entries moved and sorted, every
// scorer asked for its block again on every pass. The pruned walk keeps
// more state to do less per pass, and must decide exactly as this does.
void plain_block_wand(std::vector<TermScorer> scorers, Score threshold, const PruningCallback& callback) {
  struct Entry {
    TermScorer* scorer;
    Score max_score;
  };
  std::vector<Entry> entries;
  for (TermScorer& scorer : scorers) entries.push_back({&scorer, scorer.max_score_over_blocks()});
  const auto by_doc = [](const Entry& a, const Entry& b) { return a.scorer->doc() < b.scorer->doc(); };
  const auto restore_ordering = [&](std::size_t i) {
    for (std::size_t j = i + 1; j < entries.size() && entries[j].scorer->doc() < entries[j - 1].scorer->doc(); ++j) {
      std::swap(entries[j - 1], entries[j]);
    }
  };
  const auto swap_remove = [&](std::size_t i) {
    entries[i] = entries.back();
    entries.pop_back();
  };
  std::stable_sort(entries.begin(), entries.end(), by_doc);
  for (;;) {
    std::size_t before = 0, len = 0;
    DocId pivot = TERMINATED;
    Score prefix = 0.0f;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      prefix += entries[i].max_score;
      if (prefix > threshold) {
        before = i;
        pivot = entries[i].scorer->doc();
        len = i + 1;
        while (len < entries.size() && entries[len].scorer->doc() == pivot) ++len;
        break;
      }
    }
    if (pivot == TERMINATED) return;
    Score bound = 0.0f;
    for (std::size_t i = 0; i < len; ++i) {
      entries[i].scorer->seek_block(pivot);
      bound += entries[i].scorer->block_max_score();
    }
    if (bound <= threshold) {
      std::size_t to_seek = len - 1;
      DocId target = entries[to_seek].scorer->last_doc_in_block();
      for (std::size_t i = len - 1; i-- > 0;) {
        target = std::min(target, entries[i].scorer->last_doc_in_block());
        if (entries[i].max_score > entries[to_seek].max_score) to_seek = i;
      }
      if (target != TERMINATED) ++target;
      for (std::size_t i = len; i < entries.size(); ++i) target = std::min(target, entries[i].scorer->doc());
      entries[to_seek].scorer->seek(std::max(target, pivot + 1));
      restore_ordering(to_seek);
      continue;
    }
    bool aligned = true;
    for (std::size_t i = before; i-- > 0;) {
      const DocId doc = entries[i].scorer->seek(pivot);
      if (doc != pivot) {
        if (doc == TERMINATED) swap_remove(i);
        if (i < entries.size()) restore_ordering(i);
        aligned = false;
        break;
      }
    }
    if (!aligned) continue;
    Score score = 0.0f;
    for (std::size_t i = 0; i < len; ++i) score += entries[i].scorer->score();
    if (score > threshold) threshold = callback(pivot, score);
    for (std::size_t i = 0; i < len; ++i) entries[i].scorer->advance();
    for (std::size_t i = 0; i < entries.size();) {
      if (entries[i].scorer->doc() == TERMINATED) {
        swap_remove(i);
      } else {
        ++i;
      }
    }
    std::stable_sort(entries.begin(), entries.end(), by_doc);
    if (entries.empty()) return;
  }
}

struct Report {
  DocId doc;
  std::uint32_t score_bits;
  bool operator==(const Report&) const = default;
};

// How a callback answers: the way collectors do (the k-th best score), or a
// rule of the report's number n (from 1), the walk's starting threshold and
// the score.
struct Policy {
  const char* name;
  std::size_t k;  // 0: the threshold follows `answer`
  Score (*answer)(std::size_t n, Score start, Score score);
};

const std::vector<Policy>& report_policies() {
  static const std::vector<Policy> policies = {
      {"top 1", 1, nullptr},
      {"top 10", 10, nullptr},
      {"top 100", 100, nullptr},
      {"each report raises the threshold to its score", 0, [](std::size_t, Score, Score score) { return score; }},
      {"the threshold never rises", 0, [](std::size_t, Score start, Score) { return start; }},
      {"the threshold jumps past every bound", 0,
       [](std::size_t, Score, Score) { return std::numeric_limits<Score>::infinity(); }},
      {"raised to each score, every third answer back to the start", 0,
       [](std::size_t n, Score start, Score score) { return n % 3 == 0 ? start : score; }},
  };
  return policies;
}

// Every report of `walk` over one segment's scorers of `query`, documents and
// score bits in the order made.
template <class Walk>
std::vector<Report> reports_of(const TermPostingsFixture& segment, const std::vector<scoring::Bm25Weight>& weights,
                               const std::vector<std::size_t>& query, const Policy& policy, Walk walk) {
  std::vector<Report> reports;
  std::vector<TermScorer> scorers;
  for (const std::size_t t : query) scorers.push_back(segment.scorer(t, weights[t]));
  TopK top(policy.k == 0 ? 1 : policy.k);
  const Score start = policy.k == 0 ? 0.0f : top.threshold();
  walk(std::move(scorers), start, [&](DocId doc, Score score) {
    reports.push_back({doc, std::bit_cast<std::uint32_t>(score)});
    return policy.k == 0 ? policy.answer(reports.size(), start, score) : top.push({doc, score, 0});
  });
  return reports;
}

void expect_reports_of_plain_loop(const TermPostingsFixture& segment, const std::vector<scoring::Bm25Weight>& weights,
                                  const std::vector<std::size_t>& query, const std::string& context) {
  for (const Policy& policy : report_policies()) {
    const std::vector<Report> got =
        reports_of(segment, weights, query, policy, [](std::vector<TermScorer> scorers, Score t, PruningCallback c) {
          block_wand(std::move(scorers), t, c);
        });
    const std::vector<Report> want =
        reports_of(segment, weights, query, policy, [](std::vector<TermScorer> scorers, Score t, PruningCallback c) {
          plain_block_wand(std::move(scorers), t, c);
        });
    ASSERT_FALSE(want.empty()) << context << ", " << policy.name;
    ASSERT_EQ(got, want) << context << ", " << policy.name << ", terms " << query.size();
  }
}

// Every report, documents and score bits, in the order made, under callbacks
// that answer thresholds the way collectors do and the ways they may: the
// sums of three or more terms depend on the order the walk keeps its terms
// in, so equal reports show the same decisions, not only the same top-k.
TEST(BlockWand, ReportsExactlyWhatThePlainLoopReports) {
  std::vector<TermPostingsFixture> segments;
  segments.push_back(zipf_segment(11, 5000, 3, 30));
  segments.push_back(zipf_segment(12, 1500, 20, 90));
  const std::vector<scoring::Bm25Weight> weights = global_weights(segments, 14.0f);
  // Pairs of frequent terms first: once a collector is full, neither term
  // of such a pair beats the threshold alone, so only their common
  // documents count, block after block.
  const std::vector<std::vector<std::size_t>> pairs = {{0, 1}, {1, 0}, {2, 4}, {0, 5}};
  std::mt19937_64 rng(36);
  for (std::size_t q = 0; q < pairs.size() + 30; ++q) {
    std::vector<std::size_t> query;
    if (q < pairs.size()) query = pairs[q];
    const std::size_t terms = q < pairs.size() ? query.size() : 2 + rng() % 5;
    while (query.size() < terms) {
      const std::size_t t = rng() % 2 ? rng() % 6 : 6 + rng() % (VOCABULARY - 6);
      if (std::find(query.begin(), query.end(), t) == query.end()) query.push_back(t);
    }
    for (std::size_t s = 0; s < segments.size(); ++s) {
      expect_reports_of_plain_loop(segments[s], weights, query,
                                   "query " + std::to_string(q) + " segment " + std::to_string(s));
    }
  }
}

// Random segments where each of three to six terms is in 2 to 70 % of the
// documents, short and long ones mixed, every term in another order: dense
// terms make the walks where a document needs every term (the passes then
// mostly stay within the decoded blocks), sparse ones the walks that skip
// blocks on their bounds, and the answers that fall back to the start
// send the pivot back behind blocks already asked for. Every report,
// documents and score bits, in the order made, as the plain loop.
TEST(BlockWand, RandomDenseAndSparseTermsReportWhatThePlainLoopReports) {
  std::mt19937_64 rng(58);
  for (int round = 0; round < 48; ++round) {
    const std::size_t terms = 3 + static_cast<std::size_t>(round) % 4;
    const DocId max_doc = 400 + static_cast<DocId>(rng() % 3600);
    std::vector<std::uint64_t> per_mille(terms);
    for (auto& p : per_mille) p = 20 + rng() % 681;
    std::vector<TermPostings> postings(terms);
    std::vector<std::uint8_t> norms(max_doc);
    for (DocId d = 0; d < max_doc; ++d) {
      norms[d] = static_cast<std::uint8_t>(rng() % 4 == 0 ? 20 + rng() % 40 : 1 + rng() % 12);
      for (std::size_t t = 0; t < terms; ++t) {
        if (rng() % 1000 < per_mille[t] || (d + 1 == max_doc && postings[t].docs.empty())) {
          postings[t].docs.push_back(d);
          postings[t].tfs.push_back(rng() % 3 == 0 ? 2 + static_cast<std::uint32_t>(rng() % 5) : 1);
        }
      }
    }
    // Two terms of the same document frequency that both hold a short
    // document many times: equal bounds, so that the scorer moved on a
    // failed block bound is chosen among equals.
    if (round % 3 == 0) {
      postings[1].docs.clear();
      for (DocId d = 1; d < max_doc && postings[1].docs.size() + 1 < postings[0].docs.size(); d += 1 + rng() % 3) {
        postings[1].docs.push_back(d);
      }
      postings[1].tfs.assign(postings[1].docs.size(), 1);
      for (const std::size_t t : {0u, 1u}) {
        if (postings[t].docs.front() != 0) {
          postings[t].docs.insert(postings[t].docs.begin(), 0);
          postings[t].tfs.insert(postings[t].tfs.begin(), 1);
        }
        postings[t].tfs.front() = 20;
      }
      postings[0].docs.resize(postings[1].docs.size());
      postings[0].tfs.resize(postings[1].docs.size());
      norms[0] = 1;
    }
    const TermPostingsFixture segment(std::move(postings), std::move(norms));
    std::vector<scoring::Bm25Weight> weights;
    for (std::size_t t = 0; t < terms; ++t) weights.push_back(segment.weight(t, segment.segment_average()));
    std::vector<std::size_t> query(terms);
    for (std::size_t t = 0; t < terms; ++t) query[t] = t;
    std::shuffle(query.begin(), query.end(), rng);
    expect_reports_of_plain_loop(segment, weights, query, "round " + std::to_string(round));
  }
}

// Three dense terms of like document frequencies (each in 50 to 70 % of
// the documents) under a threshold that no term's bound beats alone and any
// two terms' bounds do: the walk then scores exactly the documents holding
// two or three of them, and a three-term document's sum depends on which
// term reached it first. Terms that move together off one document onto the
// next make the order at block ends matter too. Answers that fall back to
// the start end that condition in the middle of blocks. Every report,
// documents and score bits, in the order made, as the plain loop.
TEST(BlockWand, AnyTwoOfThreeTermsReportWhatThePlainLoopReports) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 12; ++round) {
    const DocId max_doc = 1000 + static_cast<DocId>(rng() % 3000);
    std::vector<std::uint64_t> per_mille(3);
    for (auto& p : per_mille) p = 500 + rng() % 200;
    std::vector<TermPostings> postings(3);
    std::vector<std::uint8_t> norms(max_doc);
    for (DocId d = 0; d < max_doc; ++d) {
      norms[d] = static_cast<std::uint8_t>(1 + rng() % 24);
      for (std::size_t t = 0; t < 3; ++t) {
        if (rng() % 1000 < per_mille[t] || d + 1 == max_doc) {
          postings[t].docs.push_back(d);
          postings[t].tfs.push_back(rng() % 4 == 0 ? 2 + static_cast<std::uint32_t>(rng() % 3) : 1);
        }
      }
    }
    const TermPostingsFixture segment(std::move(postings), std::move(norms));
    std::vector<scoring::Bm25Weight> weights;
    std::vector<Score> bounds;
    for (std::size_t t = 0; t < 3; ++t) {
      weights.push_back(segment.weight(t, segment.segment_average()));
      bounds.push_back(segment.scorer(t, weights[t]).max_score_over_blocks());
    }
    const Score single = *std::max_element(bounds.begin(), bounds.end());
    const Score pair = std::min({bounds[0] + bounds[1], bounds[0] + bounds[2], bounds[1] + bounds[2]});
    ASSERT_LT(single, pair);
    const Score floor = single + (pair - single) / 2;
    std::vector<std::size_t> query = {0, 1, 2};
    std::shuffle(query.begin(), query.end(), rng);
    // Both walks start at the floor at least; answers below it (those that
    // fall back to the start) end the condition.
    const auto pruned_walk = [floor](std::vector<TermScorer> scorers, Score t, PruningCallback c) {
      block_wand(std::move(scorers), std::max(t, floor), c);
    };
    const auto plain_walk = [floor](std::vector<TermScorer> scorers, Score t, PruningCallback c) {
      plain_block_wand(std::move(scorers), std::max(t, floor), c);
    };
    for (const Policy& policy : report_policies()) {
      const std::vector<Report> got = reports_of(segment, weights, query, policy, pruned_walk);
      const std::vector<Report> want = reports_of(segment, weights, query, policy, plain_walk);
      ASSERT_FALSE(want.empty()) << "round " << round << ", " << policy.name;
      ASSERT_EQ(got, want) << "round " << round << ", " << policy.name;
    }
  }
}

// Two sparse terms whose posting blocks each span more documents than a
// dense term's: once the collector is full of documents holding both,
// neither term alone beats the threshold, and their blocks are matched up
// far apart. Every report, documents and score bits, as the plain loop.
TEST(BlockWand, SparseTermsMeetOnlyInTheirCommonDocuments) {
  constexpr DocId MAX_DOC = 60000;
  std::vector<TermPostings> terms(2);
  std::vector<std::uint8_t> norms(MAX_DOC, 40);
  for (DocId d = 0; d < MAX_DOC; ++d) {
    const bool in_a = d % 37 == 0;
    const bool in_b = d % 41 == 0;
    // Common documents are short and repeat both words a varying number of
    // times: each outscores any document holding one word, and later ones
    // still beat a full collector's threshold.
    const std::uint32_t common_tf = 2 + (d / (37 * 41)) * 7 % 5;
    if (in_a && in_b) norms[d] = 5;
    if (in_a) {
      terms[0].docs.push_back(d);
      terms[0].tfs.push_back(in_b ? common_tf : 1 + d % 2);
    }
    if (in_b) {
      terms[1].docs.push_back(d);
      terms[1].tfs.push_back(in_a ? common_tf : 1 + d % 3);
    }
  }
  const TermPostingsFixture fx(std::move(terms), std::move(norms));
  const std::vector<scoring::Bm25Weight> weights = {fx.weight(0, 30.0f), fx.weight(1, 30.0f)};
  struct Policy {
    const char* name;
    std::size_t k;
    Score (*fall)(std::size_t n);  // the threshold after the n-th report; null: the top k's
  };
  const std::vector<Policy> policies = {
      {"top 10", 10, nullptr},
      {"top 3", 3, nullptr},
      {"top 10, then every fourth answer the lowest", 10,
       [](std::size_t n) { return n % 4 == 0 ? std::numeric_limits<Score>::lowest() : -1.0f; }},
  };
  for (const Policy& policy : policies) {
    SCOPED_TRACE(policy.name);
    const auto run = [&](auto walk) {
      std::vector<std::pair<DocId, std::uint32_t>> reports;
      std::vector<TermScorer> scorers;
      scorers.push_back(fx.scorer(0, weights[0]));
      scorers.push_back(fx.scorer(1, weights[1]));
      TopK top(policy.k);
      walk(std::move(scorers), top.threshold(), [&](DocId doc, Score score) {
        reports.emplace_back(doc, std::bit_cast<std::uint32_t>(score));
        const Score kept = top.push({doc, score, 0});
        const Score fell = policy.fall ? policy.fall(reports.size()) : -1.0f;
        return fell == std::numeric_limits<Score>::lowest() ? fell : kept;
      });
      return reports;
    };
    const auto got =
        run([](std::vector<TermScorer> scorers, Score t, PruningCallback c) { block_wand(std::move(scorers), t, c); });
    const auto want = run(
        [](std::vector<TermScorer> scorers, Score t, PruningCallback c) { plain_block_wand(std::move(scorers), t, c); });
    ASSERT_GT(want.size(), policy.k);
    EXPECT_EQ(got, want);
  }
}

// A callback may answer a lower threshold than before. The walk must then
// report, in document order, exactly what a walk over every document does
// under the same answers: a document scoring above the threshold in force
// when the walk reaches it, none other. Before the answer falls the walk has
// asked its terms for the bounds of blocks far ahead; what it reads next
// must still start from each term's own document. A negatively boosted term
// gives bounds below zero, with which the pivot can move back between
// reports too.
TEST(BlockWand, ThresholdsThatFallReportWhatAnExhaustiveWalkReports) {
  const TermPostingsFixture segment = zipf_segment(21, 6000, 3, 30);
  const std::vector<TermPostingsFixture> segments = {segment};
  const std::vector<scoring::Bm25Weight> plain = global_weights(segments, 10.0f);
  struct Query {
    const char* name;
    std::vector<std::size_t> terms;
    float boost_of_last;
  };
  const std::vector<Query> queries = {
      {"a rare and a frequent term", {30, 1}, 1.0f},
      {"two frequent terms, neither above a high threshold alone", {0, 1}, 1.0f},
      {"three frequent terms", {0, 2, 4}, 1.0f},
      {"five mixed terms", {1, 35, 3, 22, 7}, 1.0f},
      {"a frequent term lowered by a negative boost", {0, 31, 1}, -0.5f},
  };
  struct Policy {
    const char* name;
    // The threshold after the n-th report (from 1), given a high and a
    // higher threshold that no score lies near.
    Score (*answer)(std::size_t n, Score high, Score higher);
  };
  constexpr Score LOWEST = std::numeric_limits<Score>::lowest();
  const std::vector<Policy> policies = {
      {"falls to the lowest at the first report", [](std::size_t, Score, Score) { return LOWEST; }},
      {"high and lowest in turn", [](std::size_t n, Score high, Score) { return n % 2 ? LOWEST : high; }},
      {"higher four times, then the lowest once",
       [](std::size_t n, Score, Score higher) { return n % 5 ? higher : LOWEST; }},
      {"high, then falls to zero", [](std::size_t n, Score high, Score) { return n < 3 ? high : 0.0f; }},
  };
  for (const Query& query : queries) {
    std::vector<scoring::Bm25Weight> weights = plain;
    weights[query.terms.back()] = plain[query.terms.back()].boost_by(query.boost_of_last);
    std::vector<Hit> all = exhaustive(segments, weights, query.terms);
    // Thresholds in gaps between scores, well clear of rounding.
    const auto clear_threshold = [&](std::size_t rank) {
      for (std::size_t i = rank; i + 1 < all.size(); ++i) {
        if (all[i].score - all[i + 1].score > 1e-3f * std::abs(all[i].score)) {
          return (all[i].score + all[i + 1].score) / 2;
        }
      }
      return all.back().score - 1.0f;
    };
    const Score high = clear_threshold(all.size() / 50);
    const Score higher = clear_threshold(3);
    std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) { return a.doc < b.doc; });
    for (const Policy& policy : policies) {
      SCOPED_TRACE(std::string(query.name) + ", " + policy.name);
      for (const Score start : {higher, high}) {
        std::vector<std::pair<DocId, Score>> want;
        Score threshold = start;
        for (const Hit& hit : all) {
          if (hit.score > threshold) {
            want.emplace_back(hit.doc, hit.score);
            threshold = policy.answer(want.size(), high, higher);
          }
        }
        ASSERT_GT(want.size(), 1u);
        std::vector<std::pair<DocId, Score>> got;
        std::vector<TermScorer> scorers;
        for (const std::size_t t : query.terms) scorers.push_back(segment.scorer(t, weights[t]));
        block_wand(std::move(scorers), start, [&](DocId doc, Score score) {
          got.emplace_back(doc, score);
          return policy.answer(got.size(), high, higher);
        });
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].first, want[i].first) << "report " << i;
          // Sums of more than two terms may be added in another order.
          ASSERT_NEAR(got[i].second, want[i].second, 4e-6f * std::abs(want[i].second)) << "report " << i;
        }
      }
    }
  }
}

// A rare term boosted below zero has a bound below zero (its exact tail
// scores). Once such a term moves on, the running sum before the next term
// grows, and the pivot can fall back onto a document before one at which
// the terms ahead of it were asked for their block bounds: their bounds
// and their next moves must then start from their own documents.
TEST(BlockWand, NegativeBoundsLetThePivotFallBack) {
  std::vector<TermPostingsFixture> segments;
  segments.push_back(zipf_segment(31, 1000, 3, 30));
  const std::vector<scoring::Bm25Weight> plain = global_weights(segments, 10.0f);
  std::mt19937_64 rng(36);
  for (int q = 0; q < 200; ++q) {
    std::vector<std::size_t> query;
    const std::size_t terms = 3 + rng() % 4;
    while (query.size() < terms) {
      const std::size_t t = rng() % 2 ? rng() % 6 : 6 + rng() % (VOCABULARY - 6);
      if (std::find(query.begin(), query.end(), t) == query.end()) query.push_back(t);
    }
    std::vector<scoring::Bm25Weight> weights = plain;
    // One or two rare terms pull scores down.
    const std::size_t negatives = 1 + rng() % 2;
    for (std::size_t i = 0; i < negatives; ++i) {
      const std::size_t rare = VOCABULARY - 1 - i - q % 8;
      if (std::find(query.begin(), query.end(), rare) == query.end()) query.insert(query.begin() + rng() % query.size(), rare);
      weights[rare] = plain[rare].boost_by(-0.25f - 0.5f * static_cast<float>(rng() % 4));
    }
    ASSERT_LT(segments[0].term(query.back()).docs.size() + segments[0].term(VOCABULARY - 1 - q % 8).docs.size(), 2000u);
    const std::vector<Hit> all = exhaustive(segments, weights, query);
    for (const std::size_t k : {1u, 10u}) {
      const std::string context = "query " + std::to_string(q) + " k " + std::to_string(k);
      expect_same_top_k(all, pruned(segments, weights, query, k), k, false, context);
    }
  }
}

TEST(BlockWand, ThresholdEdges) {
  const TermPostingsFixture fx({{{1, 3, 5, 700}, {1, 2, 1, 1}}, {{3, 4, 700, 900}, {1, 1, 3, 1}}},
                               std::vector<std::uint8_t>(1000, 10));
  const std::vector<scoring::Bm25Weight> weights = {fx.weight(0, 10.0f), fx.weight(1, 10.0f)};
  const auto run = [&](Score threshold, bool keep) {
    std::vector<std::pair<DocId, Score>> reported;
    std::vector<TermScorer> scorers;
    scorers.push_back(fx.scorer(0, weights[0]));
    scorers.push_back(fx.scorer(1, weights[1]));
    block_wand(std::move(scorers), threshold, [&](DocId doc, Score score) {
      reported.emplace_back(doc, score);
      return keep ? threshold : score;
    });
    return reported;
  };
  const Score at3 = fx.score(0, 1, weights[0]) + fx.score(1, 0, weights[1]);
  const Score at700 = fx.score(0, 3, weights[0]) + fx.score(1, 2, weights[1]);
  ASSERT_GT(at700, at3);
  // The lowest finite threshold, kept: every document in order, documents
  // on both terms with both scores.
  const auto every = run(std::numeric_limits<Score>::lowest(), true);
  EXPECT_EQ(every, (std::vector<std::pair<DocId, Score>>{{1, fx.score(0, 0, weights[0])},
                                                         {3, at3},
                                                         {4, fx.score(1, 1, weights[1])},
                                                         {5, fx.score(0, 2, weights[0])},
                                                         {700, at700},
                                                         {900, fx.score(1, 3, weights[1])}}));
  // Each report raising the threshold to its score: only improvements.
  const auto rising = run(std::numeric_limits<Score>::lowest(), false);
  ASSERT_FALSE(rising.empty());
  for (std::size_t i = 1; i < rising.size(); ++i) EXPECT_GT(rising[i].second, rising[i - 1].second);
  EXPECT_EQ(rising.back(), (std::pair<DocId, Score>{700, at700}));
  // A score equal to the threshold is not reported; just below it is.
  EXPECT_TRUE(run(at700, true).empty());
  EXPECT_EQ(run(std::nextafter(at700, 0.0f), true), (std::vector<std::pair<DocId, Score>>{{700, at700}}));
  // Bounds that cannot reach the threshold, and a NaN threshold: no call.
  EXPECT_TRUE(run(weights[0].max_score() + weights[1].max_score(), true).empty());
  EXPECT_TRUE(run(std::numeric_limits<Score>::quiet_NaN(), true).empty());
}

}  // namespace
}  // namespace tessary::query
