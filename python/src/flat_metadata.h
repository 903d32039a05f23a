// The metadata of a batch's hits laid out flat, so that the pool thread that
// searched a query prepares its metadata and the converting thread reads it.
//
// The converting thread, which alone may make Python objects, is the
// bottleneck of a large batch over records with metadata. Walking each hit's
// JSON tree, made by another thread in memory of its own, costs it a cache
// miss per node, and freeing the tree costs it a free per node into another
// thread's heap. Flattened on the pool thread, a query's metadata becomes one
// buffer read front to back and released at once.
//
// The layout is private to one process and one call: native byte order,
// never stored. Decoding gives exactly what `json_to_pyobject` gives for the
// value that was flattened.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>

#include "src/common/json_value.h"
#include "src/vector/store/search.h"

namespace quorvex::python {

// Appends one entry per hit to `out`: its metadata, or a mark for a hit
// without metadata (an empty dict to its reader). Needs no interpreter lock.
void flatten_hit_metadata(std::span<const store::SearchHit> hits, std::string& out);

// Appends one entry: `metadata`'s value, or the mark of a hit without
// metadata when it is null or empty. Needs no interpreter lock.
void flatten_metadata(const std::optional<Json>* metadata, std::string& out);

// Reads the next hit's entry from `flat` at `pos` (advanced past it): a new
// Python value, or null with the Python error set.
[[nodiscard]] PyObject* next_hit_metadata(const std::string& flat, std::size_t& pos);

}  // namespace quorvex::python
