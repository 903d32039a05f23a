// The `VectorDatabase` Python class and the iterator classes.
//
// Ownership: a database object owns a `DatabaseState` (heap-allocated, freed
// in its deallocator) holding one reference to the shared `DatabaseHandle`;
// every iterator holds another. The store is destroyed, releasing its files
// and file lock, when the last of them goes. Dropping a database flushes
// nothing. The types take no part in cycle collection.
//
// Every method borrows the object (shared, or mutably for the `ef_search`
// setter and `optimize`) for its whole run and reaches the store through
// store_call.h, which follows the lock rules of database_lock.h.
#pragma once

#include <Python.h>

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "python/src/database_lock.h"

namespace quorvex::python {

// Destroyed only with the interpreter lock held (it drops a Python
// reference).
struct DatabaseState {
  DatabaseState() = default;
  DatabaseState(const DatabaseState&) = delete;
  DatabaseState& operator=(const DatabaseState&) = delete;
  ~DatabaseState() {
    Py_XDECREF(embedding_fn);
    for (auto& [name, collection] : collections_cache) Py_DECREF(collection);
    // In a forked child the handle is left alive: see DatabaseHandle.
    if (inner && inner->forked_away()) new HandlePtr(std::move(inner));
  }

  HandlePtr inner;
  // The path as given (what `stats` shows).
  std::string path;
  // The path of a database on disk with the working directory of its open
  // in front: every file of it, its collections' included, is reached by
  // this one, so that a later change of the working directory moves none.
  std::filesystem::path files_path;
  std::size_t dimensions = 0;
  // The dimensions a new collection of this database gets: `dimensions`,
  // except for a multi-vector database reopened from disk, which reports
  // its encoding's length there while its collections, as when it was
  // created, hold vectors of its tokens' length.
  std::size_t collection_dimensions = 0;
  bool is_persistent = false;
  bool is_multi_vector = false;
  PyObject* embedding_fn = nullptr;  // owned reference, or null
  // The collection objects handed out by `collection`, by name (owned
  // references).
  std::shared_mutex collections_mutex;
  absl::flat_hash_map<std::string, PyObject*> collections_cache;
  int borrow = 0;
};

struct PyVectorDatabase {
  PyObject_HEAD
  DatabaseState* state;
};

// Creates the type objects on first use; borrowed references afterwards.
[[nodiscard]] PyTypeObject* database_type();
[[nodiscard]] PyTypeObject* id_iterator_type();
[[nodiscard]] PyTypeObject* item_iterator_type();

// A new database object taking over `state`; null (with the state freed)
// when the object cannot be made.
[[nodiscard]] PyObject* make_database(std::unique_ptr<DatabaseState> state);

// Refuses, with ValueError "{what} name is too long: ...", to create a
// database at `path` when one of the files it will write could not be named
// there: it would open and then fail a later flush for good.
[[nodiscard]] bool refuse_long_names(const std::filesystem::path& path, const char* what);

// A new iterator over `ids` (ids: true → VectorDatabaseIdIterator, false →
// VectorDatabaseIterator).
[[nodiscard]] PyObject* make_iterator(bool ids_only, HandlePtr inner,
                                      std::vector<std::string> ids);

// True, with RuntimeError "Collection '{}' has been deleted" set, when the
// parent deleted the collection this handle belongs to. Every call on such a
// handle or its iterators refuses this way, except `close`, which does
// nothing: a write to a store that no longer exists must not be reported as
// done.
[[nodiscard]] bool refuse_if_deleted(const DatabaseHandle& inner);
[[nodiscard]] inline bool refuse_if_deleted(PyObject* database) {
  return refuse_if_deleted(*reinterpret_cast<PyVectorDatabase*>(database)->state->inner);
}

// Method bodies defined in their own files.
PyObject* database_set(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_search(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_search_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_debug_search_timing(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_update(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_delete_by_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_enter(PyObject* self, PyObject* unused);
PyObject* database_compact(PyObject* self, PyObject* unused);
PyObject* database_optimize(PyObject* self, PyObject* unused);
PyObject* database_merge_from(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_exit(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_collection(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_collections(PyObject* self, PyObject* unused);
PyObject* database_delete_collection(PyObject* self, PyObject* args, PyObject* kwargs);

// Module function `open`.
PyObject* module_open(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace quorvex::python
