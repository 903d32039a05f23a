#include "python/src/conversions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

#include "python/src/binding.h"
#include "python/src/flat_metadata.h"

namespace quorvex::python {

PyObject* convert_error(const StoreError& error) {
  static constexpr std::array<std::string_view, 7> VALUE_ERROR_MARKERS = {
      "dimension", "not found", "does not exist", "k=0", "Requirement: k > 0", "zero vector",
      "NaN or Infinity"};
  const std::string& message = error.message();
  PyObject* type = PyExc_RuntimeError;
  for (const std::string_view marker : VALUE_ERROR_MARKERS) {
    if (message.find(marker) != std::string::npos) {
      type = PyExc_ValueError;
      break;
    }
  }
  set_error(type, message);
  return nullptr;
}

namespace {

// Interned dictionary keys, made once per process (the module lives in one
// interpreter) and never released.
PyObject* interned(const char* text) {
  PyObject* key = PyUnicode_InternFromString(text);
  if (key == nullptr) PyErr_Clear();
  return key;
}

bool set_key(PyObject* dict, PyObject* key, const char* fallback, PyObject* value) {
  return key != nullptr ? PyDict_SetItem(dict, key, value) == 0
                        : PyDict_SetItemString(dict, fallback, value) == 0;
}

struct Keys {
  PyObject* id = interned("id");
  PyObject* vector = interned("vector");
  PyObject* metadata = interned("metadata");
  PyObject* distance = interned("distance");
  PyObject* score = interned("score");
};

const Keys& keys() {
  static const Keys KEYS;
  return KEYS;
}

bool unsupported_type(PyObject* o) {
  PyErr_Format(PyExc_ValueError,
               "Unsupported type '%s' for metadata. Supported: str, int, float, bool, None, "
               "list, dict",
               type_name(o).c_str());
  return false;
}

// Whether a dict's entries can be converted in place: an exact dict whose
// keys are exact strings and whose values are the exact built-in scalars,
// none of which runs Python code while it converts.
bool plain_flat_dict(PyObject* o) {
  if (!PyDict_CheckExact(o)) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(o, &pos, &key, &value)) {
    const bool plain_value = value == Py_None || PyBool_Check(value) || PyUnicode_CheckExact(value) ||
                             PyLong_CheckExact(value) || PyFloat_CheckExact(value);
    if (!PyUnicode_CheckExact(key) || !plain_value) return false;
  }
  return true;
}

bool to_json_at(PyObject* o, Json& out, int depth) {
  if (depth > MAX_NESTING_DEPTH) {
    PyErr_SetString(PyExc_ValueError, "metadata nesting exceeds maximum depth of 512");
    return false;
  }
  if (o == Py_None) {
    out = nullptr;
    return true;
  }
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  // The NumPy lookup is skipped for the built-in types that cannot be one.
  const bool builtin = PyUnicode_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
                       PyDict_Check(o) || PyList_Check(o);
  if (!builtin && is_numpy_bool(o)) {
    bool value = false;
    if (!to_bool(o, value)) return false;
    out = value;
    return true;
  }
  if (PyUnicode_Check(o)) {
    std::string text;
    if (!to_string(o, text)) return false;
    out = std::move(text);
    return true;
  }
  // Exact dicts and lists are no numbers: probing them would format and
  // clear two exceptions per metadata dict, a third of a bulk write's
  // conversion time. An exact float has no integer form either.
  const bool container = PyDict_CheckExact(o) || PyList_CheckExact(o);
  if (!container && !PyFloat_CheckExact(o)) {
    std::int64_t value = 0;
    if (to_i64(o, value)) {
      if (value >= 0) {
        out = static_cast<std::uint64_t>(value);
      } else {
        out = value;
      }
      return true;
    }
    if (!discard_conversion_error()) return false;
  }
  if (!container) {
    double value = 0;
    if (to_f64(o, value)) {
      if (std::isfinite(value)) {
        out = value;
      } else {
        out = nullptr;
      }
      return true;
    }
    if (!discard_conversion_error()) return false;
  }
  if (PyDict_Check(o)) {
    out = Json::object();
    if (plain_flat_dict(o)) {
      // No snapshot needed: no Python code runs meanwhile. Each entry is
      // still held while it converts.
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(o, &pos, &key, &value)) {
        const Ref held_key = Ref::borrow(key);
        const Ref held_value = Ref::borrow(value);
        std::string text;
        if (!to_string(held_key.get(), text)) return false;
        Json converted;
        if (!to_json_at(held_value.get(), converted, depth + 1)) return false;
        out[std::move(text)] = std::move(converted);
      }
      return true;
    }
    // Iterate over a snapshot of the items: converting a value may run
    // Python code that changes the dictionary.
    Ref items(PyDict_Items(o));
    if (!items) return false;
    const Py_ssize_t size = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      std::string key;
      if (!to_string(PyTuple_GET_ITEM(pair, 0), key)) return false;
      Json value;
      if (!to_json_at(PyTuple_GET_ITEM(pair, 1), value, depth + 1)) return false;
      out[std::move(key)] = std::move(value);
    }
    return true;
  }
  if (PyList_Check(o)) {
    out = Json::array();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(o, i));
      Json value;
      if (!to_json_at(item.get(), value, depth + 1)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
  return unsupported_type(o);
}

}  // namespace

bool pyobject_to_json(PyObject* o, Json& out) { return to_json_at(o, out, 1); }

namespace {

// The strings of metadata keys, made once per distinct key text and shared
// by every dictionary that has the key: a search's hits repeat the same few
// keys thousands of times, and a shared string carries its hash, so each
// hit saves a decode, an allocation, a hash and a free per key. Keys are
// immutable, so sharing them is invisible but for identity. Bounded in
// number and length: a store whose records use keys without end decodes the
// rest per use. Made once per process (the module lives in one interpreter)
// and never released.
class MetadataKeys {
 public:
  // A new reference to the string of `key`; null with the Python error set.
  PyObject* get(std::string_view key) {
    if (key.size() > MAX_KEY_BYTES) return decode(key);
    if (const auto found = by_text_.find(absl::string_view(key.data(), key.size())); found != by_text_.end()) {
      return Py_NewRef(found->second);
    }
    PyObject* made = decode(key);
    if (made == nullptr || by_text_.size() >= MAX_KEYS) return made;
    by_text_.emplace(std::string(key), Py_NewRef(made));
    return made;
  }

 private:
  static constexpr std::size_t MAX_KEYS = 4096;
  static constexpr std::size_t MAX_KEY_BYTES = 64;

  static PyObject* decode(std::string_view key) {
    return PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace");
  }

  absl::flat_hash_map<std::string, PyObject*> by_text_;  // owned references, never released
};

}  // namespace

PyObject* metadata_key(std::string_view key) {
  // Never destroyed: its references may not be dropped after the
  // interpreter has gone.
  static MetadataKeys* const KEYS = new MetadataKeys();
  return KEYS->get(key);
}

PyObject* json_to_pyobject(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      Py_RETURN_NONE;
    case Json::value_t::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return PyFloat_FromDouble(static_cast<double>(n));
      }
      return PyLong_FromUnsignedLongLong(n);
    }
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case Json::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
    case Json::value_t::array: {
      Ref list(PyList_New(static_cast<Py_ssize_t>(value.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const Json& element : value) {
        PyObject* item = json_to_pyobject(element);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i++, item);
      }
      return list.release();
    }
    case Json::value_t::object: {
      Ref dict(PyDict_New());
      if (!dict) return nullptr;
      // The map itself, in its key order: `items()` would build two proxy
      // iterators (each with a string of its own) even for an empty object,
      // which every hit of a record without metadata carries.
      for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
        Ref item(json_to_pyobject(element));
        if (!item) return nullptr;
        Ref py_key(metadata_key(key));
        if (!py_key || PyDict_SetItem(dict.get(), py_key.get(), item.get()) != 0) return nullptr;
      }
      return dict.release();
    }
    default:
      Py_RETURN_NONE;
  }
}

bool call_embedding_fn(PyObject* fn, std::span<const std::string> texts,
                       std::vector<std::vector<float>>& out) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = PyUnicode_FromStringAndSize(texts[i].data(),
                                                 static_cast<Py_ssize_t>(texts[i].size()));
    if (text == nullptr) return false;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  Ref result(PyObject_CallOneArg(fn, list.get()));
  if (!result) return false;

  {
    F32Buffer buffer;
    if (buffer.acquire(result.get(), 2)) {
      if (static_cast<std::size_t>(buffer.shape(0)) != texts.size()) {
        PyErr_Format(PyExc_ValueError, "embedding_fn returned %zd vectors for %zu documents",
                     buffer.shape(0), texts.size());
        return false;
      }
      if (!buffer.c_contiguous()) {
        PyErr_SetString(PyExc_ValueError, "embedding_fn returned non-contiguous array");
        return false;
      }
      // One vector per document, as the callers read them, even of no
      // values: the rows are as many as the documents passed.
      const auto cols = static_cast<std::size_t>(buffer.shape(1));
      out.assign(texts.size(), {});
      for (std::size_t r = 0; r < texts.size(); ++r) {
        out[r].assign(buffer.data() + r * cols, buffer.data() + (r + 1) * cols);
      }
      return true;
    }
  }
  if (!to_f32_vectors(result.get(), out)) {
    if (!discard_conversion_error()) return false;
    PyErr_SetString(PyExc_ValueError,
                    "embedding_fn must return a 2D numpy array or list of lists of floats");
    return false;
  }
  if (out.size() != texts.size()) {
    PyErr_Format(PyExc_ValueError, "embedding_fn returned %zu vectors for %zu documents",
                 out.size(), texts.size());
    return false;
  }
  return true;
}

bool extract_query_vector(PyObject* o, std::vector<float>& out) {
  {
    F32Buffer buffer;
    if (buffer.acquire(o, 1)) {
      if (!buffer.c_contiguous()) {
        PyErr_SetString(PyExc_ValueError, "Invalid numpy array: The given array is not contiguous");
        return false;
      }
      out.assign(buffer.data(), buffer.data() + buffer.shape(0));
      return true;
    }
  }
  if (!to_f32_vector(o, out)) {
    if (!discard_conversion_error()) return false;
    PyErr_SetString(PyExc_ValueError,
                    "query must be a list of floats or 1D numpy array (dtype=float32)");
    return false;
  }
  return true;
}

bool extract_multi_vector_query(PyObject* o, std::vector<std::vector<float>>& out) {
  {
    F32Buffer buffer;
    if (buffer.acquire(o, 2)) {
      if (!buffer.c_contiguous()) {
        PyErr_SetString(PyExc_ValueError, "2D array must be contiguous");
        return false;
      }
      const auto cols = static_cast<std::size_t>(buffer.shape(1));
      // Rows of no values are refused by the first one's length, so an
      // array of a billion of them must not become a billion empty rows.
      const auto rows = cols == 0 ? std::min<std::size_t>(static_cast<std::size_t>(buffer.shape(0)), 1)
                                  : static_cast<std::size_t>(buffer.shape(0));
      out.assign(rows, {});
      for (std::size_t r = 0; r < rows; ++r) {
        out[r].assign(buffer.data() + r * cols, buffer.data() + (r + 1) * cols);
      }
      return true;
    }
  }
  if (PyList_Check(o)) {
    out.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(o, i));
      std::vector<float> token;
      if (!to_f32_vector(item.get(), token)) return false;
      out.push_back(std::move(token));
    }
    return true;
  }
  PyErr_SetString(PyExc_ValueError, "multi-vector query must be a 2D numpy array or list of lists");
  return false;
}

bool read_item_id(PyObject* item, std::size_t index, std::string& id) {
  if (!PyDict_Check(item)) {
    PyErr_Format(PyExc_ValueError, "Item at index %zu must be a dict", index);
    return false;
  }
  Ref id_value = Ref::borrow(PyDict_GetItemString(item, "id"));
  if (!id_value) {
    PyErr_Format(PyExc_ValueError, "Item at index %zu missing 'id' field", index);
    return false;
  }
  return to_string(id_value.get(), id);
}

namespace {

double score_of(double d, distance::Metric metric) {
  switch (metric) {
    case distance::Metric::L2:
      return 1.0 / (1.0 + d);
    case distance::Metric::Cosine:
      return 1.0 - d;
    case distance::Metric::InnerProduct:
      return -d;
  }
  return 0.0;
}

PyObject* decode_id(const std::string& id) {
  return PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace");
}

// One result dictionary; takes over `id` and `metadata` (both non-null).
PyObject* hit_to_py(Ref id, double d, distance::Metric metric, Ref metadata) {
  Ref dict(PyDict_New());
  Ref distance_value(PyFloat_FromDouble(d));
  Ref score_value(PyFloat_FromDouble(score_of(d, metric)));
  const Keys& k = keys();
  if (!dict || !distance_value || !score_value ||
      !set_key(dict.get(), k.id, "id", id.get()) ||
      !set_key(dict.get(), k.distance, "distance", distance_value.get()) ||
      !set_key(dict.get(), k.score, "score", score_value.get()) ||
      !set_key(dict.get(), k.metadata, "metadata", metadata.get())) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

namespace {

// A list of hit dicts; `metadata_of` gives each hit's metadata object (a new
// reference, or null with the Python error set).
template <class Hit, class MetadataOf>
PyObject* hit_list_to_py(std::span<const Hit> hits, distance::Metric metric, MetadataOf metadata_of) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const Hit& hit : hits) {
    Ref id(decode_id(hit.id));
    if (!id) return nullptr;
    Ref metadata(metadata_of(hit));
    if (!metadata) return nullptr;
    PyObject* dict =
        hit_to_py(std::move(id), static_cast<double>(hit.distance), metric, std::move(metadata));
    if (dict == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, dict);
  }
  return list.release();
}

}  // namespace

PyObject* results_to_py(std::span<const store::SearchResult> results, distance::Metric metric) {
  return hit_list_to_py(results, metric,
                        [](const store::SearchResult& result) { return json_to_pyobject(result.metadata); });
}

PyObject* flat_hits_to_py(std::span<const store::SearchHit> hits, const std::string& flat,
                          distance::Metric metric) {
  std::size_t pos = 0;
  return hit_list_to_py(hits, metric, [&](const store::SearchHit&) { return next_hit_metadata(flat, pos); });
}

PyObject* scored_hit_to_py(const std::string& id, double score, PyObject* metadata) {
  Ref metadata_value(metadata);
  if (!metadata_value) return nullptr;
  Ref dict(PyDict_New());
  Ref id_value(decode_id(id));
  Ref score_value(PyFloat_FromDouble(score));
  const Keys& k = keys();
  if (!dict || !id_value || !score_value || !set_key(dict.get(), k.id, "id", id_value.get()) ||
      !set_key(dict.get(), k.score, "score", score_value.get()) ||
      !set_key(dict.get(), k.metadata, "metadata", metadata_value.get())) {
    return nullptr;
  }
  return dict.release();
}

PyObject* record_to_py(const std::string& id, std::span<const float> vector,
                       const Json& metadata) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  Ref py_id(PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace"));
  Ref py_vector(PyList_New(static_cast<Py_ssize_t>(vector.size())));
  if (!py_id || !py_vector) return nullptr;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    PyObject* value = PyFloat_FromDouble(static_cast<double>(vector[i]));
    if (value == nullptr) return nullptr;
    PyList_SET_ITEM(py_vector.get(), static_cast<Py_ssize_t>(i), value);
  }
  Ref py_metadata(json_to_pyobject(metadata));
  const Keys& k = keys();
  if (!py_metadata || !set_key(dict.get(), k.id, "id", py_id.get()) ||
      !set_key(dict.get(), k.vector, "vector", py_vector.get()) ||
      !set_key(dict.get(), k.metadata, "metadata", py_metadata.get())) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace quorvex::python
