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

namespace quorvex::python {

namespace {

using ExclusiveLock = std::unique_lock<DatabaseLock>;

DatabaseState& state_of(PyObject* self) {
  return *reinterpret_cast<PyVectorDatabase*>(self)->state;
}

bool is_database(PyObject* o) { return PyObject_TypeCheck(o, database_type()) != 0; }

}  // namespace

PyObject* database_compact(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    DatabaseState& s = state_of(self);
    auto borrow = BorrowGuard::shared(s.borrow);
    if (!borrow) return nullptr;
    ExclusiveLock lock(s.inner->lock);
    auto removed = s.inner->store->compact();
    lock.unlock();
    if (!removed) return convert_error(removed.error());
    return PyLong_FromSize_t(*removed);
  });
}

PyObject* database_optimize(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    DatabaseState& s = state_of(self);
    auto borrow = BorrowGuard::exclusive(s.borrow);
    if (!borrow) return nullptr;
    ExclusiveLock lock(s.inner->lock);
    auto stats = s.inner->store->optimize();
    lock.unlock();
    if (!stats) return convert_error(stats.error());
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
    if (refuse_if_deleted(a[0])) return nullptr;
    DatabaseState& s = state_of(self);
    DatabaseState& o = state_of(a[0]);
    auto borrow = BorrowGuard::shared(s.borrow);
    if (!borrow) return nullptr;
    auto other_borrow = BorrowGuard::shared(o.borrow);
    if (!other_borrow) return nullptr;
    if (s.inner == o.inner) {
      PyErr_SetString(PyExc_ValueError, "cannot merge a database into itself");
      return nullptr;
    }

    // Every merge takes the two locks in address order, whichever side
    // receives, so two merges in opposite directions cannot deadlock.
    ExclusiveLock mine(s.inner->lock, std::defer_lock);
    std::shared_lock<DatabaseLock> theirs(o.inner->lock, std::defer_lock);
    if (std::less<const DatabaseLock*>()(&s.inner->lock, &o.inner->lock)) {
      mine.lock();
      theirs.lock();
    } else {
      theirs.lock();
      mine.lock();
    }
    auto copied = s.inner->store->merge_from_with_prefix(
        *o.inner->store,
        prefix ? std::optional<std::string_view>(*prefix) : std::nullopt);
    mine.unlock();
    theirs.unlock();
    if (!copied) return convert_error(copied.error());
    return PyLong_FromSize_t(*copied);
  });
}

PyObject* database_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* database_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> NAMES = {"_exc_type", "_exc_val", "_exc_tb"};
    std::array<PyObject*, 3> a{};
    if (!bind_arguments({"__exit__", NAMES, 3, 3}, args, kwargs, a)) return nullptr;
    DatabaseState& s = state_of(self);
    auto borrow = BorrowGuard::shared(s.borrow);
    if (!borrow) return nullptr;
    ExclusiveLock lock(s.inner->lock);
    auto flushed = s.inner->store->flush();
    lock.unlock();
    if (!flushed) return convert_error(flushed.error());
    Py_RETURN_FALSE;
  });
}

}  // namespace quorvex::python
