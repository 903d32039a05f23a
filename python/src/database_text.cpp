// `VectorDatabase` text methods: search_text, search_hybrid, has_text_search
// and enable_text_search.
//
// Text documents become searchable when the store commits its text index.
// A search with no text change pending runs under the shared database lock
// with the interpreter lock released, as the dense searches do, so searches
// run side by side and other Python threads go on meanwhile. With a change
// pending it takes the exclusive lock instead, with the interpreter lock
// kept, and commits the text index before it searches under that one hold, so
// no write can slip in between. The commit is no checkpoint: the store's log
// keeps the text writes until the next flush or automatic checkpoint, so a
// search costs the text index's commit, not a rewrite of the storage file. Arguments are converted and checked before any lock is
// taken, and Python objects are made after it is released.
#include "python/src/database_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/filter_parse.h"
#include "python/src/flat_metadata.h"
#include "python/src/store_call.h"
#include "src/common/debug_format.h"

namespace quorvex::python {

namespace {

constexpr std::uint64_t DEFAULT_K = 10;
constexpr std::size_t METADATA_BYTES_PER_HIT = 192;
constexpr std::size_t METADATA_RESERVE_LIMIT = 16 * 1024;
// The largest flattened-metadata buffer a thread keeps for its next call.
constexpr std::size_t METADATA_KEPT_LIMIT = 64 * 1024;

// A thread's buffer for its calls' flattened metadata: taken by a call's
// search and given back once the call has made its Python objects, so that
// after its first call a thread allocates none (a buffer for ten hits is
// too large for the allocator's per-thread cache, and each call would take
// its slow path). Nothing of a call's content outlives the call.
thread_local std::string METADATA_BUFFER;

std::string take_metadata_buffer() {
  std::string buffer = std::move(METADATA_BUFFER);
  buffer.clear();
  return buffer;
}

void give_back_metadata_buffer(std::string buffer) {
  if (buffer.capacity() <= METADATA_KEPT_LIMIT) METADATA_BUFFER = std::move(buffer);
}

PyObject* value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return nullptr;
}

// Commits the text index when the store has one, so that every text written
// so far is searchable.
StoreResult<void> commit_if_text_index(store::VectorStore& store) {
  if (!store.has_text_search()) return {};
  return store.commit_text();
}

PyObject* optional_float(const std::optional<float>& value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(static_cast<double>(*value));
}

// One result dictionary; `extra` holds further (key, new reference) pairs.
PyObject* hit_dict(const std::string& id, float score, const Json& metadata,
                   std::span<const std::pair<const char*, PyObject*>> extra = {}) {
  std::vector<Ref> owned;
  owned.reserve(extra.size());
  bool extras_made = true;
  for (const auto& [key, value] : extra) {
    owned.emplace_back(value);
    extras_made = extras_made && value != nullptr;
  }
  Ref dict(scored_hit_to_py(id, static_cast<double>(score), json_to_pyobject(metadata)));
  if (!dict || !extras_made) return nullptr;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (PyDict_SetItemString(dict.get(), extra[i].first, owned[i].get()) < 0) return nullptr;
  }
  return dict.release();
}

template <class Hits, class MakeDict>
PyObject* hits_to_list(const Hits& hits, MakeDict&& make_dict) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    PyObject* dict = make_dict(hits[i]);
    if (dict == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict);
  }
  return list.release();
}

// The hits of a text search with their records' metadata flattened in hit
// order (flat_metadata.h): read under the database lock without the
// interpreter lock, turned into Python objects after.
struct TextAnswer {
  std::vector<text::TextHit> hits;
  std::string metadata;
};

StoreResult<TextAnswer> text_answer(const store::VectorStore& store, std::string_view query, std::size_t k) {
  ASSIGN_OR_RETURN(std::vector<text::TextHit> hits, store.search_text(query, k));
  TextAnswer answer{std::move(hits), take_metadata_buffer()};
  // Room for a small record's metadata per hit (a short text or a few
  // fields), so that the buffer is not regrown hit after hit; past a bound
  // the doubling's few copies no longer matter.
  answer.metadata.reserve(std::min(answer.hits.size() * METADATA_BYTES_PER_HIT, METADATA_RESERVE_LIMIT));
  absl::InlinedVector<std::string_view, 16> ids;
  ids.reserve(answer.hits.size());
  for (const text::TextHit& hit : answer.hits) ids.emplace_back(hit.id);
  store.records().visit_metadata_by_ids(
      ids, [&](std::size_t, const std::optional<Json>* metadata) { flatten_metadata(metadata, answer.metadata); });
  return answer;
}

// Runs `search` (const store -> StoreResult<T>) on the committed text: under
// the shared lock with the interpreter lock released when no text change is
// pending; otherwise, or when one is found pending, under the exclusive lock
// after a commit of the text index. Empty with a Python exception set on an error.
template <class Search>
auto search_committed(StoreCall& call, Search&& search) {
  using T = typename std::invoke_result_t<Search&, const store::VectorStore&>::value_type;
  auto committed = call.run(READ_RELEASING_GIL, [&](const store::VectorStore& store) -> StoreResult<std::optional<T>> {
    if (store.has_pending_text()) return std::optional<T>();
    ASSIGN_OR_RETURN(T found, search(store));
    return std::optional<T>(std::move(found));
  });
  if (!committed) return std::optional<T>();
  if (committed->has_value()) return std::optional<T>(std::move(**committed));
  return call.run(WRITE, [&](store::VectorStore& store) -> StoreResult<T> {
    TRY(commit_if_text_index(store));
    return search(std::as_const(store));
  });
}

}  // namespace

PyObject* database_search_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> NAMES = {"query", "k"};
    std::array<PyObject*, 2> a{};
    if (!bind_arguments({"search_text", NAMES, 2, 2}, args, kwargs, a)) return nullptr;
    // The argument tuple keeps the string alive for the whole call.
    std::string_view query;
    if (!to_string_view(a[0], query)) return argument_error("query"), nullptr;
    std::uint64_t k = 0;
    if (!to_u64(a[1], k)) return argument_error("k"), nullptr;
    if (k == 0) return value_error("k must be greater than 0");

    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;
    auto answer = search_committed(
        call, [&](const store::VectorStore& store) { return text_answer(store, query, static_cast<std::size_t>(k)); });
    if (!answer) return nullptr;
    std::size_t pos = 0;
    PyObject* list = hits_to_list(answer->hits, [&](const text::TextHit& hit) {
      return scored_hit_to_py(hit.id, static_cast<double>(hit.score), next_hit_metadata(answer->metadata, pos));
    });
    give_back_metadata_buffer(std::move(answer->metadata));
    return list;
  });
}

PyObject* database_search_hybrid(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 7> NAMES = {"query_vector", "query_text", "k",     "filter",
                                                         "alpha",        "rrf_k",      "subscores"};
    std::array<PyObject*, 7> a{};
    if (!bind_arguments({"search_hybrid", NAMES, 1, 7}, args, kwargs, a)) return nullptr;

    std::optional<std::string> query_text;
    if (!is_none(a[1])) {
      query_text.emplace();
      if (!to_string(a[1], *query_text)) return argument_error("query_text"), nullptr;
    }
    // An explicit None is not the default: it fails the conversion.
    std::uint64_t k = DEFAULT_K;
    if (a[2] != nullptr && !to_u64(a[2], k)) return argument_error("k"), nullptr;
    PyObject* filter_arg = is_none(a[3]) ? nullptr : a[3];
    if (filter_arg != nullptr && !expect_dict(filter_arg)) return argument_error("filter"), nullptr;
    std::optional<float> alpha;
    if (!is_none(a[4])) {
      double value = 0;
      if (!to_f64(a[4], value)) return argument_error("alpha"), nullptr;
      alpha = narrow_f32(value);
    }
    std::optional<std::uint64_t> rrf_k;
    if (!is_none(a[5])) {
      rrf_k.emplace();
      if (!to_u64(a[5], *rrf_k)) return argument_error("rrf_k"), nullptr;
    }
    bool subscores = false;
    if (!is_none(a[6]) && !to_bool(a[6], subscores)) return argument_error("subscores"), nullptr;

    if (k == 0) return value_error("k must be greater than 0");
    if (alpha && !(*alpha >= 0.0F && *alpha <= 1.0F)) {
      const std::string text = format_f32(*alpha);
      PyErr_Format(PyExc_ValueError, "alpha must be between 0.0 and 1.0, got %s", text.c_str());
      return nullptr;
    }
    if (rrf_k && *rrf_k == 0) return value_error("rrf_k must be greater than 0");

    DatabaseState& s = *reinterpret_cast<PyVectorDatabase*>(self)->state;
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;

    store::Vector query;
    std::string text_query;
    if (PyUnicode_Check(a[0])) {
      if (s.embedding_fn == nullptr) {
        return value_error(
            "String query requires an embedding function. Pass embedding_fn to open() or provide "
            "(vector, text) arguments.");
      }
      std::string embedded_text;
      if (!to_string(a[0], embedded_text)) return nullptr;
      std::vector<std::vector<float>> embedded;
      if (!call_embedding_fn(s.embedding_fn, std::span(&embedded_text, 1), embedded)) return nullptr;
      query.data = std::move(embedded.front());
      text_query = query_text ? std::move(*query_text) : std::move(embedded_text);
    } else {
      if (!extract_query_vector(a[0], query.data)) return nullptr;
      if (!query_text) return value_error("query_text is required when query_vector is provided");
      text_query = std::move(*query_text);
    }

    std::optional<metadata::MetadataFilter> filter;
    if (!parse_optional_filter(filter_arg, filter)) return nullptr;
    // A filter dictionary without any condition ({}) filters nothing.
    if (filter) {
      const auto* conditions = std::get_if<metadata::MetadataFilter::And>(&filter->node());
      if (conditions != nullptr && conditions->children.empty()) filter.reset();
    }

    if (subscores) {
      const auto hits = search_committed(call, [&](const store::VectorStore& store) {
        return store.search_hybrid_with_subscores(query, text_query, static_cast<std::size_t>(k), filter, alpha,
                                                  rrf_k);
      });
      if (!hits) return nullptr;
      return hits_to_list(*hits, [](const store::HybridSubscoreResult& hit) {
        const std::array<std::pair<const char*, PyObject*>, 2> extra = {
            std::pair<const char*, PyObject*>{"keyword_score", optional_float(hit.first.keyword_score)},
            std::pair<const char*, PyObject*>{"semantic_score", optional_float(hit.first.semantic_score)}};
        return hit_dict(hit.first.id, hit.first.score, hit.second, extra);
      });
    }
    const auto hits = search_committed(call, [&](const store::VectorStore& store) {
      return store.search_hybrid(query, text_query, static_cast<std::size_t>(k), filter, alpha, rrf_k);
    });
    if (!hits) return nullptr;
    return hits_to_list(*hits, [](const store::HybridSearchResult& hit) {
      return hit_dict(hit.id, hit.score, hit.metadata);
    });
  });
}

PyObject* database_has_text_search(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto present = with_store(self, Borrow::Shared, READ,
                                    [](const store::VectorStore& store) { return store.has_text_search(); });
    if (!present) return nullptr;
    return PyBool_FromLong(*present ? 1 : 0);
  });
}

PyObject* database_enable_text_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES = {"buffer_mb"};
    std::array<PyObject*, 1> a{};
    if (!bind_arguments({"enable_text_search", NAMES, 0, 1}, args, kwargs, a)) return nullptr;
    std::optional<text::TextSearchConfig> config;
    if (!is_none(a[0])) {
      config.emplace();
      if (!to_u64(a[0], config->writer_buffer_mb)) return argument_error("buffer_mb"), nullptr;
    }
    const auto enabled = with_store(self, Borrow::Shared, WRITE, [&](store::VectorStore& store) {
      return store.enable_text_search_with_config(config);
    });
    if (!enabled) return nullptr;
    Py_RETURN_NONE;
  });
}

}  // namespace quorvex::python
