/*
 * Derives each on-disk name from the database path alone: `storage_paths` takes the file names
 * from `VaskFile` and the two directories from the helpers below, and `longest_file_name` measures
 * the names it gathered.
 */
#include "src/vector/store/storage_paths.h"

#include <algorithm>

#include "src/vask/vask_file.h"
#include "src/vask/wal.h"

namespace quorvex::store {

StoragePaths storage_paths(const std::filesystem::path& path) {
  StoragePaths paths;
  paths.storage_file = vask::VaskFile::compute_vask_path(path);
  paths.log = vask::VaskFile::compute_wal_path(path);
  // Built from the log's path, so `paths.log` must be set first.
  paths.log_meta = vask::wal::meta_path(paths.log);
  paths.vectors = vask::VaskFile::compute_vecs_path(path);
  paths.records = vask::VaskFile::compute_records_path(path);
  paths.segments = segments_dir_for(path);
  paths.text_index = text_index_dir_for(path);
  return paths;
}

std::filesystem::path text_index_dir_for(const std::filesystem::path& path) {
  // An unchanged result means `path` already names the storage file, so the suffix is appended to
  // the text instead of adding a component.
  if (vask::VaskFile::compute_vask_path(path) == path) return std::filesystem::path(path.native() + ".text_index");
  return path / "text_index";
}

std::filesystem::path segments_dir_for(const std::filesystem::path& path) {
  return std::filesystem::path(path.native() + ".segments");
}

std::size_t longest_file_name(const std::filesystem::path& path) {
  constexpr std::size_t SEQUENCE_DIGITS = 20;  // a u64 in decimal
  constexpr std::size_t INSTALL_SUFFIX = 1 + SEQUENCE_DIGITS + 4;  // ".<sequence>.new"
  constexpr std::size_t REPLACEMENT_SUFFIX = 4;  // ".tmp"
  const StoragePaths paths = storage_paths(path);
  // The vectors file gets the longer suffix: "db.vecs" counts 7 + 25 = 32 bytes, while
  // "db.segments" below counts 11 + 4 = 15.
  std::size_t longest = paths.vectors.filename().native().size() + INSTALL_SUFFIX;
  for (const std::filesystem::path* file :
       {&paths.storage_file, &paths.log, &paths.log_meta, &paths.records, &paths.segments, &paths.text_index}) {
    longest = std::max(longest, file->filename().native().size() + REPLACEMENT_SUFFIX);
  }
  return longest;
}

}  // namespace quorvex::store
