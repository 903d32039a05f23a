/*
 * Turns a Python filter dictionary into a MetadataFilter tree by recursive descent. Each
 * dictionary is first searched for a logical key, whose operand is parsed one level deeper;
 * without one, its entries become conditions on fields. Failure travels up as an empty optional or
 * false, and what was built so far is dropped. Parsing can run Python code, such as the comparison
 * of dictionary keys, so objects in use are held by references of their own.
 */
#include "python/src/filter_parse.h"

#include <string>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"

namespace quorvex::python {

namespace {

using metadata::MetadataFilter;
using F = MetadataFilter;

// Declared ahead because parse_children and parse_at call each other.
std::optional<MetadataFilter> parse_at(PyObject* d, int depth);

// "$and" / "$or": a list of filter dictionaries.
std::optional<std::vector<MetadataFilter>> parse_children(PyObject* value, const char* list_error,
                                                          const char* item_error, int depth) {
  if (!PyList_Check(value)) {
    PyErr_SetString(PyExc_ValueError, list_error);
    return std::nullopt;
  }
  std::vector<MetadataFilter> children;
  // The size is read again on every pass, and the item is held, because parsing a child may run
  // Python code that changes this list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
    if (!PyDict_Check(item.get())) {
      PyErr_SetString(PyExc_ValueError, item_error);
      return std::nullopt;
    }
    auto child = parse_at(item.get(), depth + 1);
    if (!child) return std::nullopt;
    children.push_back(std::move(*child));
  }
  return children;
}

// Appends the conditions of one {op: operand, ...} dictionary on `field`.
bool parse_operators(const std::string& field, PyObject* ops, std::vector<MetadataFilter>& out) {
  // PyDict_Items makes a new list of pairs, a snapshot that keeps keys and operands alive if the
  // dictionary changes meanwhile. An empty dictionary appends nothing. A failure leaves earlier
  // conditions in `out`, which parse_at then discards.
  Ref items(PyDict_Items(ops));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    std::string op;
    if (!to_string(PyTuple_GET_ITEM(pair, 0), op)) return false;
    PyObject* operand = PyTuple_GET_ITEM(pair, 1);
    if (op == "$contains") {
      std::string text;
      if (!to_string(operand, text)) return false;
      out.emplace_back(F::Contains{field, std::move(text)});
    } else if (op == "$gte" || op == "$lte" || op == "$gt" || op == "$lt") {
      double bound = 0;
      if (!to_f64(operand, bound)) return false;
      if (op == "$gte") {
        out.emplace_back(F::Gte{field, bound});
      } else if (op == "$lte") {
        out.emplace_back(F::Lte{field, bound});
      } else if (op == "$gt") {
        out.emplace_back(F::Gt{field, bound});
      } else {
        out.emplace_back(F::Lt{field, bound});
      }
    } else if (op == "$eq" || op == "$ne") {
      Json value;
      if (!pyobject_to_json(operand, value)) return false;
      if (op == "$eq") {
        out.emplace_back(F::Eq{field, std::move(value)});
      } else {
        out.emplace_back(F::Ne{field, std::move(value)});
      }
    } else if (op == "$in") {
      if (!expect_list(operand)) return false;
      std::vector<Json> values;
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(operand); ++j) {
        Ref element = Ref::borrow(PyList_GET_ITEM(operand, j));
        Json value;
        if (!pyobject_to_json(element.get(), value)) return false;
        values.push_back(std::move(value));
      }
      out.emplace_back(F::In{field, std::move(values)});
    } else {
      return set_error(PyExc_ValueError, "Unknown filter operator: " + op);
    }
  }
  return true;
}

std::optional<MetadataFilter> parse_at(PyObject* d, int depth) {
  // The outermost dictionary is depth 1, and one exactly at the limit is still parsed. Only $and,
  // $or and $not go deeper; operator dictionaries do not count.
  if (depth > MAX_NESTING_DEPTH) {
    PyErr_SetString(PyExc_ValueError, "filter nesting exceeds maximum depth of 512");
    return std::nullopt;
  }
  // The logical keys decide first, in this order; keys beside them are
  // ignored.
  if (PyObject* value = PyDict_GetItemString(d, "$and")) {
    // PyDict_GetItemString lends its reference, so `hold` keeps the operand alive should code run
    // during parsing remove it from `d`.
    Ref hold = Ref::borrow(value);
    auto children = parse_children(value, "$and must be an array of filters",
                                   "Each $and element must be a dict", depth);
    if (!children) return std::nullopt;
    return MetadataFilter(F::And{std::move(*children)});
  }
  if (PyObject* value = PyDict_GetItemString(d, "$or")) {
    Ref hold = Ref::borrow(value);
    auto children = parse_children(value, "$or must be an array of filters",
                                   "Each $or element must be a dict", depth);
    if (!children) return std::nullopt;
    return MetadataFilter(F::Or{std::move(*children)});
  }
  if (PyObject* value = PyDict_GetItemString(d, "$not")) {
    Ref hold = Ref::borrow(value);
    if (!PyDict_Check(value)) {
      PyErr_SetString(PyExc_ValueError, "$not must be a filter dict");
      return std::nullopt;
    }
    auto child = parse_at(value, depth + 1);
    if (!child) return std::nullopt;
    return MetadataFilter(F::Not(std::move(*child)));
  }

  // From here every key is taken as a field name, even one starting with `$`.
  std::vector<MetadataFilter> conditions;
  Ref items(PyDict_Items(d));
  if (!items) return std::nullopt;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    std::string field;
    if (!to_string(PyTuple_GET_ITEM(pair, 0), field)) return std::nullopt;
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    // A dictionary here means operators: {"a": {"b": 1}} fails on the unknown operator b, so
    // equality with a dictionary has to be written with $eq.
    if (PyDict_Check(value)) {
      if (!parse_operators(field, value, conditions)) return std::nullopt;
    } else {
      Json json;
      if (!pyobject_to_json(value, json)) return std::nullopt;
      conditions.emplace_back(F::Eq{std::move(field), std::move(json)});
    }
  }
  // {"a": 1} gives a bare Eq, while {"a": {"$gt": 3, "$lt": 7}, "b": 1} gives an And of Gt, Lt and
  // Eq. An empty dictionary gives an And without children.
  if (conditions.size() == 1) return std::move(conditions.front());
  return MetadataFilter(F::And{std::move(conditions)});
}

}  // namespace

std::optional<MetadataFilter> parse_filter(PyObject* dict) { return parse_at(dict, 1); }

bool parse_optional_filter(PyObject* dict, std::optional<metadata::MetadataFilter>& out) {
  if (dict == nullptr) return true;
  // The assignment replaces what `out` held, so a failed parse leaves it empty, whereas a null
  // `dict` leaves it untouched.
  out = parse_filter(dict);
  return out.has_value();
}

}  // namespace quorvex::python
