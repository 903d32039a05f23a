// Batch searches on the pool: queries handed over from the pool's threads as
// they are written, and rows read in place from one block; kept apart from
// the other search tests so that the ThreadSanitizer build compiles only
// these.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/invariant.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/store_with.h"

namespace quorvex::store {
namespace {

using search_fixtures::store_with;

// The generator is taken by reference and moves on with each value drawn, so with a fixed seed the
// data of a test depends on the order of its calls; an added or moved draw changes the vectors
// that come after it.
std::vector<float> random_vector(std::mt19937& rng, std::size_t dims) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dims);
  for (float& x : v) x = normal(rng);
  return v;
}

// The callback counts how often each query index is handed over and looks at that index's outcome
// at the same moment; the outcomes are then compared with a plain batch search of the same
// queries.
TEST(VectorStoreSearchTest, ConcurrentBatchSearchHandsOverEachQueryOnceAfterWritingIt) {
  // Dimension 0 leaves the length to the first vector stored, which is why the refused query below
  // is told that 2 values were expected.
  auto store = store_with(0, Metric::L2, false);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store->set(fmt::format("id{}", i), Vector{{float(i), 0}}, Json::object()).has_value());
  }
  std::vector<Vector> queries;
  // There are more queries than records, so the targets repeat: query 0 and query 200 both lie
  // exactly on id0.
  for (int i = 0; i < 300; ++i) queries.push_back(Vector{{float(i % 200), 0}});
  // One query of the wrong length sits in the middle of the batch, to show that its failure stays
  // in its own place and its neighbours are still answered.
  queries[150] = Vector{{1, 2, 3}};
  // Every place starts as a success without hits. With k = 1 on a filled store no search gives
  // that result, so a place handed over before it was written can be told from a finished one.
  std::vector<StoreResult<std::vector<SearchResult>>> outcomes(queries.size(),
                                                               std::vector<SearchResult>{});
  std::mutex mutex;
  std::vector<int> handed(queries.size(), 0);
  bool written_before_handed = true;
  store->search_batch_into(queries, 1, std::nullopt, std::nullopt, std::nullopt, outcomes,
                           [&](std::size_t begin, std::size_t end) {
                             std::lock_guard guard(mutex);
                             for (std::size_t i = begin; i < end; ++i) {
                               ++handed[i];
                               // A finished outcome is either an error or exactly one hit. The
                               // flag gathers the verdict under the lock and is checked once the
                               // batch has returned.
                               written_before_handed &= !outcomes[i].has_value() || outcomes[i]->size() == 1;
                             }
                           });
  // The pool's join is invisible to ThreadSanitizer (the pool library is not
  // instrumented); taking the callbacks' mutex orders their writes, and the
  // outcomes written before each call, before the reads below.
  std::lock_guard guard(mutex);
  EXPECT_TRUE(written_before_handed);
  // Counting the entries equal to 1 catches both faults at once: a query never handed over stays
  // at 0, and one handed over twice stands at 2.
  EXPECT_EQ(std::count(handed.begin(), handed.end(), 1), static_cast<std::ptrdiff_t>(queries.size()));
  const auto plain = store->search_batch_with_filter(queries, 1, std::nullopt, std::nullopt, std::nullopt);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    ASSERT_EQ(outcomes[i].has_value(), i != 150) << i;
    if (i == 150) {
      EXPECT_EQ(outcomes[i].error().message(), "Query dimension mismatch: expected 2, got 3");
      continue;
    }
    ASSERT_EQ(outcomes[i]->size(), 1u);
    EXPECT_EQ((*outcomes[i])[0].id, fmt::format("id{}", i % 200));
    EXPECT_EQ((*outcomes[i])[0].id, (*plain[i])[0].id);
  }
  // Two places for 300 queries break the rule that there is one outcome for each query, which must
  // throw rather than write past the end.
  std::vector<StoreResult<std::vector<SearchResult>>> too_few(2, std::vector<SearchResult>{});
  EXPECT_THROW(store->search_batch_into(queries, 1, std::nullopt, std::nullopt, std::nullopt, too_few, nullptr),
               InvariantViolation);
}

TEST(VectorStoreSearchTest, ConcurrentBatchOverRowsOfOneBlockGivesWhatVectorsGive) {
  std::mt19937 rng(7);
  auto store = store_with(0, Metric::Cosine, false);
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(store->set(fmt::format("id{}", i), Vector{random_vector(rng, 8)}, Json::object()).has_value());
  }
  // Runs the same queries twice with k = 5, once from the rows of a block and once from separate
  // vectors, and returns both sets of outcomes for comparison. The vectors must hold the same
  // values as the rows, in the same order.
  const auto outcomes_of = [&](const QueryRows& rows, const std::vector<Vector>& vectors) {
    std::vector<StoreResult<std::vector<SearchHit>>> from_rows(rows.count, std::vector<SearchHit>{});
    std::vector<StoreResult<std::vector<SearchHit>>> from_vectors(vectors.size(), std::vector<SearchHit>{});
    // As above: the callbacks' mutex orders the pool's writes before the reads.
    std::mutex mutex;
    // The range is ignored, because the callback is there only for its lock: each pool thread
    // releases the mutex after writing its outcomes, and the guard taken before the return
    // acquires it.
    const auto searched = [&](std::size_t, std::size_t) { std::lock_guard guard(mutex); };
    store->search_batch_hits_into(rows, 5, std::nullopt, std::nullopt, std::nullopt, from_rows, searched);
    store->search_batch_hits_into(std::span<const Vector>(vectors), 5, std::nullopt, std::nullopt, std::nullopt,
                                  from_vectors, searched);
    std::lock_guard guard(mutex);
    return std::make_pair(std::move(from_rows), std::move(from_vectors));
  };
  // 40 rows of 8 values, among them a row with a NaN and an all-zero row:
  // each fails alone, with the text its own search gives.
  std::vector<float> block;
  for (int q = 0; q < 40; ++q) {
    const std::vector<float> row = random_vector(rng, 8);
    block.insert(block.end(), row.begin(), row.end());
  }
  // Index 5 * 8 + 3 = 43 is the fourth value of row 5, so only that row holds the NaN.
  block[5 * 8 + 3] = std::numeric_limits<float>::quiet_NaN();
  // Values 88 to 95 are the whole of row 11. A zero vector has no direction, so a cosine search
  // refuses it.
  std::fill(block.begin() + 11 * 8, block.begin() + 12 * 8, 0.0f);
  struct Case {
    const char* name;
    QueryRows rows;
  };
  // The shorter shapes reuse the start of the block: three rows of 5 read its first 15 values. The
  // last case pairs a null pointer with a count of 0, so there is nothing to read through it.
  const std::vector<Case> cases = {
      {"forty rows", QueryRows{block.data(), 40, 8}},
      {"rows of another length", QueryRows{block.data(), 3, 5}},
      {"rows without values", QueryRows{block.data(), 2, 0}},
      {"no rows", QueryRows{nullptr, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Vector> vectors;
    for (std::size_t q = 0; q < c.rows.count; ++q) {
      const std::span<const float> row = c.rows.row(q);
      vectors.push_back(Vector{{row.begin(), row.end()}});
    }
    const auto [from_rows, from_vectors] = outcomes_of(c.rows, vectors);
    ASSERT_EQ(from_rows.size(), c.rows.count);
    // Of the forty rows only the two bad ones fail; rows of a wrong length all do.
    std::size_t failed = 0;
    for (const auto& outcome : from_rows) failed += !outcome.has_value();
    // The cases work out as 2 failures for forty rows of 8, 0 for no rows, and every row for the
    // lengths 5 and 0, which are 3 and 2 failures.
    EXPECT_EQ(failed, c.rows.dimensions == 8 ? (c.rows.count == 40 ? 2u : 0u) : c.rows.count);
    for (std::size_t q = 0; q < from_rows.size(); ++q) {
      ASSERT_EQ(from_rows[q].has_value(), from_vectors[q].has_value()) << q;
      if (!from_rows[q]) {
        EXPECT_EQ(from_rows[q].error().message(), from_vectors[q].error().message());
        continue;
      }
      EXPECT_EQ(from_rows[q]->size(), 5u) << q;
      ASSERT_EQ(from_rows[q]->size(), from_vectors[q]->size());
      for (std::size_t h = 0; h < from_rows[q]->size(); ++h) {
        EXPECT_EQ((*from_rows[q])[h].id, (*from_vectors[q])[h].id);
        // Comparing the bits allows no rounding difference between the two ways of reading a
        // query, and would also tell 0 from -0, which == does not.
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*from_rows[q])[h].distance),
                  std::bit_cast<std::uint32_t>((*from_vectors[q])[h].distance));
      }
    }
  }
}

TEST(VectorStoreSearchTest, ConcurrentBatchSearchedOutOfArrivalOrderGivesEachQueryItsOwnHits) {
  // A batch large enough to be searched in locality order, over clustered
  // records whose graph has upper levels, with refused queries among the
  // rest: every outcome must be the one its query gets searched alone, and
  // every query handed over once.
  struct Case {
    const char* name;
    Metric metric;
    bool quantization;
  };
  const std::vector<Case> cases = {
      {"l2", Metric::L2, false},
      {"cosine", Metric::Cosine, false},
      {"inner product", Metric::InnerProduct, false},
      {"l2 over sq8 codes", Metric::L2, true},
  };
  constexpr std::size_t DIMS = 8;
  std::mt19937 rng(11);
  std::vector<std::vector<float>> centres;
  // The centres are spread six times as wide as the unit noise that near_a_centre adds around
  // them, so the records fall into groups.
  for (int c = 0; c < 12; ++c) {
    std::vector<float> centre = random_vector(rng, DIMS);
    for (float& x : centre) x *= 6.0f;
    centres.push_back(std::move(centre));
  }
  const auto near_a_centre = [&] {
    std::vector<float> v = random_vector(rng, DIMS);
    const std::vector<float>& centre = centres[rng() % centres.size()];
    for (std::size_t d = 0; d < DIMS; ++d) v[d] += centre[d];
    return v;
  };
  std::vector<std::vector<float>> records;
  for (int i = 0; i < 1200; ++i) records.push_back(near_a_centre());
  std::vector<Vector> queries;
  for (int q = 0; q < 300; ++q) queries.push_back(Vector{near_a_centre()});
  // The two refused queries fail for different reasons, query 7 for its NaN and query 200 for its
  // length, so both kinds pass through the reordered batch.
  queries[7].data[2] = std::numeric_limits<float>::quiet_NaN();
  queries[200] = Vector{{1, 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = store_with(0, c.metric, c.quantization);
    for (std::size_t i = 0; i < records.size(); ++i) {
      ASSERT_TRUE(store->set(fmt::format("id{}", i), Vector{records[i]}, Json::object()).has_value());
    }
    // The index is made ready before the batch, so the batch and the single searches that follow
    // work on the same finished graph.
    ASSERT_TRUE(store->ensure_index_ready().has_value());
    std::vector<StoreResult<std::vector<SearchResult>>> outcomes(queries.size(), std::vector<SearchResult>{});
    std::mutex mutex;
    std::vector<int> handed(queries.size(), 0);
    store->search_batch_into(queries, 6, 24, std::nullopt, std::nullopt, outcomes,
                             [&](std::size_t begin, std::size_t end) {
                               std::lock_guard guard(mutex);
                               for (std::size_t i = begin; i < end; ++i) ++handed[i];
                             });
    std::lock_guard guard(mutex);
    EXPECT_EQ(std::count(handed.begin(), handed.end(), 1), static_cast<std::ptrdiff_t>(queries.size()));
    for (std::size_t q = 0; q < queries.size(); ++q) {
      // The optional arguments come in another order here: the batch call takes ef before the
      // filter, the single search takes it after. Both run with k = 6 and ef = 24, without which
      // their hits could differ.
      const auto alone = store->search_with_options(queries[q], 6, std::nullopt, 24, std::nullopt);
      ASSERT_EQ(outcomes[q].has_value(), alone.has_value()) << q;
      // Agreement with the single search would also hold if both refused too much, so this line
      // pins the refusals to queries 7 and 200.
      ASSERT_EQ(outcomes[q].has_value(), q != 7 && q != 200) << q;
      if (!alone) {
        EXPECT_EQ(outcomes[q].error().message(), alone.error().message()) << q;
        continue;
      }
      ASSERT_EQ(outcomes[q]->size(), alone->size()) << q;
      for (std::size_t h = 0; h < alone->size(); ++h) {
        EXPECT_EQ((*outcomes[q])[h].id, (*alone)[h].id) << q;
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*outcomes[q])[h].distance),
                  std::bit_cast<std::uint32_t>((*alone)[h].distance))
            << q;
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::store
