// The module's small binding layer over the CPython C API: owned references,
// argument binding, value conversions with their error texts, borrow flags,
// releasing the interpreter lock, and turning C++ exceptions into Python
// exceptions at the boundary.
//
// Conventions. Every function that can fail returns false (or an empty
// optional, or nullptr) with a Python exception set. All functions require
// the interpreter lock, except `GilRelease`'s scope, inside which no Python
// object may be touched.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::python {

// An owned (strong) reference; releases it on destruction.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  [[nodiscard]] PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Argument binding

// The parameters of one function: names in order, how many are required,
// how many may be given by position (the rest are keyword-only).
struct Signature {
  const char* function;
  std::span<const char* const> names;
  std::size_t required;
  std::size_t positional;
};

// Binds `args` and `kwargs` to `out` (one borrowed pointer per name; null
// when absent). TypeError with the standard texts for a missing required
// argument, an unexpected keyword, a duplicated argument or too many
// positional arguments.
[[nodiscard]] bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                                  std::span<PyObject*> out);

// Absent or None.
[[nodiscard]] inline bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

// When the pending exception is a TypeError, prefixes its text with
// "argument '<name>': ". Always returns false so callers can write
// `return argument_error("id")`.
bool argument_error(const char* name);

// Sets `type` with the whole of `text` as its message: a text that holds a
// caller's id or query keeps what follows a NUL in it, and bytes that are
// not UTF-8 become U+FFFD. Always returns false.
bool set_error(PyObject* type, std::string_view text);

// Clears the pending exception when it is a value's failed conversion, so
// that the caller can try the next form or raise its own error; returns
// false, leaving it pending, for an interrupt, an exit or MemoryError:
// those belong to the caller of the database, not to the value, and a
// Ctrl-C in a value's __float__ would otherwise be lost or become a
// ValueError.
[[nodiscard]] bool discard_conversion_error();

// Conversions (unprefixed errors)

// Integers through __index__ only; a negative or too large value gives the
// interpreter's OverflowError.
[[nodiscard]] bool to_u64(PyObject* o, std::uint64_t& out);
[[nodiscard]] bool to_u8(PyObject* o, std::uint8_t& out);
[[nodiscard]] bool to_i64(PyObject* o, std::int64_t& out);
// The float protocol.
[[nodiscard]] bool to_f64(PyObject* o, double& out);
// A double narrowed to the nearest float32 (ties to even): a value beyond the
// largest float32 but nearer to it than to 2^128 becomes the largest float32,
// the rest of the values beyond the range become infinities.
[[nodiscard]] float narrow_f32(double value);
// A `str` (or subclass) as UTF-8.
[[nodiscard]] bool to_string(PyObject* o, std::string& out);
// The same without a copy: the view is the string's own UTF-8 form, valid
// while `o` lives (a string cannot change), the interpreter lock held or not.
[[nodiscard]] bool to_string_view(PyObject* o, std::string_view& out);
// A Python bool or a NumPy boolean scalar.
[[nodiscard]] bool to_bool(PyObject* o, bool& out);
[[nodiscard]] bool is_numpy_bool(PyObject* o);
// Type checks that raise the binding layer's TypeError.
[[nodiscard]] bool expect_dict(PyObject* o);
[[nodiscard]] bool expect_list(PyObject* o);

// Sequence of floats narrowed to float32: any object passing the sequence
// check except a `str`; a native float32 C-contiguous 1-D NumPy array is read
// from its buffer.
[[nodiscard]] bool to_f32_vector(PyObject* o, std::vector<float>& out);
// Sequence of sequences of floats; a native float32 C-contiguous 2-D NumPy
// array is read from its buffer row by row.
[[nodiscard]] bool to_f32_vectors(PyObject* o, std::vector<std::vector<float>>& out);
// Sequence of `str` (a `str` itself is refused).
[[nodiscard]] bool to_string_vector(PyObject* o, std::vector<std::string>& out);

// The type name of an object (its type's __name__), or "unknown".
[[nodiscard]] std::string type_name(PyObject* o);

// NumPy through the buffer protocol

// True when numpy is already imported and `o` is an ndarray. Never imports
// numpy.
[[nodiscard]] bool is_ndarray(PyObject* o);

// A read-only borrow of an ndarray's buffer whose items are native float32.
class F32Buffer {
 public:
  F32Buffer() = default;
  F32Buffer(const F32Buffer&) = delete;
  F32Buffer& operator=(const F32Buffer&) = delete;
  ~F32Buffer();
  // Borrows `o` when it is an ndarray of native float32 with `ndim`
  // dimensions; false (no error set) otherwise.
  [[nodiscard]] bool acquire(PyObject* o, int ndim);
  [[nodiscard]] bool c_contiguous() const;
  [[nodiscard]] Py_ssize_t shape(int i) const { return view_.shape[i]; }
  [[nodiscard]] const float* data() const { return static_cast<const float*>(view_.buf); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Borrow flags

// The per-object borrow state: shared borrows count up, a mutable borrow is
// -1. Touched only with the interpreter lock held.
class BorrowGuard {
 public:
  // Shared borrow; "Already mutably borrowed" on conflict.
  static std::optional<BorrowGuard> shared(int& flag);
  // Mutable borrow; "Already borrowed" on conflict.
  static std::optional<BorrowGuard> exclusive(int& flag);
  BorrowGuard(BorrowGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  ~BorrowGuard();

 private:
  explicit BorrowGuard(int* flag) : flag_(flag) {}
  int* flag_;
};

// The interpreter lock

// Releases the interpreter lock for its scope. Declare it before any guard
// of the database lock, so that the database lock is released first and the
// interpreter lock taken back last.
//
// Taking it back, a thread first spins while another thread that took it
// back through a `GilRelease` less than `GIL_SPIN_LIMIT` ago still holds it
// (gil_release.cpp says why), then waits in the interpreter as usual. The
// spin takes no lock and calls no Python code, so the lock order is that of
// a plain release. A daemon thread that takes it back while the interpreter
// is finishing never returns from the destructor: it stops there for good
// instead of being unwound, so no lock may be held across its scope.
class GilRelease {
 public:
  GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease();

 private:
  PyThreadState* state_;
};

// Pauses the interpreter's cycle collector while a call builds a large
// number of new containers (one dict and one list per record) that can hold
// no cycle: without it the collector runs over the growing result again and
// again. The previous state is restored, so a collector the program had
// disabled stays disabled.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

// Exceptions at the boundary

// The private exception type for broken internal invariants (a
// BaseException subclass, not a module attribute). Created at module
// initialisation.
[[nodiscard]] bool init_internal_error();
// Sets the Python exception for the C++ exception being handled: the
// internal-error type for InvariantViolation and anything unexpected,
// MemoryError for std::bad_alloc.
void set_error_from_current_exception();

// Runs `body` and turns any escaping C++ exception into a Python exception,
// returning `failure` then. Every function handed to the interpreter goes
// through this.
template <class R, class F>
R guarded(R failure, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    set_error_from_current_exception();
    return failure;
  }
}

}  // namespace quorvex::python
