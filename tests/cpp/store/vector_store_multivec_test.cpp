// Multi-vector stores: construction, document writes, the three token-query
// strategies, the blobs written at flush and the state rebuilt at open.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/distance/ops.h"
#include "src/vector/muvera/maxsim.h"
#include "src/vector/muvera/pooling.h"
#include "src/vector/store/multivec_recovery.h"
#include "src/vector/store/recovery.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/vask/vask_test_util.h"

namespace quorvex::store {
namespace {

using Tokens = std::vector<std::vector<float>>;
using muvera::MultiVectorConfig;

constexpr std::string_view REGULAR_STORE =
    "Cannot store token embeddings in regular store. Pass single vector (&[f32] or Vec<f32>), or "
    "create multi-vector store with VectorStore::multi_vector()";

// Four-value tokens, no projection, 2 × 2^2 partitions: 32-value encodings.
MultiVectorConfig small_config() {
  MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 2;
  config.d_proj = std::nullopt;
  // A fixed seed makes two encoders built from this config equal, which the flush test needs when
  // it compares the recovered encoder with a fresh one.
  config.seed = 7;
  return config;
}

std::unique_ptr<VectorStore> multi_store(const MultiVectorConfig& config = small_config(),
                                         std::size_t token_dim = 4) {
  auto store = VectorStore::multi_vector_with(token_dim, config);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return std::move(*store);
}

// The tokens are not normalised. Each call advances the caller's generator, so adding or moving a
// call changes the tokens of all later ones in that test.
Tokens random_tokens(std::mt19937& rng, std::size_t count, std::size_t dim = 4) {
  std::normal_distribution<float> normal;
  Tokens tokens(count, std::vector<float>(dim));
  for (auto& token : tokens) {
    for (float& v : token) v = normal(rng);
  }
  return tokens;
}

// Takes the best dot product over the document's tokens for each query token and adds these up.
// Higher is better, and the store reports the negated value as its distance. The views point into
// the arguments, which must outlive the call.
float exact_maxsim(const Tokens& query, const Tokens& document) {
  std::vector<muvera::TokenView> q(query.begin(), query.end());
  std::vector<muvera::TokenView> d(document.begin(), document.end());
  return muvera::maxsim(q, d);
}

// The number is the document's index in the test's own list, so a result id can be turned back
// into the tokens it was stored with.
std::string doc_id(std::size_t i) { return fmt::format("d{}", i); }

// A success yields "<ok>", so comparing with an expected message fails readably instead of asking
// a successful result for its error. This overload takes results without a value and is preferred
// over the template below for them.
std::string error_of(const StoreResult<void>& result) {
  return result.has_value() ? std::string("<ok>") : result.error().message();
}

template <class T>
std::string error_of(const StoreResult<T>& result) {
  return result.has_value() ? std::string("<ok>") : result.error().message();
}

// The assertion ends only this helper; the test that called it carries on with the failure
// recorded.
void put(VectorStore& store, const std::string& id, const Tokens& tokens,
         const Json& metadata = Json::object()) {
  auto stored = store.store(id, tokens, metadata);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
}

SearchOptions rerank(Rerank mode) { return SearchOptions{}.rerank(mode); }

TEST(MultiVectorStore, ConstructionAndDefaults) {
  auto store = multi_store(MultiVectorConfig{}, 128);
  EXPECT_TRUE(store->is_multi_vector());
  // The store's dimension is the width of the encoding it indexes, not the 128 values of a token.
  EXPECT_EQ(store->dimensions(), 2048u);
  EXPECT_EQ(store->metric(), Metric::InnerProduct);
  EXPECT_EQ(store->len(), 0u);

  auto plain = VectorStoreOptions{}.build();
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)->is_multi_vector());
}

TEST(MultiVectorStore, ConstructionRefusals) {
  struct Case {
    std::size_t token_dim;
    std::uint8_t repetitions;
    std::uint8_t bits;
    std::optional<std::uint8_t> d_proj;
    std::string message;
  };
  // The second case keeps its factors in the message because 2^64 does not fit a 64-bit number.
  // The third does fit and is printed multiplied out: 255 × 2^20 × 16 = 4278190080. In the last
  // two a zero factor makes the whole encoding zero values wide.
  const Case cases[] = {
      {8, 1, 1, 9, "d_proj (9) cannot exceed token_dim (8)"},
      {8, 1, 64, std::nullopt, "Encoded dimension 1 x 2^64 x 8 exceeds maximum 1048576"},
      {128, 255, 20, 16, "Encoded dimension 4278190080 exceeds maximum 1048576"},
      {8, 1, 1, 0, "Encoded dimension 0 must be at least 1"},
      {8, 0, 1, std::nullopt, "Encoded dimension 0 must be at least 1"},
  };
  for (const Case& c : cases) {
    MultiVectorConfig config;
    config.repetitions = c.repetitions;
    config.partition_bits = c.bits;
    config.d_proj = c.d_proj;
    EXPECT_EQ(error_of(VectorStore::multi_vector_with(c.token_dim, config)), c.message);
  }
  // A projection as wide as the token is still allowed; only a wider one is refused.
  MultiVectorConfig exact;
  exact.d_proj = 8;
  EXPECT_TRUE(VectorStore::multi_vector_with(8, exact).has_value());
}

TEST(MultiVectorStore, StoreRefusalsWriteNothing) {
  auto plain = VectorStoreOptions{}.build();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(error_of((*plain)->store("a", Tokens{{1, 2, 3, 4}}, Json::object())), REGULAR_STORE);

  MultiVectorConfig limited = small_config();
  limited.max_tokens = 4;
  auto store = multi_store(limited);
  struct Case {
    Tokens tokens;
    std::string message;
  };
  // The counts 5 and 70000 both get the max_tokens message, so a configured limit is reported
  // ahead of the general overflow. The second case names the token by its index, counted from
  // zero.
  const Case cases[] = {
      {{}, "Cannot store empty token set"},
      {{{1, 2, 3, 4}, {1, 2, 3}}, "Token 1 has dimension 3 but expected 4"},
      {Tokens(5, {1, 0, 0, 0}), "Token count 5 exceeds max_tokens 4"},
      {Tokens(70000, {1, 0, 0, 0}), "Token count 70000 exceeds max_tokens 4"},
      {{{1, 2, 3, std::numeric_limits<float>::quiet_NaN()}},
       "Vector contains invalid values (NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(store->store("a", c.tokens, Json::object())), c.message);
  }
  // Every attempt used the same id, so a refusal that had still stored part of its document would
  // show up here as a record or as tokens.
  EXPECT_EQ(store->len(), 0u);
  EXPECT_FALSE(store->multi_vector_tokens("a").has_value());

  auto unlimited = multi_store();
  // 65536 is one more than a 16-bit count can hold. Without max_tokens this bound is the one that
  // stops the document.
  EXPECT_EQ(error_of(unlimited->store("a", Tokens(65536, {1, 0, 0, 0}), Json::object())),
            "Token count overflow (>65K tokens per doc)");
  EXPECT_EQ(unlimited->len(), 0u);
}

TEST(MultiVectorStore, PoolingShrinksDocumentsBeforeTheLimit) {
  MultiVectorConfig config = small_config();
  config.pool_factor = 2;
  // Seven tokens would break this limit, but pooling by two leaves at most four. The document is
  // accepted because the limit applies to the pooled tokens.
  config.max_tokens = 4;
  auto store = multi_store(config);
  std::mt19937 rng(1);
  const Tokens seven = random_tokens(rng, 7);
  put(*store, "seven", seven);
  const auto stored = store->multi_vector_tokens("seven");
  ASSERT_TRUE(stored.has_value());
  EXPECT_LE(stored->size(), 4u);
  EXPECT_EQ(*stored, muvera::pool_tokens(seven, 2));
  // The record holds the document encoding of the pooled tokens.
  const auto record = store->get("seven");
  ASSERT_TRUE(record.has_value());
  // Documents are encoded by averaging, while the queries in the search tests are encoded by
  // summing. The two modes must not be swapped, or stored records and expected distances stop
  // matching.
  EXPECT_EQ(record->first, store->muvera_encoder()->encode(*stored, muvera::AggMode::Average));

  const Tokens one = {{1, 2, 3, 4}};
  put(*store, "one", one);
  // A single token has nothing to be pooled with and comes back unchanged.
  EXPECT_EQ(store->multi_vector_tokens("one"), one);
}

// Tokens are tied to record slots, and an overwrite takes a fresh slot. Here a gets 0, plain 1, b
// 2, the new a 3 and c 4, so a token list that merely grew by one per document would fall out of
// step.
TEST(MultiVectorStore, TokensStayWithTheirRecordWhateverWritesComeBetween) {
  auto store = multi_store();
  const Tokens a = {{1, 0, 0, 0}, {0, 1, 0, 0}};
  const Tokens b = {{0, 0, 1, 0}};
  put(*store, "a", a);
  // A one-record write and an overwrite of a document with a plain vector
  // take slots of their own; later documents still land on their records.
  ASSERT_TRUE(store->set("plain", Vector{std::vector<float>(32, 0.5f)}, Json::object()).has_value());
  put(*store, "b", b);
  ASSERT_TRUE(store->set("a", Vector{std::vector<float>(32, 0.25f)}, Json::object()).has_value());
  const Tokens c = {{0, 0, 0, 1}};
  put(*store, "c", c);
  EXPECT_EQ(store->multi_vector_tokens("b"), b);
  EXPECT_EQ(store->multi_vector_tokens("c"), c);
  // Records written without tokens below a document's slot hold empty
  // entries; nothing of another document shows through.
  EXPECT_EQ(store->multi_vector_tokens("a"), Tokens{});
  EXPECT_EQ(store->multi_vector_tokens("plain"), Tokens{});

  // Re-storing a document replaces its tokens.
  put(*store, "b", a);
  EXPECT_EQ(store->multi_vector_tokens("b"), a);
}

TEST(MultiVectorStore, QueryDispatchAndValidationOrder) {
  auto plain = VectorStoreOptions{}.build();
  ASSERT_TRUE(plain.has_value());
  const Tokens query = {{1, 0, 0, 0}};
  // It has exactly the width of the encoding, so the refusal below is about the kind of query and
  // not its size.
  const std::vector<float> single(32, 1.0f);
  auto multi = multi_store();
  put(*multi, "a", query);

  EXPECT_EQ(error_of((*plain)->query_with_options(std::span<const std::vector<float>>(query), 1, {})),
            "Cannot query regular store with token embeddings. Pass single vector (&[f32] or "
            "Vec<f32>)");
  EXPECT_EQ(error_of(multi->query_with_options(std::span<const float>(single), 1, {})),
            "Cannot query multi-vector store with single vector. Pass token embeddings "
            "(&[&[f32]] or Vec<Vec<f32>>)");

  const MetadataFilter filter = MetadataFilter::Eq{"k", Json(1)};
  struct Case {
    Tokens tokens;
    SearchOptions options;
    std::string message;
  };
  // The first two cases break two rules at once and show which is reported first: empty tokens
  // before the filter, and the filter before max_distance.
  const Case cases[] = {
      {{}, SearchOptions{}.filter(filter), "Cannot search with empty query tokens"},
      {query, SearchOptions{}.filter(filter).max_distance(1.0f),
       "Metadata filters are not yet supported for multi-vector search"},
      {query, SearchOptions{}.max_distance(1.0f),
       "max_distance is not yet supported for multi-vector search"},
      {{{1, 0, 0, 0}, {1, 0, 0}}, SearchOptions{}, "Query token 1 has dimension 3 but expected 4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(multi->query_with_options(std::span<const std::vector<float>>(c.tokens), 1,
                                                 c.options)),
              c.message);
  }
  // The direct rerank call has its own checks, with a different text for a regular store but the
  // same one for a token of the wrong width.
  EXPECT_EQ(error_of((*plain)->search_multi_rerank(query, 1, 20)),
            "Store not configured for multi-vector. Use VectorStore::multi_vector()");
  EXPECT_EQ(error_of(multi->search_multi_rerank(Tokens{{1, 2}}, 1, 20)),
            "Query token 0 has dimension 2 but expected 4");
}

TEST(MultiVectorStore, BruteForceIsExactMaxSimWithTiesBySlot) {
  auto store = multi_store();
  std::mt19937 rng(3);
  std::vector<Tokens> documents;
  for (int i = 0; i < 40; ++i) {
    // Token counts run from one to five, so the exact score is tested on documents of different
    // lengths.
    documents.push_back(random_tokens(rng, 1 + i % 5));
    put(*store, doc_id(i), documents.back(),
        i % 2 == 0 ? Json::object({{"i", i}}) : Json::object());
  }
  // A twin of d3 stored later: equal scores, the lower slot first.
  documents.push_back(documents[3]);
  put(*store, "twin", documents[3]);
  const Tokens query = random_tokens(rng, 3);

  std::vector<std::pair<float, std::size_t>> expected;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    expected.emplace_back(exact_maxsim(query, documents[i]), i);
  }
  // A stable sort keeps insertion order among equal scores, which puts d3 ahead of its twin at
  // index 40, just as the store orders ties by slot.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  // Both modes must give the same full ranking. A rerank factor has no effect when every document
  // is scored exactly.
  for (const Rerank mode : {Rerank::on(), Rerank::with_factor(3)}) {
    auto results = store->query_with_options(std::span<const std::vector<float>>(query),
                                             documents.size(), rerank(mode));
    ASSERT_TRUE(results.has_value()) << results.error().message();
    ASSERT_EQ(results->size(), documents.size());
    for (std::size_t r = 0; r < results->size(); ++r) {
      const std::size_t i = expected[r].second;
      const std::string id = i == 40 ? "twin" : doc_id(i);
      EXPECT_EQ((*results)[r].id, id) << r;
      // Exact equality is fair here, because the expected score comes from the same maxsim
      // function the library provides.
      EXPECT_EQ((*results)[r].distance, -expected[r].first);
    }
  }
  auto top = store->query_with_options(std::span<const std::vector<float>>(query), 2,
                                       rerank(Rerank::on()));
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->size(), 2u);
  // Metadata comes back as stored, JSON null where a record has none
  // (stored as an empty object here: records keep what they were given).
  for (const SearchResult& r : *top) EXPECT_TRUE(r.metadata.is_object());
}

// With reranking off, a distance is the negated dot product of the summed query encoding and the
// stored document encoding. The document's tokens play no part in it.
TEST(MultiVectorStore, ApproximateSearchReportsEncodingDistances) {
  auto store = multi_store();
  std::mt19937 rng(4);
  for (int i = 0; i < 20; ++i) put(*store, doc_id(i), random_tokens(rng, 3));
  const Tokens query = random_tokens(rng, 2);
  auto results = store->query_with_options(std::span<const std::vector<float>>(query), 5,
                                           rerank(Rerank::off()));
  ASSERT_TRUE(results.has_value()) << results.error().message();
  ASSERT_EQ(results->size(), 5u);
  const std::vector<float> q = store->muvera_encoder()->encode(query, muvera::AggMode::Sum);
  float previous = -std::numeric_limits<float>::infinity();
  for (const SearchResult& r : *results) {
    const auto record = store->get(r.id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(r.distance, -distance::dot_product(q, record->first));
    // Smaller is closer, so the distances may only grow or stay equal from one result to the next.
    EXPECT_GE(r.distance, previous);
    previous = r.distance;
  }
}

TEST(MultiVectorStore, RerankScoresCandidatesExactlyAndSkipsRecordsWithoutTokens) {
  auto store = multi_store();
  std::mt19937 rng(5);
  std::vector<Tokens> documents;
  for (int i = 0; i < 30; ++i) {
    documents.push_back(random_tokens(rng, 4));
    put(*store, doc_id(i), documents.back());
  }
  // A record without tokens whose encoding matches the query's best: the
  // index finds it, the rerank leaves it out.
  const Tokens query = random_tokens(rng, 2);
  std::vector<float> lure = store->muvera_encoder()->encode(query, muvera::AggMode::Sum);
  // Scaling by 100 makes its dot product with the query encoding 100 times the encoding's squared
  // length, far beyond what the random documents reach.
  for (float& v : lure) v *= 100.0f;
  ASSERT_TRUE(store->set("lure", Vector{lure}, Json::object()).has_value());

  // Confirms that the index does return the lure in first place; without this its absence from the
  // reranked results would prove nothing.
  auto approximate = store->query_with_options(std::span<const std::vector<float>>(query), 1,
                                               rerank(Rerank::off()));
  ASSERT_TRUE(approximate.has_value());
  ASSERT_EQ(approximate->size(), 1u);
  EXPECT_EQ((*approximate)[0].id, "lure");

  // k × factor covers every record: the rerank is the exact ranking.
  auto reranked = store->search_multi_rerank(query, 5, 10);
  ASSERT_TRUE(reranked.has_value()) << reranked.error().message();
  ASSERT_EQ(reranked->size(), 5u);
  std::vector<float> exact;
  for (const Tokens& d : documents) exact.push_back(exact_maxsim(query, d));
  // Sorted from the highest score down, so the value at position r belongs to the result at rank
  // r.
  std::sort(exact.begin(), exact.end(), std::greater<>());
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_NE((*reranked)[r].id, "lure");
    EXPECT_EQ((*reranked)[r].distance, -exact[r]);
    EXPECT_TRUE((*reranked)[r].metadata.is_object());
  }
  // A factor whose product with k wraps is cut to the live count.
  auto huge = store->search_multi_rerank(query, 3, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(huge.has_value()) << huge.error().message();
  EXPECT_EQ(huge->size(), 3u);
}

TEST(MultiVectorStore, AboveTheBruteForceLimitRerankingUsesTheIndex) {
  MultiVectorConfig config = small_config();
  auto store = multi_store(config);
  std::mt19937 rng(6);
  std::vector<Tokens> documents;
  // The inclusive bound gives one document more than the limit, the smallest store in which
  // reranking no longer scores everything.
  for (std::size_t i = 0; i <= MULTI_VECTOR_BRUTE_FORCE_LIMIT; ++i) {
    documents.push_back(random_tokens(rng, 2));
  }
  // The ids are plain numbers equal to the index in documents, so each result can be matched to
  // its tokens below.
  for (std::size_t i = 0; i < documents.size(); ++i) put(*store, std::to_string(i), documents[i]);
  const Tokens query = random_tokens(rng, 2);
  auto results = store->query_with_options(std::span<const std::vector<float>>(query), 4,
                                           rerank(Rerank::on()));
  ASSERT_TRUE(results.has_value()) << results.error().message();
  ASSERT_EQ(results->size(), 4u);
  for (std::size_t r = 0; r < results->size(); ++r) {
    const std::size_t i = std::stoul((*results)[r].id);
    // The candidates come from approximate encodings, but the reported distances must be exact
    // scores. The test does not require the true best four, which the index may miss.
    EXPECT_EQ((*results)[r].distance, -exact_maxsim(query, documents[i]));
    if (r > 0) {
      EXPECT_GE((*results)[r].distance, (*results)[r - 1].distance);
    }
  }
  // Reranked, the best of the 80 candidates comes first; exact brute force
  // over every document can only score at least as well.
  float best = -std::numeric_limits<float>::infinity();
  for (const Tokens& d : documents) best = std::max(best, exact_maxsim(query, d));
  EXPECT_GE(best, -(*results)[0].distance);
}

// Compaction gives the surviving records new slots, so their tokens have to move along with them.
// The documents have one to three tokens each, which would make tokens read from the wrong place
// differ.
TEST(MultiVectorStore, CompactionKeepsTokensWithTheirDocuments) {
  auto store = multi_store();
  std::mt19937 rng(8);
  std::vector<Tokens> documents;
  for (int i = 0; i < 8; ++i) {
    documents.push_back(random_tokens(rng, 1 + i % 3));
    put(*store, doc_id(i), documents.back());
  }
  put(*store, doc_id(2), documents[5]);  // re-stored: its first tokens are garbage
  documents[2] = documents[5];
  const std::vector<std::string> gone = {doc_id(0), doc_id(4)};
  ASSERT_EQ(store->delete_batch(gone).value(), 2u);
  auto removed = store->compact();
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // Three slots are reclaimed for two deleted documents: those of d0 and d4, and the one d2 left
  // behind when it was stored again.
  EXPECT_EQ(*removed, 3u);
  for (int i = 0; i < 8; ++i) {
    if (i == 0 || i == 4) {
      EXPECT_FALSE(store->multi_vector_tokens(doc_id(i)).has_value());
    } else {
      EXPECT_EQ(store->multi_vector_tokens(doc_id(i)), documents[i]) << i;
    }
  }
  const Tokens query = random_tokens(rng, 2);
  auto results = store->query_with_options(std::span<const std::vector<float>>(query), 10,
                                           rerank(Rerank::on()));
  ASSERT_TRUE(results.has_value());
  // Ten results are asked for, but only the six live documents can be returned.
  ASSERT_EQ(results->size(), 6u);
  for (const SearchResult& r : *results) {
    const int i = std::stoi(r.id.substr(1));
    EXPECT_EQ(r.distance, -exact_maxsim(query, documents[i]));
  }
}

// Persistence

class MultiVectorPersistenceTest : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir_.path() / "db"; }

  // Builds the store in memory and then moves it onto the files at db(). Tests keep the result in
  // an inner scope so that it is gone before recover() reads those files.
  std::unique_ptr<VectorStore> persisted(const MultiVectorConfig& config) {
    auto persisted = VectorStore::persist(multi_store(config), db());
    EXPECT_TRUE(persisted.has_value()) << persisted.error().message();
    return std::move(*persisted);
  }

  // Runs the open's recovery steps on the files as they are now.
  void recover() {
    auto file = vask::VaskFile::open(db());
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    file_.emplace(std::move(*file));
    auto context = load_recovery_context(*file_);
    ASSERT_TRUE(context.has_value()) << context.error().message();
    context_.emplace(std::move(*context));
    // The steps build on each other: the records start from the snapshot, the log is replayed over
    // them, and the tokens are restored last because they are assigned to the final slots.
    // Constructing directly from the returned value needs no move, unlike make_unique.
    records_.reset(new RecordStore(build_initial_records(context_->snapshot, context_->dimensions)));
    auto replay = replay_wal_into_records(*records_, *file_, context_->slim_wal_epoch,
                                          context_->slim_snapshot_loaded);
    ASSERT_TRUE(replay.has_value()) << replay.error().message();
    // The replay result is passed on as well, since documents written after the last checkpoint
    // have their tokens only in the log.
    auto restored = restore_multi_vector_state(context_->snapshot, *replay, *records_);
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    restored_ = std::move(*restored);
  }

  // Gives no value for an unknown id or a slot without an entry, and an empty list for a record
  // stored without tokens. It may be used only after recover() has restored multi-vector state.
  std::optional<Tokens> tokens_of(const std::string& id) const {
    const auto slot = records_->get_slot(id);
    if (!slot) return std::nullopt;
    auto views = restored_->storage.get_tokens(*slot);
    if (!views) return std::nullopt;
    Tokens tokens;
    for (const muvera::TokenView& t : *views) tokens.emplace_back(t.begin(), t.end());
    return tokens;
  }

  // Declared first and therefore destroyed last, after the open file and all that was built from
  // it.
  vask::testing::TempDir dir_;
  std::optional<vask::VaskFile> file_;
  std::optional<RecoveryContext> context_;
  std::unique_ptr<RecordStore> records_;
  // Stays empty when the recovered file belongs to a plain store.
  std::optional<RestoredMultiVector> restored_;
};

TEST_F(MultiVectorPersistenceTest, FlushWritesSettingsAndTokens) {
  MultiVectorConfig config = small_config();
  // These three settings differ from small_config, so a value that was not written or read back
  // could not pass by matching the base config.
  config.pool_factor = 3;
  config.max_tokens = 100;
  config.d_proj = 3;
  {
    auto store = persisted(config);
    put(*store, "a", {{1, 2, 3, 4}});
    put(*store, "b", {{0, 1, 0, 0}, {0, 0, 1, 0}});
    ASSERT_TRUE(store->flush().has_value());
  }
  recover();
  const vask::PersistedMuveraConfig& stored = *context_->snapshot.multivec_config;
  EXPECT_EQ(stored.repetitions, 2);
  EXPECT_EQ(stored.partition_bits, 2);
  EXPECT_EQ(stored.seed, 7u);
  EXPECT_EQ(stored.token_dim, 4u);
  EXPECT_EQ(stored.d_proj, 3);
  EXPECT_EQ(stored.pool_factor, 3);
  EXPECT_EQ(stored.max_tokens, 100u);
  ASSERT_TRUE(restored_.has_value());
  // Comparing whole encoders checks that the recovered settings lead to the same encoding.
  // Otherwise new queries would not fit the stored vectors.
  EXPECT_EQ(restored_->encoder, *multi_store(config)->muvera_encoder());
  EXPECT_EQ(tokens_of("a"), (Tokens{{1, 2, 3, 4}}));
  // With a pool factor of three, b's two tokens become one before they are stored, so the blob
  // holds the pooled token and not the originals.
  EXPECT_EQ(tokens_of("b"), muvera::pool_tokens(Tokens{{0, 1, 0, 0}, {0, 0, 1, 0}}, 3));
  EXPECT_EQ(tokens_of("b")->size(), 1u);
}

TEST_F(MultiVectorPersistenceTest, PlainStoreHasNoMultiVectorState) {
  {
    auto store = VectorStore::open_with_dimensions(db(), 2);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->set("x", Vector{{1, 2}}, Json::object()).has_value());
    ASSERT_TRUE((*store)->flush().has_value());
  }
  recover();
  // Having no multi-vector settings is a normal outcome: the restore step succeeds and simply
  // yields nothing.
  EXPECT_FALSE(restored_.has_value());
}

// No flush is called, so the documents depend on the automatic checkpoint and the log alone. A
// checkpoint that wrote b's record but left out its tokens would lose them, because the log entry
// is dropped at that point.
TEST_F(MultiVectorPersistenceTest, EveryAcknowledgedDocumentKeepsItsTokensThroughACrash) {
  {
    auto store = persisted(small_config());
    store->set_checkpoint_threshold_for_testing(2);
    put(*store, "a", {{1, 0, 0, 0}});
    // The second logged record write checkpoints the whole store, b's own
    // tokens included; c's live only in the log when the process dies.
    put(*store, "b", {{0, 1, 0, 0}});
    put(*store, "c", {{0, 0, 1, 0}});
  }
  recover();
  EXPECT_EQ(records_->len(), 3u);
  EXPECT_EQ(tokens_of("a"), (Tokens{{1, 0, 0, 0}}));
  EXPECT_EQ(tokens_of("b"), (Tokens{{0, 1, 0, 0}}));
  EXPECT_EQ(tokens_of("c"), (Tokens{{0, 0, 1, 0}}));
}

// A replayed record write without tokens takes over those of the previous version only if its
// vector is still that document's encoding.
TEST_F(MultiVectorPersistenceTest, ReplayedRewritesKeepTheirTokensOnlyWhenTheyStillMatch) {
  const Tokens a = {{1, 0, 0, 0}, {0, 1, 0, 0}};
  const Tokens b = {{0, 0, 1, 0}};
  const Tokens c = {{1, 1, 0, 0}};
  {
    auto store = persisted(small_config());
    put(*store, "a", a);
    put(*store, "b", b);
    put(*store, "c", c);
    ASSERT_TRUE(store->flush().has_value());
    // After the flush: a metadata-only rewrite (same encoding), a re-store
    // with new tokens, then a rewrite of that document (same encoding
    // again), and a plain vector written over c; then the process dies.
    const auto record = store->get("a");
    ASSERT_TRUE(store->set("a", Vector{record->first}, Json::object({{"v", 2}})).has_value());
    put(*store, "b", {{0, 0, 0, 1}});
    const auto restored = store->get("b");
    ASSERT_TRUE(store->set("b", Vector{restored->first}, Json::object({{"v", 3}})).has_value());
    ASSERT_TRUE(store->set("c", Vector{std::vector<float>(record->first.size(), 0.5f)}, Json::object()).has_value());
  }
  recover();
  // The three documents took slots 0 to 2, so the rewritten a sits in slot 3. Its tokens must have
  // followed it there from slot 0.
  EXPECT_EQ(records_->get_slot("a"), 3u);
  EXPECT_EQ(tokens_of("a"), a);
  EXPECT_EQ(tokens_of("b"), (Tokens{{0, 0, 0, 1}}));
  // The constant vector is not the encoding of c's tokens. The record stays but has an empty list,
  // since the old tokens would be scored against a document they no longer describe.
  EXPECT_EQ(tokens_of("c"), Tokens{});
}

// A live store decides as the replay does: a rewrite that keeps the
// document's encoding (a text or metadata update) keeps its tokens, one
// that writes another vector leaves the record without any.
TEST_F(MultiVectorPersistenceTest, LiveRewritesKeepTheirTokensOnlyWhenTheyStillMatch) {
  auto store = persisted(small_config());
  const Tokens a = {{1, 0, 0, 0}, {0, 1, 0, 0}};
  put(*store, "a", a);
  put(*store, "b", {{0, 0, 1, 0}});
  const auto record = store->get("a");
  ASSERT_TRUE(store->set("a", Vector{record->first}, Json::object({{"v", 2}})).has_value());
  const std::vector<BatchItem> batch = {BatchItem{"a", Vector{record->first}, Json::object({{"v", 3}})}};
  // The batch path has to apply the same rule as the single write, so a is rewritten once through
  // each.
  ASSERT_TRUE(store->set_batch(batch).has_value());
  ASSERT_TRUE(store->set("b", Vector{std::vector<float>(record->first.size(), 0.5f)}, Json::object()).has_value());
  EXPECT_EQ(store->multi_vector_tokens("a"), a);
  EXPECT_EQ(store->multi_vector_tokens("b"), Tokens{});
}

TEST_F(MultiVectorPersistenceTest, DamagedBlobsCostTokensNotTheOpen) {
  {
    auto store = persisted(small_config());
    put(*store, "a", {{1, 0, 0, 0}});
    put(*store, "b", {{0, 1, 0, 0}, {0, 0, 1, 0}});
    ASSERT_TRUE(store->flush().has_value());
  }
  recover();
  // The damage is done to a copy, and the cases below add to it one after another, so their order
  // matters.
  vask::VaskSnapshot snapshot = context_->snapshot;
  // Entry 1 claims 60000 tokens from index 1: past the two stored values.
  (*snapshot.multivec_offsets)[10] = 0x60;
  (*snapshot.multivec_offsets)[11] = 0xEA;
  // An empty replay result means no tokens come from the log, so what is restored depends on the
  // blobs alone.
  auto restored = restore_multi_vector_state(snapshot, WalReplayResult{}, *records_);
  ASSERT_TRUE(restored.has_value());
  // Only the entry that points past the data loses its tokens. It still exists with an empty list,
  // and its neighbour in slot 0 keeps its one token.
  EXPECT_EQ(restored->value().storage.get_tokens(1)->size(), 0u);
  EXPECT_EQ(restored->value().storage.get_tokens(0)->size(), 1u);

  snapshot.multivec_bytes->pop_back();  // no longer whole f32 values
  restored = restore_multi_vector_state(snapshot, WalReplayResult{}, *records_);
  ASSERT_TRUE(restored.has_value());
  // If the token data itself has a broken length, no entry is used at all, yet the restore still
  // succeeds and the records remain.
  EXPECT_EQ(restored->value().storage.slot_count(), 0u);

  // Settings are treated more strictly than token data: without valid ones there is no encoder to
  // read or write encodings with, so the restore fails.
  snapshot.multivec_config->d_proj = 9;
  EXPECT_EQ(error_of(restore_multi_vector_state(snapshot, WalReplayResult{}, *records_)),
            "d_proj (9) cannot exceed token_dim (4)");
}

TEST_F(MultiVectorPersistenceTest, ReopenedStoreKeepsDocumentsAndTakesNewOnes) {
  const Tokens a = {{1, 0, 0, 0}, {0, 1, 0, 0}};
  const Tokens b = {{0, 0, 1, 0}};
  {
    auto store = persisted(small_config());
    put(*store, "a", a, Json::object({{"v", 1}}));
    put(*store, "b", b);
    ASSERT_TRUE(store->flush().has_value());
    const auto record = store->get("a");
    // This rewrite exists only in the log when the store closes. The open must join its new
    // metadata with the tokens from the flushed blob.
    ASSERT_TRUE(store->set("a", Vector{record->first}, Json::object({{"v", 2}})).has_value());
  }
  // No config is passed; the token width, the encoder settings and the metric all have to come
  // from the file.
  auto opened = VectorStore::open(db());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  VectorStore& store = **opened;
  EXPECT_TRUE(store.is_multi_vector());
  EXPECT_EQ(store.metric(), Metric::InnerProduct);
  EXPECT_EQ(store.multi_vector_tokens("a"), a);
  EXPECT_EQ(store.multi_vector_tokens("b"), b);
  const Tokens c = {{0, 0, 0, 1}};
  // A new document must take a slot after the recovered ones. If the restored token storage and
  // the records disagreed on slots, c would read back another document's tokens.
  put(store, "c", c);
  EXPECT_EQ(store.multi_vector_tokens("c"), c);
  auto results = store.query_with_options(std::span<const std::vector<float>>(a), 3,
                                          rerank(Rerank::on()));
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].id, "a");
  // The query is a's own two unit tokens. Each finds itself with a dot product of 1, so the score
  // is 2 and the distance -2, while b and c share no direction with the query and score 0.
  EXPECT_EQ((*results)[0].distance, -2.0f);
  EXPECT_EQ((*results)[0].metadata, Json::object({{"v", 2}}));
}

}  // namespace
}  // namespace quorvex::store
