// The graph-edge methods of `VectorDatabase`: adding, removing and looking up
// typed, weighted, directed edges between ids, counting them, and walking
// the graph.
//
// Every method converts all of its arguments before taking the database
// lock (exclusive for the three writes, shared for reads) and keeps the
// interpreter lock throughout: edge operations are short, and the store
// copies every answer out before the lock is released.
#pragma once

#include <Python.h>

namespace quorvex::python {

PyObject* database_add_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_add_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_remove_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_get_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_get_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_neighbors(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_node_degree(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_traverse(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_traverse_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_expand(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_has_path(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_shortest_path(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_subgraph(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_edge_count(PyObject* self, PyObject* unused);
PyObject* database_edge_types(PyObject* self, PyObject* unused);
PyObject* database_node_ids(PyObject* self, PyObject* unused);

}  // namespace quorvex::python
