/*
 * Tests top-k selection, the index's writers and its searches against simpler computations of the
 * same results. IndexModel receives the same random edits as a SparseIndex, and the two are
 * compared after each step. Searches are compared with expected_hits, which scores the vectors one
 * by one with reference_dot, sorts and cuts. Small fixed cases pin replacement, moves, filtering
 * and zero scores. The generators have fixed seeds, so a failing step or query comes back on the
 * next run.
 */
#include "src/vector/sparse/sparse_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/common/float_order.h"
#include "tests/cpp/sparse/sparse_test_util.h"

namespace quorvex::sparse {
namespace {

using testing::make_vector;
using testing::random_vector;
using testing::reference_dot;

// As k, this exposes arithmetic that would overflow, such as k + 1, which wraps to 0.
constexpr std::size_t K_MAX = std::numeric_limits<std::size_t>::max();
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Comparing bit patterns tells -0 from +0, which == treats as equal, and lets a NaN equal itself.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

struct TopKCase {
  std::string name;
  std::vector<SlotScore> scores;
  std::size_t k;
  // Expected result as runs of equal scores; order inside a run is free.
  std::vector<std::vector<SlotScore>> runs;
};

// Checks the order between runs but not inside one. For runs {9, 4} and {2}, positions 0 and 1 are
// compared as a set, then position 2 alone. The total size is asserted first, which keeps got[at]
// in range.
void expect_runs(const std::vector<SlotScore>& got, const std::vector<std::vector<SlotScore>>& runs) {
  std::size_t expected_size = 0;
  for (const auto& run : runs) expected_size += run.size();
  ASSERT_EQ(got.size(), expected_size);
  std::size_t at = 0;
  for (const auto& run : runs) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> want;
    std::set<std::pair<std::uint32_t, std::uint32_t>> have;
    for (std::size_t i = 0; i < run.size(); ++i, ++at) {
      want.insert({run[i].slot, bits(run[i].score)});
      have.insert({got[at].slot, bits(got[at].score)});
    }
    // `at` has already moved past the run, so the printed position is one beyond its last element.
    EXPECT_EQ(have, want) << "run ending at position " << at;
  }
}

TEST(TopKFromScoresTest, SelectionAndOrderTable) {
  const float neg_nan = -NAN_F;
  // Choosing what stays and ordering what stayed follow different rules for zeros. With k = 1, +0
  // at slot 1 and -0 at slot 2 tie, so the higher slot 2 is kept. With k = 2 both stay, and +0 is
  // listed before -0.
  const std::vector<TopKCase> cases = {
      {"higher slot wins the last place", {{4, 1.0f}, {9, 1.0f}, {2, 0.5f}}, 1, {{{9, 1.0f}}}},
      {"both tied slots when they fit", {{4, 1.0f}, {9, 1.0f}, {2, 0.5f}}, 2, {{{9, 1.0f}, {4, 1.0f}}}},
      {"k above the count keeps all", {{4, 1.0f}, {9, 1.0f}, {2, 0.5f}}, 50,
       {{{9, 1.0f}, {4, 1.0f}}, {{2, 0.5f}}}},
      {"largest k does not wrap", {{4, 1.0f}, {2, 0.5f}}, K_MAX, {{{4, 1.0f}}, {{2, 0.5f}}}},
      {"k zero", {{4, 1.0f}}, 0, {}},
      {"no scores", {}, 3, {}},
      {"negative scores fill the list below positive ones", {{1, -1.0f}, {2, -3.0f}, {3, 0.5f}}, 3,
       {{{3, 0.5f}}, {{1, -1.0f}}, {{2, -3.0f}}}},
      {"negative scores lose to positive ones", {{1, -1.0f}, {2, -3.0f}, {3, 0.5f}}, 1, {{{3, 0.5f}}}},
      {"NaN left out, infinities kept", {{1, NAN_F}, {2, INF}, {3, -INF}, {4, 0.0f}, {5, -2.0f}}, 5,
       {{{2, INF}}, {{4, 0.0f}}, {{5, -2.0f}}, {{3, -INF}}}},
      {"a NaN of either sign takes no place", {{1, neg_nan}, {2, 1.0f}, {3, NAN_F}}, 1, {{{2, 1.0f}}}},
      {"only NaN scores give nothing", {{1, neg_nan}, {3, NAN_F}}, 2, {}},
      {"zeros tie in selection", {{1, 0.0f}, {2, -0.0f}}, 1, {{{2, -0.0f}}}},
      {"positive zero sorts before negative zero", {{2, -0.0f}, {1, 0.0f}}, 2,
       {{{1, 0.0f}}, {{2, -0.0f}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scores are keyed by slot, so the slots within one case must be distinct; a repeat would
    // overwrite the earlier score.
    ScoreMap scores;
    for (const SlotScore& entry : c.scores) scores[entry.slot] = entry.score;
    expect_runs(top_k_from_scores(std::move(scores), c.k), c.runs);
  }
}

// A plain reference for SparseIndex. Its invariant: a slot appears in the list of a dimension
// exactly when its vector has that dimension, and no empty list is kept. Lists hold their elements
// in the order they were added, which the index has to reproduce too.
class IndexModel {
 public:
  // Removing first makes a replacement drop the old elements and append the new ones at the end,
  // instead of leaving two elements for one slot.
  void insert(std::uint32_t slot, const SparseVector& vector) {
    remove(slot);
    for (std::size_t i = 0; i < vector.size(); ++i) {
      postings_[vector.indices()[i]].push_back({slot, vector.values()[i]});
    }
    // An empty vector is stored as well: it counts towards the length without adding a posting.
    vectors_[slot] = vector;
  }
  // The stored vector tells which lists to visit, so it must be erased last. An absent slot
  // changes nothing.
  void remove(std::uint32_t slot) {
    const auto found = vectors_.find(slot);
    if (found == vectors_.end()) return;
    for (const std::uint32_t d : found->second.indices()) {
      std::erase_if(postings_[d], [slot](const PostingElement& e) { return e.id == slot; });
      // Dropping the emptied list keeps postings_.size() equal to the number of dimensions in use,
      // which expect_matches compares.
      if (postings_[d].empty()) postings_.erase(d);
    }
    vectors_.erase(found);
  }
  // Renames the element where it stands, so the list order survives. The target slot must hold no
  // vector, since its postings are not cleared here; the random test meets this by moving to a
  // newly assigned slot.
  void remap(std::uint32_t old_slot, std::uint32_t new_slot) {
    const auto found = vectors_.find(old_slot);
    if (found == vectors_.end()) return;
    for (const std::uint32_t d : found->second.indices()) {
      for (auto& e : postings_[d]) {
        if (e.id == old_slot) {
          e.id = new_slot;
          // A vector has distinct dimensions, so a list holds at most one element per slot and the
          // rest need not be scanned.
          break;
        }
      }
    }
    vectors_[new_slot] = found->second;
    vectors_.erase(old_slot);
  }
  // Keeps the slots found in the mapping, renumbered, and drops the others. New maps are built
  // because renumbering in place could collide, for instance 2 becoming 1 while the old 1 is still
  // there. A dimension is created by its first surviving element, so lists that lose everything
  // disappear.
  void compact(const absl::flat_hash_map<std::uint32_t, std::uint32_t>& old_to_new) {
    std::map<std::uint32_t, std::vector<PostingElement>> postings;
    for (const auto& [d, list] : postings_) {
      for (const auto& e : list) {
        if (old_to_new.contains(e.id)) postings[d].push_back({old_to_new.at(e.id), e.weight});
      }
    }
    std::map<std::uint32_t, SparseVector> vectors;
    for (const auto& [slot, vector] : vectors_) {
      if (old_to_new.contains(slot)) vectors[old_to_new.at(slot)] = vector;
    }
    postings_ = std::move(postings);
    vectors_ = std::move(vectors);
  }

  // The two totals catch entries beyond `dims` and `slots`, which the loops do not visit. Inside
  // the bounds, the index must return null exactly where the model has nothing.
  void expect_matches(const SparseIndex& index, std::uint32_t dims, std::uint32_t slots) const {
    EXPECT_EQ(index.len(), vectors_.size());
    EXPECT_EQ(index.dimension_count(), postings_.size());
    for (std::uint32_t d = 0; d < dims; ++d) {
      const PostingList* list = index.posting_list(d);
      const auto want = postings_.find(d);
      if (want == postings_.end()) {
        EXPECT_EQ(list, nullptr) << "dimension " << d;
      } else {
        ASSERT_NE(list, nullptr) << "dimension " << d;
        EXPECT_EQ(list->elements, want->second) << "dimension " << d;
      }
    }
    for (std::uint32_t s = 0; s < slots; ++s) {
      const SparseVector* vector = index.vector(s);
      const auto want = vectors_.find(s);
      if (want == vectors_.end()) {
        EXPECT_EQ(vector, nullptr) << "slot " << s;
      } else {
        ASSERT_NE(vector, nullptr) << "slot " << s;
        EXPECT_EQ(*vector, want->second) << "slot " << s;
      }
    }
  }

  const std::map<std::uint32_t, SparseVector>& vectors() const { return vectors_; }

 private:
  std::map<std::uint32_t, std::vector<PostingElement>> postings_;
  std::map<std::uint32_t, SparseVector> vectors_;
};

// Out of ten draws, five insert, two remove, two move a slot and one compacts. The index and the
// model get identical calls, and all of their state within the bounds is compared after each one.
TEST(SparseIndexTest, WritersKeepPostingsInStepWithVectors) {
  constexpr std::uint32_t DIMS = 24;
  std::mt19937 rng(7);
  SparseIndex index;
  IndexModel model;
  // Stays above each slot in use, which is what makes next_slot++ a free slot for inserts and
  // moves.
  std::uint32_t next_slot = 0;
  std::uniform_int_distribution<int> op_dist(0, 9);
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const int op = op_dist(rng);
    // The range is inclusive and ends past the slots in use, so operations also hit absent slots.
    // It is valid even when next_slot is 0.
    std::uniform_int_distribution<std::uint32_t> slot_dist(0, next_slot + 1);
    if (op < 5) {
      // Mostly fresh slots, sometimes an existing one (replacement).
      const std::uint32_t slot = op < 3 ? next_slot++ : slot_dist(rng);
      // A drawn slot can lie at or past the bound: with next_slot 10 and slot 11, the bound
      // becomes 12.
      next_slot = std::max(next_slot, slot + 1);
      const SparseVector vector = random_vector(rng, DIMS, 6, false);
      index.insert(slot, vector);
      model.insert(slot, vector);
    } else if (op < 7) {
      const std::uint32_t slot = slot_dist(rng);
      index.remove(slot);
      model.remove(slot);
    } else if (op < 9) {
      // As the store does: an id moves to a freshly assigned slot.
      const std::uint32_t old_slot = slot_dist(rng);
      const std::uint32_t new_slot = next_slot++;
      index.remap_slot(old_slot, new_slot);
      model.remap(old_slot, new_slot);
    } else {
      absl::flat_hash_map<std::uint32_t, std::uint32_t> old_to_new;
      std::uint32_t renumbered = 0;
      for (std::uint32_t s = 0; s < next_slot; ++s) {
        // Keeps about three slots in four and numbers them without gaps in ascending order. Slots
        // without a vector are in the mapping too, so it may name slots the index does not hold.
        if (rng() % 4 != 0) old_to_new[s] = renumbered++;
      }
      index.compact(old_to_new);
      model.compact(old_to_new);
      // The survivors now occupy numbers below `renumbered`, so fresh slots can start there again.
      next_slot = renumbered;
    }
    model.expect_matches(index, DIMS, next_slot + 2);
    // Stops at the first step that differs, since later steps would mostly repeat the same
    // mismatch.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SparseIndexTest, ReplacingAndMovingASlot) {
  SparseIndex index;
  index.insert(1, make_vector({{10, 1.0f}, {20, 2.0f}}));
  index.insert(2, make_vector({{10, 3.0f}}));
  index.insert(1, make_vector({{10, 5.0f}, {30, 6.0f}}));
  // The second vector wins, with one element per dimension, appended after
  // what stayed; dimension 20 lost its only element and is gone.
  EXPECT_EQ(index.posting_list(10)->elements, (std::vector<PostingElement>{{2, 3.0f}, {1, 5.0f}}));
  EXPECT_EQ(index.posting_list(20), nullptr);
  EXPECT_EQ(index.posting_list(30)->elements, (std::vector<PostingElement>{{1, 6.0f}}));
  EXPECT_EQ(index.len(), 2u);

  // A move keeps the element's place in its list.
  index.remap_slot(2, 7);
  EXPECT_EQ(index.posting_list(10)->elements, (std::vector<PostingElement>{{7, 3.0f}, {1, 5.0f}}));
  EXPECT_EQ(index.vector(2), nullptr);
  EXPECT_EQ(*index.vector(7), make_vector({{10, 3.0f}}));

  // Moving onto a slot that holds a vector replaces it without leaving its
  // postings behind.
  index.remap_slot(7, 1);
  EXPECT_EQ(index.posting_list(10)->elements, (std::vector<PostingElement>{{1, 3.0f}}));
  // Only the vector that slot 1 lost had dimension 30, so its list went with it.
  EXPECT_EQ(index.posting_list(30), nullptr);
  EXPECT_EQ(index.len(), 1u);
  index.remove(1);
  EXPECT_TRUE(index.is_empty());
  EXPECT_EQ(index.dimension_count(), 0u);
}

struct SearchCase {
  std::string name;
  bool coarse_weights;  // many equal scores
  std::size_t k;
  int filter;  // 0: none; n > 0: slots divisible by n; -1: empty bitmap
  // Spacing of the slot numbers: 1 keeps them dense, so that searches score
  // into an array by slot; wide spacing makes them score in a hash map.
  std::uint32_t stride = 1;
};

// The expected hits: every slot sharing a dimension with the query (and
// allowed), ranked by score with the higher slot winning ties, first k.
std::vector<SlotScore> expected_hits(const std::map<std::uint32_t, SparseVector>& vectors,
                                     const SparseVector& query, std::size_t k,
                                     const std::optional<RoaringBitmap>& allowed) {
  std::vector<SlotScore> all;
  for (const auto& [slot, vector] : vectors) {
    if (allowed && !allowed->contains(slot)) continue;
    // reference_dot returns no value when no dimension is shared, so a score of exactly 0 still
    // makes the slot a hit.
    if (const auto score = reference_dot(query, vector)) all.push_back({slot, *score});
  }
  // A positive comparison puts the higher score first. Slots are distinct map keys, so the
  // tie-break leaves no two entries equal and the cut at k is well defined.
  std::sort(all.begin(), all.end(), [](const SlotScore& a, const SlotScore& b) {
    const auto by_score = candidate_distance_cmp(a.score, b.score);
    return by_score != 0 ? by_score > 0 : a.slot > b.slot;
  });
  // The size test matters: resize with a k above the size would grow the list with made-up
  // entries, or fail outright for K_MAX.
  if (all.size() > k) all.resize(k);
  return all;
}

TEST(SparseIndexTest, SearchMatchesExactDotProduct) {
  const std::vector<SearchCase> cases = {
      {"top 10", false, 10, 0},
      {"top 10 with ties", true, 10, 0},
      {"top 1 with ties", true, 1, 0},
      {"every candidate", false, 100000, 0},
      {"largest k", true, K_MAX, 0},
      {"filtered top 10", false, 10, 3},
      {"filtered top 10 with ties", true, 10, 5},
      {"filtered, largest k", true, K_MAX, 2},
      {"filter allowing nothing", false, 10, -1},
      {"spread slots, top 10 with ties", true, 10, 0, 1000},
      {"spread slots, largest k", false, K_MAX, 0, 1000},
      {"spread slots, filtered top 10", true, 10, 3, 1000},
  };
  constexpr std::uint32_t DIMS = 300;
  constexpr std::uint32_t RECORDS = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded anew in each case, so a case gives the same data whichever cases run before it.
    std::mt19937 rng(42);
    SparseIndex index;
    std::map<std::uint32_t, SparseVector> vectors;
    // Turns a record number into its slot: record 7 is slot 7 with stride 1 and slot 7000 with
    // stride 1000.
    const auto at = [&c](std::uint32_t n) { return n * c.stride; };
    for (std::uint32_t n = 0; n < RECORDS; ++n) {
      vectors[at(n)] = random_vector(rng, DIMS, 12, c.coarse_weights);
      index.insert(at(n), vectors[at(n)]);
    }
    // Some churn, so that scoring sees lists that were edited.
    for (std::uint32_t n = 0; n < RECORDS; n += 7) {
      index.remove(at(n));
      vectors.erase(at(n));
    }
    // Visits 5, 16, 27, 38, 49 and so on. Some, such as 49, were removed by the loop above and are
    // skipped.
    for (std::uint32_t n = 5; n < RECORDS; n += 11) {
      if (!vectors.contains(at(n))) continue;
      // Starts beyond the original records, so a move does not land on an occupied slot.
      const std::uint32_t moved = at(RECORDS + n);
      index.remap_slot(at(n), moved);
      vectors[moved] = vectors[at(n)];
      vectors.erase(at(n));
    }
    // Unset means an unfiltered search, while a set but empty bitmap must yield no hits; filter -1
    // produces the second.
    std::optional<RoaringBitmap> allowed;
    if (c.filter != 0) {
      allowed.emplace();
      // Runs to twice RECORDS because moved records have numbers from 2005 up to below 4000.
      for (std::uint32_t n = 0; c.filter > 0 && n < 2 * RECORDS; ++n) {
        if (n % static_cast<std::uint32_t>(c.filter) == 0) allowed->add(at(n));
      }
    }

    for (int q = 0; q < 40; ++q) {
      // The last query uses dimensions that no record has.
      const SparseVector query = q == 39 ? make_vector({{DIMS + 1, 1.0f}, {DIMS + 9, -2.0f}})
                                         : random_vector(rng, DIMS, 20, c.coarse_weights);
      const auto want = expected_hits(vectors, query, c.k, allowed);
      const auto got = allowed ? index.search_filtered(query, c.k, *allowed) : index.search(query, c.k);
      // The loop below indexes `want` by positions in `got`, so the sizes have to agree first.
      ASSERT_EQ(got.size(), want.size()) << "query " << q;
      std::set<std::uint32_t> got_slots;
      std::set<std::uint32_t> want_slots;
      for (std::size_t i = 0; i < got.size(); ++i) {
        got_slots.insert(got[i].slot);
        want_slots.insert(want[i].slot);
        // Bit-identical: the index must accumulate in the stated order.
        const auto exact = reference_dot(query, vectors.at(got[i].slot));
        ASSERT_TRUE(exact.has_value());
        EXPECT_EQ(bits(got[i].score), bits(*exact)) << "slot " << got[i].slot;
        EXPECT_EQ(bits(got[i].score), bits(want[i].score)) << "rank " << i;
        if (i > 0) {
          EXPECT_FALSE(total_less(got[i - 1].score, got[i].score)) << "rank " << i;
        }
      }
      // Slots are compared as a set because equal scores may come in any order. This still checks
      // the tie at the cut, where the higher slots must be the ones kept.
      EXPECT_EQ(got_slots, want_slots) << "query " << q;
    }
    EXPECT_TRUE(index.search(make_vector({{1, 1.0f}}), 0).empty());
    EXPECT_TRUE(index.search_filtered(make_vector({{1, 1.0f}}), 0, RoaringBitmap{1, 2, 3}).empty());
  }
}

TEST(SparseIndexTest, FilteredSearchFindsAllowedSlotsBehindBetterOnes) {
  // The allowed slot ranks last overall; walking the postings under the
  // bitmap must still find it with k = 1.
  SparseIndex index;
  for (std::uint32_t slot = 0; slot < 50; ++slot) {
    index.insert(slot, make_vector({{3, 100.0f - static_cast<float>(slot)}}));
  }
  const auto hits = index.search_filtered(make_vector({{3, 1.0f}}), 1, RoaringBitmap{49});
  ASSERT_EQ(hits.size(), 1u);
  // Slot 49 has weight 100 - 49 = 51, the lowest of the fifty, and the query weight is 1.
  EXPECT_EQ(hits[0], (SlotScore{49, 51.0f}));
}

// Slot 0 scores 1 * 1 + 1 * -1 = 0 and must be listed ahead of slot 1 with -2. A zero sum
// therefore cannot stand for a slot that was not reached.
TEST(SparseIndexTest, ScoresThatCancelToZeroAreStillCandidates) {
  SparseIndex index;
  index.insert(0, make_vector({{1, 1.0f}, {2, 1.0f}}));
  index.insert(1, make_vector({{1, -2.0f}}));
  const auto hits = index.search(make_vector({{1, 1.0f}, {2, -1.0f}}), 10);
  EXPECT_EQ(hits, (std::vector<SlotScore>{{0, 0.0f}, {1, -2.0f}}));
}

}  // namespace
}  // namespace quorvex::sparse
