#include "tessary/src/indexer/parallel_deletes.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "tessary/src/directory/sync_batch.h"
#include "tessary/src/indexer/delete_application.h"

namespace tessary::indexer {

namespace {

// Whether `advance_deletes` gets past its first checks for `entry`: a
// commit without deletions (or whose segments are up to date) starts no
// thread.
bool has_deletes_to_apply(SegmentEntry& entry, Opstamp target) {
  if (entry.meta.delete_opstamp() == target) return false;
  return entry.alive_bitset.has_value() || entry.delete_cursor.load_block_if_required();
}

// Whether the entry's deletions are a few lookups in a segment it keeps
// open: less work than starting a thread for it. A commit after a few text
// writes has one such deletion per write for every segment.
bool is_light(const SegmentEntry& entry, Opstamp target) {
  if (!has_current_reader(entry)) return false;
  DeleteCursor probe = entry.delete_cursor;
  std::size_t pending = 0;
  while (true) {
    const std::span<const DeleteOperation> run = probe.current_run();
    if (run.empty()) return true;
    for (const DeleteOperation& operation : run) {
      if (operation.opstamp > target) return true;
      if (++pending > LIGHT_DELETIONS) return false;
    }
    probe.advance_in_run(run.size());
  }
}

}  // namespace

TessaryResult<void> advance_deletes_of_segments(const Index& index, std::span<SegmentEntry> entries, Opstamp target,
                                                std::size_t max_threads) {
  const auto heavy = static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](SegmentEntry& entry) {
    return has_deletes_to_apply(entry, target) && !is_light(entry, target);
  }));
  const std::size_t num_threads = std::min(heavy, max_threads);
  if (num_threads <= 1) {
    for (SegmentEntry& entry : entries) TRY(advance_deletes(index.segment(entry.meta), entry, target));
    return {};
  }
  // One slot per entry, written only by the thread that took the entry.
  std::vector<std::optional<TessaryResult<void>>> results(entries.size());
  std::vector<std::exception_ptr> thrown(entries.size());
  std::atomic<std::size_t> next{0};
  // The helpers write deletions files as this thread would: unsynced when
  // its commit only makes documents visible.
  const bool leave_unsynced = segments_left_unsynced();
  const auto drain = [&]() noexcept {
    const LeaveSegmentsUnsynced unsynced(leave_unsynced);
    for (std::size_t i = next.fetch_add(1); i < entries.size(); i = next.fetch_add(1)) {
      try {
        results[i] = advance_deletes(index.segment(entries[i].meta), entries[i], target);
      } catch (...) {
        thrown[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(num_threads - 1);
  for (std::size_t t = 1; t < num_threads; ++t) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // the threads already started and this one share the rest
    }
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    if (!*results[i]) return std::move(*results[i]);
  }
  return {};
}

std::size_t delete_application_threads() noexcept {
  const IoResult<std::size_t> available = available_parallelism();
  if (!available) return 1;
  return std::clamp<std::size_t>(*available, 1, MAX_NUM_THREAD);
}

}  // namespace tessary::indexer
