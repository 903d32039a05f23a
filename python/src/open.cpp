// `quorvex.open`: argument checks, the choice between an in-memory store, an
// existing storage file and a new one, and the database object.
#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/database_multivec.h"
#include "src/common/durable_file.h"
#include "src/compression/scalar.h"
#include "src/text/engine/engine_text_index_factory.h"
#include "src/vask/posix_file.h"
#include "src/vector/store/storage_paths.h"
#include "src/vector/store/vector_store.h"
#include "src/vector/store/vector_store_options.h"

namespace quorvex::python {

namespace {

namespace fs = std::filesystem;
using store::VectorStore;
using store::VectorStoreOptions;

constexpr std::size_t DEFAULT_DIMENSIONS = 128;

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An optional unsigned argument: absent or None gives none.
bool optional_u64(PyObject* o, const char* name, std::optional<std::uint64_t>& out) {
  if (is_none(o)) return true;
  std::uint64_t value = 0;
  if (!to_u64(o, value)) return argument_error(name);
  out = value;
  return true;
}

// A new single-vector store records its dimensions as 32 bits; a larger
// count is refused the same way in memory and on disk, before anything is
// written.
bool check_dimensions_fit(std::size_t dims) {
  if (dims <= std::numeric_limits<std::uint32_t>::max()) return true;
  PyErr_SetString(PyExc_ValueError, "dimensions overflow u32");
  return false;
}

// Whether something exists at `path`; only a missing entry counts as absent.
std::optional<bool> entry_exists(const fs::path& path, bool* is_directory) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    convert_error(StoreError::format("Failed to check path {}: {}", path.string(), ec.message()));
    return std::nullopt;
  }
  if (is_directory != nullptr) *is_directory = fs::is_directory(status);
  return fs::exists(status);
}

// The "hnsw" entry of `config`: m, ef_construction and ef_search where the
// caller did not give them.
bool apply_hnsw_config(PyObject* config, VectorStoreOptions& options) {
  if (is_none(config)) return true;
  // Held: converting a value below can run Python code that takes the
  // entry out of `config`.
  const Ref held = Ref::borrow(PyDict_GetItemString(config, "hnsw"));
  PyObject* const hnsw = held.get();
  if (hnsw == nullptr) return true;
  if (!PyDict_Check(hnsw)) {
    PyErr_SetString(PyExc_ValueError, "'hnsw' must be a dict");
    return false;
  }
  const std::array<std::pair<const char*, std::optional<std::size_t>*>, 3> keys = {{
      {"m", &options.m},
      {"ef_construction", &options.ef_construction},
      {"ef_search", &options.ef_search},
  }};
  for (const auto& [key, field] : keys) {
    if (field->has_value()) continue;
    PyObject* value = PyDict_GetItemString(hnsw, key);
    if (value == nullptr) continue;
    std::uint64_t v = 0;
    if (!to_u64(value, v)) return false;
    *field = static_cast<std::size_t>(v);
  }
  return true;
}

// The files and folders of a database at a path that do not exist before
// its creation. A creation that fails once it holds the path (on a full
// disk: while it writes the caller's settings into the new storage file, or
// in its first flush) removes them again: that file would hold none of
// those settings, so the next open of the path would search under the
// default metric and graph parameters, or find a multi-vector database
// single-vector.
class NewDatabaseFiles {
 public:
  explicit NewDatabaseFiles(const fs::path& path) {
    const store::StoragePaths paths = store::storage_paths(path);
    for (const fs::path& entry :
         {paths.storage_file, tmp_sibling_path(paths.storage_file), paths.log, paths.log_meta, paths.vectors,
          tmp_sibling_path(paths.vectors), paths.records, tmp_sibling_path(paths.records), paths.segments,
          paths.text_index}) {
      std::error_code ec;
      if (fs::symlink_status(entry, ec).type() == fs::file_type::not_found) absent_.push_back(entry);
    }
  }

  // Runs `create`. When it fails after taking the path's lock, its store is
  // gone by then and the files absent before are removed (errors ignored:
  // the creation's error is the one raised). Refused the lock, or finding
  // under it a database created since, the files are another process's,
  // which made them meanwhile.
  template <class Create>
  StoreResult<std::unique_ptr<VectorStore>> create_or_remove(Create&& create) const {
    StoreResult<std::unique_ptr<VectorStore>> created = std::forward<Create>(create)();
    if (!created && created.error().message() != vask::LOCKED_MESSAGE &&
        created.error().message() != vask::CREATED_MEANWHILE_MESSAGE) {
      for (const fs::path& entry : absent_) {
        std::error_code ec;
        fs::remove_all(entry, ec);
      }
    }
    return created;
  }

 private:
  std::vector<fs::path> absent_;
};

// The first of `files` that exists, in `found`; false, with the Python
// error set, when one cannot be checked. A name too long for the file system
// names no file.
bool find_existing(std::initializer_list<fs::path> files, std::optional<fs::path>& found) {
  for (const fs::path& file : files) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) continue;
    if (ec == std::errc::filename_too_long) continue;
    if (ec) {
      convert_error(StoreError::format("Failed to check path {}: {}", file.string(), ec.message()));
      return false;
    }
    found = file;
    return true;
  }
  return true;
}

// The first existing file of those that tell a database was made under a
// spelling: its storage file, log, vectors, records or segments.
bool find_database_file(const store::StoragePaths& paths, std::optional<fs::path>& found) {
  return find_existing({paths.storage_file, paths.log, paths.vectors, paths.records, paths.segments}, found);
}

void refuse_as_written_under(const fs::path& file, const fs::path& path) {
  PyErr_Format(PyExc_ValueError, "Database files %s were written under the path %s: open the database by that path",
               file.c_str(), path.c_str());
}

// "db" and "db.vask" name one storage file, but each spelling forms its own
// log, vectors, records and segments names from the path as given. Opened
// by the spelling it was not written under, a database would show none of
// its logged writes and later fail to find its checkpoint's files, so a
// path whose other spelling has such files is refused.
bool refuse_other_spelling(const fs::path& path) {
  const fs::path storage = store::storage_paths(path).storage_file;
  const fs::path other = storage == path ? fs::path(path).replace_extension() : storage;
  const store::StoragePaths theirs = store::storage_paths(other);
  std::optional<fs::path> found;
  if (!find_existing({theirs.log, theirs.vectors, theirs.records, theirs.segments}, found)) return true;
  if (!found) return false;
  refuse_as_written_under(*found, other);
  return true;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// A database's folder can be named by other paths: "db/" or "db/." (a
// shell's completion adds the slash), a symbolic link to it, ".." steps.
// Each spelling names storage files of its own (the path with ".vask"
// appended: "db/.vask", "link.vask") but the same text index and
// collections inside the folder, so opened by two spellings the folder would
// hold two databases sharing them: texts written through one would be
// found, and replaced, through the other, and writes through the other
// would never reach the database. So an existing folder whose own path
// (links, "." and ".." resolved) has database files is refused under any
// other spelling, and its own path is refused a new database while one
// made under the "db/" or "db/." spelling lives inside it. A database made
// under such a spelling alone still opens by it.
bool refuse_folder_alias(const fs::path& path, bool has_storage) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  const fs::path own = fs::weakly_canonical(path, ec);
  if (ec) return false;  // nothing to compare with: opened as before
  if (own != path) {
    const store::StoragePaths given = store::storage_paths(path);
    const store::StoragePaths theirs = store::storage_paths(own);
    std::optional<fs::path> found;
    if (!find_database_file(theirs, found)) return true;
    // Through a linked parent folder both spellings name the same files.
    if (!found || same_file(given.storage_file, theirs.storage_file)) return false;
    refuse_as_written_under(*found, own);
    return true;
  }
  if (has_storage) return false;
  for (const fs::path& inside : {path / "", path / "."}) {
    std::optional<fs::path> found;
    if (!find_database_file(store::storage_paths(inside), found)) return true;
    if (!found) continue;
    refuse_as_written_under(*found, inside);
    return true;
  }
  return false;
}

// A new database on disk, created with all the options whether or not the
// path itself exists (a directory): only the storage file tells a new
// database from an existing one, and creating one writes nothing else.
StoreResult<std::unique_ptr<VectorStore>> create_on_disk(
    const fs::path& path, bool path_is_directory, const VectorStoreOptions& options) {
  return NewDatabaseFiles(path).create_or_remove([&]() -> StoreResult<std::unique_ptr<VectorStore>> {
    std::unique_ptr<VectorStore> created;
    // A database that lost its storage file still has the acknowledged
    // writes of its log: the store's open with these options brings them
    // back, where a new database's first flush would empty the log.
    if (path_is_directory && !VectorStore::has_log_without_storage_file(path)) {
      ASSIGN_OR_RETURN(auto in_memory, options.build());
      ASSIGN_OR_RETURN(created, VectorStore::persist(std::move(in_memory), path));
    } else {
      ASSIGN_OR_RETURN(created, VectorStore::open_with_options(path, options));
    }
    // Write the settings into the storage file now: single writes are
    // acknowledged before any flush, and a database reopened after a crash
    // must search its replayed records under its own metric and parameters.
    TRY(created->flush());
    return created;
  });
}

// A new multi-vector database on disk. The encoder settings live only in
// the storage file's configuration, written by a flush: without one here, a
// database dropped before its first flush would reopen as single-vector and
// refuse multi_vector=True.
StoreResult<std::unique_ptr<VectorStore>> create_multi_vector_on_disk(
    const fs::path& path, std::size_t token_dim, const muvera::MultiVectorConfig& config) {
  return NewDatabaseFiles(path).create_or_remove([&]() -> StoreResult<std::unique_ptr<VectorStore>> {
    ASSIGN_OR_RETURN(auto in_memory,
                     VectorStore::multi_vector_with(token_dim, config, text::engine_text_index_factory()));
    ASSIGN_OR_RETURN(auto created, VectorStore::persist(std::move(in_memory), path));
    TRY(created->flush());
    return created;
  });
}

}  // namespace

PyObject* module_open(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 12> NAMES = {
        "path",   "dimensions", "m",      "ef_construction", "ef_search", "quantization",
        "metric", "multi_vector", "config", "embedding_fn",  "rescore",   "oversample"};
    std::array<PyObject*, 12> a{};
    if (!bind_arguments({"open", NAMES, 1, 12}, args, kwargs, a)) return nullptr;

    std::string path;
    if (!to_string(a[0], path)) return argument_error("path"), nullptr;
    if (path.empty()) {
      // The store would name its files ".vask", ".wal" and so on in the
      // current directory.
      PyErr_SetString(PyExc_ValueError, "path must not be empty");
      return nullptr;
    }
    if (path.find('\0') != std::string::npos) {
      // The file system would see only the text before the NUL.
      PyErr_SetString(PyExc_ValueError, "path contains an embedded null byte");
      return nullptr;
    }
    std::uint64_t dimensions = 0;
    if (a[1] != nullptr && !to_u64(a[1], dimensions)) return argument_error("dimensions"), nullptr;
    std::optional<std::uint64_t> m;
    std::optional<std::uint64_t> ef_construction;
    std::optional<std::uint64_t> ef_search;
    if (!optional_u64(a[2], "m", m) || !optional_u64(a[3], "ef_construction", ef_construction) ||
        !optional_u64(a[4], "ef_search", ef_search)) {
      return nullptr;
    }
    PyObject* quantization_arg = a[5];
    std::optional<std::string> metric_text;
    if (!is_none(a[6])) {
      std::string text;
      if (!to_string(a[6], text)) return argument_error("metric"), nullptr;
      metric_text = std::move(text);
    }
    PyObject* multi_vector_arg = a[7];
    PyObject* config = is_none(a[8]) ? nullptr : a[8];
    if (config != nullptr && !expect_dict(config)) return argument_error("config"), nullptr;
    PyObject* embedding_fn = is_none(a[9]) ? nullptr : a[9];
    std::optional<bool> rescore;
    if (!is_none(a[10])) {
      bool value = false;
      if (!to_bool(a[10], value)) return argument_error("rescore"), nullptr;
      rescore = value;
    }
    std::optional<float> oversample;
    if (!is_none(a[11])) {
      double value = 0;
      if (!to_f64(a[11], value)) return argument_error("oversample"), nullptr;
      oversample = narrow_f32(value);
    }

    // Validation, in order; nothing on disk is touched before it passes.
    if (m && (*m < 4 || *m > 64)) {
      PyErr_Format(PyExc_ValueError, "m must be between 4 and 64, got %llu",
                   static_cast<unsigned long long>(*m));
      return nullptr;
    }
    bool quantization = false;
    if (!is_none(quantization_arg)) {
      if (PyBool_Check(quantization_arg) || is_numpy_bool(quantization_arg)) {
        if (!to_bool(quantization_arg, quantization)) return nullptr;
      } else if (PyUnicode_Check(quantization_arg)) {
        std::string text;
        if (!to_string(quantization_arg, text)) return nullptr;
        const std::string folded = lower(text);
        if (folded != "sq8" && folded != "scalar") {
          PyErr_Format(PyExc_ValueError, "Unknown quantization mode: '%s'. Valid: True, 'sq8'",
                       text.c_str());
          return nullptr;
        }
        quantization = true;
      } else {
        PyErr_SetString(PyExc_ValueError, "quantization must be True, False, or 'sq8'");
        return nullptr;
      }
    }
    if (m && ef_construction && *ef_construction < *m) {
      PyErr_Format(PyExc_ValueError, "ef_construction (%llu) must be >= m (%llu)",
                   static_cast<unsigned long long>(*ef_construction),
                   static_cast<unsigned long long>(*m));
      return nullptr;
    }
    std::optional<distance::Metric> metric;
    if (metric_text) {
      const std::string folded = lower(*metric_text);
      if (folded == "l2" || folded == "euclidean") {
        metric = distance::Metric::L2;
      } else if (folded == "cosine") {
        metric = distance::Metric::Cosine;
      } else if (folded == "dot" || folded == "ip") {
        metric = distance::Metric::InnerProduct;
      } else {
        PyErr_Format(PyExc_ValueError,
                     "Unknown metric: '%s'. Valid: l2, euclidean, cosine, dot, ip",
                     metric_text->c_str());
        return nullptr;
      }
    }
    std::optional<muvera::MultiVectorConfig> multi_vector_config;
    if (!read_multi_vector_config(multi_vector_arg, multi_vector_config)) return nullptr;
    const bool multi_vector = multi_vector_config.has_value();
    if (quantization && multi_vector) {
      PyErr_SetString(PyExc_ValueError, "Multi-vector stores don't support quantization yet");
      return nullptr;
    }
    if (quantization && metric.value_or(distance::Metric::L2) != distance::Metric::L2) {
      PyErr_Format(PyExc_ValueError, "Quantization only supports L2 distance, got metric='%s'",
                   metric_text->c_str());
      return nullptr;
    }

    const std::size_t dims = dimensions == 0 ? DEFAULT_DIMENSIONS : dimensions;
    // The graph could never train its codes on wider vectors, and a batch
    // of them would be stored before its graph build failed, leaving a
    // database no open could build a graph for.
    if (quantization && dims > compression::SQ8_MAX_DIMENSIONS) {
      PyErr_SetString(PyExc_ValueError, "SQ8 quantization supports at most 65,535 dimensions");
      return nullptr;
    }
    VectorStoreOptions options;
    options.dimensions = dims;
    options.m = m;
    options.ef_construction = ef_construction;
    options.ef_search = ef_search;
    options.quantization = quantization;
    options.metric = metric;
    options.rescore = rescore;
    options.oversample = oversample;
    options.text_index_factory = text::engine_text_index_factory();

    auto state = std::make_unique<DatabaseState>();
    state->path = path;
    state->dimensions = dims;
    state->embedding_fn = Py_XNewRef(embedding_fn);
    std::unique_ptr<VectorStore> opened;

    auto build_in_memory = [&]() -> bool {
      if (!check_dimensions_fit(dims)) return false;
      auto built = options.build();
      if (!built) {
        PyErr_Format(PyExc_ValueError, "Failed to create store: %s",
                     built.error().message().c_str());
        return false;
      }
      opened = std::move(*built);
      return true;
    };

    if (path == ":memory:" && multi_vector) {
      auto built = VectorStore::multi_vector_with(dims, *multi_vector_config, text::engine_text_index_factory());
      if (!built) return convert_error(built.error());
      opened = std::move(*built);
      state->is_multi_vector = true;
    } else if (path == ":memory:") {
      if (!build_in_memory()) return nullptr;
    } else {
      std::error_code ec;
      const fs::path fs_path = fs::absolute(fs::path(path), ec);
      if (ec) return convert_error(StoreError::format("Failed to check path {}: {}", path, ec.message()));
      state->files_path = fs_path;
      if (refuse_other_spelling(fs_path)) return nullptr;
      bool path_is_directory = false;
      const auto path_exists = entry_exists(fs_path, &path_is_directory);
      if (!path_exists) return nullptr;
      const auto storage_exists =
          entry_exists(store::storage_paths(fs_path).storage_file, nullptr);
      if (!storage_exists) return nullptr;
      // What a creation stopped by a crash left is created anew.
      const bool has_storage = *storage_exists && !VectorStore::is_interrupted_creation(fs_path);
      if (refuse_folder_alias(fs_path, has_storage)) return nullptr;

      if (!path_is_directory && !*storage_exists && *path_exists) {
        // A file that is not a database: nothing is written beside it.
        if (!build_in_memory()) return nullptr;
      } else if (has_storage) {
        auto existing = VectorStore::open(fs_path, text::engine_text_index_factory());
        if (!existing) return convert_error(existing.error());
        opened = std::move(*existing);
        if (multi_vector && !opened->is_multi_vector()) {
          opened.reset();  // closes the store, releasing its file lock
          PyErr_SetString(PyExc_ValueError,
                          "Cannot open existing single-vector database with multi_vector=True");
          return nullptr;
        }
        state->is_persistent = true;
        state->is_multi_vector = opened->is_multi_vector();
        if (opened->dimensions() != 0) state->dimensions = opened->dimensions();
        if (opened->is_multi_vector()) state->collection_dimensions = opened->muvera_encoder()->token_dimension();
      } else if (refuse_long_names(fs_path, "Database")) {
        return nullptr;
      } else if (multi_vector) {
        auto created = create_multi_vector_on_disk(fs_path, dims, *multi_vector_config);
        if (!created) return convert_error(created.error());
        opened = std::move(*created);
        state->is_persistent = true;
        state->is_multi_vector = true;
      } else {
        if (!apply_hnsw_config(config, options)) return nullptr;
        if (!check_dimensions_fit(dims)) return nullptr;
        auto created = create_on_disk(fs_path, path_is_directory, options);
        if (!created) return convert_error(created.error());
        opened = std::move(*created);
        state->is_persistent = true;
      }
    }

    state->inner = std::make_shared<DatabaseHandle>();
    state->inner->store = std::move(opened);
    return make_database(std::move(state));
  });
}

bool refuse_long_names(const std::filesystem::path& path, const char* what) {
  const std::size_t longest = store::longest_file_name(path);
  if (longest <= store::FILE_NAME_MAX) return false;
  PyErr_Format(PyExc_ValueError, "%s name is too long: its files' names would reach %zu bytes (at most %zu)", what,
               longest, store::FILE_NAME_MAX);
  return true;
}

}  // namespace quorvex::python
