// The sparse-vector methods of `VectorDatabase` and the conversion of the
// accepted Python forms of a sparse vector.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "src/vector/sparse/sparse_vector.h"

namespace quorvex::python {

// A sparse vector from a dict {index: weight} (`weights` ignored) or from a
// sequence of indices paired with `weights`. Indices go through __index__
// into u32 (OverflowError when negative or too large). TypeError for a `str`
// or a non-sequence; ValueError when weights are missing or of another
// length; RuntimeError for a non-finite weight kept after dropping repeats.
[[nodiscard]] bool parse_sparse_vector(PyObject* object,
                                       const std::optional<std::vector<float>>& weights,
                                       sparse::SparseVector& out);

PyObject* database_enable_sparse(PyObject* self, PyObject* unused);
PyObject* database_has_sparse(PyObject* self, PyObject* unused);
PyObject* database_set_sparse(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_set_hybrid_sparse(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_sparse_search(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_hybrid_sparse_search(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quorvex::python
