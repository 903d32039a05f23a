// The names of every file and directory a database at `path` keeps on disk.
// The store opens, recovers and flushes through these names, and the Python
// layer finds and deletes databases by them; nothing else spells them out.
//
// Pure functions of the path's text; nothing is read from the disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quorvex::store {

// The ending of a storage file's name: "<path>.vask", unless `path` already
// ends in it.
inline constexpr std::string_view STORAGE_FILE_SUFFIX = ".vask";

struct StoragePaths {
  std::filesystem::path storage_file;  // "db.vask" ("db.vask" itself when given)
  std::filesystem::path log;           // "db.wal"
  std::filesystem::path log_meta;      // the log's own metadata file, beside the log
  std::filesystem::path vectors;       // "db.vecs"
  std::filesystem::path records;       // "db.records"
  std::filesystem::path segments;      // "db.segments", the vector index's segment directory
  std::filesystem::path text_index;    // "db/text_index", the text index's directory (see text_index_dir_for)
};

[[nodiscard]] StoragePaths storage_paths(const std::filesystem::path& path);

// The text index's directory: "db/text_index", but "db.vask.text_index" when
// the path names the storage file itself, which cannot hold a directory.
[[nodiscard]] std::filesystem::path text_index_dir_for(const std::filesystem::path& path);

// "db" → "db.segments": the path's text with ".segments" appended.
[[nodiscard]] std::filesystem::path segments_dir_for(const std::filesystem::path& path);

// The most bytes a file system allows in one name.
inline constexpr std::size_t FILE_NAME_MAX = 255;

// The longest name, in bytes, that a file of the database at `path` takes in
// its folder: a vectors file being installed ("db.vecs.<sequence>.new",
// the sequence up to 20 digits) or a file being replaced ("<name>.tmp").
// A database created where this passes `FILE_NAME_MAX` opens, then fails
// a later flush for good.
[[nodiscard]] std::size_t longest_file_name(const std::filesystem::path& path);

}  // namespace quorvex::store
