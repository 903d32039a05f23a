/*
 * Implements the Python type for an embedded vector database: its protocol slots, properties, a
 * share of its methods, and the functions that build the type and its objects. A typical call
 * turns its Python arguments into C++ values, runs a lambda on the store through `with_store`, and
 * builds Python objects from the copied result. An empty result from `with_store` means the call
 * failed with a Python error set, so callers just return their error value. Methods in the table
 * get the deleted-collection check from `checked`, while slots and the `ef_search` accessors make
 * it themselves. `make_database` hands a `DatabaseState` to the object and `database_dealloc`
 * frees it; `close` swaps the store inside the shared handle and leaves that state in place.
 */
#include "python/src/database.h"

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database_edges.h"
#include "python/src/database_sparse.h"
#include "python/src/database_text.h"
#include "python/src/filter_parse.h"
#include "python/src/store_call.h"
#include "src/text/engine/engine_text_index_factory.h"
#include "src/vector/store/vector_store_options.h"

namespace quorvex::python {

namespace {

// `self` must be an object from `make_database`, whose state pointer is set. The cast is
// unchecked, and a null state would be dereferenced here.
DatabaseState& state_of(PyObject* self) {
  return *reinterpret_cast<PyVectorDatabase*>(self)->state;
}

// The explicit size keeps embedded NUL characters, and "replace" turns bytes that are not valid
// UTF-8 into U+FFFD instead of raising. A path in another encoding can therefore still be shown by
// `stats`.
PyObject* str_from(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Protocol slots

Py_ssize_t database_len(PyObject* self) {
  // -1 is the error value CPython expects from a length slot, so it is used both for the guard and
  // for each failure below. Slots do not pass through `checked`, hence the explicit deletion
  // check.
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    if (refuse_if_deleted(self)) return -1;
    const auto n = with_store(self, Borrow::Shared, READ, [](const store::VectorStore& store) { return store.len(); });
    // `n` is an optional count: an empty optional is a failed call, while a present 0 is an empty
    // database and must be returned as 0.
    if (!n) return -1;
    return static_cast<Py_ssize_t>(*n);
  });
}

// Reduces the length to the three values a truth slot may return: -1 for an error, 0 or 1
// otherwise. A length of 3 gives 1, a length of 0 gives 0, and a failed length call keeps its -1
// so that the pending exception is raised instead of being taken for true.
int database_bool(PyObject* self) {
  const Py_ssize_t n = database_len(self);
  return n < 0 ? -1 : (n != 0 ? 1 : 0);
}

int database_contains(PyObject* self, PyObject* key) {
  return guarded<int>(-1, [&]() -> int {
    if (refuse_if_deleted(self)) return -1;
    std::string id;
    // A key that does not convert to a string makes `in` raise, not answer False.
    if (!to_string(key, id)) {
      argument_error("id");
      return -1;
    }
    const auto found =
        with_store(self, Borrow::Shared, READ, [&](const store::VectorStore& store) { return store.contains(id); });
    if (!found) return -1;
    // Two layers are unpacked here: the optional says whether the call ran, the bool inside it
    // whether the id is live.
    return *found ? 1 : 0;
  });
}

// A snapshot of the live ids; none on a borrow conflict.
std::optional<std::vector<std::string>> live_ids(PyObject* self) {
  // Makes no deletion check, so each caller needs one first: `database_iter` does it in its body,
  // `database_ids` gets it from `checked`.
  return with_store(self, Borrow::Shared, READ, [](const store::VectorStore& store) { return store.ids(); });
}

PyObject* database_iter(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // `iter()` reaches this slot directly, without the wrapper that guards the named methods.
    if (refuse_if_deleted(self)) return nullptr;
    DatabaseState& s = state_of(self);
    auto ids = live_ids(self);
    if (!ids) return nullptr;
    // The iterator gets its own reference to the handle and takes over the id list, so it does not
    // depend on this object staying alive. `false` selects the general iterator, `true` in
    // `database_ids` the one that gives ids.
    return make_iterator(false, s.inner, std::move(*ids));
  });
}

// The order matters. The state goes first, while the interpreter lock is held, because its
// destructor drops Python references. The type pointer is read before `tp_free`, since `self` is
// gone afterwards, and the type is released last because each instance of a heap type holds a
// reference to it.
void database_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<PyVectorDatabase*>(self);
  if (object->state != nullptr) {
    delete object->state;
    object->state = nullptr;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// Properties

PyObject* get_ef_search(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (refuse_if_deleted(self)) return nullptr;
    const auto ef = with_store(self, Borrow::Shared, READ,
                               [](const store::VectorStore& store) { return store.hnsw_ef_search(); });
    // Empty means that the call failed; the number itself is one level further in.
    if (!ef) return nullptr;
    return PyLong_FromSize_t(*ef);
  });
}

int set_ef_search(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&]() -> int {
    // CPython calls a setter with a null value for `del db.ef_search`, so this case must be caught
    // before the conversion reads `value`.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    std::uint64_t ef = 0;
    // Converting before the store is borrowed means that a bad value fails without touching the
    // store. It also means that on a deleted collection a bad value is reported ahead of the
    // deletion.
    if (!to_u64(value, ef)) {
      argument_error("value");
      return -1;
    }
    if (refuse_if_deleted(self)) return -1;
    // Unlike the reads and the deletes here, this needs the mutable borrow of the object. The
    // lambda has no result of its own, so it returns `Done{}` and `set` tells just whether the
    // call ran.
    const auto set = with_store(self, Borrow::Mutable, WRITE, [&](store::VectorStore& store) {
      store.set_ef_search(static_cast<std::size_t>(ef));
      return Done{};
    });
    return set ? 0 : -1;
  });
}

// Reads the figure kept in the state, not the store, so it needs no borrow or store call and is
// unchanged after `close` has swapped in an empty store.
PyObject* get_dimensions(PyObject* self, void*) {
  return PyLong_FromSize_t(state_of(self).dimensions);
}

// Also answered from the state; `close` keeps the store's kind in step with it by building a
// multi-vector replacement when the old store had an encoder.
PyObject* get_is_multi_vector(PyObject* self, void*) {
  return PyBool_FromLong(state_of(self).is_multi_vector ? 1 : 0);
}

// The state keeps its own reference, so the caller must be given a new one. Returning the stored
// pointer as it is would let the caller's release drop the reference that the state's destructor
// drops later.
PyObject* get_embedding_fn(PyObject* self, void*) {
  PyObject* fn = state_of(self).embedding_fn;
  if (fn == nullptr) Py_RETURN_NONE;
  return Py_NewRef(fn);
}

// Reads

PyObject* database_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES = {"id"};
    std::array<PyObject*, 1> a{};
    if (!bind_arguments({"get", NAMES, 1, 1}, args, kwargs, a)) return nullptr;
    std::string id;
    // The comma expression sets the argument error first and then yields `nullptr` as the return
    // value; the same form is used in the methods below.
    if (!to_string(a[0], id)) return argument_error("id"), nullptr;
    const auto record =
        with_store(self, Borrow::Shared, READ, [&](const store::VectorStore& store) { return store.get(id); });
    // `record` is an optional within an optional. The outer one is empty when the call failed and
    // an exception is pending; the inner one is empty when the id has no live record, which is a
    // normal answer and becomes None.
    if (!record) return nullptr;
    // Python objects are made after the lock is released: making them may
    // run a collection whose finalizers call back into this database.
    if (!*record) Py_RETURN_NONE;
    return record_to_py(id, (*record)->first, (*record)->second);
  });
}

PyObject* database_get_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES = {"ids"};
    std::array<PyObject*, 1> a{};
    if (!bind_arguments({"get_batch", NAMES, 1, 1}, args, kwargs, a)) return nullptr;
    std::vector<std::string> ids;
    // The ids are copied into C++ strings here, because the store call below gives up the
    // interpreter lock and must not touch Python objects while it runs.
    if (!to_string_vector(a[0], ids)) return argument_error("ids"), nullptr;
    const auto records = with_store(self, Borrow::Shared, READ_RELEASING_GIL, [&](const store::VectorStore& store) {
      std::vector<std::optional<std::pair<std::vector<float>, Json>>> found;
      found.reserve(ids.size());
      // A missing id adds an empty entry instead of being skipped, so `found[i]` belongs to
      // `ids[i]`. With "x" absent, the ids "a", "x", "a" give a record, an empty entry and the
      // record again; repeated ids are not merged.
      for (const std::string& id : ids) found.push_back(store.get(id));
      return found;
    });
    if (!records) return nullptr;
    const auto& found = *records;
    GcPause paused;
    // `PyList_New` leaves the slots null until the loop fills them. If an item fails part way,
    // `list` releases the partly filled list, which CPython allows with null slots.
    Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      PyObject* item = nullptr;
      if (found[i]) {
        item = record_to_py(ids[i], found[i]->first, found[i]->second);
        if (item == nullptr) return nullptr;
      } else {
        // None needs a reference of its own, because the list slot below takes one over whichever
        // branch made the item.
        item = Py_NewRef(Py_None);
      }
      // This macro takes over the reference to `item`, so nothing is released here. It does not
      // release what the slot held before, which is right just because each slot of the new list
      // is filled once.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* database_ids(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The handle is passed on along with the ids, so the iterator can still reach the store after
    // this object is dropped.
    DatabaseState& s = state_of(self);
    auto ids = live_ids(self);
    if (!ids) return nullptr;
    return make_iterator(true, s.inner, std::move(*ids));
  });
}

PyObject* database_items(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The records are gathered into C++ values with the interpreter lock released; the loop that
    // makes Python objects starts after the call has returned. The database's contents are thus
    // held twice for a while, once in each form.
    const auto items =
        with_store(self, Borrow::Shared, READ_RELEASING_GIL,
                   [](const store::VectorStore& store) { return store.items(); });
    if (!items) return nullptr;
    const auto& records = *items;
    GcPause paused;
    Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& [id, vector, metadata] = records[i];
      PyObject* item = record_to_py(id, vector, metadata);
      // Returning here drops the list together with the items already placed in it; no partial
      // result reaches the caller.
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* database_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES = {"filter"};
    std::array<PyObject*, 1> a{};
    if (!bind_arguments({"count", NAMES, 0, 1}, args, kwargs, a)) return nullptr;
    // None means no filter. An empty dictionary is not None, so it still goes through
    // `parse_filter` and the filtered count.
    const bool has_filter = !is_none(a[0]);
    if (has_filter && !expect_dict(a[0])) return argument_error("filter"), nullptr;
    // The borrow is taken before the filter is parsed and stays in force until the count is done,
    // as `call.run` reuses it. A borrow conflict is therefore reported ahead of an error inside
    // the filter, but after a filter that is not a dictionary.
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;
    std::optional<metadata::MetadataFilter> filter;
    if (has_filter) {
      filter = parse_filter(a[0]);
      if (!filter) return nullptr;
    }
    // Without a filter the count is the store's own length, the same figure that `len()` gives, so
    // no record's metadata has to be matched.
    const auto n = call.run(READ, [&](const store::VectorStore& store) {
      return filter ? store.count_by_filter(*filter) : store.len();
    });
    if (!n) return nullptr;
    return PyLong_FromSize_t(*n);
  });
}

PyObject* database_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES = {"id"};
    std::array<PyObject*, 1> a{};
    if (!bind_arguments({"exists", NAMES, 1, 1}, args, kwargs, a)) return nullptr;
    std::string id;
    if (!to_string(a[0], id)) return argument_error("id"), nullptr;
    const auto found =
        with_store(self, Borrow::Shared, READ, [&](const store::VectorStore& store) { return store.contains(id); });
    // The test is on the optional, not on the bool within: a missing id is a present `false` and
    // must give False, not an error.
    if (!found) return nullptr;
    return PyBool_FromLong(*found ? 1 : 0);
  });
}

PyObject* database_is_empty(PyObject* self, PyObject*) {
  // Shares the length slot, so `is_empty()` and `len()` cannot disagree. Its -1 has to be tested
  // before the comparison with 0, which would otherwise return False with an exception pending.
  const Py_ssize_t n = database_len(self);
  if (n < 0) return nullptr;
  return PyBool_FromLong(n == 0 ? 1 : 0);
}

// Takes over the reference to `value`, which may be null when the call that made it failed; the
// result is then false and that call's exception stands. The dictionary takes its own reference,
// so `owned` drops the passed one on success and on failure alike. Pass new references, never
// borrowed ones.
bool put(PyObject* dict, const char* key, PyObject* value) {
  Ref owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* database_info(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto stored =
        with_store(self, Borrow::Shared, READ, [](const store::VectorStore& store) { return store.info(); });
    if (!stored) return nullptr;
    const store::StoreInfo& info = *stored;
    // The figures were copied into `stored` by one store call, so they belong together and the
    // dictionary is filled without going back to the store.
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // The `&&` chain stops at the first failure. As each value is made when its turn comes, no
    // further Python object is created while an exception is pending.
    const bool ok =
        put(d.get(), "vector_count", PyLong_FromSize_t(info.vector_count)) &&
        put(d.get(), "deleted_count", PyLong_FromSize_t(info.deleted_count)) &&
        put(d.get(), "dimensions", PyLong_FromSize_t(info.dimensions)) &&
        put(d.get(), "metric", PyUnicode_FromString(distance::metric_name(info.metric))) &&
        put(d.get(), "frozen_segment_count", PyLong_FromSize_t(info.frozen_segment_count)) &&
        put(d.get(), "mutable_segment_vectors", PyLong_FromSize_t(info.mutable_segment_vectors)) &&
        put(d.get(), "vector_bytes", PyLong_FromSize_t(info.vector_bytes)) &&
        put(d.get(), "graph_bytes", PyLong_FromSize_t(info.graph_bytes)) &&
        put(d.get(), "total_memory_bytes", PyLong_FromSize_t(info.total_memory_bytes)) &&
        put(d.get(), "wal_entries", PyLong_FromUnsignedLongLong(info.wal_entries)) &&
        put(d.get(), "is_persistent", PyBool_FromLong(info.is_persistent ? 1 : 0)) &&
        put(d.get(), "hnsw_m", PyLong_FromSize_t(info.hnsw_m)) &&
        put(d.get(), "hnsw_ef_construction", PyLong_FromSize_t(info.hnsw_ef_construction)) &&
        put(d.get(), "hnsw_ef_search", PyLong_FromSize_t(info.hnsw_ef_search)) &&
        put(d.get(), "quantization", PyBool_FromLong(info.quantization ? 1 : 0)) &&
        put(d.get(), "segment_capacity", PyLong_FromSize_t(info.segment_capacity));
    // On failure `d` still owns the dictionary and frees it with the entries made so far.
    return ok ? d.release() : nullptr;
  });
}

PyObject* database_stats(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto count =
        with_store(self, Borrow::Shared, READ, [](const store::VectorStore& store) { return store.len(); });
    if (!count) return nullptr;
    // The count comes from the store, but the dimensions and path come from the state. After
    // `close` this therefore reports a count of 0 with the old dimensions and path.
    const DatabaseState& s = state_of(self);
    Ref d(PyDict_New());
    if (!d) return nullptr;
    const bool ok = put(d.get(), "dimensions", PyLong_FromSize_t(s.dimensions)) &&
                    put(d.get(), "count", PyLong_FromSize_t(*count)) &&
                    put(d.get(), "path", str_from(s.path));
    return ok ? d.release() : nullptr;
  });
}

// Deletes

PyObject* database_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES = {"ids"};
    std::array<PyObject*, 1> a{};
    if (!bind_arguments({"delete", NAMES, 1, 1}, args, kwargs, a)) return nullptr;
    std::vector<std::string> ids;
    // A string must be tested for first, since it is itself a sequence of strings: "ab" means the
    // one id "ab", not the ids "a" and "b".
    if (PyUnicode_Check(a[0])) {
      ids.emplace_back();
      // A failed conversion returns with the error it set, without the `argument_error` step that
      // `get` and `get_batch` add.
      if (!to_string(a[0], ids.back())) return nullptr;
    } else if (!to_string_vector(a[0], ids)) {
      return nullptr;
    }
    // The borrow and the access kind are separate choices. The Python object is borrowed shared,
    // as for a read, while `WRITE` asks for write access to the store, which is why the lambda
    // takes a non-const reference.
    const auto deleted =
        with_store(self, Borrow::Shared, WRITE, [&](store::VectorStore& store) { return store.delete_batch(ids); });
    if (!deleted) return nullptr;
    return PyLong_FromSize_t(*deleted);
  });
}

// Lifecycle

PyObject* database_flush(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto flushed =
        with_store(self, Borrow::Shared, WRITE, [](store::VectorStore& store) { return store.flush(); });
    // A flush has no value to give back, so presence alone tells success; a failure must raise,
    // since the caller relies on the data being durable once this returns.
    if (!flushed) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* database_close(PyObject* self, PyObject*) {
  // `close` is entered in the method table without `checked`, so the deleted case is handled here
  // and returns None where other methods raise. Closing twice, or closing after a deletion, is
  // thus no error.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // A deleted collection's files are gone and its handle holds an empty
    // store already: nothing is left to flush or release.
    if (!state_of(self).inner->deleted_collection.empty()) Py_RETURN_NONE;
    DatabaseState& s = state_of(self);
    // The return type is spelled out because the early returns hidden in the macros and the final
    // `return {}` must agree on one result type.
    const auto closed = with_store(self, Borrow::Shared, WRITE, [&](store::VectorStore& store) -> StoreResult<void> {
      // Flushing comes first and returns early on failure. The old store then stays in place with
      // its unsaved data, and the caller can try again.
      TRY(store.flush());
      // The replacement is fully built before anything is given up, so a failure to build it also
      // leaves the old store in use.
      std::unique_ptr<store::VectorStore> replacement;
      // The encoder is read from the store that is about to be destroyed, so its settings must be
      // used before the swap below.
      if (const auto& encoder = store.muvera_encoder()) {
        // Empty but still multi-vector: the object's token searches go on
        // giving an empty list, not an error of a single-vector store.
        ASSIGN_OR_RETURN(replacement, store::VectorStore::multi_vector_with(encoder->token_dimension(), encoder->config(),
                                                                            text::engine_text_index_factory()));
      } else {
        // The dimensions come from the state, so the empty store accepts vectors of the length
        // that the `dimensions` property goes on reporting.
        store::VectorStoreOptions options;
        options.dimensions = s.dimensions;
        options.text_index_factory = text::engine_text_index_factory();
        ASSIGN_OR_RETURN(replacement, options.build());
      }
      // Destroying the old store closes its files and releases its file
      // lock; the step holds the database lock exclusively throughout.
      s.inner->store = std::move(replacement);
      // An empty result is success. `store` refers to the object destroyed by the swap, so it must
      // not be used from that point on.
      return {};
    });
    if (!closed) return nullptr;
    // Reached just after a successful swap; a failed flush or build returns above with the flag
    // unchanged. The handle is shared, so iterators made earlier see both the flag and the empty
    // store.
    s.inner->closed_by_holder = true;
    Py_RETURN_NONE;
  });
}

// Type

// The method `F` behind the deleted-collection check, with F's own calling
// convention (with or without keyword arguments).
template <auto F>
PyCFunction checked() {
  // The signature of `F` picks the wrapper: three object parameters for methods with keywords, two
  // for the rest. `F` is a template argument and not captured, which is what lets each lambda turn
  // into the plain function pointer that a method table needs.
  if constexpr (std::is_invocable_v<decltype(F), PyObject*, PyObject*, PyObject*>) {
    PyObject* (*wrapper)(PyObject*, PyObject*, PyObject*) =
        [](PyObject* self, PyObject* args, PyObject* kwargs) -> PyObject* {
      if (refuse_if_deleted(self)) return nullptr;
      return F(self, args, kwargs);
    };
    // The table stores one pointer type for all conventions, and CPython casts it back according
    // to the flags. The step through `void (*)()` avoids the compiler's warning about casting
    // between unlike function types.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper));
  } else {
    PyObject* (*wrapper)(PyObject*, PyObject*) = [](PyObject* self, PyObject* unused) -> PyObject* {
      if (refuse_if_deleted(self)) return nullptr;
      return F(self, unused);
    };
    // The two-parameter form already is a `PyCFunction`, so no cast is needed.
    return wrapper;
  }
}

// `flags` must agree with the signature of `fn`: `KW` for three parameters, `METH_NOARGS` for two.
// The wrapper is chosen from the signature, but CPython calls by the flags, and nothing here
// compares them; a mismatch would call the function with the wrong number of arguments.
#define QV_METHOD(name, fn, flags, doc) {name, checked<fn>(), flags, doc}

// `METH_KEYWORDS` is not valid alone; with `METH_VARARGS` a method gets a tuple and a dictionary,
// the latter null when no keywords were passed.
constexpr int KW = METH_VARARGS | METH_KEYWORDS;

// CPython reads the part of each doc string up to "--" and a blank line as the signature for
// `inspect` and `help`, so it must keep that form and begin with the method's name. The type's
// method objects point into this table, so it must live as long as the type, and the null entry
// marks its end.
PyMethodDef DATABASE_METHODS[] = {
    QV_METHOD("collection", database_collection, KW,
              "collection($self, name, embedding_fn=None)\n--\n\n"
              "The named collection stored below this database's path, created on first use; "
              "the same object for the same name."),
    QV_METHOD("collections", database_collections, METH_NOARGS,
              "collections($self)\n--\n\nThe names of the collections on disk, sorted."),
    QV_METHOD("delete_collection", database_delete_collection, KW,
              "delete_collection($self, name)\n--\n\nDelete a collection and its files."),
    QV_METHOD("add_edge", database_add_edge, KW,
              "add_edge($self, from_id, to_id, edge_type, weight=1.0, metadata=None)\n--\n\n"
              "Add a directed edge, or replace the weight and metadata of the same edge."),
    QV_METHOD("remove_edge", database_remove_edge, KW,
              "remove_edge($self, from_id, to_id, edge_type)\n--\n\n"
              "Remove an edge; True when it existed."),
    QV_METHOD("get_edges", database_get_edges, KW,
              "get_edges($self, id, direction=\"both\", edge_type=None)\n--\n\n"
              "The edges of an id in a direction."),
    QV_METHOD("traverse", database_traverse, KW,
              "traverse($self, start_id, direction=\"outgoing\", max_depth=1, edge_type=None)"
              "\n--\n\n"
              "Ids reached breadth-first within max_depth edges, in discovery order."),
    QV_METHOD("expand", database_expand, KW,
              "expand($self, ids, direction=\"outgoing\", edge_type=None)\n--\n\n"
              "The ids and their neighbours one edge away."),
    QV_METHOD("edge_count", database_edge_count, METH_NOARGS,
              "edge_count($self)\n--\n\nThe number of edges."),
    QV_METHOD("get_edge", database_get_edge, KW,
              "get_edge($self, from_id, to_id, edge_type)\n--\n\n"
              "The edge as a dictionary, or None."),
    QV_METHOD("neighbors", database_neighbors, KW,
              "neighbors($self, id, direction=\"outgoing\", edge_type=None)\n--\n\n"
              "The ids one edge away."),
    QV_METHOD("node_degree", database_node_degree, KW,
              "node_degree($self, id, direction=\"both\", edge_type=None)\n--\n\n"
              "The number of edges of an id; a self-loop counts once."),
    QV_METHOD("has_path", database_has_path, KW,
              "has_path($self, from_id, to_id, direction=\"outgoing\", max_depth=10, "
              "edge_type=None)\n--\n\nTrue when a route of at most max_depth edges exists."),
    QV_METHOD("shortest_path", database_shortest_path, KW,
              "shortest_path($self, from_id, to_id, direction=\"outgoing\", max_depth=10, "
              "edge_type=None)\n--\n\nThe ids of a shortest route, both ends included, or None."),
    QV_METHOD("traverse_edges", database_traverse_edges, KW,
              "traverse_edges($self, start_id, direction=\"outgoing\", max_depth=1, "
              "edge_type=None)\n--\n\nIds reached breadth-first, each with its depth and the "
              "edge that reached it."),
    QV_METHOD("subgraph", database_subgraph, KW,
              "subgraph($self, id, max_depth=1, direction=\"outgoing\", edge_type=None)\n--\n\n"
              "The ids within max_depth edges and every edge among them."),
    QV_METHOD("add_edges", database_add_edges, KW,
              "add_edges($self, edges)\n--\n\n"
              "Add edge dictionaries with one log sync; returns the number of new edges."),
    QV_METHOD("edge_types", database_edge_types, METH_NOARGS,
              "edge_types($self)\n--\n\nThe distinct edge types."),
    QV_METHOD("node_ids", database_node_ids, METH_NOARGS,
              "node_ids($self)\n--\n\nThe distinct ids that have or had edges."),
    QV_METHOD("enable_text_search", database_enable_text_search, KW,
              "enable_text_search($self, buffer_mb=None)\n--\n\n"
              "Create the text index when there is none, with a writer memory of buffer_mb "
              "megabytes."),
    QV_METHOD("has_text_search", database_has_text_search, METH_NOARGS,
              "has_text_search($self)\n--\n\nTrue when the database has a text index."),
    QV_METHOD("search_text", database_search_text, KW,
              "search_text($self, query, k)\n--\n\n"
              "The k best text matches for a query, best first, as dictionaries with id, score "
              "and metadata."),
    QV_METHOD("search_hybrid", database_search_hybrid, KW,
              "search_hybrid($self, query_vector, query_text=None, k=10, filter=None, alpha=None, "
              "rrf_k=None, subscores=None)\n--\n\n"
              "Vector and text rankings fused by weighted reciprocal rank, best first; with "
              "subscores, each hit also has keyword_score and semantic_score."),
    QV_METHOD("search", database_search, KW,
              "search($self, query, k, ef=None, filter=None, max_distance=None, rerank=None, "
              "rerank_factor=None)\n--\n\n"
              "The k nearest records to a query vector (or to the embedding of a query text), "
              "nearest first, as dictionaries with id, distance, score and metadata."),
    QV_METHOD("_debug_search_timing", database_debug_search_timing, KW,
              "_debug_search_timing($self, query, k, n_iterations=100)\n--\n\n"
              "Microseconds per call of the search path and of direct index searches."),
    QV_METHOD("search_batch", database_search_batch, KW,
              "search_batch($self, queries, k, ef=None, filter=None, max_distance=None)\n--\n\n"
              "search() for many query vectors in parallel; one result list per query, in "
              "order."),
    QV_METHOD("enable_sparse", database_enable_sparse, METH_NOARGS,
              "enable_sparse($self)\n--\n\nCreate the sparse index when there is none."),
    QV_METHOD("has_sparse", database_has_sparse, METH_NOARGS,
              "has_sparse($self)\n--\n\nTrue when the database has a sparse index."),
    QV_METHOD("set_sparse", database_set_sparse, KW,
              "set_sparse($self, id, indices_or_dict, values=None, metadata=None)\n--\n\n"
              "Attach a sparse vector to an id; a new id gets a zero dense vector."),
    QV_METHOD("set_hybrid_sparse", database_set_hybrid_sparse, KW,
              "set_hybrid_sparse($self, id, vector, indices_or_dict, values=None, "
              "metadata=None)\n--\n\nWrite a record with its dense and sparse vectors."),
    QV_METHOD("sparse_search", database_sparse_search, KW,
              "sparse_search($self, indices_or_dict, values=None, k=10, filter=None)\n--\n\n"
              "The k records with the highest dot product with a sparse query."),
    QV_METHOD("hybrid_sparse_search", database_hybrid_sparse_search, KW,
              "hybrid_sparse_search($self, query_vector, sparse_indices_or_dict, "
              "sparse_values=None, k=10, alpha=0.5, filter=None)\n--\n\n"
              "Dense and sparse results fused by weighted reciprocal rank."),
    QV_METHOD("set", database_set, KW,
              "set($self, id_or_items=None, vector=None, metadata=None, *, ids=None, "
              "vectors=None, metadatas=None, document=None, documents=None)\n--\n\n"
              "Insert or replace records: one id with a vector or document, a list of item "
              "dictionaries, or ids= with vectors= or documents=. Returns the number written."),
    QV_METHOD("delete", database_delete, KW,
              "delete($self, ids)\n--\n\nDelete one id or a list of ids; returns the number "
              "deleted."),
    QV_METHOD("delete_by_filter", database_delete_by_filter, KW,
              "delete_by_filter($self, filter)\n--\n\nDelete every record whose metadata matches "
              "the filter; returns the number deleted."),
    QV_METHOD("count", database_count, KW,
              "count($self, filter=None)\n--\n\nThe number of live records, or of those "
              "matching a metadata filter."),
    QV_METHOD("update", database_update, KW,
              "update($self, id, vector=None, metadata=None, text=None)\n--\n\n"
              "Replace the vector, the metadata and/or the text of an existing record."),
    QV_METHOD("get", database_get, KW,
              "get($self, id)\n--\n\nThe record of a live id as a dictionary with id, vector and "
              "metadata, or None."),
    QV_METHOD("get_batch", database_get_batch, KW,
              "get_batch($self, ids)\n--\n\nOne entry per id, in order: the record dictionary or "
              "None."),
    QV_METHOD("__enter__", database_enter, METH_NOARGS,
              "__enter__($self)\n--\n\nThe database itself."),
    QV_METHOD("__exit__", database_exit, KW,
              "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nFlush; returns False."),
    QV_METHOD("is_empty", database_is_empty, METH_NOARGS,
              "is_empty($self)\n--\n\nTrue when the database holds no live record."),
    QV_METHOD("info", database_info, METH_NOARGS,
              "info($self)\n--\n\nThe store's diagnostic figures."),
    QV_METHOD("ids", database_ids, METH_NOARGS,
              "ids($self)\n--\n\nA lazy iterator over the ids live now, in write order."),
    QV_METHOD("items", database_items, METH_NOARGS,
              "items($self)\n--\n\nEvery live record as a dictionary with id, vector and "
              "metadata."),
    QV_METHOD("exists", database_exists, KW,
              "exists($self, id)\n--\n\nTrue when the id has a live record."),
    QV_METHOD("stats", database_stats, METH_NOARGS,
              "stats($self)\n--\n\nDimensions, record count and path."),
    QV_METHOD("flush", database_flush, METH_NOARGS,
              "flush($self)\n--\n\nMake every write durable: save the vector index and "
              "checkpoint the storage file."),
    {"close", database_close, METH_NOARGS,
     "close($self)\n--\n\nFlush, then release the files; the object stays usable as an "
     "empty in-memory database."},
    QV_METHOD("compact", database_compact, METH_NOARGS,
              "compact($self)\n--\n\nDrop deleted records from memory and renumber the rest; "
              "returns the number removed. Persisted at the next flush."),
    QV_METHOD("merge_from", database_merge_from, KW,
              "merge_from($self, other, key_prefix=None)\n--\n\nCopy the records of another "
              "database whose ids (after key_prefix) are not here; returns the number copied."),
    QV_METHOD("optimize", database_optimize, METH_NOARGS,
              "optimize($self)\n--\n\nMerge the vector index's segments into one; returns the "
              "number of vectors merged."),
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes a property read-only: assigning to it raises AttributeError. These functions
// are not wrapped by `checked`, so an accessor that goes to the store has to make the deletion
// check itself, as both for `ef_search` do.
PyGetSetDef DATABASE_GETSET[] = {
    {"ef_search", get_ef_search, set_ef_search,
     "The default candidate list size of searches.", nullptr},
    {"dimensions", get_dimensions, nullptr, "The vector dimensionality.", nullptr},
    {"is_multi_vector", get_is_multi_vector, nullptr,
     "True when the database holds multi-vector documents.", nullptr},
    {"embedding_fn", get_embedding_fn, nullptr,
     "The embedding function given to open(), or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char DATABASE_DOC[] =
    "An embedded vector database: HNSW k-nearest-neighbour search under l2, cosine or dot "
    "metrics, optional SQ8 quantization with exact rescoring, metadata-filtered search, "
    "multi-vector support and persistence through a storage file and write-ahead log. "
    "Made by quorvex.open().";

// A new slot that reaches the store must call `refuse_if_deleted` itself, or go through one that
// does, as `database_bool` does through `database_len`. Without the contains slot, `in` would fall
// back to walking the iterator.
PyType_Slot DATABASE_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
    {Py_tp_doc, const_cast<char*>(DATABASE_DOC)},
    {Py_tp_methods, DATABASE_METHODS},
    {Py_tp_getset, DATABASE_GETSET},
    {Py_tp_iter, reinterpret_cast<void*>(database_iter)},
    {Py_sq_length, reinterpret_cast<void*>(database_len)},
    {Py_sq_contains, reinterpret_cast<void*>(database_contains)},
    {Py_nb_bool, reinterpret_cast<void*>(database_bool)},
    {0, nullptr},
};

// Disallowing instantiation makes `VectorDatabase()` raise TypeError, so Python code cannot create
// an object whose state is null. As the base-type flag is absent, the class cannot be subclassed
// either.
PyType_Spec DATABASE_SPEC = {
    "quorvex.VectorDatabase",
    sizeof(PyVectorDatabase),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    DATABASE_SLOTS,
};

}  // namespace

// The stored name doubles as the flag: empty means not deleted, anything else is the name put in
// the message. On true an exception is pending, so the caller must return its error value at once.
bool refuse_if_deleted(const DatabaseHandle& inner) {
  if (inner.deleted_collection.empty()) return false;
  PyErr_Format(PyExc_RuntimeError, "Collection '%s' has been deleted",
               inner.deleted_collection.c_str());
  return true;
}

// The type is made once and kept for the life of the process. If creation fails, the static stays
// null with the exception set, and the next call tries again. Callers get a borrowed reference and
// must not release it.
PyTypeObject* database_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&DATABASE_SPEC));
  }
  return type;
}

PyObject* make_database(std::unique_ptr<DatabaseState> state) {
  PyTypeObject* type = database_type();
  if (type == nullptr) return nullptr;
  // `tp_alloc` zeroes the object and takes the reference to the type that `database_dealloc` gives
  // back.
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  // Ownership passes to the object here, after the last step that can fail. On the earlier returns
  // `state` still belongs to the `unique_ptr`, which frees it.
  reinterpret_cast<PyVectorDatabase*>(object)->state = state.release();
  return object;
}

}  // namespace quorvex::python
