// The arguments that every dense search method shares (k, ef, filter,
// max_distance): their conversion and their checks, in the order and with
// the texts that `search` and `search_batch` both report.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

namespace quorvex::python {

struct SearchLimits {
  std::uint64_t k = 0;
  std::optional<std::uint64_t> ef;
  PyObject* filter = nullptr;  // borrowed dict, or null when absent or None
  std::optional<float> max_distance;
};

// Converts the four arguments (any may be null when absent); a failure
// raises the binding layer's conversion error naming the argument.
[[nodiscard]] bool read_search_limits(PyObject* k, PyObject* ef, PyObject* filter,
                                      PyObject* max_distance, SearchLimits& out);

// ValueError for k of 0, an ef below k and a negative max_distance (a NaN
// passes), the first failing check winning.
[[nodiscard]] bool check_search_limits(const SearchLimits& limits);

}  // namespace quorvex::python
