/*
 * Wraps another Directory, recording the files created through it and checking the files opened
 * through it. open_write and atomic_write enter the path in the registry before they touch the
 * file, and garbage_collect later deletes the recorded paths that are no longer living. Files from
 * open_write end in a footer that open_read checks and cuts off; files from atomic_write carry
 * none and are read back with atomic_read. Copies share one MetaInformation, in which lock guards
 * the path set, verified_lock the record of checked payloads, and deferred_lock the held meta.json
 * and the list of files awaiting a sync.
 */
#include "tessary/src/directory/managed_directory.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"
#include "src/common/utf8.h"
#include "tessary/common/json.h"
#include "tessary/common/json_record.h"
#include "tessary/src/directory/footer.h"
#include "tessary/src/directory/io_util.h"
#include "tessary/src/directory/sync_batch.h"

namespace tessary {
namespace {

// Replaces each invalid sequence by U+FFFD, as a lossy UTF-8 decoder does.
std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto error = quorvex::find_utf8_error(bytes);
    if (!error) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, error->valid_up_to));
    out.append(REPLACEMENT);
    // Without an error length the whole remainder is replaced by a single U+FFFD. With one, only
    // the bad bytes go: for 'a', 0xFF, 'b' the loop appends 'a' and U+FFFD, drops two bytes and
    // continues at 'b'.
    const std::size_t skip = error->error_len.value_or(bytes.size() - error->valid_up_to);
    bytes.remove_prefix(error->valid_up_to + skip);
  }
  return out;
}

// Expects a JSON array of strings. Repeated paths collapse into one, and a single element of
// another type fails the whole parse.
json::Result<absl::flat_hash_set<std::string>> parse_managed_paths(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  const json::Array* array = value.as_array();
  if (array == nullptr) return quorvex::make_error(json::invalid_type(value, "a sequence"));
  absl::flat_hash_set<std::string> paths;
  for (const json::Value& element : *array) {
    ASSIGN_OR_RETURN(std::string path, json::read_string(element));
    paths.insert(std::move(path));
  }
  return paths;
}

}  // namespace

// False only for valid UTF-8 names that start with a dot, such as .managed.json and the lock
// files, so these are not registered and never collected. An empty path, or a dot name with
// invalid UTF-8, counts as managed.
bool is_managed(const std::string& path) {
  return !(!path.empty() && path.front() == '.' && quorvex::is_valid_utf8(path));
}

// A missing registry file is normal for a new index and leaves the path set empty. Any other read
// failure, or content that does not parse, fails the call: starting from an empty set would lose
// track of the files already recorded.
quorvex::Result<ManagedDirectory, TessaryError> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<MetaInformation>();
  auto content = directory->atomic_read(MANAGED_FILEPATH);
  if (content) {
    const std::string text = decode_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    auto paths = parse_managed_paths(text);
    if (!paths) {
      return quorvex::make_error(TessaryError::data_corruption(
          MANAGED_FILEPATH, "Managed file cannot be deserialized: " + paths.error().debug_string() + ". "));
    }
    meta->managed_paths = std::move(*paths);
  } else if (const auto* incompatible = std::get_if<OpenReadError::IncompatibleIndex>(&content.error().variant())) {
    return quorvex::make_error(TessaryError(incompatible->incompatibility));
  } else if (!is_file_does_not_exist(content.error())) {
    return quorvex::make_error(TessaryError(std::move(content.error())));
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

// The storage handle is cloned but the MetaInformation is shared, so a path registered or a
// meta.json held through one copy is seen by all of them, under the same locks.
ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->box_clone()), meta_informations_(other.meta_informations_) {}

ManagedDirectory& ManagedDirectory::operator=(const ManagedDirectory& other) {
  if (this != &other) {
    directory_ = other.directory_->box_clone();
    meta_informations_ = other.meta_informations_;
  }
  return *this;
}

absl::flat_hash_set<std::string> ManagedDirectory::managed_paths() const {
  std::shared_lock<std::shared_mutex> lock(meta_informations_->lock);
  return meta_informations_->managed_paths;
}

// The caller must hold the registry lock, which is not taken here. The set is written whole, in no
// particular order, and one path with invalid UTF-8 fails the save before anything is written.
IoResult<void> ManagedDirectory::save_managed_paths_locked() const {
  json::Value array = json::Value::array();
  for (const std::string& path : meta_informations_->managed_paths) {
    if (!quorvex::is_valid_utf8(path)) {
      return quorvex::make_error(IoError(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
    }
    array.push(path);
  }
  auto text = json::to_string(array);
  if (!text) return quorvex::make_error(io_error_from_json(text.error()));
  text->push_back('\n');
  return directory_->atomic_write(MANAGED_FILEPATH,
                                  std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

IoResult<void> ManagedDirectory::register_file_as_managed(const std::string& path) const {
  return register_files_as_managed(std::span<const std::string>(&path, 1));
}

IoResult<void> ManagedDirectory::register_files_as_managed(std::span<const std::string> paths) const {
  std::unique_lock<std::shared_mutex> lock(meta_informations_->lock);
  const bool was_empty = meta_informations_->managed_paths.empty();
  bool added = false;
  for (const std::string& path : paths) {
    // insert reports whether the path is new, so a batch of known or unmanaged paths costs no disk
    // write.
    if (is_managed(path) && meta_informations_->managed_paths.insert(path).second) added = true;
  }
  // One durable save covers the whole batch: each save replaces the
  // registry file and syncs it and the folder.
  if (!added) return {};
  TRY(save_managed_paths_locked());
  // When the set was empty, this save may be the one that creates the registry file, so its name
  // is made durable as well.
  if (was_empty) TRY(directory_->sync_directory());
  return {};
}

quorvex::Result<GarbageCollectionResult, TessaryError> ManagedDirectory::garbage_collect(
    const std::function<absl::flat_hash_set<std::string>()>& get_living_files) const {
  std::vector<std::string> files_to_delete;
  {
    // Registration needs this lock exclusively, so no path can join the set between the listing of
    // living files and the scan below. get_living_files runs with both locks held and so must not
    // register files in this directory.
    std::shared_lock<std::shared_mutex> registry(meta_informations_->lock);
    auto meta_lock_guard = directory_->acquire_lock(META_LOCK);
    if (!meta_lock_guard) {
      return quorvex::make_error(TessaryError::lock_failure(std::move(meta_lock_guard.error()), std::nullopt));
    }
    const absl::flat_hash_set<std::string> living = get_living_files();
    for (const std::string& path : meta_informations_->managed_paths) {
      if (!living.contains(path)) files_to_delete.push_back(path);
    }
    // META_LOCK is released before the registry, as the guard is destroyed
    // first.
  }
  GarbageCollectionResult result;
  // Deletion runs with no lock held, so slow storage does not hold up registrations or readers of
  // META_LOCK.
  for (std::string& path : files_to_delete) {
    auto deleted = directory_->delete_file(path);
    // A file that is already gone counts as deleted, so its stale name leaves the registry. This
    // clears names whose file was never created or was removed through delete_file. Files that
    // fail to delete stay registered and are tried again by the next collection.
    if (deleted || deleted.error().kind == DeleteError::Kind::FileDoesNotExist) {
      result.deleted_files.push_back(std::move(path));
    } else {
      result.failed_to_delete_files.push_back(std::move(path));
    }
  }
  if (!result.deleted_files.empty()) {
    std::unique_lock<std::shared_mutex> registry(meta_informations_->lock);
    for (const std::string& path : result.deleted_files) meta_informations_->managed_paths.erase(path);
    // The deletions are made durable before the shorter registry is saved. In the other order, a
    // crash could bring a file back after its name was forgotten, and no later collection would
    // find it.
    if (auto synced = directory_->sync_directory(); !synced) {
      return quorvex::make_error(TessaryError(std::move(synced.error())));
    }
    if (auto saved = save_managed_paths_locked(); !saved) {
      return quorvex::make_error(TessaryError(std::move(saved.error())));
    }
  }
  return result;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::make_unique<ManagedDirectory>(*this);
}

std::string ManagedDirectory::fmt() const {
  std::vector<std::string> paths;
  {
    // The paths are copied out so that the formatting below runs without the lock.
    std::shared_lock<std::shared_mutex> lock(meta_informations_->lock);
    paths.assign(meta_informations_->managed_paths.begin(), meta_informations_->managed_paths.end());
  }
  std::string text = "ManagedDirectory { directory: " + directory_->fmt() +
                     ", meta_informations: MetaInformation { managed_paths: {";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += ", ";
    text += quorvex::debug_str(paths[i]);
  }
  text += "} } }";
  return text;
}

// Goes through open_read, so the handle covers the checked payload and its length leaves out the
// footer.
quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const std::string& path) const {
  ASSIGN_OR_RETURN(FileSlice payload, open_read(path));
  return std::shared_ptr<const FileHandle>(std::make_shared<const FileSlice>(std::move(payload)));
}

quorvex::Result<FileSlice, OpenReadError> ManagedDirectory::open_read(const std::string& path) const {
  ASSIGN_OR_RETURN(FileSlice file, directory_->open_read(path));
  auto extracted = Footer::extract_footer(file);
  if (!extracted) return quorvex::make_error(open_read_io_error(std::move(extracted.error()), path));
  auto& [footer, payload] = *extracted;
  // The version is judged before the payload is read, so an unsupported file reports
  // IncompatibleIndex rather than a checksum error.
  if (auto compatible = footer.is_compatible(); !compatible) {
    return quorvex::make_error(OpenReadError(OpenReadError::IncompatibleIndex{std::move(compatible.error())}));
  }
  auto bytes = payload.read_bytes();
  if (!bytes) return quorvex::make_error(open_read_io_error(std::move(bytes.error()), path));
  // The CRC covers the whole payload, so it is skipped when these same bytes in memory have
  // already passed for this path.
  if (!payload_verified(path, *bytes)) {
    if (auto matched = footer.check_crc(bytes->as_slice()); !matched) {
      return quorvex::make_error(open_read_io_error(std::move(matched.error()), path));
    }
    note_payload_verified(path, *bytes);
  }
  // payload is a binding into extracted, so without std::move the return would copy the slice.
  return std::move(payload);
}

bool ManagedDirectory::payload_verified(const std::string& path, const OwnedBytes& payload) const {
  // Bytes without an owner have no identity to compare, so their CRC is computed at every open.
  if (payload.owner() == nullptr) return false;
  const std::lock_guard lock(meta_informations_->verified_lock);
  const auto found = meta_informations_->verified.find(path);
  if (found == meta_informations_->verified.end()) return false;
  // The same control block as a live owner: the very bytes checked before.
  const std::weak_ptr<const void>& checked = found->second;
  // Neither owner ordering before the other means that both share one control block. If the file
  // was replaced or loaded again, the owner differs and the CRC is computed afresh.
  return !checked.expired() && !checked.owner_before(payload.owner()) && !payload.owner().owner_before(checked);
}

void ManagedDirectory::note_payload_verified(const std::string& path, const OwnedBytes& payload) const {
  if (payload.owner() == nullptr) return;
  MetaInformation& meta = *meta_informations_;
  const std::lock_guard lock(meta.verified_lock);
  // A weak pointer, so remembering a payload does not keep its bytes in memory.
  meta.verified.insert_or_assign(path, std::weak_ptr<const void>(payload.owner()));
  if (meta.verified.size() > meta.verified_prune_at) {
    absl::erase_if(meta.verified, [](const auto& entry) { return entry.second.expired(); });
    // The limit follows the number of live entries, which keeps full sweeps rare: with 100 left
    // the next sweep comes at the 201st entry, with 10 left at the 65th.
    meta.verified_prune_at = std::max<std::size_t>(64, 2 * meta.verified.size());
  }
}

quorvex::Result<void, DeleteError> ManagedDirectory::delete_file(const std::string& path) const {
  // The name stays in the registry; garbage_collect drops it once it finds the file missing.
  return directory_->delete_file(path);
}

quorvex::Result<bool, OpenReadError> ManagedDirectory::exists(const std::string& path) const {
  return directory_->exists(path);
}

quorvex::Result<WritePtr, OpenWriteError> ManagedDirectory::open_write(const std::string& path) const {
  // Registered before the file exists: a crash in between leaves a name without a file, which
  // garbage_collect clears. The other order could leave a file that nothing records.
  if (auto registered = register_file_as_managed(path); !registered) {
    return quorvex::make_error(open_write_io_error(std::move(registered.error()), path));
  }
  ASSIGN_OR_RETURN(WritePtr writer, directory_->open_write(path));
  // Bytes already in the buffer would reach the file without passing through the FooterProxy and
  // would be missing from its CRC.
  quorvex::check_invariant(writer.buffered() == 0, "buffer should be empty");
  auto file_writer = std::move(writer).into_inner();
  if (!file_writer) return quorvex::make_error(open_write_io_error(std::move(file_writer.error()), path));
  return WritePtr(std::make_unique<FooterProxy>(std::move(*file_writer)));
}

quorvex::Result<std::vector<std::uint8_t>, OpenReadError> ManagedDirectory::atomic_read(
    const std::string& path) const {
  if (path == META_FILEPATH) {
    std::lock_guard lock(meta_informations_->deferred_lock);
    // A held meta.json wins over the one on disk, so readers of any copy see the newest state
    // before it is saved. read_saved_meta bypasses it.
    if (meta_informations_->held_meta) return *meta_informations_->held_meta;
  }
  return directory_->atomic_read(path);
}

IoResult<void> ManagedDirectory::atomic_write(const std::string& path,
                                                              std::span<const std::uint8_t> bytes) const {
  TRY(register_file_as_managed(path));
  TRY(directory_->atomic_write(path, bytes));
  // The file now holds a meta.json at least as new as the one held.
  if (path == META_FILEPATH) {
    // Dropped only after the write succeeded; if it fails, the held bytes remain what atomic_read
    // returns.
    std::lock_guard lock(meta_informations_->deferred_lock);
    meta_informations_->held_meta.reset();
  }
  return {};
}

void ManagedDirectory::note_unsynced_files(std::vector<std::string> paths) const {
  // About 170 commits' segments: a few kilobytes of paths, synced in one go.
  constexpr std::size_t SYNC_AT = 1024;
  {
    std::lock_guard lock(meta_informations_->deferred_lock);
    std::vector<std::string>& noted = meta_informations_->unsynced_files;
    noted.insert(noted.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
    // The 1024th noted path triggers the sync; below that the paths only accumulate. The scope
    // ends first because sync_unsynced_files takes deferred_lock itself.
    if (noted.size() < SYNC_AT) return;
  }
  (void)sync_unsynced_files();
}

IoResult<void> ManagedDirectory::sync_unsynced_files() const {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(meta_informations_->deferred_lock);
    // Taking the whole list at once lets other threads go on noting files while the slow sync runs
    // without the lock.
    paths.swap(meta_informations_->unsynced_files);
  }
  if (paths.empty()) return {};
  IoResult<void> synced = sync_paths(paths);
  if (!synced) {
    std::lock_guard lock(meta_informations_->deferred_lock);
    std::vector<std::string>& noted = meta_informations_->unsynced_files;
    // Appended rather than swapped back, since new paths may have been noted during the sync.
    noted.insert(noted.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  }
  return synced;
}

// Replaces any bytes held before and touches no file, so the content lives only in memory until
// meta.json is written with atomic_write.
void ManagedDirectory::hold_meta(std::vector<std::uint8_t> bytes) const {
  std::lock_guard lock(meta_informations_->deferred_lock);
  meta_informations_->held_meta = std::move(bytes);
}

bool ManagedDirectory::holds_meta() const {
  std::lock_guard lock(meta_informations_->deferred_lock);
  return meta_informations_->held_meta.has_value();
}

quorvex::Result<std::vector<std::uint8_t>, OpenReadError> ManagedDirectory::read_saved_meta() const {
  return directory_->atomic_read(META_FILEPATH);
}

IoResult<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

quorvex::Result<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const Lock& lock) const {
  // Left to the wrapped directory, so a lock taken here also excludes users of that directory who
  // do not go through this wrapper.
  return directory_->acquire_lock(lock);
}

quorvex::Result<WatchHandle, TessaryError> ManagedDirectory::watch(WatchCallback callback) const {
  // Changes are reported by the wrapped directory, so hold_meta alone runs no callback.
  return directory_->watch(std::move(callback));
}

}  // namespace tessary
