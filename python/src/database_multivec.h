// The multi-vector share of `VectorDatabase`: `open`'s multi_vector
// settings, `set` of a list of multi-vector items, and `search` with token
// queries. Called by the method bodies with the interpreter lock held and
// the database object borrowed.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "python/src/database.h"
#include "python/src/store_call.h"
#include "src/vector/muvera/encoder.h"

namespace quorvex::python {

// Reads `open`'s multi_vector argument: none for absent, None or False; the
// defaults for True; a dict's keys "repetitions", "partition_bits" (u8),
// "seed" (u64), "d_proj" (u8, None: no projection) and "pool_factor" (u8,
// None: no pooling). False with a Python error set on a bad value.
[[nodiscard]] bool read_multi_vector_config(PyObject* o,
                                            std::optional<muvera::MultiVectorConfig>& out);

// `set` of a list on a multi-vector database: parses every item, then
// stores them one by one with the interpreter lock released; the first
// store error ends the loop (earlier items stay). The number written.
[[nodiscard]] PyObject* set_multi_vector_items(StoreCall& call, PyObject* list);

struct MultiVectorSearch {
  std::uint64_t k = 0;
  std::optional<std::uint64_t> ef;
  std::optional<metadata::MetadataFilter> filter;
  std::optional<float> max_distance;
  std::optional<bool> rerank;
  std::optional<std::uint64_t> rerank_factor;
};

// `search` with a token query (a 2-D float32 array or a list of lists).
[[nodiscard]] PyObject* search_multi_vector(StoreCall& call, PyObject* query,
                                            MultiVectorSearch args);

}  // namespace quorvex::python
