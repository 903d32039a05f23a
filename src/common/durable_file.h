// Durable replacement of a whole file.
//
// A file that must never be seen half-written is replaced in four steps:
// write the new content to the sibling "<target>.tmp", fsync it, rename it
// over the target, fsync the target's directory. A crash at any point leaves
// either the old or the new content under the target's name (and possibly a
// stale ".tmp", which the next replace overwrites).
//
// `durable_replace` does all of it for content held in memory; writers whose
// replaces differ (another temporary name, a data-only sync, a crash point
// before the rename) pass `ReplaceHooks` and learn which step failed.
// Writers that stream or seek (segment files, the storage file) create the
// ".tmp" at `tmp_sibling_path` themselves, sync it with `sync_fd`, and
// finish with `rename_into_place`.
//
// Errors are `IoError` values; nothing is thrown. Thread safety: the functions
// share no state, but two replaces of the same target at the same time race
// on the one ".tmp" name; callers serialise them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/common/unique_fd.h"

namespace quorvex {

// The target's path with ".tmp" appended ("manifest.json.tmp").
[[nodiscard]] std::filesystem::path tmp_sibling_path(const std::filesystem::path& target);

// fsync (with `data_only`, fdatasync) of an open file, retried while
// interrupted by a signal.
[[nodiscard]] Result<void, IoError> sync_fd(int fd, bool data_only = false);

// Opens the directory `dir` and syncs it as `sync_fd` does, so that the
// renames, creations and deletions inside it are durable. Errors: the OS
// error of the open or of the sync.
[[nodiscard]] Result<void, IoError> sync_directory(const std::filesystem::path& dir, bool data_only = false);

// Opens the directory that holds `path` ("." when the path has no directory
// part) and fsyncs it, so that a rename inside it is durable. Failures are
// ignored: some file systems cannot sync a directory, and the rename it
// follows has already taken effect.
void sync_parent_directory(const std::filesystem::path& path);

// Renames the synced `tmp` over `target`, then syncs the directory. When the
// rename fails, `tmp` is deleted (a failure to delete is ignored), `target`
// is left as it was, and the rename's error is returned.
[[nodiscard]] Result<void, IoError> rename_into_place(const std::filesystem::path& tmp,
                                                      const std::filesystem::path& target);

// Replaces (or creates) `target` with `contents` durably. The ".tmp" sibling
// is created or truncated with permission bits 0666 before the process mask.
// On any failure the target keeps its old content and the ".tmp" is removed.
[[nodiscard]] Result<void, IoError> durable_replace(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> contents);

// The steps of a replace, in order.
enum class ReplaceStep { CreateTemporary, Write, Sync, Close, Rename, SyncDirectory };

struct ReplaceFailure {
  ReplaceStep step;
  IoError error;
};

// What one writer's replaces do differently from the plain one.
struct ReplaceHooks {
  // Creates the temporary file beside `target`, sets `temporary` to its
  // path and returns the descriptor, open for writing. A failure must leave
  // no file of its own behind. Unset: the ".tmp" sibling, created or
  // truncated with permission bits 0666 (a stale one that cannot be opened
  // is deleted).
  std::function<Result<UniqueFd, IoError>(const std::filesystem::path& target,
                                          std::filesystem::path& temporary)>
      create_temporary;
  // fdatasync instead of fsync, for the file and its directory.
  bool data_only = false;
  // A crash point (quorvex::crash_points) reached once the temporary file is
  // synced and closed, just before the rename; none when null.
  const char* before_rename = nullptr;
};

// The replace with `hooks`, reporting the step that failed. Before the
// rename, a failure deletes the temporary file and leaves the target as it
// was; a failed rename deletes it too. A SyncDirectory failure (the folder
// could not be opened or synced) comes after the rename: the target already
// holds the new content, which a power loss may still undo.
[[nodiscard]] Result<void, ReplaceFailure> durable_replace(const std::filesystem::path& target,
                                                           std::span<const std::uint8_t> contents,
                                                           const ReplaceHooks& hooks);

}  // namespace quorvex
