// Multi-vector documents in `VectorStore`: construction of a multi-vector
// store, the document write (`store`), the query dispatch and the three
// token-query strategies (approximate and brute force over the store's
// public reads, rerank).
//
// A document lives twice: as a record whose vector is the document's
// encoding (found through the vector index under inner product) and as its
// token vectors in the token storage (`multivec_`) at the record's slot, scored exactly
// by MaxSim. Approximate results report the encodings' index distance; the
// brute-force and rerank paths report −MaxSim.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "src/common/float_order.h"
#include "src/vector/muvera/maxsim.h"
#include "src/vector/muvera/pooling.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

namespace {

using muvera::TokenView;
using TokenSpan = std::span<const std::vector<float>>;

constexpr std::string_view NOT_MULTI_VECTOR =
    "Store not configured for multi-vector. Use VectorStore::multi_vector()";

std::vector<TokenView> views_of(TokenSpan tokens) {
  return std::vector<TokenView>(tokens.begin(), tokens.end());
}

// Every path checks the query's values here, as the one-vector query's are:
// the exact scoring of tokens never encodes the query, and a NaN score would
// rank by the sign bit the hardware gave it.
StoreResult<void> check_query_tokens(TokenSpan tokens, std::size_t token_dim) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != token_dim) {
      return make_error(StoreError::format("Query token {} has dimension {} but expected {}", i,
                                           tokens[i].size(), token_dim));
    }
  }
  for (const auto& token : tokens) {
    if (!std::ranges::all_of(token, [](float value) { return std::isfinite(value); })) {
      return make_error(StoreError("Query vector contains invalid values (NaN or Infinity)"));
    }
  }
  return {};
}

// k × factor without wrapping.
std::size_t saturating_product(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::size_t>::max();
  return product;
}

// The encodings' index search; results report the index distance.
StoreResult<std::vector<SearchResult>> search_multi_approx(const VectorStore& store, TokenSpan tokens,
                                                           std::size_t k) {
  const RecordStore& records = store.records();
  const muvera::MuveraEncoder& encoder = *store.muvera_encoder();
  const std::vector<TokenView> views = views_of(tokens);
  const Vector query{encoder.encode_query(views)};
  // A k beyond the slot count finds nothing more; it must not widen the beam.
  const std::size_t reachable = std::min<std::size_t>(k, std::max<std::size_t>(records.slot_count(), 1));
  const std::size_t ef = std::max({encoder.fde_dimension() / 16, store.hnsw_ef_search(), reachable});
  ASSIGN_OR_RETURN(const Candidates candidates, store.knn_search_ef(query, k, ef));
  std::vector<SearchResult> results;
  results.reserve(candidates.size());
  for (const auto& [slot, distance] : candidates) {
    const auto s = static_cast<std::uint32_t>(slot);
    if (!records.is_live(s)) continue;
    auto fields = records.get_result_fields_by_slot(s);
    if (!fields) {
      // Replaced between the liveness test and the read.
      results.push_back({fmt::format("__slot_{}", slot), distance, Json(nullptr)});
      continue;
    }
    results.push_back(
        {std::move(fields->first), distance, fields->second ? std::move(*fields->second) : Json(nullptr)});
  }
  return results;
}

// Exact MaxSim over every live document; results report −MaxSim.
StoreResult<std::vector<SearchResult>> search_multi_bruteforce(const RecordStore& records, const MultiVecCell& multivec,
                                                               TokenSpan tokens, std::size_t k) {
  const auto held = multivec.shared();
  if (!held->has_value()) return make_error(StoreError(std::string(STORAGE_MISSING)));
  const muvera::MultiVecStorage& storage = **held;

  // Slots are walked directly (not through a copy of every live record):
  // only the tombstones and the token entries are needed here.
  const RoaringBitmap deleted = records.deleted_bitmap();
  const std::size_t end = std::min<std::size_t>(records.slot_count(), storage.slot_count());
  std::vector<std::uint32_t> slots;
  std::vector<std::vector<TokenView>> documents;
  for (std::uint32_t slot = 0; slot < end; ++slot) {
    if (deleted.contains(slot)) continue;
    auto document = storage.get_tokens(slot);
    // A record without tokens (written as a plain vector, or whose tokens a
    // crash took) has nothing to score: a sum over no tokens is not a score.
    if (!document || document->empty()) continue;
    slots.push_back(slot);
    documents.push_back(std::move(*document));
  }
  if (documents.empty()) return std::vector<SearchResult>{};

  const std::vector<TokenView> query = views_of(tokens);
  const std::vector<float> scores = muvera::maxsim_batch_par(query, documents);
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Descending in the IEEE total order; equal scores keep ascending slots.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_less(scores[b], scores[a]);
  });
  if (order.size() > k) order.resize(k);

  std::vector<SearchResult> results;
  results.reserve(order.size());
  for (const std::size_t position : order) {
    auto fields = records.get_result_fields_by_slot(slots[position]);
    if (!fields) continue;
    results.push_back({std::move(fields->first), -scores[position],
                       fields->second ? std::move(*fields->second) : Json(nullptr)});
  }
  return results;
}

// The token query of a multi-vector store: the options checked, then the
// strategy its rerank mode and size call for.
StoreResult<std::vector<SearchResult>> search_multi_internal(const VectorStore& store, const MultiVecCell& multivec,
                                                             TokenSpan tokens, std::size_t k,
                                                             const SearchOptions& options) {
  if (tokens.empty()) return make_error(StoreError("Cannot search with empty query tokens"));
  if (options.filter_value) {
    return make_error(StoreError("Metadata filters are not yet supported for multi-vector search"));
  }
  if (options.max_distance_value) {
    return make_error(StoreError("max_distance is not yet supported for multi-vector search"));
  }
  TRY(check_query_tokens(tokens, store.muvera_encoder()->token_dimension()));

  const Rerank rerank = options.rerank_value;
  if (rerank.kind == Rerank::Kind::Off) return search_multi_approx(store, tokens, k);
  const std::size_t factor = rerank.kind == Rerank::Kind::On ? DEFAULT_RERANK_FACTOR : rerank.factor;
  const std::size_t live = store.len();
  if (live >= 1 && live <= MULTI_VECTOR_BRUTE_FORCE_LIMIT) {
    return search_multi_bruteforce(store.records(), multivec, tokens, k);
  }
  return store.search_multi_rerank(tokens, k, factor);
}

}  // namespace

StoreResult<std::unique_ptr<VectorStore>> VectorStore::multi_vector_with(
    std::size_t token_dim, const muvera::MultiVectorConfig& config, const TextIndexFactoryPtr& text_index_factory) {
  ASSIGN_OR_RETURN(muvera::MuveraEncoder encoder, muvera::MuveraEncoder::create(token_dim, config));
  if (encoder.fde_dimension() == 0) {
    // A zero-length encoding would leave the store's dimensions unset and
    // every document the same empty vector.
    return make_error(StoreError("Encoded dimension 0 must be at least 1"));
  }
  Settings settings;
  settings.dimensions = static_cast<std::uint32_t>(encoder.fde_dimension());
  settings.metric = Metric::InnerProduct;
  settings.text_index_factory = text_index_factory;
  auto store = std::unique_ptr<VectorStore>(new VectorStore(settings));
  store->muvera_encoder_ = std::move(encoder);
  store->multivec_.exclusive()->emplace(token_dim);
  return store;
}

StoreResult<void> VectorStore::store(std::string_view id, TokenSpan tokens, const Json& metadata) {
  if (!muvera_encoder_) {
    return make_error(StoreError(
        "Cannot store token embeddings in regular store. Pass single vector (&[f32] or "
        "Vec<f32>), or create multi-vector store with VectorStore::multi_vector()"));
  }
  const muvera::MuveraEncoder& encoder = *muvera_encoder_;
  if (tokens.empty()) return make_error(StoreError("Cannot store empty token set"));
  const std::size_t token_dim = encoder.token_dimension();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != token_dim) {
      return make_error(StoreError::format("Token {} has dimension {} but expected {}", i,
                                           tokens[i].size(), token_dim));
    }
  }

  std::optional<muvera::TokenList> pooled;
  if (const auto k = muvera::pooling_target(tokens.size(), encoder.config().pool_factor)) {
    pooled = muvera::pool_tokens_kmeans(tokens, *k);
  }
  const TokenSpan document = pooled ? TokenSpan(*pooled) : tokens;
  if (const auto max_tokens = encoder.config().max_tokens; max_tokens && document.size() > *max_tokens) {
    return make_error(
        StoreError::format("Token count {} exceeds max_tokens {}", document.size(), *max_tokens));
  }
  {
    // The record's slot will be at least the current slot count; refusing
    // here keeps a document the storage cannot hold from leaving a record.
    const auto storage = multivec_.shared();
    if (!storage->has_value()) return make_error(StoreError(std::string(STORAGE_MISSING)));
    TRY((*storage)->check_fits(records_.slot_count(), document.size()));
  }

  // The tokens are logged with the record and go to the record's own slot
  // (rather than the next free position, so one-record writes, updates and
  // replays between documents can never shift later documents onto another
  // record's tokens) before a checkpoint the write makes due can run.
  const std::vector<TokenView> views = views_of(document);
  const Vector encoding{encoder.encode(views, muvera::AggMode::Average)};
  SetRequest request{id, &encoding, &metadata, {}, false};
  request.tokens = views;
  SetRequest* const group[] = {&request};
  set_group(group);
  TRY(std::move(request.result));
  return {};
}

std::optional<std::vector<std::vector<float>>> VectorStore::multi_vector_tokens(
    std::string_view id) const {
  const std::optional<std::uint32_t> slot = records_.get_slot(id);
  if (!slot) return std::nullopt;
  return multivec_.tokens(*slot);
}

// Queries

StoreResult<std::vector<SearchResult>> VectorStore::query_with_options(
    QueryData query, std::size_t k, const SearchOptions& options) const {
  if (const auto* single = std::get_if<std::span<const float>>(&query)) {
    if (is_multi_vector()) {
      return make_error(StoreError(
          "Cannot query multi-vector store with single vector. Pass token embeddings (&[&[f32]] "
          "or Vec<Vec<f32>>)"));
    }
    return search_with_options(Vector{std::vector<float>(single->begin(), single->end())}, k,
                               options.filter_value, options.ef_value, options.max_distance_value);
  }
  if (!is_multi_vector()) {
    return make_error(StoreError(
        "Cannot query regular store with token embeddings. Pass single vector (&[f32] or "
        "Vec<f32>)"));
  }
  return search_multi_internal(*this, multivec_, std::get<TokenSpan>(query), k, options);
}

StoreResult<std::vector<SearchResult>> VectorStore::search_multi_rerank(
    TokenSpan query_tokens, std::size_t k, std::size_t rerank_factor) const {
  if (!muvera_encoder_) return make_error(StoreError(std::string(NOT_MULTI_VECTOR)));
  const muvera::MuveraEncoder& encoder = *muvera_encoder_;
  const auto held = multivec_.shared();
  if (!held->has_value()) return make_error(StoreError(std::string(STORAGE_MISSING)));
  const muvera::MultiVecStorage& storage = **held;
  TRY(check_query_tokens(query_tokens, encoder.token_dimension()));

  const std::vector<TokenView> query = views_of(query_tokens);
  const Vector encoded{encoder.encode_query(query)};
  // More candidates than live records cannot be found; a wrapped or huge
  // product would size buffers for nothing.
  const std::size_t candidates_wanted =
      std::min<std::size_t>(saturating_product(k, rerank_factor), std::max<std::size_t>(records_.len(), 1));
  const std::size_t ef =
      std::max({encoder.fde_dimension() / 16, settings_.ef_search.load(), candidates_wanted});
  ASSIGN_OR_RETURN(const Candidates hits, knn_search_ef(encoded, candidates_wanted, ef));

  struct Candidate {
    std::string id;
    Json metadata;
    std::vector<TokenView> tokens;
  };
  std::vector<Candidate> candidates;
  for (const auto& [slot, distance] : hits) {
    const auto s = static_cast<std::uint32_t>(slot);
    if (!records_.is_live(s)) continue;
    auto tokens = storage.get_tokens(s);
    if (!tokens || tokens->empty()) continue;
    auto fields = records_.get_result_fields_by_slot(s);
    if (fields) {
      candidates.push_back({std::move(fields->first),
                            fields->second ? std::move(*fields->second) : Json(nullptr),
                            std::move(*tokens)});
    } else {
      candidates.push_back({fmt::format("__slot_{}", slot), Json(nullptr), std::move(*tokens)});
    }
  }
  if (candidates.empty()) return std::vector<SearchResult>{};

  std::vector<std::vector<TokenView>> documents;
  documents.reserve(candidates.size());
  for (const Candidate& c : candidates) documents.push_back(c.tokens);
  const std::vector<float> scores = muvera::maxsim_batch(query, documents);
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Scores that do not compare (NaN) count as equal: hit order decides.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  if (order.size() > k) order.resize(k);

  std::vector<SearchResult> results;
  results.reserve(order.size());
  for (const std::size_t position : order) {
    results.push_back({std::move(candidates[position].id), -scores[position],
                       std::move(candidates[position].metadata)});
  }
  return results;
}

}  // namespace quorvex::store
