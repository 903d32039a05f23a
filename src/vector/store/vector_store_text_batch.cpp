// `VectorStore::set_batch_with_text`: a list of records, some carrying a
// text, written in one pass that leaves the store as the same writes made one
// at a time would.
#include <absl/container/flat_hash_map.h>

#include <mutex>

#include <tbb/task_arena.h>

#include "src/common/heap_footprint.h"
#include "src/common/invariant.h"
#include "src/text/document_limits.h"
#include "src/vask/wal.h"
#include "src/vector/store/first_failing.h"
#include "src/vector/store/logged_write.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

namespace {

// Items from which the list's vectors are built into a segment of their own
// on the pool; a shorter list goes into the mutable segment one vector at a
// time, as single writes do, instead of leaving a small frozen segment behind
// every call.
constexpr std::size_t POOL_BUILD_FROM = 1024;
// New records from which the write hands the free heap back to the system.
constexpr std::size_t LARGE_LIST = 4096;

// What a single write refuses of the item, in its order (`set_with_text`
// checks the document id before the record's, and the log refuses a text it
// could not read back): its encoded metadata, which its log entry carries.
StoreResult<std::string> check_item(const BatchItem& item, const std::optional<std::string>& text,
                                    std::size_t dimensions, bool logged) {
  if (text.has_value()) TRY(text::check_document_id(item.id));
  ASSIGN_OR_RETURN(std::string encoded, check_record_limits(item.id, item.values(), item.metadata));
  if (item.values().size() != dimensions) {
    return make_error(dimension_mismatch_error(dimensions, item.values().size()));
  }
  TRY(check_finite_values(item.values()));
  if (logged && text.has_value() && text->size() > vask::WAL_MAX_TEXT_LEN) {
    return make_error(StoreError(vask::metadata_length_exceeded("Text", text->size())));
  }
  return encoded;
}

// The items before the first refused one, each with its encoded metadata,
// and the refusal.
struct CheckedList {
  std::vector<std::string> metadata_json;
  std::optional<StoreError> refusal;
};

// Every item checked, on the pool when the list is long; the refusal is the
// one a pass in list order meets first, since only the lowest refused item
// counts.
CheckedList check_list(std::span<const BatchItem> items, std::span<const std::optional<std::string>> texts,
                       std::size_t dimensions, bool logged) {
  CheckedList out;
  out.metadata_json.resize(items.size());
  const auto passes = [&](std::size_t i) {
    auto checked = check_item(items[i], texts[i], dimensions, logged);
    if (!checked) return false;
    out.metadata_json[i] = std::move(*checked);
    return true;
  };
  const std::size_t refused = first_failing_index(items.size(), passes);
  if (refused < items.size()) {
    out.refusal = check_item(items[refused], texts[refused], dimensions, logged).error();
    out.metadata_json.resize(refused);
  }
  return out;
}

}  // namespace

StoreResult<std::size_t> VectorStore::set_batch_with_text(std::vector<BatchItem>&& items,
                                                          std::vector<std::optional<std::string>>&& texts) {
  check_invariant(items.size() == texts.size(), "set_batch_with_text: one text entry per item");
  const bool large = items.size() >= LARGE_LIST;
  StoreResult<std::size_t> written = [&]() -> StoreResult<std::size_t> {
    std::vector<BatchItem> owned = std::move(items);
    // The write lock before the text lock, as `set_with_text` takes them; the
    // checkpoints commit the text index, so they run while its lock is free.
    std::shared_lock write_guard(write_lock_);
    TRY(checkpoint_if_overdue());
    StoreResult<std::size_t> result = [&]() -> StoreResult<std::size_t> {
      const auto state = text_.exclusive();
      if (!state->index) return make_error(StoreError(std::string(TEXT_SEARCH_NOT_ENABLED)));
      return write_text_list_locked(owned, texts, *state);
    }();
    checkpoint_if_due();
    check_memory_pressure();
    return result;
  }();
  // Trimmed once the items' own buffers are freed too.
  if (large) release_free_heap();
  return written;
}

StoreResult<std::size_t> VectorStore::write_text_list_locked(std::span<BatchItem> items,
                                                             std::span<const std::optional<std::string>> texts,
                                                             TextCell::State& text_state) {
  if (items.empty()) return std::size_t{0};
  const std::size_t dimensions =
      records_.dimensions() != 0 ? records_.dimensions() : items.front().values().size();
  CheckedList checked = check_list(items, texts, dimensions, storage_ != nullptr);
  std::optional<StoreError> failure = std::move(checked.refusal);
  std::size_t count = checked.metadata_json.size();
  // The refused item's own write repairs a writer that lost documents before
  // it checks the record, and a failed repair is then its error.
  const auto meet_refused_item = [&] {
    if (count == items.size() || !texts[count].has_value() || !text::check_document_id(items[count].id)) return;
    if (auto repaired = text_state.repair(); !repaired) failure = std::move(repaired.error());
  };
  if (count == 0) {
    meet_refused_item();
    return make_error(std::move(*failure));
  }
  if (!has_engine() && count < POOL_BUILD_FROM) TRY(ensure_segments_initialized(dimensions));

  // One append of every entry and one sync; where the log stood before each
  // entry, to take back the items after one the text index refuses.
  std::vector<vask::LogMark> marks;
  TRY(log_before_apply(storage_.get(), [&](vask::StorageBackend& backend) -> vask::StorageResult<void> {
    marks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      marks.push_back(backend.log_mark());
      const std::optional<std::string_view> text =
          texts[i].has_value() ? std::optional<std::string_view>(*texts[i]) : std::nullopt;
      TRY(backend.log_insert_encoded(items[i].id, items[i].values(), checked.metadata_json[i], text));
    }
    return {};
  }));
  checked.metadata_json = {};

  // The documents are queued first, so the index's writer threads work on
  // them while the records and the graph are written. Nobody sees them
  // before the records: they become visible at a commit, which needs the
  // text lock this write holds. Each item meets the text index as its
  // `set_with_text` would: a writer that lost documents is repaired before
  // the item's document is queued (a failed repair stops the list before
  // the item), and a document the writer loses is brought back from the
  // log, which holds it; without a log its error stops the list after the
  // item.
  const auto stop_at = [&](std::size_t end, StoreError error) {
    if (end < count && !marks.empty()) cut_log_back(storage_.get(), marks[end]);
    count = end;
    failure = std::move(error);
  };
  bool stopped = false;
  for (std::size_t i = 0; i < count && !stopped; ++i) {
    if (!texts[i].has_value()) continue;
    if (auto repaired = text_state.repair(); !repaired) {
      stop_at(i, std::move(repaired.error()));
      stopped = true;
    } else if (auto queued = text_state.index_document(items[i].id, *texts[i]); !queued) {
      if (!text_state.log) {
        stop_at(i + 1, std::move(queued.error()));
        stopped = true;
      } else {
        (void)text_state.repair();
      }
    }
  }
  if (!stopped) meet_refused_item();
  if (count == 0) return make_error(std::move(*failure));
  const std::span<BatchItem> list = items.first(count);

  // The slot each item replaces: an earlier item of the list naming the same
  // id, else the store's record of it, found before anything is written.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::vector<std::size_t> earlier(count, NONE);
  std::vector<std::optional<std::uint32_t>> stored(count);
  {
    absl::flat_hash_map<std::string_view, std::size_t> last;
    last.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto [at, inserted] = last.try_emplace(list[i].id, i);
      if (inserted) {
        stored[i] = records_.get_slot(list[i].id);
      } else {
        earlier[i] = at->second;
        at->second = i;
      }
    }
  }

  std::vector<std::uint32_t> slots;
  std::vector<std::span<const float>> vectors;
  slots.reserve(count);
  vectors.reserve(count);
  if (!has_engine()) records_.set_dimensions(static_cast<std::uint32_t>(dimensions));
  std::vector<const BatchItem*> all;
  all.reserve(count);
  for (const BatchItem& item : list) all.push_back(&item);
  if (!append_fresh(list, list, all, slots, vectors)) {
    for (BatchItem& item : list) {
      ASSIGN_OR_RETURN(const std::uint32_t slot,
                       item.borrowed.data() != nullptr
                           ? records_.set(item.id, item.values(), item.metadata)
                           : records_.set(item.id, std::move(item.vector.data), item.metadata));
      slots.push_back(slot);
      vectors.push_back(records_.stored_vector(slot));
      std::unique_lock lock(metadata_mutex_);
      metadata_index_.index_json(slot, item.metadata);
    }
  }
  const auto replaced = [&](std::size_t i) -> std::optional<std::uint32_t> {
    if (earlier[i] != NONE) return slots[earlier[i]];
    return stored[i];
  };
  {
    std::unique_lock lock(metadata_mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      if (const auto old = replaced(i)) metadata_index_.remove(*old);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (const auto old = replaced(i)) {
      follow_rewrite(*old, slots[i]);
      sparse_.move_slot(*old, slots[i]);
    }
  }

  if (count < POOL_BUILD_FROM) {
    for (std::size_t i = 0; i < count; ++i) TRY(index_.insert(vectors[i], slots[i]));
  } else if (has_engine()) {
    TRY(index_.with_engine_mut([&](std::optional<hnsw::SegmentManager>& engine) -> StoreResult<void> {
      if (!engine.has_value()) return {};
      // The engine lock is held while the pool builds: isolate the region.
      auto built =
          tbb::this_task_arena::isolate([&] { return engine->insert_batch_parallel_from_refs(vectors, slots); });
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
  if (failure.has_value()) return make_error(std::move(*failure));
  return count;
}

}  // namespace quorvex::store
