// `VectorDatabase.update` and `VectorDatabase.delete_by_filter`. Both keep
// the interpreter lock and take the database lock exclusive around the store
// call; argument checks run before it.
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/filter_parse.h"
#include "python/src/store_call.h"

namespace quorvex::python {

namespace {

// Writes `text` into the record under "text", and into the text index when
// the store has one. Without one the text lives in the metadata only.
//
// The caller's metadata is converted before the database lock is taken, since
// the conversion may run the caller's Python code (`__index__`, `__float__`),
// which could call back into this database and wait for the lock forever. An
// id without a live record is still reported before a conversion error.
PyObject* update_with_text(StoreCall& call, const std::string& id,
                           std::optional<std::vector<float>> vector, PyObject* metadata_arg,
                           const std::string& text) {
  const auto not_found = [&]() -> PyObject* {
    set_error(PyExc_RuntimeError, "Vector with ID '" + id + "' not found");
    return nullptr;
  };
  std::optional<Json> given;
  if (metadata_arg != nullptr) {
    const auto live = call.run(READ, [&](const store::VectorStore& store) { return store.contains(id); });
    if (!live) return nullptr;
    if (!*live) return not_found();
    given.emplace();
    if (!pyobject_to_json(metadata_arg, *given)) return nullptr;
    if (given->is_object() && given->contains("text")) {
      PyErr_SetString(PyExc_ValueError,
                      "Cannot provide both 'text' parameter and 'metadata.text' - use one or the "
                      "other");
      return nullptr;
    }
  }
  // False when the id has no live record.
  const auto written = call.run(WRITE, [&](store::VectorStore& store) -> StoreResult<bool> {
    auto current = store.get(id);
    if (!current) return false;
    Json metadata = given ? std::move(*given) : std::move(current->second);
    if (metadata.is_object()) metadata["text"] = text;
    store::Vector record{vector ? std::move(*vector) : std::move(current->first)};
    // Only an existing text index gets the text; `update` never turns one on.
    if (store.has_text_search()) {
      TRY(store.set_with_text(id, std::move(record), text, std::move(metadata)));
    } else {
      TRY(store.set(id, record, metadata));
    }
    return true;
  });
  if (!written) return nullptr;
  if (!*written) return not_found();
  Py_RETURN_NONE;
}

}  // namespace

PyObject* database_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 4> NAMES = {"id", "vector", "metadata", "text"};
    std::array<PyObject*, 4> a{};
    if (!bind_arguments({"update", NAMES, 1, 4}, args, kwargs, a)) return nullptr;
    std::string id;
    if (!to_string(a[0], id)) return argument_error("id"), nullptr;
    std::optional<std::vector<float>> vector;
    if (!is_none(a[1])) {
      vector.emplace();
      if (!to_f32_vector(a[1], *vector)) return argument_error("vector"), nullptr;
    }
    PyObject* metadata_arg = is_none(a[2]) ? nullptr : a[2];
    if (metadata_arg != nullptr && !expect_dict(metadata_arg)) {
      return argument_error("metadata"), nullptr;
    }
    std::optional<std::string> text;
    if (!is_none(a[3])) {
      text.emplace();
      if (!to_string(a[3], *text)) return argument_error("text"), nullptr;
    }
    if (!vector && metadata_arg == nullptr && !text) {
      PyErr_SetString(PyExc_ValueError,
                      "update() requires at least one of vector, metadata, or text");
      return nullptr;
    }

    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;
    if (text) return update_with_text(call, id, std::move(vector), metadata_arg, *text);

    // Converted before the lock: the conversion may run the caller's Python
    // code (see update_with_text).
    std::optional<Json> metadata;
    if (metadata_arg != nullptr) {
      metadata.emplace();
      if (!pyobject_to_json(metadata_arg, *metadata)) return nullptr;
    }
    const auto updated = call.run(WRITE, [&](store::VectorStore& store) {
      std::optional<store::Vector> new_vector;
      if (vector) new_vector = store::Vector{std::move(*vector)};
      return store.update(id, new_vector, metadata);
    });
    if (!updated) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* database_delete_by_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES = {"filter"};
    std::array<PyObject*, 1> a{};
    if (!bind_arguments({"delete_by_filter", NAMES, 1, 1}, args, kwargs, a)) return nullptr;
    if (!expect_dict(a[0])) return argument_error("filter"), nullptr;
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;
    std::optional<metadata::MetadataFilter> filter = parse_filter(a[0]);
    if (!filter) return nullptr;
    const auto deleted =
        call.run(WRITE, [&](store::VectorStore& store) { return store.delete_by_filter(*filter); });
    if (!deleted) return nullptr;
    return PyLong_FromSize_t(*deleted);
  });
}

}  // namespace quorvex::python
