// `VectorDatabase.set`: the call forms, item parsing, the embedding call and
// the store writes.
//
// Everything that can fail on the caller's input (conversions, item rules,
// the embedding function) runs before the database lock is taken, so a bad
// call writes nothing. One record is written with the interpreter lock
// released, through the handle's group committer: single writes from several
// threads wait for one shared log sync instead of one each. Bulk forms
// release it around the store's batch write: without a text it logs nothing
// (its records become durable at the next flush or checkpoint); a list with
// a text is logged, texts included, and synced once.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/database_multivec.h"
#include "python/src/store_call.h"

namespace quorvex::python {

namespace {

constexpr const char* NO_EMBEDDING_FN =
    "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.";

struct ParsedItem {
  std::string id;
  std::vector<float> vector;
  std::optional<std::string> text;
  std::optional<std::string> document;
  Json metadata;
};

PyObject* value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return nullptr;
}

// "Item '<id>" followed by `rest`.
bool item_error(const std::string& id, std::string_view rest) {
  return set_error(PyExc_ValueError, "Item '" + id + std::string(rest));
}

bool parse_item(PyObject* item, std::size_t index, ParsedItem& out) {
  if (!read_item_id(item, index, out.id)) return false;
  const std::string& id = out.id;

  Ref document = Ref::borrow(PyDict_GetItemString(item, "document"));
  if (document) {
    if (!PyUnicode_Check(document.get())) {
      return item_error(id, "': 'document' must be a string");
    }
    out.document.emplace();
    if (!to_string(document.get(), *out.document)) return false;
  }
  Ref vector = Ref::borrow(PyDict_GetItemString(item, "vector"));
  if (vector && document) {
    return item_error(id, "': cannot have both 'vector' and 'document' - use one or the other");
  }
  if (vector) {
    if (!to_f32_vector(vector.get(), out.vector)) return false;
  } else if (!document) {
    return item_error(id, "' must have either 'vector' or 'document' field");
  }
  Ref metadata = Ref::borrow(PyDict_GetItemString(item, "metadata"));
  if (metadata) {
    if (!pyobject_to_json(metadata.get(), out.metadata)) return false;
  } else {
    out.metadata = Json::object();
  }
  Ref text = Ref::borrow(PyDict_GetItemString(item, "text"));
  if (text) {
    if (!PyUnicode_Check(text.get())) return item_error(id, "': 'text' must be a string");
    out.text.emplace();
    if (!to_string(text.get(), *out.text)) return false;
    if (out.metadata.is_object()) {
      if (out.metadata.contains("text")) {
        return item_error(id, "': cannot have both 'text' field and 'metadata.text' - use one or the other");
      }
      out.metadata["text"] = *out.text;
    }
  }
  return true;
}

bool parse_batch_items_with_text(PyObject* list, std::vector<ParsedItem>& out) {
  out.clear();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    ParsedItem parsed;
    if (!parse_item(item.get(), static_cast<std::size_t>(i), parsed)) return false;
    out.push_back(std::move(parsed));
  }
  return true;
}

// Writes the batch with the interpreter lock released; the result is the
// number of slots written.
// The items' own vectors move into the store's records; borrowed rows are
// copied into them.
PyObject* write_batch(StoreCall& call, std::vector<store::BatchItem>&& batch) {
  const DatabaseHandle& handle = *call.handle();
  // None when the collection was deleted while this call waited for the
  // lock: its handle then holds a store that reaches no file.
  const auto written =
      call.run(WRITE_RELEASING_GIL, [&](store::VectorStore& store) -> StoreResult<std::optional<std::size_t>> {
        if (!handle.deleted_collection.empty()) return std::optional<std::size_t>();
        ASSIGN_OR_RETURN(const std::vector<std::size_t> slots, store.set_batch_from_owned(std::move(batch)));
        return std::optional<std::size_t>(slots.size());
      });
  if (!written) return nullptr;
  if (!*written) {
    (void)refuse_if_deleted(handle);
    return nullptr;
  }
  return PyLong_FromSize_t(**written);
}

// Items of which at least one has a text: text search is turned on when it
// is off, then the list is written in one pass with the interpreter lock
// released (`VectorStore::set_batch_with_text`). It leaves the store as
// writing the items one at a time would: a refused item is raised after the
// items before it were written.
PyObject* write_items_with_text(StoreCall& call, std::vector<ParsedItem>&& items) {
  const DatabaseHandle& handle = *call.handle();
  std::vector<store::BatchItem> batch;
  std::vector<std::optional<std::string>> texts;
  batch.reserve(items.size());
  texts.reserve(items.size());
  for (ParsedItem& item : items) {
    batch.push_back({std::move(item.id), store::Vector{std::move(item.vector)}, std::move(item.metadata)});
    texts.push_back(std::move(item.text));
  }
  items = {};
  const auto written =
      call.run(WRITE_RELEASING_GIL, [&](store::VectorStore& store) -> StoreResult<std::optional<std::size_t>> {
        if (!handle.deleted_collection.empty()) return std::optional<std::size_t>();
        if (!store.has_text_search()) TRY(store.enable_text_search_with_config(std::nullopt));
        ASSIGN_OR_RETURN(const std::size_t count, store.set_batch_with_text(std::move(batch), std::move(texts)));
        return std::optional<std::size_t>(count);
      });
  if (!written) return nullptr;
  if (!*written) {
    (void)refuse_if_deleted(handle);
    return nullptr;
  }
  return PyLong_FromSize_t(**written);
}

// Metadata i of a keyword batch: element i of `metadatas` when there is one,
// else an empty object.
bool batch_metadata(PyObject* metadatas, std::size_t i, Json& out) {
  if (metadatas != nullptr && static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(metadatas)) {
    Ref element = Ref::borrow(PyList_GET_ITEM(metadatas, static_cast<Py_ssize_t>(i)));
    return pyobject_to_json(element.get(), out);
  }
  out = Json::object();
  return true;
}

// The vectors of a keyword batch: rows borrowed from a 2-D C-contiguous
// float32 array, which stays held (and so keeps its size and memory) until
// this object dies, or rows converted from any other sequence. Borrowed
// rows are copied once, into the records, instead of first into items of
// their own.
class BatchVectors {
 public:
  // False with the conversion's Python exception set.
  [[nodiscard]] bool convert(PyObject* o) {
    array_.emplace();
    if (array_->acquire(o, 2) && array_->c_contiguous()) {
      count_ = static_cast<std::size_t>(array_->shape(0));
      width_ = static_cast<std::size_t>(array_->shape(1));
      return true;
    }
    array_.reset();
    if (!to_f32_vectors(o, owned_)) return false;
    count_ = owned_.size();
    return true;
  }
  void adopt(std::vector<std::vector<float>>&& rows) {
    array_.reset();
    owned_ = std::move(rows);
    count_ = owned_.size();
  }
  [[nodiscard]] std::size_t size() const { return count_; }
  // Gives row i to the item: a view of the array's row, or the converted
  // row itself (moved).
  void give(std::size_t i, store::BatchItem& item) {
    if (array_) {
      item.borrowed = {array_->data() + i * width_, width_};
    } else {
      item.vector.data = std::move(owned_[i]);
    }
  }

 private:
  std::optional<F32Buffer> array_;
  std::vector<std::vector<float>> owned_;
  std::size_t count_ = 0;
  std::size_t width_ = 0;
};

PyObject* keyword_batch(StoreCall& call, std::vector<std::string>& ids, BatchVectors& vectors,
                        PyObject* metadatas) {
  std::vector<store::BatchItem> batch;
  batch.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Json metadata;
    if (!batch_metadata(metadatas, i, metadata)) return nullptr;
    batch.push_back({std::move(ids[i]), store::Vector{}, std::move(metadata)});
    vectors.give(i, batch.back());
  }
  return write_batch(call, std::move(batch));
}

}  // namespace

PyObject* database_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 8> NAMES = {
        "id_or_items", "vector", "metadata", "ids", "vectors", "metadatas", "document",
        "documents"};
    std::array<PyObject*, 8> a{};
    if (!bind_arguments({"set", NAMES, 0, 3}, args, kwargs, a)) return nullptr;

    PyObject* id_or_items = is_none(a[0]) ? nullptr : a[0];
    std::optional<std::vector<float>> vector;
    if (!is_none(a[1])) {
      vector.emplace();
      if (!to_f32_vector(a[1], *vector)) return argument_error("vector"), nullptr;
    }
    PyObject* metadata = is_none(a[2]) ? nullptr : a[2];
    if (metadata != nullptr && !expect_dict(metadata)) return argument_error("metadata"), nullptr;
    std::optional<std::vector<std::string>> ids;
    if (!is_none(a[3])) {
      ids.emplace();
      if (!to_string_vector(a[3], *ids)) return argument_error("ids"), nullptr;
    }
    std::optional<BatchVectors> vectors;
    if (!is_none(a[4])) {
      vectors.emplace();
      if (!vectors->convert(a[4])) return argument_error("vectors"), nullptr;
    }
    PyObject* metadatas = is_none(a[5]) ? nullptr : a[5];
    if (metadatas != nullptr && !expect_list(metadatas)) {
      return argument_error("metadatas"), nullptr;
    }
    std::optional<std::string> document;
    if (!is_none(a[6])) {
      document.emplace();
      if (!to_string(a[6], *document)) return argument_error("document"), nullptr;
    }
    std::optional<std::vector<std::string>> documents;
    if (!is_none(a[7])) {
      documents.emplace();
      if (!to_string_vector(a[7], *documents)) return argument_error("documents"), nullptr;
    }

    DatabaseState& s = *reinterpret_cast<PyVectorDatabase*>(self)->state;
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;

    if (ids && documents) {
      if (ids->size() != documents->size()) {
        PyErr_Format(PyExc_ValueError, "ids and documents must have same length: %zu vs %zu",
                     ids->size(), documents->size());
        return nullptr;
      }
      if (vectors) return value_error("Cannot provide both vectors and documents");
      if (s.embedding_fn == nullptr) return value_error(NO_EMBEDDING_FN);
      std::vector<std::vector<float>> embedded;
      if (!call_embedding_fn(s.embedding_fn, *documents, embedded)) return nullptr;
      BatchVectors rows;
      rows.adopt(std::move(embedded));
      return keyword_batch(call, *ids, rows, metadatas);
    }
    if (ids && vectors) {
      if (ids->size() != vectors->size()) {
        PyErr_Format(PyExc_ValueError, "ids and vectors must have same length: %zu vs %zu",
                     ids->size(), vectors->size());
        return nullptr;
      }
      return keyword_batch(call, *ids, *vectors, metadatas);
    }
    if (id_or_items == nullptr) {
      return value_error("set() requires either (id, vector) or a list of items or (ids=, vectors=)");
    }

    if (PyUnicode_Check(id_or_items)) {
      std::string id;
      if (!to_string(id_or_items, id)) return nullptr;
      std::vector<float> values;
      if (vector && document) return value_error("Cannot provide both vector and document");
      if (!vector && !document) return value_error("vector or document required when id is a string");
      if (vector) {
        values = std::move(*vector);
      } else {
        if (s.embedding_fn == nullptr) return value_error(NO_EMBEDDING_FN);
        std::vector<std::vector<float>> embedded;
        if (!call_embedding_fn(s.embedding_fn, std::span(&*document, 1), embedded)) {
          return nullptr;
        }
        values = std::move(embedded.front());
      }
      Json json = Json::object();
      if (metadata != nullptr && !pyobject_to_json(metadata, json)) return nullptr;
      // The interpreter lock is released before the committer takes the
      // database lock and taken back after: single writes from several
      // threads then share one log sync.
      const store::Vector record_vector{std::move(values)};
      store::SetRequest request{id, &record_vector, &json, {}, false, &json};
      DatabaseHandle& handle = *call.handle();
      if (handle.refuses_writes()) {
        PyErr_SetString(PyExc_RuntimeError, FORKED_MESSAGE);
        return nullptr;
      }
      {
        GilRelease released;
        handle.committer.write(request, [&handle](std::span<store::SetRequest* const> group) {
          std::unique_lock<DatabaseLock> lock(handle.lock);
          // A collection deleted while the group waited: its store reaches
          // no file, so nothing is written and each writer reports it.
          if (!handle.deleted_collection.empty()) {
            for (store::SetRequest* r : group) r->result = make_error(StoreError("collection deleted"));
            return;
          }
          handle.store->set_group(group);
        });
      }
      if (!request.result) {
        if (!handle.deleted_collection.empty()) {
          (void)refuse_if_deleted(handle);
          return nullptr;
        }
        return convert_error(request.result.error());
      }
      return PyLong_FromLong(1);
    }

    if (PyList_Check(id_or_items) && s.is_multi_vector) {
      return set_multi_vector_items(call, id_or_items);
    }
    if (PyList_Check(id_or_items)) {
      std::vector<ParsedItem> items;
      if (!parse_batch_items_with_text(id_or_items, items)) return nullptr;
      std::vector<std::string> texts;
      std::vector<std::size_t> positions;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].document) {
          texts.push_back(*items[i].document);
          positions.push_back(i);
        }
      }
      if (!texts.empty()) {
        if (s.embedding_fn == nullptr) return value_error(NO_EMBEDDING_FN);
        std::vector<std::vector<float>> embedded;
        if (!call_embedding_fn(s.embedding_fn, texts, embedded)) return nullptr;
        for (std::size_t k = 0; k < positions.size(); ++k) {
          items[positions[k]].vector = std::move(embedded[k]);
        }
      }
      const bool any_text = std::any_of(items.begin(), items.end(), [](const ParsedItem& item) { return item.text.has_value(); });
      if (any_text) return write_items_with_text(call, std::move(items));
      std::vector<store::BatchItem> batch;
      batch.reserve(items.size());
      for (ParsedItem& item : items) {
        batch.push_back(
            {std::move(item.id), store::Vector{std::move(item.vector)}, std::move(item.metadata)});
      }
      return write_batch(call, std::move(batch));
    }
    return value_error("First argument must be a string (id) or list of dicts");
  });
}

}  // namespace quorvex::python
