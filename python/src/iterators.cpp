// `VectorDatabaseIterator` and `VectorDatabaseIdIterator`: lazy walks over a
// snapshot of the ids live when the iterator was made. Each step takes the
// database lock shared for one lookup and skips ids that are no longer
// live, so writers run between steps. A step over a deleted collection
// refuses like every call on the collection's handle.
#include <array>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/store_call.h"

namespace quorvex::python {

namespace {

struct IteratorState {
  std::vector<std::string> ids;
  HandlePtr inner;
  std::size_t index = 0;
  int borrow = 0;
};

struct PyIterator {
  PyObject_HEAD
  IteratorState* state;
};

IteratorState& state_of(PyObject* self) { return *reinterpret_cast<PyIterator*>(self)->state; }

void iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<PyIterator*>(self);
  delete object->state;
  object->state = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* iterator_self(PyObject* self) { return Py_NewRef(self); }

// The next id of the snapshot that `look` finds live, as the object `make`
// builds from it and what `look` found; null at the end (StopIteration).
// The object is built after the lock is released: making Python objects may
// run finalizers that call back into the database.
template <class Look, class Make>
PyObject* next_live(PyObject* self, const Look& look, const Make& make) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    IteratorState& s = state_of(self);
    if (refuse_if_deleted(*s.inner)) return nullptr;
    StoreCall call(s.borrow, s.inner, Borrow::Mutable);
    if (!call) return nullptr;
    while (s.index < s.ids.size()) {
      const std::string& id = s.ids[s.index++];
      const auto found = call.run(READ, [&](const store::VectorStore& store) { return look(store, id); });
      if (!found) return nullptr;
      if (*found) return make(id, *found);
    }
    return nullptr;
  });
}

PyObject* id_iterator_next(PyObject* self) {
  return next_live(
      self, [](const store::VectorStore& store, const std::string& id) { return store.contains(id); },
      [](const std::string& id, bool) {
        return PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace");
      });
}

PyObject* item_iterator_next(PyObject* self) {
  return next_live(
      self, [](const store::VectorStore& store, const std::string& id) { return store.get(id); },
      [](const std::string& id, const auto& record) { return record_to_py(id, record->first, record->second); });
}

PyType_Slot ID_ITERATOR_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_doc, const_cast<char*>(
                    "A lazy iterator over the ids of a snapshot taken when it was made; ids "
                    "deleted since are skipped.")},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(id_iterator_next)},
    {0, nullptr},
};

PyType_Slot ITEM_ITERATOR_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_doc, const_cast<char*>(
                    "A lazy iterator over the database's items: keeps only the ids in memory, "
                    "fetches one record at a time and skips items deleted during iteration.")},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(item_iterator_next)},
    {0, nullptr},
};

PyType_Spec ID_ITERATOR_SPEC = {
    "quorvex.VectorDatabaseIdIterator", sizeof(PyIterator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, ID_ITERATOR_SLOTS,
};

PyType_Spec ITEM_ITERATOR_SPEC = {
    "quorvex.VectorDatabaseIterator", sizeof(PyIterator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, ITEM_ITERATOR_SLOTS,
};

}  // namespace

PyTypeObject* id_iterator_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ID_ITERATOR_SPEC));
  }
  return type;
}

PyTypeObject* item_iterator_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ITEM_ITERATOR_SPEC));
  }
  return type;
}

PyObject* make_iterator(bool ids_only, HandlePtr inner, std::vector<std::string> ids) {
  PyTypeObject* type = ids_only ? id_iterator_type() : item_iterator_type();
  if (type == nullptr) return nullptr;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  reinterpret_cast<PyIterator*>(object)->state =
      new IteratorState{std::move(ids), std::move(inner), 0, 0};
  return object;
}

}  // namespace quorvex::python
