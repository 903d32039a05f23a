// `parse_filter`: a Python filter dictionary in the operator syntax
// ({"field": value}, {"field": {"$gt": 3}}, {"$and": [...]}, {"$or": [...]},
// {"$not": {...}}) → a `MetadataFilter` tree.
//
// Needs the interpreter lock; holds no state, takes no database lock.
// Failure: false with a Python exception set (ValueError with the fixed
// texts, the conversions' TypeErrors unchanged, and ValueError "filter
// nesting exceeds maximum depth of 512" for filters nested deeper than the
// native stack can safely follow).
#pragma once

#include <Python.h>

#include <optional>

#include "src/vector/metadata/metadata_filter.h"

namespace quorvex::python {

// `dict` must be a dict (or subclass).
[[nodiscard]] std::optional<metadata::MetadataFilter> parse_filter(PyObject* dict);

// `parse_filter` of `dict` into `out` when `dict` is not null; nothing for
// null. False with the Python exception set when parsing fails.
[[nodiscard]] bool parse_optional_filter(PyObject* dict, std::optional<metadata::MetadataFilter>& out);

}  // namespace quorvex::python
