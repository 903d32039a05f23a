#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vector/store/planner.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/fake_text_index.h"
#include "tests/cpp/store/hybrid_store_fixture.h"

namespace quorvex::store {
namespace {

using testing::FakeTextIndex;
using testing::TextJournal;
using testing::store_with_text;

// A view over fixed hits that records how it was asked: the kind of search
// ("plain", "bitmap" or "predicate"), k and the beam. Filtered searches keep
// the hits the filter admits.
class CountingView final : public hnsw::VectorEngineView {
 public:
  struct Call {
    std::string kind;
    std::size_t k;
    std::size_t ef;
    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit CountingView(std::vector<hnsw::EngineSearchResult> hits, std::size_t len = 1000)
      : hits_(std::move(hits)), len_(len) {}

  std::size_t len() const override { return len_; }
  std::size_t frozen_count() const override { return 0; }
  std::size_t mutable_len() const override { return len_; }
  std::size_t segment_capacity() const override { return len_; }
  std::size_t total_memory() const override { return 0; }
  Result<std::vector<hnsw::EngineSearchResult>, StoreError> search(std::span<const float>, std::size_t k,
                                                                   std::size_t ef) const override {
    calls.push_back({"plain", k, ef});
    if (fail) return make_error(StoreError("view failed"));
    return first(k, [](std::uint32_t) { return true; });
  }
  Result<std::vector<hnsw::EngineSearchResult>, StoreError> search_with_filter(
      std::span<const float>, std::size_t k, std::size_t ef, const hnsw::SlotPredicate& predicate) const override {
    calls.push_back({"predicate", k, ef});
    return first(k, predicate);
  }
  Result<std::vector<hnsw::EngineSearchResult>, StoreError> search_with_filter(std::span<const float>, std::size_t k,
                                                                               std::size_t ef,
                                                                               const SlotBitset& slots) const override {
    calls.push_back({"bitmap", k, ef});
    return first(k, [&](std::uint32_t slot) { return slots.contains(slot); });
  }

  mutable std::vector<Call> calls;
  bool fail = false;

 private:
  template <class Admit>
  std::vector<hnsw::EngineSearchResult> first(std::size_t k, const Admit& admit) const {
    std::vector<hnsw::EngineSearchResult> out;
    for (const auto& hit : hits_) {
      if (out.size() < k && admit(hit.slot)) out.push_back(hit);
    }
    return out;
  }

  std::vector<hnsw::EngineSearchResult> hits_;
  std::size_t len_;
};

// Records "a".."e" at slots 0-4 ("e" without metadata), then "c" deleted,
// so slot 2 stays in the view's hits but names no live record.
struct Fixture {
  RecordStore records{2};
  metadata::MetadataIndex metadata_index;
  std::shared_ptr<TextJournal> text = std::make_shared<TextJournal>();
  FakeTextIndex text_index{text};

  Fixture() {
    const std::vector<float> v = {0, 0};
    const std::pair<const char*, std::optional<Json>> rows[] = {
        {"a", Json{{"cat", "x"}}}, {"b", Json{{"cat", "y"}}}, {"c", Json{{"cat", "x"}}},
        {"d", Json{{"cat", "x"}}}, {"e", std::nullopt}};
    for (const auto& [id, metadata] : rows) {
      const std::uint32_t slot = records.set(id, v, metadata).value();
      if (metadata.has_value()) metadata_index.index_json(slot, *metadata);
    }
    records.delete_id("c");
    metadata_index.remove(2);
    // Committed documents: "ghost" has no record.
    for (const auto& [id, words] : std::vector<std::pair<std::string, std::string>>{
             {"d", "apple pie"}, {"ghost", "apple pie"}, {"e", "apple"}, {"b", "apple"}}) {
      (void)text_index.index_document(id, words);
    }
    (void)text_index.commit();
  }

  // Slots nearest first: c (deleted), a, e, b, d.
  CountingView view{{{2, 0.1F}, {0, 0.2F}, {4, 0.3F}, {1, 0.4F}, {3, 0.5F}}};

  QueryPlanner planner() const { return QueryPlanner(records, view, &text_index, &metadata_index); }
};

const std::vector<float> QUERY = {0, 0};

std::vector<std::string> ids_of(const std::vector<HybridSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.id);
  return out;
}

TEST(QueryPlannerTest, FetchCountsAndBeamsFollowTheFilter) {
  struct Case {
    std::string name;
    std::optional<MetadataFilter> filter;
    CountingView::Call expected;
    std::uint64_t text_limit;
  };
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, {"plain", 6, 12}, 6},
      {"filter the index answers", MetadataFilter(MetadataFilter::Eq{"cat", "x"}), {"bitmap", 12, 24}, 12},
      {"filter read record by record", MetadataFilter(MetadataFilter::Ne{"cat", "y"}), {"predicate", 12, 24}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    HybridParams params;
    if (c.filter.has_value()) params = std::move(params).with_filter(*c.filter);
    ASSERT_TRUE(f.planner().search_hybrid(QUERY, "apple", 3, params).has_value());
    EXPECT_EQ(f.view.calls, std::vector<CountingView::Call>{c.expected});
    EXPECT_EQ(f.text->search_limits, std::vector<std::uint64_t>{c.text_limit});
  }
}

// Records "r0".."r<count - 1>" at distances 1..count from QUERY along one
// axis, with the metadata `metadata_of` gives (indexed), an empty committed
// text index, and the store's dense search over them.
struct AxisStore {
  RecordStore records{2};
  metadata::MetadataIndex metadata_index;
  std::shared_ptr<TextJournal> text = std::make_shared<TextJournal>();
  FakeTextIndex text_index{text};
  IndexSettings index_settings{[] {
    StoreSettings settings;
    settings.dimensions = 2;
    return settings;
  }()};
  FilterMatchCache cache;
  SparseCell sparse;
  DenseSearch dense{records, index_settings, metadata_index, cache, sparse};

  AxisStore(std::uint32_t count, const std::function<std::optional<Json>(std::uint32_t)>& metadata_of) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::optional<Json> metadata = metadata_of(i);
      const std::uint32_t slot =
          records.set(fmt::format("r{}", i), std::vector<float>{static_cast<float>(i + 1), 0}, metadata).value();
      if (metadata.has_value()) metadata_index.index_json(slot, *metadata);
    }
    (void)text_index.commit();
  }
};

TEST(QueryPlannerTest, MatchesCheaperToScoreThanToSearchForComeFromTheExactScan) {
  // Records at distances 1..6 from the query along one axis; the view's hits
  // put the farthest matching record first, as a poor graph search might.
  // The matches of a filter the index answers are few, so scoring them
  // costs less than the graph: the vector candidates are then the exact
  // nearest matches and the view is not asked. A query the graph would
  // refuse still goes to the view, which reports the error.
  AxisStore store(6, [](std::uint32_t i) { return Json{{"cat", i % 2 == 0 ? "x" : "y"}}; });
  CountingView view{{{4, 5.0F}, {2, 3.0F}, {0, 1.0F}}};
  const QueryPlanner planner(store.records, view, &store.text_index, &store.metadata_index, &store.dense);
  HybridParams params = HybridParams().with_filter(MetadataFilter(MetadataFilter::Eq{"cat", "x"}));
  for (int repeat = 0; repeat < 2; ++repeat) {  // the kept answer's first and later searches
    auto found = planner.search_hybrid_with_subscores(QUERY, "", 2, params);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    std::vector<std::pair<std::string, float>> vector_hits;
    for (const auto& [hit, metadata] : *found) vector_hits.emplace_back(hit.id, hit.semantic_score.value_or(-1.0F));
    const std::vector<std::pair<std::string, float>> nearest = {{"r0", 1.0F}, {"r2", 3.0F}};
    EXPECT_EQ(vector_hits, nearest);
    EXPECT_TRUE(view.calls.empty());
  }
  view.fail = true;
  const std::vector<float> not_finite = {std::numeric_limits<float>::quiet_NaN(), 0};
  (void)planner.search_hybrid(not_finite, "", 2, params);
  const std::vector<CountingView::Call> asked = {{"bitmap", 8, 16}};
  EXPECT_EQ(view.calls, asked);
}

TEST(QueryPlannerTest, AHugeKNeitherWrapsNorSizesBuffersByIt) {
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    Fixture f;
    HybridParams params;
    if (filtered) params = std::move(params).with_filter(MetadataFilter(MetadataFilter::Eq{"cat", "x"}));
    const std::size_t huge_k = std::size_t{1} << 62;
    auto huge = f.planner().search_hybrid(QUERY, "apple", huge_k, params);
    ASSERT_TRUE(huge.has_value()) << huge.error().message();
    auto big = f.planner().search_hybrid(QUERY, "apple", 1000, params);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(ids_of(*huge), ids_of(*big));
    EXPECT_FALSE(huge->empty());
    // The vector side is cut to the view's size; the text side saturates.
    EXPECT_EQ(f.view.calls.front().k, 1000U);
    EXPECT_EQ(f.view.calls.front().ef, 1000U);
    EXPECT_EQ(f.text->search_limits.front(), filtered ? std::numeric_limits<std::size_t>::max() : huge_k * 2);
    auto max_k = f.planner().search_hybrid(QUERY, "apple", std::numeric_limits<std::size_t>::max(), params);
    ASSERT_TRUE(max_k.has_value());
    EXPECT_EQ(ids_of(*max_k), ids_of(*big));
  }
}

TEST(QueryPlannerTest, CandidatesNameLiveRecordsAndFiltersDropRecordsWithoutMetadata) {
  Fixture f;
  // Unfiltered: the deleted "c" is gone from the vector side; "ghost", a
  // document without a record, comes with an empty object.
  auto unfiltered = f.planner().search_hybrid(QUERY, "apple pie", 10, HybridParams{});
  ASSERT_TRUE(unfiltered.has_value());
  std::map<std::string, Json> got;
  for (const auto& r : *unfiltered) got[r.id] = r.metadata;
  EXPECT_EQ(got, (std::map<std::string, Json>{{"a", Json{{"cat", "x"}}},
                                              {"b", Json{{"cat", "y"}}},
                                              {"d", Json{{"cat", "x"}}},
                                              {"e", Json::object()},
                                              {"ghost", Json::object()}}));

  struct Case {
    std::string name;
    MetadataFilter filter;
    std::vector<std::string> ids;  // in fused order
  };
  const std::vector<Case> cases = {
      // "e" has no metadata and "ghost" no record: neither passes, even a
      // negation an empty object would satisfy.
      {"bitmap path", MetadataFilter(MetadataFilter::Eq{"cat", "x"}), {"d", "a"}},
      {"record path", MetadataFilter(MetadataFilter::Ne{"cat", "y"}), {"d", "a"}},
      {"matching nothing", MetadataFilter(MetadataFilter::Eq{"cat", "z"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filtered = f.planner().search_hybrid(QUERY, "apple pie", 10, HybridParams{}.with_filter(c.filter));
    ASSERT_TRUE(filtered.has_value());
    EXPECT_EQ(ids_of(*filtered), c.ids);
  }
}

TEST(QueryPlannerTest, WeightsMirrorAndSubscoresCarryTheFusedBits) {
  Fixture f;
  HybridParams vector_only;
  vector_only.alpha = 1.0F;
  auto by_vector = f.planner().search_hybrid(QUERY, "apple pie", 10, vector_only);
  ASSERT_TRUE(by_vector.has_value());
  // The vector ranking first, then the text-only id at 0.0.
  EXPECT_EQ(ids_of(*by_vector), (std::vector<std::string>{"a", "e", "b", "d", "ghost"}));
  EXPECT_EQ(by_vector->back().score, 0.0F);
  HybridParams text_only;
  text_only.alpha = 0.0F;
  auto by_text = f.planner().search_hybrid(QUERY, "apple pie", 10, text_only);
  ASSERT_TRUE(by_text.has_value());
  EXPECT_EQ(ids_of(*by_text), (std::vector<std::string>{"d", "ghost", "b", "e", "a"}));
  EXPECT_EQ(by_text->back().score, 0.0F);

  const HybridParams params = HybridParams{}.with_rrf_k(1);
  auto fused = f.planner().search_hybrid(QUERY, "apple pie", 10, params);
  auto rich = f.planner().search_hybrid_with_subscores(QUERY, "apple pie", 10, params);
  ASSERT_TRUE(fused.has_value());
  ASSERT_TRUE(rich.has_value());
  ASSERT_EQ(fused->size(), rich->size());
  for (std::size_t i = 0; i < fused->size(); ++i) {
    const auto& [result, metadata] = (*rich)[i];
    EXPECT_EQ(result.id, (*fused)[i].id);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(result.score), std::bit_cast<std::uint32_t>((*fused)[i].score));
    EXPECT_EQ(metadata, (*fused)[i].metadata);
  }
  const auto find = [&](const std::string& id) {
    return std::find_if(rich->begin(), rich->end(), [&](const auto& r) { return r.first.id == id; })->first;
  };
  EXPECT_EQ(find("d").semantic_score, 0.5F);
  EXPECT_EQ(find("d").keyword_score, 2.0F);
  EXPECT_EQ(find("a").keyword_score, std::nullopt);
  EXPECT_EQ(find("ghost").semantic_score, std::nullopt);
}

TEST(QueryPlannerTest, BlankTextGivesTheVectorRanking) {
  Fixture f;
  auto results = f.planner().search_hybrid(QUERY, "", 10, HybridParams{});
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(ids_of(*results), (std::vector<std::string>{"a", "e", "b", "d"}));
  for (std::size_t i = 0; i < results->size(); ++i) {
    EXPECT_EQ((*results)[i].score, (1.0F / static_cast<float>(61 + i)) * 0.5F);
  }
}

TEST(QueryPlannerTest, ErrorsComeBeforeTheTextSearch) {
  Fixture f;
  const QueryPlanner without_text(f.records, f.view, nullptr, &f.metadata_index);
  auto missing = without_text.search_hybrid(QUERY, "apple", 3, HybridParams{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Text search not enabled");

  f.view.fail = true;
  auto failed = f.planner().search_hybrid(QUERY, "apple", 3, HybridParams{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "view failed");
  EXPECT_TRUE(f.text->search_limits.empty());
  f.view.fail = false;

  auto invalid = f.planner().search_hybrid(QUERY, "(", 3, HybridParams{});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "Invalid query: Syntax Error: (");
}

TEST(QueryPlannerTest, PlacesTakenByDeletedRecordsAreFilledFromFurtherOut) {
  // Twenty records at slots 0-19, nearest first, of which the nearest eight
  // are deleted: the first fetch of four vector candidates finds none live.
  // The planner asks again with twice the places while places are lost and
  // scores every live record once that would ask for as many as are live;
  // without the store's dense search, that scan is the view asked for all.
  AxisStore store(20, [](std::uint32_t) { return std::nullopt; });
  std::vector<hnsw::EngineSearchResult> nearest_first;
  for (std::uint32_t slot = 0; slot < 20; ++slot) nearest_first.push_back({slot, static_cast<float>(slot + 1)});
  for (int i = 0; i < 8; ++i) store.records.delete_id(fmt::format("r{}", i));

  HybridParams vector_only;
  vector_only.alpha = 1.0F;
  const std::vector<std::string> nearest_live = {"r8", "r9"};
  for (const bool with_dense_search : {true, false}) {
    SCOPED_TRACE(with_dense_search);
    CountingView view{nearest_first};
    const QueryPlanner planner(store.records, view, &store.text_index, &store.metadata_index,
                               with_dense_search ? &store.dense : nullptr);
    auto found = planner.search_hybrid(QUERY, "", 2, vector_only);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(ids_of(*found), nearest_live);
    std::vector<CountingView::Call> asked = {{"plain", 4, 8}, {"plain", 8, 8}};
    if (!with_dense_search) asked.push_back({"plain", 1000, 1000});
    EXPECT_EQ(view.calls, asked);
  }
}

TEST(QueryPlannerTest, TheFilterCopyOutlivesTheCallersFilter) {
  HybridParams params;
  {
    const MetadataFilter nested(MetadataFilter::And{{MetadataFilter(MetadataFilter::Or{
        {MetadataFilter(MetadataFilter::Eq{"cat", "x"}), MetadataFilter(MetadataFilter::In{"cat", {"q", "r"}})}})}});
    params = std::move(params).with_filter(nested);
  }
  Fixture f;
  auto results = f.planner().search_hybrid(QUERY, "apple pie", 10, params);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(ids_of(*results), (std::vector<std::string>{"d", "a"}));
}

// Store level: the checks, and both paths (with a view, and without one
// before any index exists) giving the same answer.

TEST(StoreHybridSearchTest, TheQueryLengthIsCheckedFirstThenTheTextIndex) {
  auto built = VectorStoreOptions{}.build();
  ASSERT_TRUE(built.has_value());
  auto& store = *built;
  // No vector yet: dimension 0, whatever the query.
  auto empty = store->search_hybrid(Vector{{1, 2, 3}}, "apple", 3, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Query vector dimension 3 does not match store dimension 0");
  ASSERT_TRUE(store->set("a", Vector{{1, 2, 3}}, Json::object()).has_value());
  auto wrong = store->search_hybrid_with_subscores(Vector{{1, 2, 3, 4}}, "apple", 3, std::nullopt, std::nullopt,
                                                   std::nullopt);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Query vector dimension 4 does not match store dimension 3");
  auto no_text = store->search_hybrid(Vector{{1, 2, 3}}, "apple", 3, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(no_text.has_value());
  EXPECT_EQ(no_text.error().message(), "Text search not enabled. Call enable_text_search() first.");
}

// The planner over the view against the store's own dense search, text
// search and fusion called one after the other (the path without a view).
TEST(StoreHybridSearchTest, ThePlannerAgreesWithTheSearchesCalledSeparately) {
  struct Case {
    std::string name;
    std::optional<MetadataFilter> filter;
    std::optional<float> alpha;
    std::optional<std::uint64_t> rrf_k;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, {"r2", "r0", "r3"}},
      {"weights", std::nullopt, 0.8F, 5, {"r2", "r3", "r0"}},
      {"filter", MetadataFilter(MetadataFilter::Eq{"even", true}), std::nullopt, std::nullopt, {"r0", "r2", "r6"}},
      {"filter matching nothing", MetadataFilter(MetadataFilter::Eq{"even", "no"}), std::nullopt, std::nullopt, {}},
  };
  const Vector query{{2.2F, 1, 0.5F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = std::make_shared<TextJournal>();
    auto store = store_with_text(text);
    ASSERT_NE(store->published_view(), nullptr);
    auto fused = store->search_hybrid(query, "apple pie", 3, c.filter, c.alpha, c.rrf_k);
    ASSERT_TRUE(fused.has_value()) << fused.error().message();
    auto rich = store->search_hybrid_with_subscores(query, "apple pie", 3, c.filter, c.alpha, c.rrf_k);
    ASSERT_TRUE(rich.has_value());
    // Each list asked for twice k, four times with a filter.
    const std::uint64_t fetch = c.filter ? 12 : 6;
    EXPECT_EQ(text->search_limits, (std::vector<std::uint64_t>{fetch, fetch}));

    auto candidates = store->fetch_hybrid_candidates(query, "apple pie", 3, c.filter);
    ASSERT_TRUE(candidates.has_value());
    const auto separate = attach_metadata(
        store->records(), text::weighted_reciprocal_rank_fusion(std::move(candidates->first),
                                                                std::move(candidates->second), 3,
                                                                c.rrf_k.value_or(60), c.alpha.value_or(0.5F)));
    EXPECT_EQ(ids_of(*fused), c.ids);
    ASSERT_EQ(separate.size(), fused->size());
    ASSERT_EQ(rich->size(), fused->size());
    for (std::size_t i = 0; i < fused->size(); ++i) {
      EXPECT_EQ(separate[i].id, (*fused)[i].id);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(separate[i].score), std::bit_cast<std::uint32_t>((*fused)[i].score));
      EXPECT_EQ(separate[i].metadata, (*fused)[i].metadata);
      EXPECT_EQ((*rich)[i].first.id, (*fused)[i].id);
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*rich)[i].first.score),
                std::bit_cast<std::uint32_t>((*fused)[i].score));
    }
  }
}

// Filtered searches keep the filter's answer for the next ones; a delete or
// a rewrite since must show in the next search, exactly as in a store that
// never searched before the same writes.
TEST(StoreHybridSearchTest, AKeptFilterAnswerFollowsLaterWrites) {
  const MetadataFilter even(MetadataFilter::Eq{"even", true});
  const Vector query{{2.2F, 1, 0.5F}};
  auto searched = store_with_text(std::make_shared<TextJournal>());
  auto fresh = store_with_text(std::make_shared<TextJournal>());
  auto before = searched->search_hybrid(query, "apple pie", 3, even, std::nullopt, std::nullopt);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(ids_of(*before), (std::vector<std::string>{"r0", "r2", "r6"}));
  for (VectorStore* store : {searched.get(), fresh.get()}) {
    const std::vector<std::string> gone = {"r2"};
    ASSERT_EQ(store->delete_batch(gone).value(), 1U);
    ASSERT_TRUE(store->set("r3", Vector{{3.0F, 1.0F, 0.5F}}, Json{{"even", true}}).has_value());
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto after = searched->search_hybrid(query, "apple pie", 3, even, std::nullopt, std::nullopt);
    auto expected = fresh->search_hybrid(query, "apple pie", 3, even, std::nullopt, std::nullopt);
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(expected.has_value());
    const std::vector<std::string> ids = ids_of(*after);
    EXPECT_EQ(ids, ids_of(*expected));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "r2"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "r3"), 1);
  }
}

TEST(StoreHybridSearchTest, WithoutAViewTheTextCandidatesStillCount) {
  VectorStoreOptions options;
  options.dimensions = 3;
  auto built = options.build();
  ASSERT_TRUE(built.has_value());
  auto& store = *built;
  auto text = std::make_shared<TextJournal>();
  store->set_text_index_for_testing(std::make_unique<FakeTextIndex>(text));
  text->committed = {{"ghost", "apple pie"}, {"shade", "apple"}};
  ASSERT_EQ(store->published_view(), nullptr);
  auto results = store->search_hybrid(Vector{{1, 1, 1}}, "apple pie", 3, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(results.has_value()) << results.error().message();
  ASSERT_EQ(ids_of(*results), (std::vector<std::string>{"ghost", "shade"}));
  EXPECT_EQ((*results)[0].score, (1.0F / 61.0F) * 0.5F);
  EXPECT_EQ((*results)[0].metadata, Json::object());
  auto filtered = store->search_hybrid(Vector{{1, 1, 1}}, "apple pie", 3,
                                       MetadataFilter(MetadataFilter::Ne{"x", 1}), std::nullopt, std::nullopt);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_TRUE(filtered->empty());
  EXPECT_EQ(text->search_limits, (std::vector<std::uint64_t>{6, 12}));
}

}  // namespace
}  // namespace quorvex::store
