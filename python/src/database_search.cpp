// `VectorDatabase.search`: argument checks, the query's conversion (or its
// embedding), the lazy vector-index build and the store search with the
// interpreter lock released.
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/database_multivec.h"
#include "python/src/filter_parse.h"
#include "python/src/search_args.h"
#include "python/src/store_call.h"

namespace quorvex::python {

namespace {

// What one search step hands back: the hits and the metric their scores
// derive from.
struct DenseAnswer {
  // Read in the same step as `results`, so the scores are derived with the metric that search ran
  // under.
  distance::Metric metric;
  std::vector<store::SearchResult> results;
};

}  // namespace

// Checks every plain argument before borrowing the database, then sends the query down one of
// three paths: a string through the embedding function, tokens to `search_multi_vector`, or a
// dense vector. The first and third meet in the search loop at the end.
PyObject* database_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 7> NAMES = {
        "query", "k", "ef", "filter", "max_distance", "rerank", "rerank_factor"};
    std::array<PyObject*, 7> a{};
    if (!bind_arguments({"search", NAMES, 2, 7}, args, kwargs, a)) return nullptr;

    PyObject* query = a[0];
    SearchLimits limits;
    if (!read_search_limits(a[1], a[2], a[3], a[4], limits)) return nullptr;
    // rerank and rerank_factor shape multi-vector queries only.
    std::optional<bool> rerank;
    if (!is_none(a[5])) {
      // Engaged before the conversion so that `to_bool` has a place to write; an explicit False
      // thus stays distinct from an absent argument, which leaves the optional empty.
      rerank.emplace();
      if (!to_bool(a[5], *rerank)) return argument_error("rerank"), nullptr;
    }
    std::optional<std::uint64_t> rerank_factor;
    if (!is_none(a[6])) {
      rerank_factor.emplace();
      if (!to_u64(a[6], *rerank_factor)) return argument_error("rerank_factor"), nullptr;
    }

    if (!check_search_limits(limits)) return nullptr;
    const std::uint64_t k = limits.k;
    const std::optional<std::uint64_t> ef = limits.ef;
    const std::optional<float> max_distance = limits.max_distance;
    PyObject* filter_arg = limits.filter;

    DatabaseState& s = *reinterpret_cast<PyVectorDatabase*>(self)->state;
    // Held to the end of the call: the state read through `s` and both passes of the search loop
    // rely on this one borrow.
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;

    std::optional<metadata::MetadataFilter> filter;
    if (filter_arg != nullptr) {
      filter = parse_filter(filter_arg);
      if (!filter) return nullptr;
    }

    std::vector<float> vector;
    // Tested before `is_multi_vector`, so a string is embedded into one dense vector on a
    // multi-vector database too.
    if (PyUnicode_Check(query)) {
      if (s.embedding_fn == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "String query requires an embedding function. Pass embedding_fn to "
                        "open() or provide a vector query.");
        return nullptr;
      }
      std::string text;
      if (!to_string(query, text)) return nullptr;
      std::vector<std::vector<float>> embedded;
      // One text goes in, so the first vector that comes back is the query.
      if (!call_embedding_fn(s.embedding_fn, std::span(&text, 1), embedded)) return nullptr;
      vector = std::move(embedded.front());
    } else if (s.is_multi_vector) {
      return search_multi_vector(
          call, query, {k, ef, std::move(filter), max_distance, rerank, rerank_factor});
    } else {
      if (!extract_query_vector(query, vector)) return nullptr;
      // Zero dimensions skip the check. With 3 dimensions, a query of 2 floats raises the error
      // with "(2)" and "(3)".
      if (s.dimensions != 0 && vector.size() != s.dimensions) {
        PyErr_Format(PyExc_ValueError,
                     "Query vector dimension (%zu) does not match database dimension (%zu)",
                     vector.size(), s.dimensions);
        return nullptr;
      }
    }

    const store::Vector q{std::move(vector)};
    const std::optional<std::size_t> ef_size =
        ef ? std::optional<std::size_t>(static_cast<std::size_t>(*ef)) : std::nullopt;
    // The index check, the metric and the search under one hold of the
    // shared lock; only when the index must be built first does the call
    // build it under the exclusive lock and search again.
    bool check_index = true;
    // Three outcomes: a store error, an empty optional meaning that the index must be built first,
    // or the hits with their metric.
    const auto search_step = [&](const store::VectorStore& store) -> StoreResult<std::optional<DenseAnswer>> {
      if (check_index && store.needs_index_rebuild()) return std::nullopt;
      auto results = store.search_with_options(q, static_cast<std::size_t>(k), filter, ef_size, max_distance);
      if (!results) return make_error(std::move(results.error()));
      return DenseAnswer{store.metric(), std::move(*results)};
    };
    // Runs at most twice: a first pass that finds the index missing builds it, and the second pass
    // searches.
    for (;;) {
      auto answer = call.run(READ_RELEASING_GIL, search_step);
      if (!answer) return nullptr;
      if (answer->has_value()) return results_to_py((*answer)->results, (*answer)->metric);
      if (!call.run(BUILD_IN_MEMORY, [](store::VectorStore& store) { return store.ensure_index_ready(); })) {
        return nullptr;
      }
      // Without this, a write by another thread between the build and the second pass could ask
      // for a rebuild again, and the loop would have no bound. The second pass searches whatever
      // index state it finds.
      check_index = false;
    }
  });
}

}  // namespace quorvex::python
