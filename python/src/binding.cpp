#include "python/src/binding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "src/common/invariant.h"

namespace quorvex::python {

namespace {

PyObject* INTERNAL_ERROR = nullptr;

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out) {
  for (auto& slot : out) slot = nullptr;
  const Py_ssize_t given = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(given) > sig.positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                 sig.function, sig.positional, sig.positional == 1 ? "" : "s", given);
    return false;
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
        return false;
      }
      const char* name = PyUnicode_AsUTF8(key);
      if (name == nullptr) return false;
      std::size_t index = sig.names.size();
      for (std::size_t i = 0; i < sig.names.size(); ++i) {
        if (std::strcmp(sig.names[i], name) == 0) {
          index = i;
          break;
        }
      }
      if (index == sig.names.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'",
                     sig.function, name);
        return false;
      }
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                     name);
        return false;
      }
      out[index] = value;
    }
  }
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", sig.function,
                   sig.names[i]);
      return false;
    }
  }
  return true;
}

bool argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
#if PY_VERSION_HEX >= 0x030C0000
  Ref value(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &raw_value, &traceback);
  PyErr_NormalizeException(&type, &raw_value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref value(raw_value);
#endif
  Ref text(value ? PyObject_Str(value.get()) : nullptr);
  if (!text) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
  return false;
}

bool set_error(PyObject* type, std::string_view text) {
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return false;
}

bool discard_conversion_error() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

std::string type_name(PyObject* o) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "unknown";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "unknown";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

namespace {

bool cannot_convert(PyObject* o, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(o).c_str(),
               target);
  return false;
}

bool refuse_str_as_sequence() {
  PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
  return false;
}

// A sequence other than an exact list or tuple reports its length through
// its own __len__, which may claim far more items than it yields: room for
// at most this many is made ahead, the rest as items arrive, so a false
// length ends in the sequence's own error instead of a huge reservation.
constexpr Py_ssize_t MAX_ITEMS_RESERVED_AHEAD = Py_ssize_t{1} << 20;

std::size_t items_to_reserve(PyObject* o, Py_ssize_t size) {
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return static_cast<std::size_t>(size);
  return static_cast<std::size_t>(std::min(size, MAX_ITEMS_RESERVED_AHEAD));
}

// The numpy module when it is already imported; borrowed, or null.
PyObject* numpy_module() {
  PyObject* modules = PyImport_GetModuleDict();
  return PyDict_GetItemString(modules, "numpy");
}

bool is_instance_of_numpy(PyObject* o, const char* type_attr) {
  PyObject* np = numpy_module();
  if (np == nullptr) return false;
  Ref type(PyObject_GetAttrString(np, type_attr));
  if (!type || !PyType_Check(type.get())) {
    PyErr_Clear();
    return false;
  }
  // The object's own type decides, not its `__class__` or a metaclass hook:
  // a probe that ran Python code could only swallow what that code raised,
  // an interrupt included, and let the call go on as if nothing happened.
  return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type.get())) != 0;
}

bool is_native_f32_format(const char* format) {
  if (format == nullptr) return false;
  if (std::strcmp(format, "f") == 0 || std::strcmp(format, "=f") == 0 ||
      std::strcmp(format, "@f") == 0) {
    return true;
  }
  if constexpr (std::endian::native == std::endian::little) {
    return std::strcmp(format, "<f") == 0;
  } else {
    return std::strcmp(format, ">f") == 0;
  }
}

// NumPy's complex scalars (complex128 also subclasses `complex`) convert to
// float by dropping the imaginary part with only a warning; a complex
// number is no coordinate, so it is refused like any other non-real item.
bool is_complex(PyObject* item) {
  if (PyFloat_Check(item) || PyLong_Check(item)) return false;
  return PyComplex_Check(item) || is_instance_of_numpy(item, "complexfloating");
}

bool float_item(PyObject* item, float& out) {
  if (is_complex(item)) {
    PyErr_Format(PyExc_TypeError, "must be real number, not %.50s", Py_TYPE(item)->tp_name);
    return false;
  }
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = narrow_f32(value);
  return true;
}

}  // namespace

float narrow_f32(double value) {
  constexpr float MAX = std::numeric_limits<float>::max();
  // Halfway between the largest float32 and 2^128: a double below it is
  // nearest to the largest float32; from it on, rounding (ties to even) gives
  // infinity. Both ranges are handled here because a plain cast of a value
  // beyond the largest float32 is not defined in C++.
  constexpr double OVERFLOWS_FROM = 0x1.ffffffp127;
  if (value >= OVERFLOWS_FROM) return std::numeric_limits<float>::infinity();
  if (value <= -OVERFLOWS_FROM) return -std::numeric_limits<float>::infinity();
  if (value > MAX) return MAX;
  if (value < -MAX) return -MAX;
  return static_cast<float>(value);
}

bool to_u64(PyObject* o, std::uint64_t& out) {
  Ref index(PyNumber_Index(o));
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_u8(PyObject* o, std::uint8_t& out) {
  std::uint64_t value = 0;
  if (!to_u64(o, value)) return false;
  if (value > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint8_t>(value);
  return true;
}

bool to_i64(PyObject* o, std::int64_t& out) {
  Ref index(PyNumber_Index(o));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_f64(PyObject* o, double& out) {
  const double value = PyFloat_AsDouble(o);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_string(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return cannot_convert(o, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool to_string_view(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) return cannot_convert(o, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (text == nullptr) return false;
  out = std::string_view(text, static_cast<std::size_t>(size));
  return true;
}

bool is_numpy_bool(PyObject* o) { return is_instance_of_numpy(o, "bool_"); }

bool to_bool(PyObject* o, bool& out) {
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  return cannot_convert(o, "bool");
}

bool expect_dict(PyObject* o) { return PyDict_Check(o) ? true : cannot_convert(o, "dict"); }

bool expect_list(PyObject* o) { return PyList_Check(o) ? true : cannot_convert(o, "list"); }

bool is_ndarray(PyObject* o) { return is_instance_of_numpy(o, "ndarray"); }

F32Buffer::~F32Buffer() {
  if (held_) PyBuffer_Release(&view_);
}

bool F32Buffer::acquire(PyObject* o, int ndim) {
  if (!is_ndarray(o)) return false;
  if (PyObject_GetBuffer(o, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  held_ = true;
  if (view_.ndim != ndim || view_.itemsize != 4 || !is_native_f32_format(view_.format)) {
    PyBuffer_Release(&view_);
    held_ = false;
    return false;
  }
  return true;
}

bool F32Buffer::c_contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') == 1; }

bool to_f32_vector(PyObject* o, std::vector<float>& out) {
  if (PyUnicode_Check(o)) return refuse_str_as_sequence();
  // A list or tuple is never an array: the NumPy probe is skipped for them.
  const bool list_or_tuple = PyList_Check(o) || PyTuple_Check(o);
  if (!list_or_tuple) {
    F32Buffer buffer;
    if (buffer.acquire(o, 1) && buffer.c_contiguous()) {
      out.assign(buffer.data(), buffer.data() + buffer.shape(0));
      return true;
    }
  }
  if (!PySequence_Check(o)) return cannot_convert(o, "Sequence");
  if (list_or_tuple) {
    const bool list = PyList_Check(o);
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
    out.resize(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      // A list may change size under a float conversion that runs Python
      // code; re-read the size so no item past the end is touched.
      if (list && i >= PyList_GET_SIZE(o)) {
        out.resize(static_cast<std::size_t>(i));
        break;
      }
      // A list's item array moves when the list grows: read it afresh.
      PyObject* const item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      // An exact float converts without running Python code, so it needs
      // no hold of its own.
      if (PyFloat_CheckExact(item)) {
        out[static_cast<std::size_t>(i)] = narrow_f32(PyFloat_AS_DOUBLE(item));
        continue;
      }
      // Hold the item: a float conversion that runs Python code could drop
      // it from the list meanwhile.
      Ref held = Ref::borrow(item);
      if (!float_item(held.get(), out[static_cast<std::size_t>(i)])) return false;
    }
    return true;
  }
  const Py_ssize_t size = PySequence_Size(o);
  if (size < 0) return false;
  out.clear();
  out.reserve(items_to_reserve(o, size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(o, i));
    if (!item) return false;
    float value = 0;
    if (!float_item(item.get(), value)) return false;
    out.push_back(value);
  }
  return true;
}

bool to_f32_vectors(PyObject* o, std::vector<std::vector<float>>& out) {
  if (PyUnicode_Check(o)) return refuse_str_as_sequence();
  {
    F32Buffer buffer;
    if (buffer.acquire(o, 2) && buffer.c_contiguous()) {
      const auto rows = static_cast<std::size_t>(buffer.shape(0));
      const auto cols = static_cast<std::size_t>(buffer.shape(1));
      out.assign(rows, {});
      for (std::size_t r = 0; r < rows; ++r) {
        out[r].assign(buffer.data() + r * cols, buffer.data() + (r + 1) * cols);
      }
      return true;
    }
  }
  if (!PySequence_Check(o)) return cannot_convert(o, "Sequence");
  const Py_ssize_t size = PySequence_Size(o);
  if (size < 0) return false;
  out.clear();
  out.reserve(items_to_reserve(o, size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(o, i));
    if (!item) return false;
    std::vector<float> row;
    if (!to_f32_vector(item.get(), row)) return false;
    out.push_back(std::move(row));
  }
  return true;
}

bool to_string_vector(PyObject* o, std::vector<std::string>& out) {
  if (PyUnicode_Check(o)) return refuse_str_as_sequence();
  if (!PySequence_Check(o)) return cannot_convert(o, "Sequence");
  const Py_ssize_t size = PySequence_Size(o);
  if (size < 0) return false;
  out.clear();
  out.reserve(items_to_reserve(o, size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(o, i));
    if (!item) return false;
    std::string text;
    if (!to_string(item.get(), text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

std::optional<BorrowGuard> BorrowGuard::shared(int& flag) {
  if (flag < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return std::nullopt;
  }
  ++flag;
  return BorrowGuard(&flag);
}

std::optional<BorrowGuard> BorrowGuard::exclusive(int& flag) {
  if (flag != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return std::nullopt;
  }
  flag = -1;
  return BorrowGuard(&flag);
}

BorrowGuard::~BorrowGuard() {
  if (flag_ == nullptr) return;
  if (*flag_ < 0) {
    *flag_ = 0;
  } else {
    --*flag_;
  }
}

bool init_internal_error() {
  if (INTERNAL_ERROR != nullptr) return true;
  INTERNAL_ERROR = PyErr_NewExceptionWithDoc(
      "quorvex.InternalError",
      "An internal invariant of quorvex was broken; not meant to be caught.",
      PyExc_BaseException, nullptr);
  return INTERNAL_ERROR != nullptr;
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InvariantViolation& e) {
    PyErr_SetString(INTERNAL_ERROR, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(INTERNAL_ERROR, e.what());
  } catch (...) {
    PyErr_SetString(INTERNAL_ERROR, "unknown internal error");
  }
}

}  // namespace quorvex::python
