// Conversions between Python values and the store's values, and the mapping
// of store errors to Python exceptions.
//
// All functions need the interpreter lock, hold no state and take no
// database lock. Failures return false / nullptr / an empty optional with a
// Python exception set; nothing is left half-done.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/json_value.h"
#include "src/common/store_error.h"
#include "src/distance/metric.h"
#include "src/vector/store/search.h"

namespace quorvex::python {

// Nesting deeper than this is refused: the conversions and the store's JSON
// writer recurse once per level, and a deeper value would exhaust the
// native stack.
inline constexpr int MAX_NESTING_DEPTH = 512;

// Sets ValueError when the message holds one of the mapping's markers
// ("dimension", "not found", "does not exist", "k=0", "Requirement: k > 0",
// "zero vector", "NaN or Infinity"; case-sensitive), else RuntimeError, with
// the message as text. Returns nullptr for `return convert_error(e);`.
PyObject* convert_error(const StoreError& error);

// Python value → JSON. Non-negative integers are stored unsigned; NaN and
// infinities become null; integers beyond 64 bits that fit a double become
// doubles. Unsupported types give ValueError "Unsupported type '{}' for
// metadata. Supported: str, int, float, bool, None, list, dict"; a non-str
// dict key its TypeError; nesting beyond MAX_NESTING_DEPTH ValueError
// "metadata nesting exceeds maximum depth of 512".
[[nodiscard]] bool pyobject_to_json(PyObject* o, Json& out);

// JSON → a new Python value; objects become dicts in key order. Unsigned
// integers above 2^63 − 1 become floats. Null only when out of memory.
[[nodiscard]] PyObject* json_to_pyobject(const Json& value);

// The string of a metadata key (UTF-8, invalid bytes replaced) as a new
// reference, shared with every other dictionary that has the key while a
// bounded table holds it. Null only when out of memory.
[[nodiscard]] PyObject* metadata_key(std::string_view key);

// Calls the embedding callable once with the list of texts; one float32
// vector per text, in order. The callable's own exception passes unchanged.
[[nodiscard]] bool call_embedding_fn(PyObject* fn, std::span<const std::string> texts,
                                     std::vector<std::vector<float>>& out);

// A single query vector from a list of floats or a 1-D float32 array.
[[nodiscard]] bool extract_query_vector(PyObject* o, std::vector<float>& out);

// Token vectors from a 2-D float32 array or a list of sequences of floats.
[[nodiscard]] bool extract_multi_vector_query(PyObject* o, std::vector<std::vector<float>>& out);

// The "id" of entry `index` of a batch of item dicts, with the errors of an
// entry that is not a dict or has no id.
[[nodiscard]] bool read_item_id(PyObject* item, std::size_t index, std::string& id);

// The result dictionaries of a dense search: "id", "distance", "score",
// "metadata" in this order.
[[nodiscard]] PyObject* results_to_py(std::span<const store::SearchResult> results,
                                      distance::Metric metric);
// The same for batch hits, their metadata read from their flattened entries
// (flat_metadata.h) in hit order instead of from the hits.
[[nodiscard]] PyObject* flat_hits_to_py(std::span<const store::SearchHit> hits, const std::string& flat,
                                        distance::Metric metric);

// The dictionary of a text or hybrid hit: "id", "score", "metadata" in this
// order. Takes over `metadata` (a new reference; null fails at once).
[[nodiscard]] PyObject* scored_hit_to_py(const std::string& id, double score, PyObject* metadata);

// A record dictionary {"id", "vector", "metadata"}.
[[nodiscard]] PyObject* record_to_py(const std::string& id, std::span<const float> vector,
                                     const Json& metadata);

}  // namespace quorvex::python
