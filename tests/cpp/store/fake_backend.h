// A storage backend that records the calls the store makes, for tests that
// count log entries and syncs or inject failures.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/vask/storage_backend.h"

namespace quorvex::store::testing {

// Held by both the test and the backend. The flags are read at the time of each call, so a test
// can switch a failure on or off between two store operations.
struct BackendJournal {
  std::vector<std::string> calls;  // "insert:<id>", "insert:<id> text:<text>", "delete:<id>", "sync", ...
  // Grows by one with each successful append and returns to 0 at a successful checkpoint. It is
  // what wal_len() reports, so it drives the store's checkpoint threshold.
  std::uint64_t wal_entries = 0;
  // Set by the test alone; a checkpoint here does not turn it on.
  bool has_vec_file = false;
  bool fail_sync = false;
  // Called inside every sync, before it succeeds or fails: what a reader
  // sees while a write waits on the disk.
  std::function<void()> during_sync;
  bool fail_log = false;  // every log append fails without recording
  // Appends that still succeed before every later one fails; none: no limit.
  std::optional<std::size_t> fail_log_after;
  bool fail_cut = false;
  // Applies to all three recording checkpoint kinds. The call is still listed in calls, but the
  // log and its entry count stay.
  bool fail_checkpoint = false;
  std::optional<std::string> vectors_only_error;  // returned by checkpoint_vectors_only
  // Every put is appended, so a key written twice appears twice, in order. Puts do not show up in
  // calls.
  std::vector<std::pair<std::string, std::uint64_t>> configs;
  // Failed checkpoints add nothing here, so positions can differ from those of the checkpoint
  // names in calls.
  std::vector<std::vector<std::uint32_t>> checkpoint_dirty;  // dirty set of each checkpoint
  // The entries since the last checkpoint, as a log holds them (an edge
  // entry with an empty payload).
  std::vector<vask::WalEntry> log;
};

class FakeBackend final : public vask::StorageBackend {
 public:
  explicit FakeBackend(std::shared_ptr<BackendJournal> journal) : journal_(std::move(journal)) {}

  // A fixed answer: the setters below accept a value and discard it.
  std::uint32_t dimensions() const override { return 0; }
  distance::Metric metric() const override { return distance::Metric::L2; }
  vask::StorageResult<void> set_dimensions(std::uint32_t) override { return {}; }
  vask::StorageResult<void> set_metric(distance::Metric) override { return {}; }
  vask::StorageResult<void> set_hnsw_params(std::uint64_t, std::uint64_t, std::uint64_t) override {
    return {};
  }
  using vask::StorageBackend::log_insert_encoded;
  // The append is recorded first, so an injected failure returns before an entry reaches the log.
  // The vector is left out of the payload, so entries read back through pending_wal_entries() hold
  // the id, metadata and text but no vector values.
  vask::StorageResult<void> log_insert_encoded(std::string_view id, std::span<const float>,
                                               std::string_view metadata, std::optional<std::string_view> text,
                                               vask::wal::LoggedTokens tokens,
                                               std::optional<vask::wal::LoggedSparse> sparse) override {
    TRY(record(text ? "insert:" + std::string(id) + " text:" + std::string(*text) : "insert:" + std::string(id)));
    journal_->log.push_back(vask::WalEntry::make(vask::WalEntryType::InsertNode,
                                                 vask::wal::insert_payload(id, {}, metadata, text, tokens, sparse)));
    return {};
  }
  vask::StorageResult<void> log_delete(std::string_view id) override {
    TRY(record("delete:" + std::string(id)));
    journal_->log.push_back(vask::WalEntry::make(vask::WalEntryType::DeleteNode, vask::wal::delete_payload(id)));
    return {};
  }
  vask::IoResult<std::vector<vask::WalEntry>> pending_wal_entries() const override { return journal_->log; }
  // The endpoints and payload are dropped; tests can see that an edge was logged, not which one.
  vask::StorageResult<void> log_insert_edge(std::string_view, std::string_view, std::string_view,
                                            float, std::optional<std::span<const std::uint8_t>>) override {
    TRY(record("insert_edge"));
    journal_->log.push_back(vask::WalEntry::make(vask::WalEntryType::InsertEdge, {}));
    return {};
  }
  vask::StorageResult<void> log_delete_edge(std::string_view, std::string_view,
                                            std::string_view) override {
    TRY(record("delete_edge"));
    journal_->log.push_back(vask::WalEntry::make(vask::WalEntryType::DeleteEdge, {}));
    return {};
  }
  // Leaves the journal alone, unlike the three checkpoint kinds that take records.
  vask::StorageResult<void> checkpoint() override { return {}; }
  // The offset counts calls and not bytes. It differs from the entry count because syncs, cuts and
  // checkpoints are calls without being log entries.
  vask::LogMark log_mark() const override { return {0, journal_->calls.size(), journal_->wal_entries}; }
  // Drops the calls recorded after the mark, as the log drops their entries.
  vask::StorageResult<void> cut_log(const vask::LogMark& mark) override {
    if (journal_->fail_cut) return make_error(vask::StorageError{"cut failed"});
    // With a mark at 3 calls and 2 entries, a later insert and sync make 5 calls and 3 entries;
    // the cut goes back to 3 calls and 2 entries, then adds "cut" as the fourth call. The size
    // checks keep resize from padding a list that is already shorter than the mark, for instance
    // after a test cleared calls.
    if (mark.offset < journal_->calls.size()) journal_->calls.resize(mark.offset);
    if (mark.entries < journal_->log.size()) journal_->log.resize(mark.entries);
    journal_->calls.emplace_back("cut");
    journal_->wal_entries = mark.entries;
    return {};
  }
  vask::StorageResult<void> sync() override {
    // Recorded before the hook and the failure check, so a failed sync is counted too.
    journal_->calls.push_back("sync");
    if (journal_->during_sync) journal_->during_sync();
    if (journal_->fail_sync) return make_error(vask::StorageError{"sync failed"});
    return {};
  }
  vask::StorageResult<void> put_config(std::string_view key, std::uint64_t value) override {
    journal_->configs.emplace_back(std::string(key), value);
    return {};
  }
  std::uint64_t wal_len() const override { return journal_->wal_entries; }
  bool has_vec_file() const override { return journal_->has_vec_file; }
  vask::StorageResult<void> checkpoint_vectors_only(const vask::RecordSource&,
                                                    const RoaringBitmap& dirty) override {
    // This error takes precedence over fail_checkpoint and leaves the log as it was, so the store
    // can be shown a chosen message from this one kind of checkpoint.
    if (journal_->vectors_only_error.has_value()) {
      journal_->calls.emplace_back("checkpoint_vectors_only");
      return make_error(vask::StorageError{*journal_->vectors_only_error});
    }
    return checkpointed("checkpoint_vectors_only", dirty);
  }
  vask::StorageResult<void> checkpoint_incremental(const vask::RecordSource&,
                                                   const RoaringBitmap& dirty,
                                                   const vask::CheckpointOptions&) override {
    return checkpointed("checkpoint_incremental", dirty);
  }
  vask::StorageResult<void> checkpoint_full(const vask::RecordSource& records,
                                            const vask::CheckpointOptions&) override {
    // A full checkpoint has no dirty set of its own, so every slot from 0 to slot_count() - 1 is
    // reported as written.
    RoaringBitmap all;
    for (std::uint32_t s = 0; s < records.slot_count(); ++s) all.add(s);
    return checkpointed("checkpoint_full", all);
  }

 private:
  // Shared gate of the four append methods. A failing append leaves no trace in calls or the entry
  // count. With fail_log_after at 2, two appends pass while it drops to 0, and later ones fail
  // until the test resets it.
  vask::StorageResult<void> record(std::string call) {
    if (journal_->fail_log) return make_error(vask::StorageError{"append failed"});
    if (journal_->fail_log_after.has_value()) {
      if (*journal_->fail_log_after == 0) return make_error(vask::StorageError{"append failed"});
      --*journal_->fail_log_after;
    }
    journal_->calls.push_back(std::move(call));
    journal_->wal_entries += 1;
    return {};
  }
  // The name is recorded before the failure check, so tests see attempts as well as successes.
  // Success empties the log and its count together, while calls keeps the whole history.
  vask::StorageResult<void> checkpointed(const char* name, const RoaringBitmap& dirty) {
    journal_->calls.emplace_back(name);
    if (journal_->fail_checkpoint) return make_error(vask::StorageError{"checkpoint failed"});
    journal_->checkpoint_dirty.push_back(dirty.to_vector());
    journal_->wal_entries = 0;
    journal_->log.clear();
    return {};
  }

  std::shared_ptr<BackendJournal> journal_;
};

}  // namespace quorvex::store::testing
