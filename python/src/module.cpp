// The `quorvex` extension module: `open`, `VectorDatabase` and
// `VectorDatabaseIdIterator`.
//
// The module is initialised once per process, in one interpreter: importing
// it again (after `del sys.modules["quorvex"]`) returns the same module
// object, and importing it in a second interpreter raises ImportError, since
// the types and the stores they reach are shared process-wide. Importing
// starts no thread, touches no file and imports nothing.
#include <Python.h>

#include <cstdint>

#include "python/src/binding.h"
#include "python/src/database.h"

namespace quorvex::python {
namespace {

PyObject* MODULE = nullptr;
std::int64_t MODULE_INTERPRETER = -1;

PyMethodDef OPEN_DEF = {
    "open",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_open)),
    METH_VARARGS | METH_KEYWORDS,
    "open(path, dimensions=0, m=None, ef_construction=None, ef_search=None, quantization=None, "
    "metric=None, multi_vector=None, config=None, embedding_fn=None, rescore=None, "
    "oversample=None)\n--\n\n"
    "Open the database at path (\":memory:\" for one without files), creating it when its "
    "storage file does not exist. Returns a VectorDatabase.",
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "quorvex",
    nullptr,
    // Not -1: a re-import then calls the init function again, which hands
    // back the module made the first time.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* create_module() {
  if (!init_internal_error()) return nullptr;
  Ref module(PyModule_Create(&MODULE_DEF));
  if (!module) return nullptr;
  Ref name(PyUnicode_FromString("quorvex"));
  if (!name) return nullptr;
  Ref open_fn(PyCFunction_NewEx(&OPEN_DEF, module.get(), name.get()));
  if (!open_fn) return nullptr;
  Ref fn_name(PyObject_GetAttrString(open_fn.get(), "__name__"));
  if (!fn_name) return nullptr;
  if (!PyUnicode_Check(fn_name.get())) {
    PyErr_SetString(PyExc_TypeError, "function name is not a str");
    return nullptr;
  }
  if (PyModule_AddObjectRef(module.get(), PyUnicode_AsUTF8(fn_name.get()), open_fn.get()) != 0) {
    return nullptr;
  }
  PyTypeObject* database = database_type();
  PyTypeObject* id_iterator = id_iterator_type();
  if (database == nullptr || id_iterator == nullptr || item_iterator_type() == nullptr) {
    return nullptr;
  }
  if (PyModule_AddObjectRef(module.get(), "VectorDatabase",
                            reinterpret_cast<PyObject*>(database)) != 0 ||
      PyModule_AddObjectRef(module.get(), "VectorDatabaseIdIterator",
                            reinterpret_cast<PyObject*>(id_iterator)) != 0) {
    return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace quorvex::python

PyMODINIT_FUNC PyInit_quorvex() {
  using namespace quorvex::python;
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (MODULE != nullptr) {
      if (interpreter != MODULE_INTERPRETER) {
        PyErr_SetString(PyExc_ImportError,
                        "quorvex can be initialised in one interpreter per process only");
        return nullptr;
      }
      return Py_NewRef(MODULE);
    }
    PyObject* module = create_module();
    if (module == nullptr) return nullptr;
    MODULE = Py_NewRef(module);
    MODULE_INTERPRETER = interpreter;
    return module;
  });
}
