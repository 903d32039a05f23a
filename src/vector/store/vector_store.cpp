#include "src/vector/store/vector_store.h"

#include <absl/container/flat_hash_set.h>

#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>

#include <tbb/task_arena.h>

#include "src/common/heap_footprint.h"
#include "src/vask/records_file.h"
#include "src/vask/vask_file.h"
#include "src/vector/store/first_failing.h"
#include "src/vector/store/indexable.h"
#include "src/vector/store/logged_write.h"
#include "src/vector/store/storage_paths.h"
#include "src/vector/store/store_open.h"

namespace quorvex::store {

namespace {

// New records from which on a batch hands the free heap its build left
// behind back to the system: below it the few freed pages are not worth a
// walk over the heap.
constexpr std::size_t LARGE_BATCH = 4096;

// Whether something exists at `path`. Only a missing entry counts as absent:
// any other failure of the lookup (an I/O error, a permission problem) is
// returned, because the caller would otherwise create, and so truncate, a
// file that may hold a database.
StoreResult<bool> entry_exists(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return true;
  const int error = errno;
  if (error == ENOENT) return false;
  return make_error(StoreError::wrap(fmt::format("Failed to check {}: ", path.string()),
                                     IoError::from_os(error)));
}

// Whether `path` has a storage file to open: one that exists and is not
// what an interrupted creation left.
StoreResult<bool> has_storage_file(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(const bool exists, entry_exists(storage_paths(path).storage_file));
  return exists && !VectorStore::is_interrupted_creation(path);
}

// The checks every record write runs before it changes anything. Gives the
// metadata's encoded text, which the write logs as it is.
StoreResult<std::string> check_record(std::string_view id, std::span<const float> vector,
                                      const Json& metadata) {
  if (id.size() > MAX_ID_LENGTH) {
    return make_error(StoreError(vask::id_length_exceeded(id.size())));
  }
  if (vector.size() > MAX_VECTOR_LENGTH) {
    return make_error(StoreError(vask::vector_length_exceeded(vector.size())));
  }
  auto text = vask::compact_json(metadata);
  if (!text) return make_error(StoreError("Invalid metadata: " + text.error()));
  if (text->size() > MAX_METADATA_LENGTH) {
    return make_error(StoreError(vask::metadata_length_exceeded("Metadata", text->size())));
  }
  return std::move(*text);
}

StoreResult<void> check_finite(std::span<const float> vector) {
  // A float is NaN or infinite exactly when its exponent bits are all ones.
  // Tested on the bits, without an early exit, the loop runs in vector
  // registers: the common case is a vector without any.
  constexpr std::uint32_t EXPONENT = 0x7f800000u;
  std::uint32_t non_finite = 0;
  for (const float value : vector) {
    non_finite |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(value) & EXPONENT) == EXPONENT);
  }
  if (non_finite != 0) return make_error(StoreError("Vector contains invalid values (NaN or Infinity)"));
  return {};
}

// `check_record` and `check_finite` over a batch, on the pool when it is
// large: the error is the one a pass in item order meets first, since only
// the lowest failing item is checked again for its error.
StoreResult<void> check_batch(std::span<const BatchItem> items) {
  const auto check = [](const BatchItem& item) -> StoreResult<void> {
    TRY(check_record(item.id, item.values(), item.metadata));
    return check_finite(item.values());
  };
  const std::size_t failing =
      first_failing_index(items.size(), [&](std::size_t i) { return check(items[i]).has_value(); });
  if (failing == items.size()) return {};
  return check(items[failing]);
}

StoreError dimension_mismatch(std::size_t expected, std::size_t actual) {
  return StoreError::format("Vector dimension mismatch: store expects {}, got {}", expected, actual);
}

}  // namespace

StoreResult<std::string> check_record_limits(std::string_view id, std::span<const float> vector,
                                             const Json& metadata) {
  return check_record(id, vector, metadata);
}

StoreResult<void> check_finite_values(std::span<const float> vector) { return check_finite(vector); }

StoreError dimension_mismatch_error(std::size_t expected, std::size_t actual) {
  return dimension_mismatch(expected, actual);
}

// Construction

VectorStore::~VectorStore() {
  // The segment manager joins its merge thread when destroyed; drop it
  // before the storage handle it shares.
  index_.reset();
}

StoreResult<std::unique_ptr<VectorStore>> VectorStoreOptions::build() const {
  VectorStore::Settings settings;
  settings.dimensions = static_cast<std::uint32_t>(
      std::min<std::size_t>(dimensions, std::numeric_limits<std::uint32_t>::max()));
  settings.m = m.value_or(16);
  settings.ef_construction = ef_construction.value_or(100);
  settings.ef_search = ef_search.value_or(100);
  settings.quantization = quantization;
  settings.metric = metric.value_or(Metric::L2);
  settings.rescore = rescore.value_or(quantization);
  settings.oversample = oversample.value_or(3.0f);
  settings.max_memory_bytes = max_memory_bytes;
  settings.text_search_config = text_search_config;
  settings.text_index_factory = text_index_factory;
  std::unique_ptr<TextIndex> text_index;
  if (text_search_config.has_value()) {
    ASSIGN_OR_RETURN(text_index, open_text_index(text_index_factory, std::nullopt, *text_search_config));
  }
  auto store = std::unique_ptr<VectorStore>(new VectorStore(settings));
  store->text_.set_index(std::move(text_index));
  return store;
}

StoreResult<std::unique_ptr<VectorStore>> VectorStore::open(const std::filesystem::path& path,
                                                            const TextIndexFactoryPtr& text_index_factory) {
  const std::filesystem::path vask_path = storage_paths(path).storage_file;
  ASSIGN_OR_RETURN(const bool exists, has_storage_file(path));
  if (exists) return StoreOpening::open_existing(path, text_index_factory);

  // A log left beside a missing storage file still holds acknowledged
  // writes: the new file goes through recovery like an existing one. A
  // text index left beside it is not: its documents' records are gone.
  TRY(refuse_text_index_without_storage_file(storage_paths(path).text_index, vask_path));
  ASSIGN_OR_RETURN(vask::VaskFile file, vask::VaskFile::create(path, 0));
  return StoreOpening::open_from_file(path, std::move(file), text_index_factory);
}

bool VectorStore::has_log_without_storage_file(const std::filesystem::path& path) {
  const StoragePaths paths = storage_paths(path);
  struct stat status {};
  if (::stat(paths.storage_file.c_str(), &status) == 0 || errno != ENOENT) return false;
  return ::stat(paths.log.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

bool VectorStore::is_interrupted_creation(const std::filesystem::path& path) {
  const StoragePaths paths = storage_paths(path);
  struct stat status {};
  if (::stat(paths.storage_file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (static_cast<std::uint64_t>(status.st_size) >= vask::VaskFile::new_file_size()) return false;
  // A database that ever checkpointed a record or a document keeps files
  // beside the storage file: one cut short by damage is refused, not
  // replaced.
  for (const std::filesystem::path& kept : {paths.vectors, paths.records, paths.segments, paths.text_index}) {
    if (::stat(kept.c_str(), &status) == 0 || errno != ENOENT) return false;
  }
  if (::stat(paths.log.c_str(), &status) != 0) return errno == ENOENT;
  return S_ISREG(status.st_mode) && status.st_size == 0;
}

StoreResult<std::unique_ptr<VectorStore>> VectorStore::open_with_dimensions(
    const std::filesystem::path& path, std::size_t dimensions, const TextIndexFactoryPtr& text_index_factory) {
  ASSIGN_OR_RETURN(auto store, open(path, text_index_factory));
  TRY(StoreOpening::fix_dimensions_on_open(*store, dimensions));
  return store;
}

StoreResult<std::unique_ptr<VectorStore>> VectorStore::open_with_options(
    const std::filesystem::path& path, const VectorStoreOptions& options) {
  ASSIGN_OR_RETURN(const bool path_exists, entry_exists(path));
  ASSIGN_OR_RETURN(const bool vask_exists, has_storage_file(path));
  const bool lost_storage_file = !vask_exists && has_log_without_storage_file(path);
  if (!path_exists && !vask_exists && !lost_storage_file) return StoreOpening::create_new(path, options);

  ASSIGN_OR_RETURN(auto store, lost_storage_file ? StoreOpening::recover_lost_storage_file(path, options)
                                                 : open(path, options.text_index_factory));
  TRY(StoreOpening::fix_dimensions_on_open(*store, options.dimensions));
  if (options.ef_search.has_value()) store->set_ef_search(*options.ef_search);
  if (options.rescore.has_value()) store->set_rescore(*options.rescore);
  if (options.oversample.has_value()) store->set_oversample(*options.oversample);
  store->settings_.max_memory_bytes = options.max_memory_bytes;
  // As a new store with these options would have had one.
  if (lost_storage_file && options.text_search_config.has_value()) {
    TRY(store->enable_text_search_with_config(options.text_search_config));
  }
  return store;
}

StoreResult<std::unique_ptr<VectorStore>> VectorStore::persist(std::unique_ptr<VectorStore> store,
                                                               const std::filesystem::path& path) {
  if (store->storage_) return make_error(StoreError("Store already has persistence enabled"));
  const StoragePaths paths = storage_paths(path);
  ASSIGN_OR_RETURN(const bool exists, has_storage_file(path));
  // The store's first text write would otherwise open the index left there.
  if (!exists) TRY(refuse_text_index_without_storage_file(paths.text_index, paths.storage_file));
  auto opened = exists ? vask::VaskFile::open(path)
                       : vask::VaskFile::create(path, store->records_.dimensions());
  if (!opened) return make_error(StoreError(opened.error()));
  vask::VaskFile file = std::move(*opened);
  // Header parameters go in whole: the header stores 32 bits (saturating),
  // never the low 16 bits of a larger value.
  (void)file.set_metric(store->settings_.metric);
  (void)file.set_hnsw_params(store->settings_.m.load(), store->settings_.ef_construction.load(),
                             store->settings_.ef_search.load());
  // As in `create_new`: without it the store would reopen unquantized.
  if (store->is_quantized()) TRY(file.put_config("quantization", 1));
  store->index_.set_stored_generation(file.get_config("segments_generation").value_or(0));
  store->storage_ = std::make_shared<StorageCell>(std::make_unique<vask::VaskFile>(std::move(file)));
  store->text_.set_log(store->storage_);
  store->index_.set_storage(store->storage_);
  store->storage_path_ = path;
  return store;
}

// Settings

bool VectorStore::has_text_index() const { return text_.has_index(); }

std::optional<TextSearchConfig> VectorStore::text_search_config() const { return text_.config(); }

void VectorStore::set_text_index_for_testing(std::unique_ptr<TextIndex> index) {
  text_.set_index(std::move(index));
}

void VectorStore::set_storage_backend_for_testing(std::unique_ptr<vask::StorageBackend> backend) {
  storage_ = std::make_shared<StorageCell>(std::move(backend));
  text_.set_log(storage_);
  index_.set_storage(storage_);
}

// Vector index

hnsw::SegmentConfig VectorStore::segment_config(std::size_t dimensions) const {
  return settings_.segment_config(dimensions);
}

std::shared_ptr<const void> VectorStore::dense_rows_owner(std::size_t dimensions) const {
  std::shared_ptr<const FloatRows> rows = records_.rows();
  if (rows == nullptr || rows->width() != dimensions) return nullptr;
  return rows;
}

StoreResult<void> VectorStore::ensure_segments_initialized(std::size_t dimensions) {
  records_.set_dimensions(static_cast<std::uint32_t>(dimensions));
  return index_.with_engine_mut([&](std::optional<hnsw::SegmentManager>& engine) -> StoreResult<void> {
    if (engine.has_value()) {
      if (records_.dimensions() != dimensions) {
        return make_error(dimension_mismatch(records_.dimensions(), dimensions));
      }
      return {};
    }
    // Every insert hands the graph the record's own row (see `set`).
    auto manager =
        hnsw::SegmentManager::create(segment_config(dimensions).with_rows_owner(dense_rows_owner(dimensions)));
    if (!manager) {
      return make_error(StoreError::wrap("Failed to create segment manager: ", manager.error()));
    }
    index_.attach(*manager, storage_path_, storage_);
    engine.emplace(std::move(*manager));
    return {};
  });
}

StoreResult<hnsw::SegmentManager> VectorStore::build_engine_from_refs(
    std::size_t dimensions, std::span<const std::span<const float>> vectors,
    std::span<const std::uint32_t> slots, std::shared_ptr<const void> rows_owner) const {
  // Callers may hold locks while the pool builds: isolate the region so a
  // pool thread waiting here never picks up unrelated work that needs them.
  auto manager = tbb::this_task_arena::isolate([&] {
    return hnsw::SegmentManager::build_parallel_with_slots_from_refs(
        segment_config(dimensions).with_rows_owner(std::move(rows_owner)), vectors, slots);
  });
  if (!manager) {
    return make_error(StoreError::wrap("Engine parallel build failed: ", manager.error()));
  }
  index_.attach(*manager, storage_path_, storage_);
  return std::move(*manager);
}

StoreResult<void> VectorStore::build_and_publish_engine_from_refs(
    std::size_t dimensions, std::span<const std::span<const float>> vectors,
    std::span<const std::uint32_t> slots) {
  ASSIGN_OR_RETURN(hnsw::SegmentManager manager,
                   build_engine_from_refs(dimensions, vectors, slots, dense_rows_owner(dimensions)));
  index_.install(std::move(manager));
  return {};
}

StoreResult<void> VectorStore::rebuild_index_locked() {
  if (records_.len() == 0) return {};
  const std::uint32_t dimensions = records_.dimensions();
  // Records whose vector cannot enter the index (another length from a
  // damaged file, a non-finite value) stay readable, unindexed.
  const std::vector<std::uint32_t> slots = indexable_live_slots();
  std::shared_ptr<const void> rows_owner = dense_rows_owner(dimensions);
  // The vectors are borrowed under the record store's lock for the build
  // only; the new engine is installed after that lock is released.
  ASSIGN_OR_RETURN(
      hnsw::SegmentManager manager,
      records_.with_vectors_by_slots(
          slots, [&](std::span<const std::uint32_t> gathered,
                     std::span<const std::span<const float>> vectors)
                     -> StoreResult<hnsw::SegmentManager> {
            return build_engine_from_refs(dimensions, vectors, gathered, rows_owner);
          }));
  index_.install(std::move(manager));
  return {};
}

bool VectorStore::needs_index_rebuild() const {
  return !has_engine() && records_.len() > LAZY_INDEX_THRESHOLD;
}

StoreResult<void> VectorStore::ensure_index_ready() {
  if (!needs_index_rebuild()) return {};
  std::unique_lock lock(write_lock_);
  if (!needs_index_rebuild()) return {};
  return rebuild_index_locked();
}

// Writes

StoreResult<std::size_t> VectorStore::resolve_dimensions(std::size_t vector_dimensions) const {
  const std::uint32_t current = records_.dimensions();
  if (current == 0) return vector_dimensions;
  if (current != vector_dimensions) return make_error(dimension_mismatch(current, vector_dimensions));
  return static_cast<std::size_t>(current);
}

void VectorStore::follow_rewrite(std::uint32_t old_slot, std::uint32_t new_slot) {
  if (muvera_encoder_) multivec_.follow_rewrite(old_slot, new_slot, *muvera_encoder_, records_);
}

void VectorStore::check_memory_pressure() {
  if (!settings_.max_memory_bytes.has_value()) return;
  index_.relieve_memory_pressure(*settings_.max_memory_bytes);
}

StoreResult<std::size_t> VectorStore::set(std::string_view id, const Vector& vector,
                                          const Json& metadata) {
  SetRequest request{id, &vector, &metadata, {}, false};
  SetRequest* const group[] = {&request};
  set_group(group);
  return std::move(request.result);
}

void VectorStore::set_group(std::span<SetRequest* const> group) {
  std::shared_lock write_guard(write_lock_);
  write_group_locked(group, true);
}

void VectorStore::write_group_locked(std::span<SetRequest* const> group, bool run_checkpoints) {
  // The checks of each request, in order; the first request that passes
  // fixes the dimensions for the rest, as a first `set` would. The checks
  // give each request's encoded metadata, which its log entry carries.
  std::vector<SetRequest*> logged;
  std::vector<std::string> metadata_json;
  std::optional<std::size_t> dimensions;
  for (SetRequest* request : group) {
    const std::span<const float> data(request->vector->data);
    std::string encoded;
    auto checked = [&]() -> StoreResult<std::size_t> {
      ASSIGN_OR_RETURN(encoded, check_record(request->id, data, *request->metadata));
      std::size_t resolved = 0;
      if (dimensions) {
        if (*dimensions != data.size()) return make_error(dimension_mismatch(*dimensions, data.size()));
        resolved = *dimensions;
      } else {
        ASSIGN_OR_RETURN(resolved, resolve_dimensions(data.size()));
      }
      TRY(check_finite(data));
      return resolved;
    }();
    if (!checked) {
      request->result = make_error(checked.error());
      continue;
    }
    dimensions = *checked;
    logged.push_back(request);
    metadata_json.push_back(std::move(encoded));
  }
  if (logged.empty()) return;
  const auto fail_from = [&](std::size_t first, const StoreError& error) {
    for (std::size_t i = first; i < logged.size(); ++i) logged[i]->result = make_error(error);
  };
  if (auto ready = ensure_segments_initialized(*dimensions); !ready) return fail_from(0, ready.error());
  if (run_checkpoints) {
    if (auto overdue = checkpoint_if_overdue(); !overdue) return fail_from(0, overdue.error());
  }

  // Where the log stood before each request's entry, to cut a request that
  // fails after logging (and every later one) back out.
  std::vector<vask::LogMark> marks;
  marks.reserve(logged.size());
  const auto append = [&](vask::StorageBackend& backend) -> vask::StorageResult<void> {
    for (std::size_t i = 0; i < logged.size(); ++i) {
      marks.push_back(backend.log_mark());
      const sparse::SparseVector* sparse = logged[i]->sparse;
      TRY(backend.log_insert_encoded(
          logged[i]->id, logged[i]->vector->data, metadata_json[i], logged[i]->text, logged[i]->tokens,
          sparse == nullptr ? std::nullopt
                            : std::optional<vask::wal::LoggedSparse>({sparse->indices(), sparse->values()})));
    }
    return {};
  };
  // The first request's graph work (search and neighbour selection) runs
  // while its entry syncs: it only reads the graph, and what it worked out
  // is written after the sync succeeded, so no reader sees the record before
  // it is durable and a failed sync leaves nothing to undo. Once its own
  // sync has returned, this thread takes part in the re-selections of the
  // plan's neighbour lists.
  std::optional<hnsw::MutableInsertPlan> plan;
  hnsw::InsertPlanShare plan_share;
  const auto plan_first = [&] {
    try {
      plan = index_.plan_insert(logged.front()->vector->data, &plan_share);
    } catch (...) {
      // The insert meets the same fault without the plan and reports it.
      plan.reset();
    }
    plan_share.close();
  };
  const auto help_plan = [&] { plan_share.help(); };
  auto synced = storage_ == nullptr
                    ? log_before_apply(nullptr, append)
                    : log_beside(storage_.get(), sync_companion_, append, plan_first, help_plan);
  if (!synced) return fail_from(0, synced.error());
  const bool has_log = synced->has_value();

  for (std::size_t i = 0; i < logged.size(); ++i) {
    SetRequest& request = *logged[i];
    const std::optional<std::uint32_t> old = records_.get_slot(request.id);
    auto stored = request.given_metadata != nullptr
                      ? records_.set(request.id, request.vector->data, std::move(*request.given_metadata))
                      : records_.set(request.id, request.vector->data, *request.metadata);
    if (!stored) {
      // Neither this request nor any later one is applied: their entries go.
      if (has_log) cut_log_back(storage_.get(), marks[i]);
      return fail_from(i, stored.error());
    }
    const std::uint32_t slot = *stored;
    // The graph may keep the row it is given as the node's vector: it gets
    // the record's own.
    const std::span<const float> data = records_.stored_vector(slot);

    // The index receives the vector just stored: no lock of the record store
    // is held while the engine's or the storage lock is taken, so searches
    // (mutable segment, then records) and checkpoints (storage, then records)
    // never meet a writer in the opposite order.
    auto inserted = i == 0 && plan.has_value() ? index_.insert(data, slot, *plan) : index_.insert(data, slot);
    if (!inserted) {
      request.result = make_error(inserted.error());
      continue;
    }
    {
      std::unique_lock lock(metadata_mutex_);
      if (old.has_value()) metadata_index_.remove(*old);
      // Indexed from the record's own value: the request's may have moved
      // into it.
      records_.with_metadata_by_slot(slot, [&](const std::optional<Json>* stored_metadata) {
        if (stored_metadata != nullptr && stored_metadata->has_value()) {
          metadata_index_.index_json(slot, **stored_metadata);
        }
      });
    }
    if (!request.tokens.empty()) {
      if (auto stored_tokens = multivec_.set_tokens(slot, request.tokens); !stored_tokens) {
        request.result = make_error(stored_tokens.error());
        continue;
      }
    } else if (old.has_value()) {
      follow_rewrite(*old, slot);
    }
    if (request.sparse != nullptr) {
      if (old.has_value()) sparse_.remove_slot(*old);
      sparse_.insert(slot, *request.sparse);
    } else if (old.has_value()) {
      sparse_.move_slot(*old, slot);
    }
    request.result = static_cast<std::size_t>(slot);
  }

  if (run_checkpoints) checkpoint_if_due();
  check_memory_pressure();
}

StoreResult<std::vector<std::size_t>> VectorStore::set_batch(std::span<const BatchItem> items) {
  return set_batch_items(items, {});
}

StoreResult<std::vector<std::size_t>> VectorStore::set_batch_from_owned(std::vector<BatchItem>&& items) {
  const bool large = items.size() >= LARGE_BATCH;
  auto written = [&] {
    std::vector<BatchItem> adopted = std::move(items);
    return set_batch_items(adopted, adopted);
  }();
  // Trimmed only now that the items' own array is freed too: trimmed inside
  // the write, the heap kept its pages for the rest of the process.
  if (large) release_free_heap();
  return written;
}

bool VectorStore::append_fresh(std::span<const BatchItem> items, std::span<BatchItem> adopt,
                               std::span<const BatchItem* const> fresh, std::vector<std::uint32_t>& slots,
                               std::vector<std::span<const float>>& vectors) {
  std::vector<RecordStore::NewRecord> records;
  records.reserve(fresh.size());
  for (const BatchItem* item : fresh) {
    std::vector<float>* owned =
        adopt.empty() ? nullptr : &adopt[static_cast<std::size_t>(item - items.data())].vector.data;
    records.push_back({item->id, item->values(), &item->metadata, owned});
  }
  const std::optional<std::uint32_t> first = records_.append_batch(records);
  if (!first.has_value()) return false;
  const std::shared_ptr<const FloatRows> rows = records_.rows();
  for (std::uint32_t i = 0; i < fresh.size(); ++i) {
    slots.push_back(*first + i);
    vectors.push_back(rows->row_span(*first + i));
  }
  // One hold of the lock for the batch; the index itself is filled in slot
  // order, as one write after another fills it.
  std::unique_lock lock(metadata_mutex_);
  for (std::size_t i = 0; i < fresh.size(); ++i) metadata_index_.index_json(slots[i], fresh[i]->metadata);
  return true;
}

StoreResult<std::vector<std::size_t>> VectorStore::set_batch_items(std::span<const BatchItem> items,
                                                                   std::span<BatchItem> adopt) {
  // Writes one item's record and returns its slot with the vector the index
  // is to receive: the record's own floats, which a graph may keep as the
  // node's row and which stay put until compaction (it cannot run while this
  // write holds `write_lock_`). An adopted item's buffer is freed once the
  // record holds its copy.
  auto write_record =
      [&](const BatchItem& item) -> StoreResult<std::pair<std::uint32_t, std::span<const float>>> {
    if (adopt.empty() || item.borrowed.data() != nullptr) {
      ASSIGN_OR_RETURN(const std::uint32_t slot, records_.set(item.id, item.values(), item.metadata));
      return std::make_pair(slot, records_.stored_vector(slot));
    }
    BatchItem& owned = adopt[static_cast<std::size_t>(&item - items.data())];
    ASSIGN_OR_RETURN(const std::uint32_t slot,
                     records_.set(owned.id, std::move(owned.vector.data), owned.metadata));
    return std::make_pair(slot, records_.stored_vector(slot));
  };
  std::vector<std::size_t> result;
  if (items.empty()) return result;
  std::shared_lock write_guard(write_lock_);

  TRY(check_batch(items));

  // The partition is taken before anything is written.
  std::vector<std::pair<const BatchItem*, std::uint32_t>> known;
  std::vector<const BatchItem*> fresh;
  for (const BatchItem& item : items) {
    if (auto old = records_.get_slot(item.id)) {
      known.emplace_back(&item, *old);
    } else {
      fresh.push_back(&item);
    }
  }
  result.reserve(items.size());

  // Locks are taken one at a time (record store, engine, metadata index), as
  // in `set`; the items' own vectors go to the index.
  for (const auto& [item, old] : known) {
    // A batch naming an id twice has moved it since the partition; its
    // metadata and sparse vector are found at the slot it holds now.
    const std::uint32_t current = records_.get_slot(item->id).value_or(old);
    ASSIGN_OR_RETURN(const auto written, write_record(*item));
    const auto [slot, vector] = written;
    TRY(index_.insert(vector, slot));
    {
      std::unique_lock lock(metadata_mutex_);
      metadata_index_.remove(current);
      metadata_index_.index_json(slot, item->metadata);
    }
    follow_rewrite(current, slot);
    sparse_.move_slot(current, slot);
    result.push_back(slot);
  }

  if (!fresh.empty()) {
    const bool indexed = has_engine();
    std::size_t dimensions = records_.dimensions();
    if (indexed) {
      for (const BatchItem* item : fresh) {
        if (item->values().size() != dimensions) {
          return make_error(StoreError("Vector dimension mismatch"));
        }
      }
    } else {
      ASSIGN_OR_RETURN(dimensions, resolve_dimensions(fresh.front()->values().size()));
      records_.set_dimensions(static_cast<std::uint32_t>(dimensions));
    }
    std::vector<std::uint32_t> slots;
    std::vector<std::span<const float>> vectors;
    slots.reserve(fresh.size());
    vectors.reserve(fresh.size());
    if (!append_fresh(items, adopt, fresh, slots, vectors)) {
      for (const BatchItem* item : fresh) {
        // A new id named twice: the second write replaces the first's slot.
        const std::optional<std::uint32_t> earlier = records_.get_slot(item->id);
        ASSIGN_OR_RETURN(const auto written, write_record(*item));
        const auto [slot, vector] = written;
        slots.push_back(slot);
        vectors.push_back(vector);
        std::unique_lock lock(metadata_mutex_);
        if (earlier.has_value()) metadata_index_.remove(*earlier);
        metadata_index_.index_json(slot, item->metadata);
      }
    }
    if (indexed) {
      TRY(index_.with_engine_mut([&](std::optional<hnsw::SegmentManager>& engine) -> StoreResult<void> {
        if (!engine.has_value()) return {};
        // The engine lock is held while the pool builds: isolate the region.
        auto built = tbb::this_task_arena::isolate(
            [&] { return engine->insert_batch_parallel_from_refs(vectors, slots); });
        if (!built) return make_error(StoreError(built.error()));
        return {};
      }));
    } else {
      TRY(build_and_publish_engine_from_refs(dimensions, vectors, slots));
      if (is_quantized() && storage_) {
        std::unique_lock lock(storage_->lock);
        TRY(storage_->backend->put_config("quantization", 1));
      }
    }
    result.insert(result.end(), slots.begin(), slots.end());
    // An adopting caller trims once its items are freed as well.
    if (fresh.size() >= LARGE_BATCH && adopt.empty()) release_free_heap();
  }

  if (storage_) {
    std::uint64_t wal_len = 0;
    {
      std::shared_lock lock(storage_->lock);
      wal_len = storage_->backend->wal_len();
    }
    if (wal_len >= checkpoint_threshold_) TRY(checkpoint_wal_locked());
  }
  return result;
}

StoreResult<std::size_t> VectorStore::delete_batch(std::span<const std::string> ids) {
  std::shared_lock write_guard(write_lock_);
  // What the deletions will remove is found first and logged before
  // anything changes: the live ids in order (an id named twice is deleted
  // once) and the edges that involve them.
  std::vector<std::string_view> deleted;
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& id : ids) {
    const std::optional<std::uint32_t> slot = records_.get_slot(id);
    if (!slot.has_value() || !records_.is_live(*slot) || !seen.insert(id).second) continue;
    deleted.push_back(id);
  }
  if (deleted.empty()) return std::size_t{0};
  std::vector<graph::EdgeKey> removed_edges;
  {
    const auto edges = edges_.shared();
    if (edges->has_value()) {
      absl::flat_hash_set<std::tuple<std::string, std::string, std::string>> keys;
      for (const std::string_view id : deleted) {
        for (graph::EdgeKey& key : (*edges)->edges_involving(id)) {
          if (keys.insert({key.from_id, key.to_id, key.edge_type}).second) removed_edges.push_back(std::move(key));
        }
      }
    }
  }
  // The edges' removals come first: a replay that deleted the records but
  // kept their edges would bring back edges of deleted ids.
  TRY(log_before_apply(storage_.get(), [&](vask::StorageBackend& backend) -> vask::StorageResult<void> {
    for (const graph::EdgeKey& key : removed_edges) {
      TRY(backend.log_delete_edge(key.from_id, key.to_id, key.edge_type));
    }
    for (const std::string_view id : deleted) TRY(backend.log_delete(id));
    return {};
  }));

  for (const std::string_view id : deleted) {
    const std::optional<std::uint32_t> slot = records_.delete_id(id);
    if (!slot.has_value()) continue;
    {
      std::unique_lock lock(metadata_mutex_);
      metadata_index_.remove(*slot);
    }
    sparse_.remove_slot(*slot);
    (void)edges_.remove_edges_of(id);
  }

  text_.delete_documents(deleted);
  return deleted.size();
}

// Reads

std::optional<std::pair<std::vector<float>, Json>> VectorStore::get(std::string_view id) const {
  std::optional<Record> record = records_.get(id);
  if (!record.has_value()) return std::nullopt;
  return std::make_pair(std::move(record->vector),
                        record->metadata.has_value() ? std::move(*record->metadata) : Json::object());
}

std::vector<std::string> VectorStore::ids() const {
  std::vector<std::string> out;
  for (auto& [slot, record] : records_.iter_live()) out.push_back(std::move(record.id));
  return out;
}

std::size_t VectorStore::count_by_filter(const MetadataFilter& filter) const {
  std::shared_lock lock(metadata_mutex_);
  if (std::optional<RoaringBitmap> bitmap = filter.evaluate_bitmap(metadata_index_)) {
    std::size_t count = 0;
    bitmap->for_each([&](std::uint32_t slot) {
      if (records_.is_live(slot)) ++count;
    });
    return count;
  }
  std::size_t count = 0;
  for (const auto& [slot, record] : records_.iter_live()) {
    if (record.metadata.has_value() && filter.matches(*record.metadata)) ++count;
  }
  return count;
}

std::vector<std::tuple<std::string, std::vector<float>, Json>> VectorStore::items() const {
  std::vector<std::tuple<std::string, std::vector<float>, Json>> out;
  for (auto& [slot, record] : records_.iter_live()) {
    out.emplace_back(std::move(record.id), std::move(record.vector),
                     record.metadata.has_value() ? std::move(*record.metadata) : Json());
  }
  return out;
}

StoreInfo VectorStore::info() const {
  StoreInfo info;
  info.vector_bytes = static_cast<std::size_t>(4 * records_.live_vector_floats());
  const ViewPtr view = published_view();
  if (view) {
    // A graph reading the records' rows counts none of them; one that keeps
    // its own copy (a saved set loaded back, a compacted store) counts it
    // beside the records'. With the records' ids, metadata and tables the
    // figure follows what the store holds in memory.
    const std::size_t total = view->total_memory() + records_.memory_usage();
    info.frozen_segment_count = view->frozen_count();
    info.mutable_segment_vectors = view->mutable_len();
    info.segment_capacity = view->segment_capacity();
    info.graph_bytes = total > info.vector_bytes ? total - info.vector_bytes : 0;
  }
  if (storage_) {
    std::shared_lock lock(storage_->lock);
    info.wal_entries = storage_->backend->wal_len();
    // What the storage file's manifest keeps in memory (ids, metadata) is
    // held beside the records' own copies.
    if (view) info.graph_bytes += storage_->backend->memory_usage();
  }
  info.vector_count = records_.len();
  info.deleted_count = records_.deleted_count();
  info.dimensions = records_.dimensions();
  info.metric = settings_.metric;
  info.hnsw_m = settings_.m.load();
  info.hnsw_ef_construction = settings_.ef_construction.load();
  info.hnsw_ef_search = settings_.ef_search.load();
  info.is_persistent = storage_ != nullptr;
  info.quantization = settings_.quantization.load();
  info.total_memory_bytes = info.vector_bytes + info.graph_bytes;
  return info;
}

}  // namespace quorvex::store
