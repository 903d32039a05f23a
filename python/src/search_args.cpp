/*
 * Conversion and range checks are separate passes: the first fills a SearchLimits from the Python
 * objects, the second tests only those C++ values, so a bad type in a later argument is reported
 * before a k of 0.
 */
#include "python/src/search_args.h"

#include "python/src/binding.h"

namespace quorvex::python {

bool read_search_limits(PyObject* k, PyObject* ef, PyObject* filter, PyObject* max_distance,
                        SearchLimits& out) {
  if (!to_u64(k, out.k)) return argument_error("k");
  if (!is_none(ef)) {
    // Emplaced first so the conversion has a value to write into; after a failure `out` is partly
    // filled.
    out.ef.emplace();
    if (!to_u64(ef, *out.ef)) return argument_error("ef");
  }
  // No reference is taken: the caller's argument must outlive `out`.
  out.filter = is_none(filter) ? nullptr : filter;
  if (out.filter != nullptr && !expect_dict(out.filter)) return argument_error("filter");
  if (!is_none(max_distance)) {
    double value = 0;
    if (!to_f64(max_distance, value)) return argument_error("max_distance");
    out.max_distance = narrow_f32(value);
  }
  return true;
}

bool check_search_limits(const SearchLimits& limits) {
  if (limits.k == 0) {
    PyErr_SetString(PyExc_ValueError, "k must be greater than 0");
    return false;
  }
  // With k 10, an ef of 9 is refused and 10 passes; an absent ef skips the check.
  if (limits.ef && *limits.ef < limits.k) {
    PyErr_Format(PyExc_ValueError, "ef (%llu) must be >= k (%llu)",
                 static_cast<unsigned long long>(*limits.ef),
                 static_cast<unsigned long long>(limits.k));
    return false;
  }
  if (limits.max_distance && *limits.max_distance < 0.0f) {
    PyErr_SetString(PyExc_ValueError, "max_distance must be non-negative");
    return false;
  }
  return true;
}

}  // namespace quorvex::python
