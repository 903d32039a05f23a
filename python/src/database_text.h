// The text and hybrid search methods of `VectorDatabase`.
#pragma once

#include <Python.h>

namespace quorvex::python {

PyObject* database_search_text(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_search_hybrid(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_has_text_search(PyObject* self, PyObject* unused);
PyObject* database_enable_text_search(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quorvex::python
