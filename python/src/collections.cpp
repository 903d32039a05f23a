// Named collections: separate databases stored below a persistent
// database's path, in "<path>/collections/<name>", one cached object per
// name.
//
// Deleting a collection removes every file and directory its store derives
// from the collection path (storage file, log and log meta, vectors and
// records files, segment directory, the text-index directory, temporary
// siblings), not only the storage file and the log: anything left would be
// read back by a new collection of the same name. A deletion stopped by a crash
// after the storage file went leaves the rest; the next open of the name
// removes it before making the new collection. Once the storage file is
// gone, a cached object of the collection lets go of its store without a
// flush, so that it can never write its old files over the new
// collection's, and is marked deleted: every later call on it refuses
// rather than acknowledging writes that reach no file. A deletion that
// fails leaves the files, the cached object and the cache as they were.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "src/common/io_error.h"
#include "src/common/unique_fd.h"
#include "src/vask/posix_file.h"
#include "src/text/engine/engine_text_index_factory.h"
#include "src/vector/store/storage_paths.h"
#include "src/vector/store/vector_store.h"
#include "src/vector/store/vector_store_options.h"

namespace quorvex::python {

namespace {

namespace fs = std::filesystem;
using ExclusiveLock = std::unique_lock<DatabaseLock>;

DatabaseState& state_of(PyObject* self) {
  return *reinterpret_cast<PyVectorDatabase*>(self)->state;
}

std::string os_error_text(int code) { return IoError::from_os(code).to_string(); }

PyObject* raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  return nullptr;
}

// Letters (the Alphabetic property), numbers (Nd, Nl, No) and "_".
bool is_name_char(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// ValueError for an empty name or one with another character.
bool check_name(const std::string& name) {
  if (name.empty()) {
    PyErr_SetString(PyExc_ValueError, "Collection name cannot be empty");
    return false;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !is_name_char(c)) {
      PyErr_SetString(PyExc_ValueError,
                      "Collection name must contain only alphanumeric characters and underscores");
      return false;
    }
  }
  return true;
}

PyObject* not_persistent() {
  return raise(PyExc_ValueError, "Collections require persistent storage");
}

fs::path collections_dir(const DatabaseState& s) { return s.files_path / "collections"; }

PyObject* cached(DatabaseState& s, const std::string& name) {
  auto it = s.collections_cache.find(name);
  return it == s.collections_cache.end() ? nullptr : Py_NewRef(it->second);
}

// Whether the object's own `close()` let go of its store: it then holds an
// empty in-memory one, and every write to it vanishes with the object.
bool closed_by_its_holder(PyObject* collection) { return state_of(collection).inner->closed_by_holder; }

// The cached object of `name` unless its holder closed it, in which case
// the entry is dropped (into `dropped`, released by the caller once the
// cache's lock is free): asking for the collection again then opens its
// files anew instead of handing back a store whose writes reach no file.
PyObject* cached_open(DatabaseState& s, const std::string& name, Ref& dropped) {
  auto it = s.collections_cache.find(name);
  if (it == s.collections_cache.end()) return nullptr;
  if (!closed_by_its_holder(it->second)) return Py_NewRef(it->second);
  dropped = Ref(it->second);
  s.collections_cache.erase(it);
  return nullptr;
}

// Puts `replacement` in place of the object's store, without flushing, and
// marks the handle deleted under `name`. Iterators share the handle and
// refuse from then on.
void detach_store(PyObject* collection, const std::string& name,
                  std::unique_ptr<store::VectorStore> replacement) {
  DatabaseState& c = state_of(collection);
  std::unique_ptr<store::VectorStore> old;
  {
    ExclusiveLock lock(c.inner->lock);
    old = std::exchange(c.inner->store, std::move(replacement));
    c.inner->deleted_collection = name;
  }
  // Dropping the store closes its files and releases their lock.
  old.reset();
}

// Removes the entries of `dir` that the store derives from the collection
// path: the name itself and every "<name>.<suffix>", directories included.
// Errors are ignored: the storage file, removed before, already marks the
// collection as gone.
void remove_derived_files(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  const std::string prefix = name + ".";
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry == name || entry.starts_with(prefix)) doomed.push_back(it->path());
  }
  for (const fs::path& path : doomed) fs::remove_all(path, ec);
}

}  // namespace

PyObject* database_collection(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> NAMES = {"name", "embedding_fn"};
    std::array<PyObject*, 2> a{};
    if (!bind_arguments({"collection", NAMES, 1, 2}, args, kwargs, a)) return nullptr;
    std::string name;
    if (!to_string(a[0], name)) return argument_error("name"), nullptr;
    PyObject* embedding_fn = is_none(a[1]) ? nullptr : a[1];
    if (!check_name(name)) return nullptr;
    DatabaseState& s = state_of(self);
    if (!s.is_persistent) return not_persistent();

    {
      std::shared_lock lock(s.collections_mutex);
      if (PyObject* found = cached(s, name)) {
        if (!closed_by_its_holder(found)) return found;
        Py_DECREF(found);
      }
    }
    // Declared before the cache's lock, so that a dropped object is
    // released after the lock is.
    Ref dropped;
    std::unique_lock lock(s.collections_mutex);
    if (PyObject* found = cached_open(s, name, dropped)) return found;

    const fs::path dir = collections_dir(s);
    const fs::path path = dir / name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return raise(PyExc_RuntimeError,
                   "Failed to create collections directory: " + os_error_text(ec.value()));
    }
    // A collection exists while its storage file does: files of its name
    // without one are what a deletion interrupted after the unlink left,
    // and a new collection must not take up their records or documents.
    struct stat status {};
    if (::stat(store::storage_paths(path).storage_file.c_str(), &status) != 0 &&
        (errno == ENOENT || errno == ENAMETOOLONG)) {
      if (refuse_long_names(path, "Collection")) return nullptr;
      remove_derived_files(dir, name);
    }
    const text::TextIndexFactoryPtr text_indexes = text::engine_text_index_factory();
    const std::size_t dimensions = s.collection_dimensions != 0 ? s.collection_dimensions : s.dimensions;
    auto opened = dimensions != 0 ? store::VectorStore::open_with_dimensions(path, dimensions, text_indexes)
                                  : store::VectorStore::open(path, text_indexes);
    if (!opened) return convert_error(opened.error());

    auto state = std::make_unique<DatabaseState>();
    state->inner = std::make_shared<DatabaseHandle>();
    state->inner->store = std::move(*opened);
    state->path = (fs::path(s.path) / "collections" / name).string();
    state->files_path = path;
    state->dimensions = dimensions;
    state->embedding_fn = Py_XNewRef(embedding_fn != nullptr ? embedding_fn : s.embedding_fn);
    state->is_persistent = true;
    state->is_multi_vector = false;
    PyObject* collection = make_database(std::move(state));
    if (collection == nullptr) return nullptr;
    s.collections_cache.emplace(name, Py_NewRef(collection));
    return collection;
  });
}

PyObject* database_collections(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    DatabaseState& s = state_of(self);
    if (!s.is_persistent) return PyList_New(0);
    const std::string dir = collections_dir(s).string();
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0) return PyList_New(0);

    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) {
      return raise(PyExc_RuntimeError, "Failed to read collections: " + os_error_text(errno));
    }
    const std::string_view suffix = store::STORAGE_FILE_SUFFIX;
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (entry == nullptr) {
        if (errno != 0) {
          return raise(PyExc_RuntimeError, "Failed to read entry: " + os_error_text(errno));
        }
        break;
      }
      const std::string_view file(entry->d_name);
      if (!file.ends_with(suffix)) continue;
      struct stat entry_status {};
      if (::fstatat(::dirfd(handle.get()), entry->d_name, &entry_status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(entry_status.st_mode)) {
        continue;
      }
      Ref valid(PyUnicode_DecodeUTF8(file.data(), static_cast<Py_ssize_t>(file.size()), "strict"));
      if (!valid) {
        PyErr_Clear();
        continue;
      }
      names.emplace_back(file.substr(0, file.size() - suffix.size()));
    }
    std::sort(names.begin(), names.end());
    Ref list(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      PyObject* text = PyUnicode_FromStringAndSize(names[i].data(),
                                                   static_cast<Py_ssize_t>(names[i].size()));
      if (text == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
  });
}

PyObject* database_delete_collection(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES = {"name"};
    std::array<PyObject*, 1> a{};
    if (!bind_arguments({"delete_collection", NAMES, 1, 1}, args, kwargs, a)) return nullptr;
    std::string name;
    if (!to_string(a[0], name)) return argument_error("name"), nullptr;
    DatabaseState& s = state_of(self);
    if (!s.is_persistent) return not_persistent();
    if (!check_name(name)) return nullptr;
    if (s.inner->refuses_writes()) return raise(PyExc_RuntimeError, FORKED_MESSAGE);

    const fs::path dir = collections_dir(s);
    const std::string storage = store::storage_paths(dir / name).storage_file.string();
    struct stat status {};
    if (::stat(storage.c_str(), &status) != 0) {
      PyErr_Format(PyExc_ValueError, "Collection '%s' not found", name.c_str());
      return nullptr;
    }

    // Everything that can fail before the storage file goes happens first,
    // so a failure leaves the cached object working and the cache as it
    // was. The store keeps its open files through the unlink; it lets go of
    // them before the rest is removed, so nothing it writes on the way out
    // survives.
    Ref cached_object;
    {
      std::shared_lock lock(s.collections_mutex);
      cached_object = Ref(cached(s, name));
    }
    std::unique_ptr<store::VectorStore> replacement;
    if (cached_object) {
      store::VectorStoreOptions options;
      options.dimensions = state_of(cached_object.get()).dimensions;
      options.text_index_factory = text::engine_text_index_factory();
      auto built = options.build();
      if (!built) return convert_error(built.error());
      replacement = std::move(*built);
    }

    // Without an object of this database holding the collection, another
    // may: one handed out by an earlier object of the same path, or another
    // process. Its store would go on writing to the unlinked file and put
    // it back over a new collection of the name at its next checkpoint, so
    // the deletion is refused while the storage file's lock is held, and
    // holds that lock itself until the files are gone.
    // A cached object whose store was closed holds no lock either.
    bool cached_holds_lock = false;
    if (cached_object) {
      DatabaseHandle& handle = *state_of(cached_object.get()).inner;
      std::shared_lock lock(handle.lock);
      cached_holds_lock = handle.store->has_storage();
    }
    UniqueFd held;
    if (!cached_holds_lock) {
      held = UniqueFd(::open(storage.c_str(), O_RDWR | O_CLOEXEC));
      if (held.get() >= 0 && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return raise(PyExc_RuntimeError, vask::LOCKED_MESSAGE);
        return raise(PyExc_RuntimeError, "Failed to delete collection: " + os_error_text(errno));
      }
    }
    if (::unlink(storage.c_str()) != 0) {
      return raise(PyExc_RuntimeError, "Failed to delete collection: " + os_error_text(errno));
    }
    if (cached_object) detach_store(cached_object.get(), name, std::move(replacement));
    remove_derived_files(dir, name);
    {
      std::unique_lock lock(s.collections_mutex);
      auto it = s.collections_cache.find(name);
      if (it != s.collections_cache.end()) {
        PyObject* entry = it->second;
        s.collections_cache.erase(it);
        Py_DECREF(entry);
      }
    }
    Py_RETURN_NONE;
  });
}

}  // namespace quorvex::python
