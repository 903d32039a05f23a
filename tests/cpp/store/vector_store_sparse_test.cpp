// The store's sparse side: sparse and hybrid writes, the index kept in step
// with record writes, sparse search against an exact reference on both
// filter paths, the fused search, the checkpoint choice and the flush blob.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/vask/record_source.h"
#include "src/vask/vask_file.h"
#include "src/vector/store/recovery.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/sparse/sparse_test_util.h"
#include "tests/cpp/store/fake_backend.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

namespace fs = std::filesystem;
using metadata::MetadataFilter;
using sparse::SparseVector;
using sparse::testing::make_vector;
using sparse::testing::random_vector;
using sparse::testing::reference_dot;
using testing::BackendJournal;
using testing::FakeBackend;

// Both search entry points must return this text whole, so the tests compare the full message
// rather than a part of it.
constexpr std::string_view NOT_ENABLED = "Sparse index not enabled. Call enable_sparse() first";

// A size of 0 leaves the dimensions open until the first dense write fixes them. The later tests
// that expect dimensions() to be 0 rely on this.
std::unique_ptr<VectorStore> memory_store(std::size_t dimensions) {
  VectorStoreOptions options;
  options.dimensions = dimensions;
  auto store = options.build();
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

// The journal is shared between the test and the fake, because the fake itself moves into the
// store and can't be reached afterwards. Only calls made after this point are recorded, so attach
// it before the writes under test.
std::shared_ptr<BackendJournal> attach_fake(VectorStore& store) {
  auto journal = std::make_shared<BackendJournal>();
  store.set_storage_backend_for_testing(std::make_unique<FakeBackend>(journal));
  return journal;
}

Vector vec(std::initializer_list<float> values) { return Vector{std::vector<float>(values)}; }

// The order of the results is kept, so comparing the returned list checks the ranking as well as
// the membership.
std::vector<std::string> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> ids;
  for (const SearchResult& r : results) ids.push_back(r.id);
  return ids;
}

// Without an index both searches fail, rather than answering with an empty list. The first sparse
// write or enable_sparse() creates the index, and enabling again must not replace it with a fresh
// one.
TEST(SparseStoreTest, IndexIsOptionalAndEnablingIsIdempotent) {
  auto store = memory_store(2);
  EXPECT_FALSE(store->has_sparse());
  const auto missing = store->sparse_search(make_vector({{1, 1.0f}}), 5, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), NOT_ENABLED);
  // The sparse query is empty and alpha is 0, yet the call must still report the missing index. A
  // query with nothing to look up is no excuse for an empty success.
  const auto hybrid = store->hybrid_sparse_search(vec({0, 0}), make_vector({}), 5, std::nullopt, 0.0f);
  ASSERT_FALSE(hybrid.has_value());
  EXPECT_EQ(hybrid.error().message(), NOT_ENABLED);

  store->enable_sparse();
  ASSERT_TRUE(store->set_sparse("a", make_vector({{1, 2.0f}}), Json::object()).has_value());
  store->enable_sparse();  // leaves the vector in place
  EXPECT_TRUE(store->has_sparse());
  EXPECT_EQ(store->sparse_vector("a"), make_vector({{1, 2.0f}}));

  // k = 0 answers nothing on every path.
  const MetadataFilter indexed = MetadataFilter::Eq{"x", Json(1)};
  // Ne goes down the predicate path while Eq is answered by the metadata index, so the loop below
  // meets the unfiltered, bitmap and predicate paths in turn.
  const MetadataFilter predicate = MetadataFilter::Ne{"x", Json(1)};
  for (const std::optional<MetadataFilter>& filter :
       {std::optional<MetadataFilter>(), std::optional(indexed), std::optional(predicate)}) {
    const auto none = store->sparse_search(make_vector({{1, 1.0f}}), 0, filter);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
}

// set_sparse takes one of two routes. An unknown id gets a new record with a zero dense vector,
// while a known id is updated in place without changing its slot. Both routes log the whole
// record, and both must leave the store untouched when the log fails.
TEST(SparseStoreTest, SetSparseOfNewAndExistingIds) {
  auto store = memory_store(3);
  auto journal = attach_fake(*store);
  // With a threshold of 1 a single logged entry already makes a checkpoint due, so the absence of
  // one in the journal below shows that set_sparse doesn't start it.
  store->set_checkpoint_threshold_for_testing(1);

  // A new id: zero dense vector, metadata indexed, one logged entry, no
  // vector-index node and no checkpoint whatever the log length.
  ASSERT_TRUE(store->set_sparse("new", make_vector({{10, 0.5f}, {42, 1.2f}}), Json{{"g", 1}}));
  EXPECT_EQ(store->get("new")->first, (std::vector<float>{0, 0, 0}));
  // The zero vector only fills the dense place of the record. Putting it in the vector index would
  // make a sparse-only record a neighbour of dense queries.
  EXPECT_FALSE(store->has_engine());
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"g", Json(1)}), 1u);
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"insert:new", "sync"}));

  // An existing id keeps its slot and dense vector; metadata and sparse
  // vector are replaced.
  const auto slot = store->set("dense", vec({1, 2, 3}), Json{{"g", 1}});
  ASSERT_TRUE(slot.has_value());
  // The dense write above left its own entries in the journal. They are cleared so that the exact
  // comparison below sees nothing but the two set_sparse calls.
  journal->calls.clear();
  journal->checkpoint_dirty.clear();
  // The first call attaches a sparse vector to a record that had none, and the second replaces one
  // that is already there. The two cases change the index differently, so both are run.
  ASSERT_TRUE(store->set_sparse("dense", make_vector({{7, 1.0f}}), Json{{"g", 2}}));
  ASSERT_TRUE(store->set_sparse("dense", make_vector({{8, 3.0f}}), Json{{"g", 2}}));
  EXPECT_EQ(store->records().get_slot("dense"), static_cast<std::uint32_t>(*slot));
  EXPECT_EQ(store->get("dense")->first, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(store->get("dense")->second, (Json{{"g", 2}}));
  // Only "new" still has g = 1. A count of 2 would mean that "dense" was added under g = 2 without
  // being taken out of its old entry in the metadata index.
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"g", Json(1)}), 1u);
  EXPECT_EQ(store->sparse_vector("dense"), make_vector({{8, 3.0f}}));
  EXPECT_EQ(journal->calls,
            (std::vector<std::string>{"insert:dense", "sync", "insert:dense", "sync"}));
  EXPECT_TRUE(journal->checkpoint_dirty.empty());

  // The old vector's dimension is gone from the index.
  const auto stale = store->sparse_search(make_vector({{7, 1.0f}}), 10, std::nullopt);
  // No other record uses dimension 7 ("new" holds 10 and 42), so a hit here could only come from
  // an entry left behind by the replaced vector.
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->empty());

  // A log failure leaves nothing: no record, no sparse vector, and the
  // existing record keeps its metadata.
  journal->fail_sync = true;
  // The failure has to be met before the record, the metadata index or the sparse index shows the
  // write. Otherwise memory would hold a record that a reopen could not bring back.
  EXPECT_FALSE(store->set_sparse("late", make_vector({{1, 1.0f}}), Json::object()));
  EXPECT_FALSE(store->contains("late"));
  EXPECT_FALSE(store->sparse_vector("late").has_value());
  EXPECT_FALSE(store->set_sparse("dense", make_vector({{9, 1.0f}}), Json{{"g", 3}}));
  EXPECT_EQ(store->get("dense")->second, (Json{{"g", 2}}));
  // The vector from the last successful write must still be there: {8: 3.0}, not the {9: 1.0} of
  // the failed call.
  EXPECT_EQ(store->sparse_vector("dense"), make_vector({{8, 3.0f}}));
}

// An id that is too long is refused at the write. If it were accepted, the record would exist in
// memory but vanish when the log is replayed.
TEST(SparseStoreTest, SetSparseRefusesWhatTheLogReadersWouldDrop) {
  auto store = memory_store(2);
  // One character over the limit is the smallest length that must be refused.
  const std::string long_id(MAX_ID_LENGTH + 1, 'x');
  EXPECT_FALSE(store->set_sparse(long_id, make_vector({{1, 1.0f}}), Json::object()));
  EXPECT_EQ(store->len(), 0u);
  // The refusal comes before the index is created, so a failed first write doesn't switch the
  // sparse side on.
  EXPECT_FALSE(store->has_sparse());
}

// The sparse index is keyed by slot, while dense writes give an id a new slot. Each such write
// must therefore carry the sparse vector over to the new slot, and a delete must remove it.
TEST(SparseStoreTest, RecordWritesKeepTheSparseVectorWithItsId) {
  auto store = memory_store(2);
  ASSERT_TRUE(store->set_hybrid_sparse("a", vec({1, 0}), make_vector({{1, 1.0f}}), Json::object()));
  ASSERT_TRUE(store->set_hybrid_sparse("b", vec({0, 1}), make_vector({{1, 2.0f}}), Json::object()));
  ASSERT_TRUE(store->set_hybrid_sparse("c", vec({1, 1}), make_vector({{1, 3.0f}}), Json::object()));

  // A single set moves "a" to a new slot, and its sparse vector follows.
  ASSERT_TRUE(store->set("a", vec({2, 2}), Json::object()));
  // A batch naming "b" twice moves it twice; the vector ends at its last slot.
  const std::vector<BatchItem> batch = {{"b", vec({3, 3}), Json::object()},
                                        {"b", vec({4, 4}), Json::object()}};
  ASSERT_TRUE(store->set_batch(batch));
  // A delete drops the vector.
  const std::vector<std::string> doomed = {"c"};
  ASSERT_EQ(store->delete_batch(doomed), 1u);

  EXPECT_EQ(store->sparse_vector("a"), make_vector({{1, 1.0f}}));
  EXPECT_EQ(store->sparse_vector("b"), make_vector({{1, 2.0f}}));
  const auto hits = store->sparse_search(make_vector({{1, 1.0f}}), 10, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  // With a query weight of 1 the scores are 2 for "b" and 1 for "a". The deleted "c" would have
  // scored 3 and come first, so a leftover entry would show at once.
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"b", "a"}));
  // A distance is the negated dot product, so that smaller is better as in dense search: 1.0 * 2.0
  // = 2.0 gives -2.0.
  EXPECT_EQ((*hits)[0].distance, -2.0f);
  EXPECT_EQ((*hits)[0].metadata, Json::object());
}

// The reference: every live record's exact dot product (f32, ascending
// dimension), best first; slots that share no dimension are not candidates.
struct Scored {
  std::string id;
  float score;
};

// Records that share no dimension with the query are left out altogether, which differs from a
// score of zero: a dot product that cancels to 0 is still a candidate.
std::vector<Scored> exact_ranking(const std::vector<std::pair<std::string, SparseVector>>& docs,
                                  const SparseVector& query) {
  std::vector<Scored> scored;
  for (const auto& [id, vector] : docs) {
    if (const auto score = reference_dot(vector, query)) scored.push_back({id, *score});
  }
  // The sort is stable, so equal scores stay in insertion order. The tests compare ids position by
  // position and so expect the store to break ties the same way.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  return scored;
}

// Each query is run with three values of k and three kinds of filter against a brute-force
// ranking. The two filter paths don't promise the same thing: the bitmap path finds the k best
// matches wherever they rank, while the predicate path only filters a limited number of top hits.
TEST(SparseStoreTest, SearchMatchesExactDotProductOnBothFilterPaths) {
  auto store = memory_store(2);
  // The fixed seed gives the same records and queries on every run, so a failing "query q k" trace
  // can be repeated.
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, SparseVector>> docs;
  for (int i = 0; i < 400; ++i) {
    const std::string id = fmt::format("doc{}", i);
    SparseVector vector = random_vector(rng, 60, 12, false);
    // Every fourth record has no metadata and stands for the empty object.
    const Json metadata = i % 4 == 3 ? Json::object() : Json{{"g", i % 3}};
    ASSERT_TRUE(store->set_sparse(id, vector, metadata));
    // The vector is moved into the reference list only after the store has taken it, because it is
    // empty or unspecified afterwards.
    docs.emplace_back(id, std::move(vector));
  }
  // This returns the record's number, not its "g" value: "doc42" gives 42. The callers work out
  // the metadata from it with the same % 4 and % 3 rules as the loop above.
  const auto group_of = [](const std::string& id) { return std::stoi(id.substr(3)); };

  for (int q = 0; q < 20; ++q) {
    const SparseVector query = random_vector(rng, 60, 8, false);
    const std::vector<Scored> ranking = exact_ranking(docs, query);
    for (const std::size_t k : {std::size_t{1}, std::size_t{7}, std::size_t{50}}) {
      SCOPED_TRACE(fmt::format("query {} k {}", q, k));
      // No filter: the k best.
      const auto plain = store->sparse_search(query, k, std::nullopt);
      ASSERT_TRUE(plain.has_value());
      // Fewer than k hits are right when fewer than k records share a dimension with the query.
      ASSERT_EQ(plain->size(), std::min(k, ranking.size()));
      for (std::size_t i = 0; i < plain->size(); ++i) {
        EXPECT_EQ((*plain)[i].id, ranking[i].id);
        // The floats are compared exactly, with no tolerance. That holds only while the store adds
        // its products in the same order and precision as the reference.
        EXPECT_EQ((*plain)[i].distance, -ranking[i].score);
      }

      // Bitmap path: the k best of the group, however far down they rank.
      const auto bitmap =
          store->sparse_search(query, k, MetadataFilter(MetadataFilter::Eq{"g", Json(1)}));
      std::vector<std::string> expected;
      for (const Scored& s : ranking) {
        const int i = group_of(s.id);
        // Records 1, 4 and 10 match, for example. Record 7 doesn't, although 7 % 3 is 1, because 7
        // % 4 is 3 and it was stored without metadata.
        if (i % 4 != 3 && i % 3 == 1 && expected.size() < k) expected.push_back(s.id);
      }
      ASSERT_TRUE(bitmap.has_value());
      EXPECT_EQ(ids_of(*bitmap), expected);

      // Predicate path: the matching among the 4·k best only.
      const auto predicate =
          store->sparse_search(query, k, MetadataFilter(MetadataFilter::Ne{"g", Json(1)}));
      expected.clear();
      // For k = 7 only ranks 0 to 27 are looked at. Matches further down are missed on purpose, so
      // this list may be shorter than k even when more matches exist.
      for (std::size_t r = 0; r < std::min(4 * k, ranking.size()); ++r) {
        const int i = group_of(ranking[r].id);
        // Ne also holds for a record that lacks the field, so the records without metadata count
        // as matches here, while the Eq filter above leaves them out.
        if ((i % 4 == 3 || i % 3 != 1) && expected.size() < k) expected.push_back(ranking[r].id);
      }
      ASSERT_TRUE(predicate.has_value());
      EXPECT_EQ(ids_of(*predicate), expected);
    }
  }
}

// This pins the limit of the predicate path with hand-made scores: the matching records lie just
// outside the window for k = 2 and just inside it for k = 3.
TEST(SparseStoreTest, PredicateFilterLooksOnlyAtFourTimesK) {
  auto store = memory_store(2);
  // Ten strong records without the tag, then two weak ones with it.
  for (int i = 0; i < 10; ++i) {
    // The weights run from 10.0 down to 9.1, so all ten rank above the tagged records at 1.0 and
    // 0.5.
    ASSERT_TRUE(store->set_sparse(fmt::format("strong{}", i),
                                  make_vector({{1, 10.0f - static_cast<float>(i) * 0.1f}}),
                                  Json::object()));
  }
  ASSERT_TRUE(store->set_sparse("weak0", make_vector({{1, 1.0f}}), Json{{"t", "x"}}));
  ASSERT_TRUE(store->set_sparse("weak1", make_vector({{1, 0.5f}}), Json{{"t", "x"}}));
  // Contains is never answered by the metadata index.
  const MetadataFilter not_untagged = MetadataFilter::Contains{"t", "x"};
  const auto two = store->sparse_search(make_vector({{1, 1.0f}}), 2, not_untagged);
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE(two->empty());  // the 8 best hold no tagged record
  const auto three = store->sparse_search(make_vector({{1, 1.0f}}), 3, not_untagged);
  ASSERT_TRUE(three.has_value());
  // For k = 3 the window is 12, which covers the ten strong records and both weak ones. The filter
  // then leaves the two tagged records in score order.
  EXPECT_EQ(ids_of(*three), (std::vector<std::string>{"weak0", "weak1"}));
}

// The fused score depends on positions, not on distances or dot products. A hit at zero-based rank
// r adds weight / (r + 61), with alpha as the dense weight and 1 - alpha as the sparse one. The
// returned distance is the negated sum.
TEST(SparseStoreTest, HybridFusesRanksWithAlpha) {
  auto store = memory_store(2);
  // Dense order for the query (0, 0): a, b, c. Sparse order: c, b, a.
  ASSERT_TRUE(store->set_hybrid_sparse("a", vec({1, 0}), make_vector({{5, 1.0f}}), Json{{"n", "a"}}));
  ASSERT_TRUE(store->set_hybrid_sparse("b", vec({2, 0}), make_vector({{5, 2.0f}}), Json{{"n", "b"}}));
  ASSERT_TRUE(store->set_hybrid_sparse("c", vec({3, 0}), make_vector({{5, 3.0f}}), Json{{"n", "c"}}));
  const SparseVector query = make_vector({{5, 1.0f}});

  const auto dense_only = store->hybrid_sparse_search(vec({0, 0}), query, 10, std::nullopt, 1.0f);
  ASSERT_TRUE(dense_only.has_value());
  EXPECT_EQ(ids_of(*dense_only), (std::vector<std::string>{"a", "b", "c"}));
  for (std::size_t i = 0; i < 3; ++i) {
    // The expected distances are -1/61, -1/62 and -1/63. The sum is written out in floats because
    // the comparison is exact.
    EXPECT_EQ((*dense_only)[i].distance, -(1.0f / (static_cast<float>(i) + 60.0f + 1.0f)));
  }
  EXPECT_EQ((*dense_only)[0].metadata, (Json{{"n", "a"}}));

  const auto sparse_only = store->hybrid_sparse_search(vec({0, 0}), query, 2, std::nullopt, 0.0f);
  ASSERT_TRUE(sparse_only.has_value());
  // With alpha 0 the dense ranks carry no weight, so the order is the sparse one, and k = 2 cuts
  // off "a".
  EXPECT_EQ(ids_of(*sparse_only), (std::vector<std::string>{"c", "b"}));

  // Alpha beyond the range is clamped.
  const auto clamped = store->hybrid_sparse_search(vec({0, 0}), query, 10, std::nullopt, 7.0f);
  ASSERT_TRUE(clamped.has_value());
  EXPECT_EQ(ids_of(*clamped), (std::vector<std::string>{"a", "b", "c"}));

  // Weighted: "a" is first densely (0.9 / 61) and last sparsely (0.1 / 63).
  const auto mixed = store->hybrid_sparse_search(vec({0, 0}), query, 10, std::nullopt, 0.9f);
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->size(), 3u);
  EXPECT_EQ((*mixed)[0].id, "a");
  // This is about 0.01634, ahead of "b" with 1/62 (0.01613) and "c" with 0.9/63 + 0.1/61
  // (0.01592). The sparse weight is written as 1.0f - 0.9f because that float is not equal to 0.1f
  // and the comparison is exact.
  const float first = 0.9f / 61.0f + (1.0f - 0.9f) / 63.0f;
  EXPECT_EQ((*mixed)[0].distance, -first);

  // An id first in both lists scores 0.5 / 61 twice.
  ASSERT_TRUE(store->set_hybrid_sparse("d", vec({0, 0}), make_vector({{5, 9.0f}}), Json{{"n", "d"}}));
  // "d" lies on the query point, so its dense distance is 0, and its sparse weight of 9 beats the
  // 3 of "c". It therefore leads both lists, and k = 1 must return it.
  const auto both = store->hybrid_sparse_search(vec({0, 0}), query, 1, std::nullopt, 0.5f);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].id, "d");
  EXPECT_EQ((*both)[0].distance, -(0.5f / 61.0f + 0.5f / 61.0f));

  // A k whose 4·k would wrap still answers every hit.
  const auto huge = store->hybrid_sparse_search(vec({0, 0}), query,
                                                std::numeric_limits<std::size_t>::max(),
                                                std::nullopt, 0.5f);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->size(), 4u);
  const auto huge_sparse =
      store->sparse_search(query, std::numeric_limits<std::size_t>::max(),
                           MetadataFilter(MetadataFilter::Ne{"n", Json("b")}));
  ASSERT_TRUE(huge_sparse.has_value());
  // The predicate path widens its search to a multiple of k as well, so it needs the same care
  // with a huge k. Without "b" the scores are 9, 3 and 1.
  EXPECT_EQ(ids_of(*huge_sparse), (std::vector<std::string>{"d", "c", "a"}));
}

// The kind of checkpoint depends on whether the sparse index holds a vector, not on whether it
// exists. With a threshold of 2 the second write of each pair below makes a checkpoint due, and
// the last journal entry tells which kind was run.
TEST(SparseStoreTest, LogCheckpointWithSparseVectorsRunsTheFullFlush) {
  auto store = memory_store(2);
  auto journal = attach_fake(*store);
  journal->has_vec_file = true;
  store->set_checkpoint_threshold_for_testing(2);
  ASSERT_TRUE(store->set("a", vec({1, 0}), Json::object()));
  ASSERT_TRUE(store->set("b", vec({0, 1}), Json::object()));
  EXPECT_EQ(journal->calls.back(), "checkpoint_vectors_only");

  // An empty index still takes the cheap path; a vector in it does not.
  store->enable_sparse();
  ASSERT_TRUE(store->set("c", vec({1, 1}), Json::object()));
  ASSERT_TRUE(store->set("d", vec({1, 1}), Json::object()));
  EXPECT_EQ(journal->calls.back(), "checkpoint_vectors_only");
  // This is the first logged write after the previous checkpoint, so it starts none itself. The
  // plain write of "f" brings the count to 2 and must still choose the full flush because of the
  // vector that "e" holds.
  ASSERT_TRUE(store->set_hybrid_sparse("e", vec({1, 1}), make_vector({{1, 1.0f}}), Json::object()));
  ASSERT_TRUE(store->set("f", vec({1, 1}), Json::object()));
  EXPECT_EQ(journal->calls.back(), "checkpoint_incremental");
}

// Each test gets its own fixture object and so its own directory, which lets the tests share the
// file name "db".
class SparseFileTest : public ::testing::Test {
 protected:
  // This must stay declared before dir_, because members are initialised in declaration order and
  // dir_ takes its path from here.
  test_support::TempDir temp_{"quorvex-sparse"};
  fs::path dir_ = temp_.path();

  // A two-dimensional store at `dir_`/"db"; none when the open fails.
  std::unique_ptr<VectorStore> open_store() {
    VectorStoreOptions options;
    options.dimensions = 2;
    auto opened = VectorStore::open_with_options(dir_ / "db", options);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    // A null result lets the calling test stop at its own ASSERT_NE, since a helper that returns a
    // value can't use the ASSERT macros.
    return opened ? std::move(*opened) : nullptr;
  }
};

// A store that never had a sparse vector must leave the blob out altogether, so a reader can tell
// "no index" from an index that happens to be empty.
TEST_F(SparseFileTest, FlushStoresTheIndexBlob) {
  const fs::path path = dir_ / "db";
  {
    VectorStoreOptions options;
    options.dimensions = 2;
    auto store = VectorStore::open_with_options(path, options);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // A dense write doesn't create the sparse index, so there is nothing to store at the flush
    // below. The inner scope then closes the store before the file is opened again for reading.
    ASSERT_TRUE((*store)->set("plain", vec({1, 1}), Json::object()));
    ASSERT_TRUE((*store)->flush());
  }
  {
    // No index: no blob.
    auto file = vask::VaskFile::open(path);
    ASSERT_TRUE(file.has_value());
    auto context = load_recovery_context(*file);
    ASSERT_TRUE(context.has_value());
    EXPECT_FALSE(context->snapshot.sparse_index_bytes.has_value());
  }
}

// The blob is read back directly, without opening a store, so the check covers what the flush
// wrote and not what recovery makes of it.
TEST_F(SparseFileTest, FlushBlobRoundTripsTheIndex) {
  const fs::path path = dir_ / "db";
  std::optional<SparseVector> expected_a;
  {
    VectorStoreOptions options;
    options.dimensions = 2;
    auto store = VectorStore::open_with_options(path, options);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->set_sparse("a", make_vector({{3, 1.5f}, {9, -2.0f}}), Json::object()));
    ASSERT_TRUE((*store)->set_hybrid_sparse("b", vec({1, 2}), make_vector({{9, 4.0f}}), Json::object()));
    ASSERT_TRUE((*store)->flush());
    // The vector is copied out while the store is alive, as the comparison happens after the scope
    // has closed it.
    expected_a = (*store)->sparse_vector("a");
  }
  auto file = vask::VaskFile::open(path);
  ASSERT_TRUE(file.has_value());
  auto context = load_recovery_context(*file);
  ASSERT_TRUE(context.has_value());
  ASSERT_TRUE(context->snapshot.sparse_index_bytes.has_value());
  auto index = sparse::SparseIndex::from_bytes(*context->snapshot.sparse_index_bytes);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(index->len(), 2u);
  // The stored index knows slots, not ids, so the slot has to come from the id table saved in the
  // same checkpoint. The two belong together: a blob paired with another checkpoint's table would
  // give vectors to the wrong records.
  const std::uint32_t slot_a = context->snapshot.id_to_slot.at("a");
  ASSERT_NE(index->vector(slot_a), nullptr);
  EXPECT_EQ(*index->vector(slot_a), *expected_a);
}

// A damaged index must fail the whole open with an error that names the cause, rather than opening
// a store that has silently lost its sparse vectors.
TEST_F(SparseFileTest, CorruptBlobFailsTheOpenWithItsWrappedText) {
  const std::vector<std::uint8_t> one = {0x00, 0x00, 0x80, 0x3F};  // 1.0f
  // This takes the head by value, so every case extends its own copy, then adds the given number
  // of 1.0f values and one closing byte.
  const auto blob = [&](std::vector<std::uint8_t> head, int values, std::uint8_t len) {
    for (int i = 0; i < values; ++i) head.insert(head.end(), one.begin(), one.end());
    head.push_back(len);
    return head;
  };
  struct Case {
    std::vector<std::uint8_t> bytes;
    // The two forms let the test pin the store's own messages exactly, while leaving open the
    // wording of the lower-level reader's detail after the prefix.
    std::string expected;  // full text, or a prefix ending in ": "
  };
  const std::vector<Case> cases = {
      {blob({0, 1, 4, 2, 5, 5, 2}, 2, 1),
       "Failed to deserialize SparseIndex: Corrupted SparseIndex: vector at slot 4 has unsorted "
       "indices"},
      {blob({0, 1, 7, 3, 1, 2, 3, 2}, 2, 1),
       "Failed to deserialize SparseIndex: Corrupted SparseIndex: vector at slot 7 has mismatched "
       "lengths"},
      {{0, 1, 7, 1, 1, 1, 0x00, 0x00, 0x80, 0x7F, 1},
       "Failed to deserialize SparseIndex: Corrupted SparseIndex: vector at slot 7 has non-finite "
       "weight"},
      {{0x01}, "Failed to deserialize SparseIndex: SparseIndex deserialize: "},
      {{0x00, 0x01, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "Failed to deserialize SparseIndex: SparseIndex deserialize: "},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const fs::path path = dir_ / fmt::format("db{}", c);
    {
      // The file is written through VaskFile and not through a store, because a store writes its
      // blob from a live index and couldn't be made to save these bytes.
      auto file = vask::VaskFile::create(path, 2);
      ASSERT_TRUE(file.has_value());
      RecordStore records(2);
      vask::CheckpointOptions options;
      // The span only borrows the bytes. They belong to the case table, which outlives the
      // checkpoint call.
      options.sparse_index_bytes = std::span<const std::uint8_t>(cases[c].bytes);
      ASSERT_TRUE(file->checkpoint_full(vask::RecordSourceRef<RecordStore>(records), options));
    }
    auto opened = VectorStore::open(path);
    ASSERT_FALSE(opened.has_value());
    const std::string& message = opened.error().message();
    if (cases[c].expected.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(cases[c].expected)) << message;
      // The message must go on after the prefix, so an error with an empty cause fails the test
      // too.
      EXPECT_GT(message.size(), cases[c].expected.size()) << message;
    } else {
      EXPECT_EQ(message, cases[c].expected);
    }
  }
}

// Recovery has two sources: the index saved by the flush and the log written after it. Saved
// vectors must follow their records through every replayed move, newer vectors from the log must
// win, and replayed deletes must remove theirs.
TEST_F(SparseFileTest, ReopenMovesFlushedVectorsWithTheirRecords) {
  const fs::path path = dir_ / "db";
  {
    const std::unique_ptr<VectorStore> opened = open_store();
    ASSERT_NE(opened, nullptr);
    VectorStore& store = *opened;
    ASSERT_TRUE(store.set_hybrid_sparse("twice", vec({1, 0}), make_vector({{1, 1.0f}}), Json::object()));
    ASSERT_TRUE(store.set_sparse("kept", make_vector({{2, 2.0f}}), Json{{"v", 1}}));
    ASSERT_TRUE(store.set_sparse("deleted", make_vector({{3, 3.0f}}), Json::object()));
    ASSERT_TRUE(store.flush());
    // Rewritten through the log twice (a -> b -> c at replay), rewritten
    // once, deleted; then the store is dropped without a flush.
    ASSERT_TRUE(store.set("twice", vec({0, 1}), Json::object()));
    // The two dense writes carry no sparse vector, so the one saved by the flush has to be moved
    // twice, in order. Taking only the final slot from the log would lose the link to the original
    // one.
    ASSERT_TRUE(store.set("twice", vec({1, 1}), Json::object()));
    ASSERT_TRUE(store.set_sparse("kept", make_vector({{9, 9.0f}}), Json{{"v", 2}}));
    const std::vector<std::string> doomed = {"deleted"};
    ASSERT_EQ(store.delete_batch(doomed), 1u);
  }
  // The store is opened without options, so its dimensions come from the file.
  auto reopened = VectorStore::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  VectorStore& store = **reopened;
  EXPECT_EQ(store.sparse_vector("twice"), make_vector({{1, 1.0f}}));
  // The rewrite's own sparse vector comes back from the log, over the
  // flushed one.
  EXPECT_EQ(store.sparse_vector("kept"), make_vector({{9, 9.0f}}));
  EXPECT_EQ(store.get("kept")->second, (Json{{"v", 2}}));
  const auto hits = store.sparse_search(make_vector({{1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {9, 1.0f}}), 10,
                                        std::nullopt);
  ASSERT_TRUE(hits.has_value());
  // The query touches every dimension used above. "kept" scores 9 and "twice" scores 1. A
  // surviving "deleted" would appear between them with 3, and the old vector of "kept" would add a
  // score of 2.
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"kept", "twice"}));
}

// A hybrid write's sparse vector is stored with its record, before the
// checkpoint that write makes due: attached after it, the checkpoint saved
// the id's earlier vector and emptied the log, so a crash brought that
// vector back.
TEST_F(SparseFileTest, AHybridWriteReplacesTheSparseVectorBeforeItsCheckpoint) {
  const fs::path path = dir_ / "db";
  {
    const std::unique_ptr<VectorStore> opened = open_store();
    ASSERT_NE(opened, nullptr);
    VectorStore& store = *opened;
    store.set_checkpoint_threshold_for_testing(2);
    // This is the first logged write and stays below the threshold of 2. It gives "h" an earlier
    // vector, which makes a wrong order visible after the reopen.
    ASSERT_TRUE(store.set_sparse("h", make_vector({{1, 1.0f}}), Json::object()));
    // The second logged write checkpoints the store, this one's own vector
    // included; then the store is dropped without a flush.
    ASSERT_TRUE(store.set_hybrid_sparse("h", vec({1, 0}), make_vector({{1, 5.0f}}), Json::object()));
  }
  auto reopened = VectorStore::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  // A weight of 1 here would mean that the checkpoint saved the vector from before the hybrid
  // write.
  EXPECT_EQ((*reopened)->sparse_vector("h"), make_vector({{1, 5.0f}}));
}

// "early" is logged while the store has no dimensions, so its dense part is empty. It must survive
// both the flush that follows the first dense write and a later replay of its own entry against a
// store of two dimensions.
TEST_F(SparseFileTest, SparseOnlyRecordOfAnUnfixedStoreReopens) {
  const fs::path path = dir_ / "db";
  {
    auto opened = VectorStore::open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    VectorStore& store = **opened;
    ASSERT_TRUE(store.set_sparse("early", make_vector({{1, 1.0f}}), Json::object()));
    // This first dense write fixes the store at two dimensions, after "early" was already stored
    // with none.
    ASSERT_TRUE(store.set("dense", vec({1, 2}), Json::object()));
    ASSERT_TRUE(store.flush());
    // Logged again after the dimensions were fixed.
    ASSERT_TRUE(store.set_sparse("early", make_vector({{2, 1.0f}}), Json{{"v", 1}}));
  }
  auto reopened = VectorStore::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ((*reopened)->get("early")->second, (Json{{"v", 1}}));
  // The log holds the newer sparse vector too.
  EXPECT_EQ((*reopened)->sparse_vector("early"), make_vector({{2, 1.0f}}));
  const auto hits = (*reopened)->search_with_options(vec({1, 2}), 5, std::nullopt, std::nullopt,
                                                     std::nullopt);
  ASSERT_TRUE(hits.has_value());
  // The query equals the vector of "dense", so it must come first. The record without a real dense
  // vector must neither break the search nor outrank it.
  EXPECT_EQ(hits->front().id, "dense");
}

// Compaction renumbers the slots, so the records, the metadata index and the sparse index must all
// be remapped together. If one kept its old numbers, searches would return the wrong ids or none.
TEST(SparseStoreTest, CompactionKeepsEachIdsSparseVector) {
  auto store = memory_store(2);
  for (int i = 0; i < 6; ++i) {
    // Dimension 1 is shared, so one query ranks every survivor, while dimension 100 + i belongs to
    // one record alone and shows whether that record's entries are still present.
    ASSERT_TRUE(store->set_hybrid_sparse(fmt::format("r{}", i), vec({static_cast<float>(i), 1}),
                                         make_vector({{1, static_cast<float>(i + 1)},
                                                      {static_cast<std::uint32_t>(100 + i), 1.0f}}),
                                         Json{{"i", i}}));
  }
  // Rewrites and deletes leave tombstones between the survivors.
  ASSERT_TRUE(store->set("r1", vec({9, 9}), Json{{"i", 1}}));
  ASSERT_TRUE(store->set_sparse("r4", make_vector({{1, 40.0f}}), Json{{"i", 4}}));
  const std::vector<std::string> doomed = {"r0", "r3"};
  ASSERT_EQ(store->delete_batch(doomed), 2u);
  const auto removed = store->compact();
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // One tombstone comes from rewriting "r1" and two from the deletes. set_sparse on "r4" keeps its
  // slot and so adds none.
  EXPECT_EQ(*removed, 3u);

  for (const int i : {1, 2, 5}) {
    EXPECT_EQ(store->sparse_vector(fmt::format("r{}", i)),
              make_vector({{1, static_cast<float>(i + 1)}, {static_cast<std::uint32_t>(100 + i), 1.0f}}));
  }
  EXPECT_EQ(store->sparse_vector("r4"), make_vector({{1, 40.0f}}));
  const auto hits = store->sparse_search(make_vector({{1, 1.0f}}), 10, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  // The scores are 40, 6, 3 and 2. "r1" keeps its sparse weight of 2, because its rewrite was
  // dense only.
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"r4", "r5", "r2", "r1"}));
  // The deleted record's own dimension is gone with it.
  const auto gone = store->sparse_search(make_vector({{100, 1.0f}, {103, 1.0f}}), 10, std::nullopt);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->empty());
  const auto filtered = store->sparse_search(make_vector({{1, 1.0f}}), 10,
                                             MetadataFilter(MetadataFilter::Eq{"i", Json(2)}));
  ASSERT_TRUE(filtered.has_value());
  // The filter picks slots from the metadata index and the scores come from the sparse index, so
  // the right answer needs both to use the new slot numbers.
  EXPECT_EQ(ids_of(*filtered), (std::vector<std::string>{"r2"}));
}

// A sparse vector is copied only along with its record. An id that already exists in the target is
// skipped as a whole and must not receive the source's sparse vector.
TEST(SparseStoreTest, MergeCopiesSparseVectorsOfCopiedRecords) {
  auto source = memory_store(2);
  ASSERT_TRUE(source->set_hybrid_sparse("a", vec({1, 0}), make_vector({{1, 1.0f}}), Json::object()));
  ASSERT_TRUE(source->set("plain", vec({0, 1}), Json::object()));
  ASSERT_TRUE(source->set_sparse("b", make_vector({{1, 2.0f}}), Json::object()));
  ASSERT_TRUE(source->set("a", vec({1, 1}), Json::object()));  // moved, vector follows

  auto target = memory_store(2);
  ASSERT_TRUE(target->set("x/b", vec({5, 5}), Json::object()));  // exists: not copied
  const auto merged = target->merge_from_with_prefix(*source, "x/");
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  // "a" and "plain" are copied and "b" is skipped. The rewrite of "a" left an old slot in the
  // source, which must not be counted as another record.
  EXPECT_EQ(*merged, 2u);
  EXPECT_TRUE(target->has_sparse());
  EXPECT_EQ(target->sparse_vector("x/a"), make_vector({{1, 1.0f}}));
  EXPECT_FALSE(target->sparse_vector("x/b").has_value());
  EXPECT_FALSE(target->sparse_vector("x/plain").has_value());

  // A source without sparse vectors leaves the target without an index.
  auto dense_only = memory_store(2);
  auto other = memory_store(2);
  ASSERT_TRUE(other->set("p", vec({1, 2}), Json::object()));
  ASSERT_TRUE(dense_only->merge_from(*other));
  EXPECT_FALSE(dense_only->has_sparse());
}

// Sparse-only records count towards the size at which a build becomes due, but they don't enter
// the index that is built. The result can therefore be an engine that is ready and empty.
TEST(SparseStoreTest, TheLazyBuildLeavesSparseOnlyRecordsOut) {
  auto store = memory_store(3);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(store->set_sparse(fmt::format("s{}", i), make_vector({{1, 1.0f}}), Json::object()));
  }
  // 100 records don't yet ask for a build, while the 101st below does. This is the edge of the
  // rule for choosing between a scan and an index.
  EXPECT_FALSE(store->needs_index_rebuild());
  auto scanned = store->search_with_options(vec({0, 0, 0}), 5, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(scanned.has_value());
  // The plain scan still returns sparse-only records with their zero vectors, and it must not
  // start a build as a side effect.
  EXPECT_EQ(scanned->size(), 5u);
  EXPECT_EQ(store->info().mutable_segment_vectors, 0u);
  EXPECT_FALSE(store->has_engine());

  ASSERT_TRUE(store->set_sparse("s100", make_vector({{1, 1.0f}}), Json::object()));
  EXPECT_TRUE(store->needs_index_rebuild());
  std::vector<std::thread> threads;
  std::vector<bool> ok(2, false);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] { ok[t] = store->ensure_index_ready().has_value(); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(ok[0] && ok[1]);
  ASSERT_TRUE(store->has_engine());
  EXPECT_FALSE(store->needs_index_rebuild());
  ASSERT_NE(store->published_view(), nullptr);
  // Their zeros stand for a dense vector they do not have, as when written.
  EXPECT_EQ(store->published_view()->len(), 0u);
  ASSERT_TRUE(store->set("dense", vec({1, 0, 0}), Json::object()));
  // The engine stays usable although it was built empty: a later dense write goes into the view
  // that is already published.
  EXPECT_EQ(store->published_view()->len(), 1u);
}

// While the dimensions are open, a sparse-only record has an empty dense vector. Once a dense
// write fixes the length, that vector no longer fits, so scans and builds have to pass over it
// instead of measuring it.
TEST(SparseStoreTest, SparseOnlyRecordOfAnUnfixedStoreIsSkippedByScansAndBuilds) {
  auto store = memory_store(0);
  auto journal = attach_fake(*store);
  ASSERT_TRUE(store->set_sparse("early", make_vector({{1, 1.0f}}), Json::object()));
  EXPECT_EQ(store->dimensions(), 0u);
  // The vector is empty rather than zeros, since there is no length yet to fill. With fixed
  // dimensions the same write gives zeros.
  EXPECT_TRUE(store->get("early")->first.empty());

  std::vector<BatchItem> batch;
  for (int i = 0; i < 120; ++i) {
    batch.push_back({fmt::format("d{}", i), vec({static_cast<float>(i), 1}), Json::object()});
  }
  ASSERT_TRUE(store->set_batch(batch));
  EXPECT_EQ(store->dimensions(), 2u);
  const auto hits = store->search_with_options(vec({0, 1}), 3, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  // "d0" is (0, 1), exactly the query, so it leads. The scan passes "early" on the way and must
  // not read past its empty vector.
  EXPECT_EQ(ids_of(*hits).front(), "d0");
  VectorStore& s = *store;
  {
    // The rebuild runs under the write lock's exclusive side in real use.
    ASSERT_TRUE(s.rebuild_index_locked());
  }
  // All 120 dense records are in the view and "early" is not, so a count of 121 would mean that it
  // had been indexed.
  EXPECT_EQ(s.published_view()->len(), 120u);

  // Logged again once the dimensions are fixed, the empty vector goes out
  // as zeros of the store's length (its replay must not be refused).
  journal->calls.clear();
  ASSERT_TRUE(store->set_sparse("early", make_vector({{2, 1.0f}}), Json::object()));
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"insert:early", "sync"}));
}

}  // namespace
}  // namespace quorvex::store
