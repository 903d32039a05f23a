// `VectorDatabase` as a context manager: `__enter__` and `__exit__`. The
// exit flushes whether or not the block raised; it returns False, so the
// block's exception goes on, unless the flush fails, whose error then
// replaces it.
#include <array>
#include <mutex>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"

namespace quorvex::python {

namespace {

using ExclusiveLock = std::unique_lock<DatabaseLock>;

DatabaseState& state_of(PyObject* self) {
  return *reinterpret_cast<PyVectorDatabase*>(self)->state;
}

}  // namespace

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
