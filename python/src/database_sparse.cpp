// `VectorDatabase` sparse-vector methods: enable_sparse, has_sparse,
// set_sparse, set_hybrid_sparse, sparse_search and hybrid_sparse_search,
// with the conversion of sparse vectors from Python.
#include "python/src/database_sparse.h"

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/store_call.h"
#include "python/src/filter_parse.h"
#include "src/common/debug_format.h"

namespace quorvex::python {

namespace {

// Used when the caller passes no `k`; both sparse searches share it.
constexpr std::uint64_t DEFAULT_K = 10;
constexpr double DEFAULT_ALPHA = 0.5;

// Converts through 64 bits and then checks the range, so that a large index raises instead of
// wrapping: 4294967295 passes, while 4294967296 would become 0 in the cast and raises
// OverflowError here.
bool to_u32(PyObject* o, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!to_u64(o, value)) return false;
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool to_weight(PyObject* o, float& out) {
  double value = 0;
  // Python floats are read directly, without a call that can fail; other objects, such as
  // integers, go through `to_f64`, which may set an error.
  if (PyFloat_Check(o)) {
    value = PyFloat_AS_DOUBLE(o);
  } else if (!to_f64(o, value)) {
    return false;
  }
  out = narrow_f32(value);
  return true;
}

// Returns false so that a bool function can return the call itself; functions that return an
// object add `, nullptr` after it.
bool value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return false;
}

// The weight list of `values=` / `sparse_values=`; none when absent.
bool optional_weights(PyObject* o, const char* name, std::optional<std::vector<float>>& out) {
  // Absent leaves `out` empty, while an empty list gives an engaged, empty vector.
  // `parse_sparse_vector` tells the two apart: the first is "values required", the second a length
  // to compare.
  if (is_none(o)) return true;
  out.emplace();
  if (!to_f32_vector(o, *out)) return argument_error(name);
  return true;
}

bool optional_filter_arg(PyObject* o, PyObject*& out) {
  // `out` is a borrowed pointer, or null for no filter. Only the type is checked here; the callers
  // parse the contents later, after the check of `k`.
  out = is_none(o) ? nullptr : o;
  if (out != nullptr && !expect_dict(out)) return argument_error("filter");
  return true;
}

// "id", "score", "metadata" per hit; the store reports negated scores.
PyObject* sparse_results_to_py(const std::vector<store::SearchResult>& results) {
  // The new list's slots are null until filled, and a list in that state can still be released, so
  // an early return below drops the finished hits with it.
  Ref list(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const store::SearchResult& result = results[i];
    Ref dict(PyDict_New());
    // Invalid UTF-8 in an id becomes replacement characters instead of failing the whole result.
    Ref id(PyUnicode_DecodeUTF8(result.id.data(), static_cast<Py_ssize_t>(result.id.size()),
                                "replace"));
    // Undoes the store's negation: a distance of -2.5 is reported as a score of 2.5, so higher is
    // better for the caller.
    Ref score(PyFloat_FromDouble(-static_cast<double>(result.distance)));
    Ref metadata(json_to_pyobject(result.metadata));
    // The null tests come first, so no insertion sees a failed object. The dictionary takes its
    // own references, and the `Ref`s still release theirs.
    if (!dict || !id || !score || !metadata ||
        PyDict_SetItemString(dict.get(), "id", id.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "score", score.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "metadata", metadata.get()) < 0) {
      return nullptr;
    }
    // The list slot takes over the reference, hence `release`; keeping it in `dict` as well would
    // free the hit twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list.release();
}

// The sparse vector, id and metadata shared by the two writes.
struct SparseWrite {
  std::string id;
  sparse::SparseVector vector;
  // Stays an empty object when the caller gives no metadata, so the store gets a JSON object
  // rather than a null.
  Json metadata = Json::object();
};

}  // namespace

// Gathers (index, weight) pairs from a dict, or from a sequence of indices matched by position
// with `weights`, and lets `from_pairs` validate and build the vector. On failure a Python error
// is set and `out` is left as it was. A dict carries its own weights, so `weights` is not read for
// it.
bool parse_sparse_vector(PyObject* object, const std::optional<std::vector<float>>& weights,
                         sparse::SparseVector& out) {
  std::vector<std::pair<std::uint32_t, float>> pairs;
  if (PyDict_Check(object)) {
    // A snapshot of the items: converting a key or value may run Python
    // code that changes the dictionary.
    Ref items(PyDict_Items(object));
    if (!items) return false;
    const Py_ssize_t size = PyList_GET_SIZE(items.get());
    pairs.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      // Borrowed from `items`, which keeps the pair and its key and value alive through the
      // conversions.
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      std::uint32_t index = 0;
      float weight = 0;
      if (!to_u32(PyTuple_GET_ITEM(pair, 0), index)) return false;
      if (!to_weight(PyTuple_GET_ITEM(pair, 1), weight)) return false;
      pairs.emplace_back(index, weight);
    }
  } else if (PyUnicode_Check(object)) {
    // A str is a sequence too, so it must be turned away before the sequence branch, which would
    // iterate over its characters.
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  } else if (PySequence_Check(object)) {
    Ref iterator(PyObject_GetIter(object));
    if (!iterator) return false;
    std::vector<std::uint32_t> indices;
    // The length is a size hint only; a failing len() is not an error here.
    Py_ssize_t hint = PyObject_LengthHint(object, 0);
    if (hint < 0) {
      if (!discard_conversion_error()) return false;
      hint = 0;
    }
    // The hint comes from the object and may be far too large, so at most 1,048,576 entries are
    // reserved up front; a longer sequence still grows the vector as it is read.
    indices.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1 << 20)));
    while (Ref item{PyIter_Next(iterator.get())}) {
      std::uint32_t index = 0;
      if (!to_u32(item.get(), index)) return false;
      indices.push_back(index);
    }
    // `PyIter_Next` returns null both at the end and on an exception; only this check keeps a
    // failed iteration from passing as a shorter list.
    if (PyErr_Occurred()) return false;
    if (!weights.has_value()) {
      return value_error(
          "values required when indices is a list. Use set_sparse(id, indices, values, metadata) "
          "or set_sparse(id, {dim: weight}, metadata)");
    }
    // Indices [3, 7] with values [0.5] raise "2 vs 1"; equal lengths also keep the pairing loop
    // below inside both vectors.
    if (weights->size() != indices.size()) {
      PyErr_Format(PyExc_ValueError, "indices and values must have the same length: %zu vs %zu",
                   indices.size(), weights->size());
      return false;
    }
    pairs.reserve(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) pairs.emplace_back(indices[i], (*weights)[i]);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'",
                 type_name(object).c_str());
    return false;
  }

  auto vector = sparse::SparseVector::from_pairs(std::move(pairs));
  if (!vector) {
    // Called for its effect of setting the Python exception; its return value is not needed here.
    convert_error(StoreError(vector.error()));
    return false;
  }
  out = std::move(*vector);
  return true;
}

PyObject* database_enable_sparse(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // `enable_sparse` gives no result to check, so `Done` stands for success, and an empty
    // `enabled` means that the call itself failed.
    const auto enabled = with_store(self, Borrow::Shared, WRITE, [](store::VectorStore& store) {
      store.enable_sparse();
      return Done{};
    });
    if (!enabled) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* database_has_sparse(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto present =
        with_store(self, Borrow::Shared, READ, [](const store::VectorStore& store) { return store.has_sparse(); });
    if (!present) return nullptr;
    // `present` tells whether the call succeeded, `*present` what the store answered.
    return PyBool_FromLong(*present ? 1 : 0);
  });
}

PyObject* database_set_sparse(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 4> NAMES = {"id", "indices_or_dict", "values",
                                                         "metadata"};
    std::array<PyObject*, 4> a{};
    if (!bind_arguments({"set_sparse", NAMES, 2, 4}, args, kwargs, a)) return nullptr;
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;

    SparseWrite write;
    if (!to_string(a[0], write.id)) return argument_error("id"), nullptr;
    std::optional<std::vector<float>> weights;
    // Read before the indices because `parse_sparse_vector` needs the weights to pair them.
    if (!optional_weights(a[2], "values", weights)) return nullptr;
    PyObject* metadata = is_none(a[3]) ? nullptr : a[3];
    // The type is checked ahead of the sparse vector, so wrong metadata is reported first; the
    // contents are converted last.
    if (metadata != nullptr && !expect_dict(metadata)) return argument_error("metadata"), nullptr;
    if (!parse_sparse_vector(a[1], weights, write.vector)) return nullptr;
    if (metadata != nullptr && !pyobject_to_json(metadata, write.metadata)) return nullptr;

    // Every argument is plain C++ data by now, so a conversion error leaves the store untouched.
    const auto written = call.run(
        WRITE, [&](store::VectorStore& store) { return store.set_sparse(write.id, write.vector, write.metadata); });
    if (!written) return nullptr;
    Py_RETURN_NONE;
  });
}

// Follows the steps of `set_sparse` with a dense vector added, and hands both vectors to the store
// in one write under the same id.
PyObject* database_set_hybrid_sparse(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 5> NAMES = {"id", "vector", "indices_or_dict",
                                                         "values", "metadata"};
    std::array<PyObject*, 5> a{};
    if (!bind_arguments({"set_hybrid_sparse", NAMES, 3, 5}, args, kwargs, a)) return nullptr;
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;

    SparseWrite write;
    if (!to_string(a[0], write.id)) return argument_error("id"), nullptr;
    store::Vector dense;
    if (!to_f32_vector(a[1], dense.data)) return argument_error("vector"), nullptr;
    std::optional<std::vector<float>> weights;
    if (!optional_weights(a[3], "values", weights)) return nullptr;
    PyObject* metadata = is_none(a[4]) ? nullptr : a[4];
    if (metadata != nullptr && !expect_dict(metadata)) return argument_error("metadata"), nullptr;
    if (!parse_sparse_vector(a[2], weights, write.vector)) return nullptr;
    if (metadata != nullptr && !pyobject_to_json(metadata, write.metadata)) return nullptr;

    const auto written = call.run(WRITE, [&](store::VectorStore& store) {
      return store.set_hybrid_sparse(write.id, dense, write.vector, write.metadata);
    });
    if (!written) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* database_sparse_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 4> NAMES = {"indices_or_dict", "values", "k",
                                                         "filter"};
    std::array<PyObject*, 4> a{};
    if (!bind_arguments({"sparse_search", NAMES, 1, 4}, args, kwargs, a)) return nullptr;
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;

    std::optional<std::vector<float>> weights;
    if (!optional_weights(a[1], "values", weights)) return nullptr;
    std::uint64_t k = DEFAULT_K;
    if (a[2] != nullptr && !to_u64(a[2], k)) return argument_error("k"), nullptr;
    PyObject* filter_arg = nullptr;
    if (!optional_filter_arg(a[3], filter_arg)) return nullptr;
    // Comes after the type checks but before the query and filter are parsed, so a zero `k` is
    // reported ahead of errors in their contents.
    if (k == 0) return value_error("k must be greater than 0"), nullptr;
    sparse::SparseVector query;
    if (!parse_sparse_vector(a[0], weights, query)) return nullptr;
    std::optional<metadata::MetadataFilter> filter;
    if (!parse_optional_filter(filter_arg, filter)) return nullptr;

    // The search touches only C++ values, which is what allows the interpreter lock to be
    // released; the hits become Python objects after it is held again.
    const auto results = call.run(READ_RELEASING_GIL, [&](const store::VectorStore& store) {
      return store.sparse_search(query, static_cast<std::size_t>(k), filter);
    });
    if (!results) return nullptr;
    return sparse_results_to_py(*results);
  });
}

PyObject* database_hybrid_sparse_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 6> NAMES = {
        "query_vector", "sparse_indices_or_dict", "sparse_values", "k", "alpha", "filter"};
    std::array<PyObject*, 6> a{};
    if (!bind_arguments({"hybrid_sparse_search", NAMES, 2, 6}, args, kwargs, a)) return nullptr;
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;

    std::optional<std::vector<float>> weights;
    if (!optional_weights(a[2], "sparse_values", weights)) return nullptr;
    std::uint64_t k = DEFAULT_K;
    if (a[3] != nullptr && !to_u64(a[3], k)) return argument_error("k"), nullptr;
    double alpha_arg = DEFAULT_ALPHA;
    if (a[4] != nullptr && !to_f64(a[4], alpha_arg)) return argument_error("alpha"), nullptr;
    // Narrowed before the range check, so that the value checked is exactly the one the store
    // receives.
    const float alpha = narrow_f32(alpha_arg);
    PyObject* filter_arg = nullptr;
    if (!optional_filter_arg(a[5], filter_arg)) return nullptr;
    if (k == 0) return value_error("k must be greater than 0"), nullptr;
    // Written as a negated range so that NaN, which fails both comparisons, is rejected as well;
    // 0.0 and 1.0 are accepted.
    if (!(alpha >= 0.0f && alpha <= 1.0f)) {
      // `PyErr_Format` has no conversion for floating-point numbers, so the value is turned into
      // text first.
      const std::string text = format_f32(alpha);
      PyErr_Format(PyExc_ValueError, "alpha must be between 0.0 and 1.0, got %s", text.c_str());
      return nullptr;
    }
    store::Vector query;
    if (!extract_query_vector(a[0], query.data)) return nullptr;
    sparse::SparseVector sparse_query;
    if (!parse_sparse_vector(a[1], weights, sparse_query)) return nullptr;
    std::optional<metadata::MetadataFilter> filter;
    if (!parse_optional_filter(filter_arg, filter)) return nullptr;

    // The same lazy index build as a dense search.
    if (!build_index_if_needed(call)) return nullptr;
    // Runs after the index build, in a separate hold of the lock.
    const auto results = call.run(READ_RELEASING_GIL, [&](const store::VectorStore& store) {
      return store.hybrid_sparse_search(query, sparse_query, static_cast<std::size_t>(k), filter, alpha);
    });
    if (!results) return nullptr;
    // Hybrid hits go through the same conversion as sparse ones, including the change of sign that
    // makes a distance a score.
    return sparse_results_to_py(*results);
  });
}

}  // namespace quorvex::python
