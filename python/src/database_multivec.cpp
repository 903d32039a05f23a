/*
 * Converts multi-vector settings, items and queries from Python and passes them to the store
 * through the caller's `StoreCall`. Writing and searching follow the same course: the input is
 * first copied into C++ values, and then the long store call releases the interpreter lock and
 * touches no Python objects. For a search, the index is built if needed and the metric read before
 * the query, and the results become Python objects last.
 */
#include "python/src/database_multivec.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"

namespace quorvex::python {

namespace {

struct ParsedMultiVecItem {
  std::string id;
  std::vector<std::vector<float>> vectors;
  Json metadata;
};

// The id is read first because the later messages quote it. Missing or empty 'vectors' is an
// error, while missing metadata becomes an empty JSON object.
bool parse_multi_vec_item(PyObject* item, std::size_t index, ParsedMultiVecItem& out) {
  if (!read_item_id(item, index, out.id)) return false;
  Ref vectors = Ref::borrow(PyDict_GetItemString(item, "vectors"));
  if (!vectors) {
    return set_error(PyExc_ValueError, "Item '" + out.id + "' missing 'vectors' field (multi-vector store)");
  }
  if (!extract_multi_vector_query(vectors.get(), out.vectors)) return false;
  if (out.vectors.empty()) {
    return set_error(PyExc_ValueError, "Item '" + out.id + "': 'vectors' must not be empty");
  }
  Ref metadata = Ref::borrow(PyDict_GetItemString(item, "metadata"));
  if (metadata) return pyobject_to_json(metadata.get(), out.metadata);
  out.metadata = Json::object();
  return true;
}

// An optional u8 key: absent keeps `fallback`, None gives none.
bool optional_u8_key(PyObject* dict, const char* key, std::optional<std::uint8_t> fallback,
                     std::optional<std::uint8_t>& out) {
  PyObject* value = PyDict_GetItemString(dict, key);
  if (value == nullptr) {
    out = fallback;
    return true;
  }
  if (value == Py_None) {
    out = std::nullopt;
    return true;
  }
  std::uint8_t v = 0;
  if (!to_u8(value, v)) return false;
  out = v;
  return true;
}

}  // namespace

// Absent, None and False give no config, True gives the default one, and a dict overrides single
// fields. The constants are matched by identity, so the integer 1 is refused with ValueError. On
// failure `out` stays empty, as the dict is read into a local config first.
bool read_multi_vector_config(PyObject* o, std::optional<muvera::MultiVectorConfig>& out) {
  out.reset();
  if (o == nullptr || o == Py_None || o == Py_False) return true;
  if (o == Py_True) {
    out.emplace();
    return true;
  }
  if (!PyDict_Check(o)) {
    PyErr_SetString(PyExc_ValueError,
                    "multi_vector must be True, False, or dict with {repetitions, "
                    "partition_bits, d_proj, pool_factor}");
    return false;
  }
  muvera::MultiVectorConfig config;
  for (auto [key, field] : {std::pair{"repetitions", &config.repetitions},
                            std::pair{"partition_bits", &config.partition_bits}}) {
    if (PyObject* value = PyDict_GetItemString(o, key)) {
      if (!to_u8(value, *field)) return false;
    }
  }
  if (PyObject* value = PyDict_GetItemString(o, "seed")) {
    if (!to_u64(value, config.seed)) return false;
  }
  if (!optional_u8_key(o, "d_proj", config.d_proj, config.d_proj)) return false;
  // An absent `pool_factor` gives none, while an absent `d_proj` keeps the config's own default.
  // For either, an explicit None clears the value.
  if (!optional_u8_key(o, "pool_factor", std::nullopt, config.pool_factor)) return false;
  out = config;
  return true;
}

PyObject* set_multi_vector_items(StoreCall& call, PyObject* list) {
  std::vector<ParsedMultiVecItem> items;
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // The size is read again on each pass and the item is held by a `Ref`, because parsing can run
  // Python code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    ParsedMultiVecItem parsed;
    if (!parse_multi_vec_item(item.get(), static_cast<std::size_t>(i), parsed)) return nullptr;
    items.push_back(std::move(parsed));
  }
  // The first error ends the loop; the items before it stay written.
  const auto written = call.run(WRITE_RELEASING_GIL, [&](store::VectorStore& store) -> StoreResult<std::size_t> {
    std::size_t count = 0;
    for (const ParsedMultiVecItem& item : items) {
      // `TRY` leaves the lambda at a failed item, so the count is returned only when the whole
      // list was written.
      TRY(store.store(item.id, item.vectors, item.metadata));
      ++count;
    }
    return count;
  });
  if (!written) return nullptr;
  return PyLong_FromSize_t(*written);
}

PyObject* search_multi_vector(StoreCall& call, PyObject* query, MultiVectorSearch args) {
  std::vector<std::vector<float>> tokens;
  if (!extract_multi_vector_query(query, tokens)) return nullptr;
  store::SearchOptions options;
  options.ef_value = args.ef;
  options.filter_value = std::move(args.filter);
  options.max_distance_value = args.max_distance;
  // False wins over a factor: with `rerank` false and a factor of 4, reranking is off.
  if (args.rerank == false) {
    options.rerank_value = store::Rerank::off();
  } else if (args.rerank_factor) {
    options.rerank_value = store::Rerank::with_factor(static_cast<std::size_t>(*args.rerank_factor));
  } else {
    options.rerank_value = store::Rerank::on();
  }

  if (!build_index_if_needed(call)) return nullptr;
  const auto metric = call.run(READ, [](const store::VectorStore& store) { return store.metric(); });
  if (!metric) return nullptr;
  const auto results = call.run(READ_RELEASING_GIL, [&](const store::VectorStore& store) {
    return store.query_with_options(std::span<const std::vector<float>>(tokens), static_cast<std::size_t>(args.k),
                                    options);
  });
  if (!results) return nullptr;
  return results_to_py(*results, *metric);
}

}  // namespace quorvex::python
