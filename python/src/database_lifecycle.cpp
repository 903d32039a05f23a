// Lifecycle methods of `VectorDatabase` beyond flush and close: `compact`,
// `optimize`, `merge_from`, and the context manager. All keep the
// interpreter lock and take the database lock exclusive.
//
// The context manager's exit flushes whether or not the block raised; it
// returns False, so the block's exception goes on, unless the flush fails,
// whose error then replaces it.
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/store_call.h"

namespace quorvex::python {

namespace {

// Accepts subclasses too. `merge_from` relies on this test before it treats its argument as a
// database and builds a `StoreCall` on it.
bool is_database(PyObject* o) { return PyObject_TypeCheck(o, database_type()) != 0; }

}  // namespace

PyObject* database_compact(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto removed =
        with_store(self, Borrow::Shared, WRITE, [](store::VectorStore& store) { return store.compact(); });
    if (!removed) return nullptr;
    return PyLong_FromSize_t(*removed);
  });
}

PyObject* database_optimize(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto stats =
        with_store(self, Borrow::Mutable, WRITE, [](store::VectorStore& store) { return store.optimize(); });
    if (!stats) return nullptr;
    return PyLong_FromSize_t(stats->vectors_reordered);
  });
}

PyObject* database_merge_from(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> NAMES = {"other", "key_prefix"};
    std::array<PyObject*, 2> a{};
    if (!bind_arguments({"merge_from", NAMES, 1, 2}, args, kwargs, a)) return nullptr;
    if (!is_database(a[0])) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'VectorDatabase'",
                   type_name(a[0]).c_str());
      return argument_error("other"), nullptr;
    }
    std::optional<std::string> prefix;
    if (!is_none(a[1])) {
      prefix.emplace();
      if (!to_string(a[1], *prefix)) return argument_error("key_prefix"), nullptr;
    }
    // The source is checked for deletion before `self` is opened, so when both would be refused,
    // the error about the source is the one raised.
    if (refuse_if_deleted(a[0])) return nullptr;
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;
    StoreCall other(a[0], Borrow::Shared);
    if (!other) return nullptr;
    // Compared by handle and not by Python object, since the handle is what owns the lock. The
    // test has to come before `run_with`, which works on both stores: `DatabaseLock` is not
    // re-entrant, so locking one handle twice would hang.
    if (call.handle() == other.handle()) {
      PyErr_SetString(PyExc_ValueError, "cannot merge a database into itself");
      return nullptr;
    }
    // The prefix reaches the store as a view, so the string has to stay alive until `run_with`
    // returns. None or an absent argument becomes `nullopt`, which is distinct from a given
    // prefix.
    const auto copied = call.run_with(other, [&](store::VectorStore& store, const store::VectorStore& source) {
      return store.merge_from_with_prefix(source, prefix ? std::optional<std::string_view>(*prefix) : std::nullopt);
    });
    if (!copied) return nullptr;
    return PyLong_FromSize_t(*copied);
  });
}

// Returns a new reference to the same object, so `with db as x` binds `x` to `db` itself. Nothing
// is opened or checked here.
PyObject* database_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* database_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> NAMES = {"_exc_type", "_exc_val", "_exc_tb"};
    std::array<PyObject*, 3> a{};
    // The three exception values are bound only to check the shape of the call; nothing below
    // reads them.
    if (!bind_arguments({"__exit__", NAMES, 3, 3}, args, kwargs, a)) return nullptr;
    const auto flushed =
        with_store(self, Borrow::Shared, WRITE, [](store::VectorStore& store) { return store.flush(); });
    if (!flushed) return nullptr;
    Py_RETURN_FALSE;
  });
}

}  // namespace quorvex::python
