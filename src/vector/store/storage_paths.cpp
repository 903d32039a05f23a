#include "src/vector/store/storage_paths.h"

#include "src/vask/vask_file.h"
#include "src/vask/wal.h"

namespace quorvex::store {

StoragePaths storage_paths(const std::filesystem::path& path) {
  StoragePaths paths;
  paths.storage_file = vask::VaskFile::compute_vask_path(path);
  paths.log = vask::VaskFile::compute_wal_path(path);
  paths.log_meta = vask::wal::meta_path(paths.log);
  paths.vectors = vask::VaskFile::compute_vecs_path(path);
  paths.records = vask::VaskFile::compute_records_path(path);
  paths.segments = segments_dir_for(path);
  paths.text_index = text_index_dir_for(path);
  return paths;
}

std::filesystem::path text_index_dir_for(const std::filesystem::path& path) {
  if (vask::VaskFile::compute_vask_path(path) == path) return std::filesystem::path(path.native() + ".text_index");
  return path / "text_index";
}

std::filesystem::path segments_dir_for(const std::filesystem::path& path) {
  return std::filesystem::path(path.native() + ".segments");
}

}  // namespace quorvex::store
