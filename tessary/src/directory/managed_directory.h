// The directory the rest of the engine sees: a wrapper that registers files.
//
// `ManagedDirectory` wraps a `MmapDirectory` or a `RamDirectory` and adds:
// - a registry of every file the engine created (`.managed.json`, layout in
//   docs/format/tessary_managed_json.md), so that `garbage_collect` can delete
//   files that no segment uses any more;
// - the footer (footer.h) on every file written through `open_write`, and its
//   check on every file read through `open_read` / `get_file_handle`, whose
//   slices and handles hold the payload only. The check includes the
//   payload's CRC-32 against the one the footer records, so a damaged file
//   is an error naming it before any reader trusts its bytes. A file is
//   checked once per mapping: opening it again while its bytes are still
//   held (every reader of a file shares them) costs no second pass.
// - durability a commit may leave for later: the files of segments finished
//   inside a `LeaveSegmentsUnsynced` scope (sync_batch.h) are noted here
//   unsynced, and a meta.json that is only to be seen by this process's
//   readers is held in memory instead of written (`hold_meta`): reads of
//   meta.json through any copy return it, while the file keeps the last
//   durable commit, which is what a crash leaves. The next write of
//   meta.json replaces both.
// Everything else is forwarded. A path is registered before its file is
// created; names that are valid UTF-8 and start with "." are never
// registered. The first registration into an empty registry also syncs the
// folder, so the new `.managed.json` and the first file's entry are durable.
//
// Thread safety: copies and `box_clone`s share one registry behind a
// reader-writer mutex: exclusive while registering (across the write of
// `.managed.json` and the folder sync) and in the last step of garbage
// collection, shared while garbage collection decides what to delete. Reads
// and writes of file contents never take it.
//
// Errors: the wrapped directory's errors pass through unchanged; a footer
// failure is `OpenReadError::IoError` with the relative path, an index-format
// mismatch `OpenReadError::IncompatibleIndex`, a payload whose CRC-32
// differs from the footer's `OpenReadError::IoError` (invalid data) with
// the relative path, a failed registration in
// `open_write` `OpenWriteError::IoError`, an unreadable `.managed.json`
// `TessaryError::DataCorruption`.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "tessary/src/directory/directory.h"

namespace tessary {

struct GarbageCollectionResult {
  // Paths removed, or found already gone, in the order handled.
  std::vector<std::string> deleted_files;
  // Paths whose deletion failed; they stay registered for the next run.
  std::vector<std::string> failed_to_delete_files;
};

class ManagedDirectory final : public Directory {
 public:
  // Reads `.managed.json` of `directory` (missing: empty registry, nothing
  // written) and wraps it.
  [[nodiscard]] static quorvex::Result<ManagedDirectory, TessaryError> wrap(std::unique_ptr<Directory> directory);

  // A copy shares the registry and holds a clone of the wrapped directory.
  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory& operator=(const ManagedDirectory& other);
  ManagedDirectory(ManagedDirectory&&) noexcept = default;
  ManagedDirectory& operator=(ManagedDirectory&&) noexcept = default;
  ~ManagedDirectory() override = default;

  // Adds `path` to the registry and saves it, unless it is not managed or
  // already registered. On a failed save the path stays in memory, so the
  // next successful save writes it.
  [[nodiscard]] IoResult<void> register_file_as_managed(const std::string& path) const;
  // The same for several paths at once, with at most one save: a writer
  // that is about to create a known set of files registers them together.
  [[nodiscard]] IoResult<void> register_files_as_managed(std::span<const std::string> paths) const;

  // Deletes every registered file that `get_living_files` (called once, while
  // the registry and META_LOCK are held) does not name. An unavailable
  // META_LOCK gives `LockFailure` and deletes nothing; failed deletions are
  // listed in the result, not raised.
  [[nodiscard]] quorvex::Result<GarbageCollectionResult, TessaryError> garbage_collect(
      const std::function<absl::flat_hash_set<std::string>()>& get_living_files) const;

  // The registered paths (a snapshot).
  [[nodiscard]] absl::flat_hash_set<std::string> managed_paths() const;

  // Notes files written but not synced (absolute paths). Past a bound the
  // noted files are synced at once, so that the list stays small when no
  // durable commit comes; that sync's failure is ignored here and the
  // files stay noted.
  void note_unsynced_files(std::vector<std::string> paths) const;
  // Syncs every noted file that still exists and forgets them; on failure
  // they stay noted for the next call.
  [[nodiscard]] IoResult<void> sync_unsynced_files() const;
  // Makes `bytes` what meta.json reads as in this process, without writing
  // the file (header comment).
  void hold_meta(std::vector<std::uint8_t> bytes) const;
  // Whether a meta.json is held in memory.
  [[nodiscard]] bool holds_meta() const;
  // meta.json as the file holds it, whatever is held in memory.
  [[nodiscard]] quorvex::Result<std::vector<std::uint8_t>, OpenReadError> read_saved_meta() const;

  [[nodiscard]] std::unique_ptr<Directory> box_clone() const override;
  [[nodiscard]] std::string fmt() const override;
  [[nodiscard]] quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  [[nodiscard]] quorvex::Result<FileSlice, OpenReadError> open_read(const std::string& path) const override;
  [[nodiscard]] quorvex::Result<void, DeleteError> delete_file(const std::string& path) const override;
  [[nodiscard]] quorvex::Result<bool, OpenReadError> exists(const std::string& path) const override;
  [[nodiscard]] quorvex::Result<WritePtr, OpenWriteError> open_write(const std::string& path) const override;
  [[nodiscard]] quorvex::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const override;
  [[nodiscard]] IoResult<void> atomic_write(const std::string& path,
                                                            std::span<const std::uint8_t> bytes) const override;
  [[nodiscard]] IoResult<void> sync_directory() const override;
  [[nodiscard]] quorvex::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  [[nodiscard]] quorvex::Result<WatchHandle, TessaryError> watch(WatchCallback callback) const override;

 private:
  struct MetaInformation {
    mutable std::shared_mutex lock;
    absl::flat_hash_set<std::string> managed_paths;
    // Files whose payload matched its footer's CRC, with the owner of the
    // bytes that were checked; an entry counts while that owner lives.
    std::mutex verified_lock;
    absl::flat_hash_map<std::string, std::weak_ptr<const void>> verified;
    std::size_t verified_prune_at = 64;
    // Durability left for later (header comment).
    mutable std::mutex deferred_lock;
    std::vector<std::string> unsynced_files;
    std::optional<std::vector<std::uint8_t>> held_meta;
  };

  // Whether `payload` of `path` was checked before, on these very bytes.
  [[nodiscard]] bool payload_verified(const std::string& path, const OwnedBytes& payload) const;
  void note_payload_verified(const std::string& path, const OwnedBytes& payload) const;

  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<MetaInformation> meta)
      : directory_(std::move(directory)), meta_informations_(std::move(meta)) {}

  // Registry held exclusively by the caller.
  [[nodiscard]] IoResult<void> save_managed_paths_locked() const;

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_informations_;
};

// Whether `path` is registered when created: all paths except those that are
// valid UTF-8 and start with ".".
[[nodiscard]] bool is_managed(const std::string& path);

}  // namespace tessary
