/*
 * Pins how a database path maps to the paths of its files. Expected names are first spelled out by
 * hand, then compared with those a newly created storage file reports, so the two sources of names
 * cannot drift apart. The last test covers the length of the longest file name.
 */
#include "src/vector/store/storage_paths.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/vask/vask_file.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

namespace fs = std::filesystem;

TEST(StoragePathsTest, NamesEveryFileOfADatabase) {
  struct Case {
    fs::path path;
    // Filled by position, so each row below must follow the field order of StoragePaths.
    StoragePaths expected;
  };
  // A path already ending in ".vask" is kept whole and the other suffixes follow it; otherwise the
  // suffix is appended, so "a.b" gives "a.b.vask" and ".b" is not replaced. The text index of
  // "data/x.vask" sits beside it, since that path is a file and cannot also be a folder.
  const std::vector<Case> cases = {
      {"db",
       {"db.vask", "db.wal", "db.wal.meta", "db.vecs", "db.records", "db.segments", "db/text_index"}},
      {"data/x.vask",
       {"data/x.vask", "data/x.vask.wal", "data/x.vask.wal.meta", "data/x.vask.vecs", "data/x.vask.records",
        "data/x.vask.segments", "data/x.vask.text_index"}},
      {"a.b",
       {"a.b.vask", "a.b.wal", "a.b.wal.meta", "a.b.vecs", "a.b.records", "a.b.segments", "a.b/text_index"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const StoragePaths paths = storage_paths(c.path);
    EXPECT_EQ(paths.storage_file, c.expected.storage_file);
    EXPECT_EQ(paths.log, c.expected.log);
    EXPECT_EQ(paths.log_meta, c.expected.log_meta);
    EXPECT_EQ(paths.vectors, c.expected.vectors);
    EXPECT_EQ(paths.records, c.expected.records);
    EXPECT_EQ(paths.segments, c.expected.segments);
    EXPECT_EQ(paths.text_index, c.expected.text_index);
    EXPECT_TRUE(paths.storage_file.string().ends_with(STORAGE_FILE_SUFFIX));
  }
}

// The names are the ones the storage file itself uses: a created database's
// files are exactly where `storage_paths` says.
TEST(StoragePathsTest, MatchesTheFilesACreatedDatabaseWrites) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "db";
  auto file = vask::VaskFile::create(path, 2);
  // Stops the test here on failure, because the checks below dereference `file`.
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  const StoragePaths paths = storage_paths(path);
  EXPECT_EQ(file->path(), paths.storage_file);
  EXPECT_EQ(file->vec_path(), paths.vectors);
  EXPECT_EQ(file->records_path(), paths.records);
  EXPECT_EQ(file->wal().path(), paths.log);
  EXPECT_TRUE(fs::exists(paths.storage_file));
}

// The longest name is a vectors file being installed, "<name>.vecs." and a
// sequence of up to 20 digits, then ".new", whichever spelling names the
// database.
TEST(StoragePathsTest, LongestFileNameIsThatOfAVectorsFileBeingInstalled) {
  struct Case {
    const char* path;
    std::size_t longest;
  };
  // 30 is 6 for ".vecs.", 20 digits and 4 for ".new". Folders do not count, while a ".vask" in the
  // given path does: 7 + 30.
  const Case cases[] = {
      {"db", 2 + 30},
      {"/some/folder/db", 2 + 30},
      {"db.vask", 7 + 30},
      {"a.b", 3 + 30},
  };
  for (const Case& c : cases) EXPECT_EQ(longest_file_name(c.path), c.longest) << c.path;
  // One character past the limit must be reported as such, not clamped.
  const std::string at_limit(FILE_NAME_MAX - 30, 'n');
  EXPECT_EQ(longest_file_name(at_limit), FILE_NAME_MAX);
  EXPECT_EQ(longest_file_name(at_limit + "n"), FILE_NAME_MAX + 1);
}

}  // namespace
}  // namespace quorvex::store
