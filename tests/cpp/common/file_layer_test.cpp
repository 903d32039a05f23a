// The shared file layer's read and write loops, directory sync, writable mapping and fault hook.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/common/crash_points.h"
#include "src/common/durable_file.h"
#include "src/common/read_all.h"
#include "src/common/unique_fd.h"
#include "src/common/writable_mapping.h"
#include "src/common/write_all.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex {
namespace {

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Opens the file by its path on a stream of its own, so checking the content leaves the position
// of the descriptor under test alone.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes it
// before `open` runs. It also truncates an existing file, so a path used for several cases starts
// each one with just `content`.
UniqueFd open_with(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
}

TEST(WriteAllAt, WritesBothPartsAtTheOffsetWithoutMovingThePosition) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    std::uint64_t offset;
    std::string expected;
  };
  // Each case starts from eight dots. The second part follows the first directly: "ab" at offset 2
  // fills bytes 2 and 3, "cd" bytes 4 and 5. A write at 9 leaves byte 8 as a gap that reads as
  // zero; that '\0' is appended as a character because a string built from a literal would end at
  // it.
  const std::vector<Case> cases = {
      {"both parts inside", "ab", "cd", 2, "..abcd.."},
      {"first part only", "xyz", "", 0, "xyz....."},
      {"second part only", "", "q", 7, ".......q"},
      {"past the end grows the file", "12", "34", 9, std::string("........") + '\0' + "1234"},
      {"nothing", "", "", 3, "........"},
  };
  test_support::TempDir dir("quorvex-write-at");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "file";
    UniqueFd fd = open_with(path, "........");
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(write_all_at(fd.get(), c.offset, bytes(c.first), bytes(c.second)));
    // Seeking by 0 from the current position only reports it; a loop built on plain `write` would
    // have moved it.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    EXPECT_EQ(read(path), c.expected);
  }
  auto bad = write_all_at(-1, 0, bytes("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().os_code(), EBADF);
}

TEST(ReadAll, ReadsUntilTheBufferIsFullOrTheFileEnds) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t wanted;
    std::string read;  // what read_full_at gives; read_exactly_at fails when shorter than wanted
  };
  // The file has eight bytes, so 5 wanted at offset 6 give "gh": a short count from
  // `read_full_at`, an error from `read_exactly_at`. Wanting 0 bytes succeeds in both.
  const std::vector<Case> cases = {
      {"inside", 2, 3, "cde"},
      {"up to the end", 4, 4, "efgh"},
      {"across the end", 6, 5, "gh"},
      {"at the end", 8, 2, ""},
      {"past the end", 20, 1, ""},
      {"nothing wanted", 3, 0, ""},
  };
  test_support::TempDir dir("quorvex-read-all");
  const UniqueFd fd = open_with(dir / "file", "abcdefgh");
  ASSERT_TRUE(fd.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(c.wanted, '.');
    const auto full = read_full_at(fd.get(), c.offset, out);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*full)), c.read);
    const auto exact = read_exactly_at(fd.get(), c.offset, out);
    if (c.read.size() == c.wanted) {
      EXPECT_TRUE(exact.has_value());
    } else {
      ASSERT_FALSE(exact.has_value());
      EXPECT_EQ(exact.error().kind(), IoErrorKind::UnexpectedEof);
    }
  }
  // Positional reads leave the file position where it was: read_some
  // starts at the beginning and gives 0 once the file is consumed.
  std::vector<std::uint8_t> piece(5);
  auto some = read_some(fd.get(), piece);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(std::string(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*some)), "abcde");
  // Eight bytes through a five-byte buffer come as 5, 3 and 0. This second read overwrites just
  // the first three, leaving "fghde", so the count and not the buffer's size must bound what is
  // compared.
  some = read_some(fd.get(), piece);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(std::string(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*some)), "fgh");
  some = read_some(fd.get(), piece);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, 0u);

  // A folder can be opened for reading, yet `read` on it fails, which gives a valid descriptor
  // whose reads report an error.
  const UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  for (const auto& failed : {read_full_at(directory.get(), 0, piece), read_some(directory.get(), piece)}) {
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_code(), EISDIR);
  }
}

TEST(SyncDirectory, SyncsAFolderAndReportsOneThatCannotBeOpened) {
  test_support::TempDir dir("quorvex-sync-dir");
  for (const bool data_only : {false, true}) {
    EXPECT_TRUE(sync_directory(dir.path(), data_only).has_value());
    const auto missing = sync_directory(dir / "missing", data_only);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    std::ofstream(dir / "file") << "x";
    const auto not_a_folder = sync_directory(dir / "file", data_only);
    ASSERT_FALSE(not_a_folder.has_value());
    EXPECT_EQ(not_a_folder.error().os_code(), ENOTDIR);
  }
}

TEST(WritableMapping, StoresReachTheFileAndRangesAreChecked) {
  test_support::TempDir dir("quorvex-writable-map");
  const auto path = dir / "file";
  const long page = ::sysconf(_SC_PAGESIZE);
  // `sysconf` returns -1 on failure, and the range mapped below, bytes page + 3 up to page + 8,
  // must fit inside the second page.
  ASSERT_GT(page, 8);
  UniqueFd fd = open_with(path, std::string(static_cast<std::size_t>(page) * 2, '.'));
  ASSERT_TRUE(fd.valid());

  // A range that starts inside the second page: data() points at its first
  // byte, and syncs of any part of it are accepted.
  const auto offset = static_cast<std::uint64_t>(page) + 3;
  // `mmap` takes only page-aligned file offsets. With 4096-byte pages this range starts at 4099,
  // and the 3 bytes before it in the page must not show in `data()` or `size()`.
  auto mapped = WritableMapping::map_file(fd.get(), offset, 5);
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->size(), 5u);
  std::copy_n("HELLO", 5, mapped->data());
  EXPECT_TRUE(mapped->sync_range(0, 5));
  EXPECT_TRUE(mapped->sync_range(4, 100, /*wait=*/false));
  EXPECT_TRUE(mapped->sync_range(9, 1));  // past the end: nothing to do
  EXPECT_EQ(read(path).substr(offset, 5), "HELLO");
  EXPECT_EQ(std::string(mapped->bytes().begin(), mapped->bytes().end()), "HELLO");

  WritableMapping moved = std::move(*mapped);
  EXPECT_TRUE(mapped->empty());
  moved.unmap();
  EXPECT_TRUE(moved.empty());

  // `mmap` refuses a length of 0, so an empty range has to yield an empty mapping instead of an
  // error.
  auto empty = WritableMapping::map_file(fd.get(), 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(empty->sync_range(0, 1));

  // The range begins on the file's last byte and ends one past it. That extra byte lies on a page
  // wholly beyond the file, where an access would raise SIGBUS, so the range is refused up front.
  auto beyond = WritableMapping::map_file(fd.get(), static_cast<std::uint64_t>(page) * 2 - 1, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(beyond.error().to_string(), "mapping range extends past the end of the file");
}

TEST(FaultHandler, InjectsTheReturnedErrnoUntilRemoved) {
  EXPECT_EQ(crash_points::fault_for(crash_points::FileOp::Write, "/a/file"), 0);
  std::vector<std::string> seen;
  crash_points::set_fault_handler([&](crash_points::FileOp op, const std::string& path) {
    seen.push_back(path);
    return op == crash_points::FileOp::Sync ? EIO : 0;
  });
  EXPECT_EQ(crash_points::fault_for(crash_points::FileOp::Write, "/a/file"), 0);
  EXPECT_EQ(crash_points::fault_for(crash_points::FileOp::Sync, "/a/other"), EIO);
  // The handler captures `seen` by reference and stays set until replaced, so it must go before
  // the test returns. The checks above are EXPECTs, which let a failing test still reach this
  // line.
  crash_points::set_fault_handler({});
  EXPECT_EQ(crash_points::fault_for(crash_points::FileOp::Sync, "/a/other"), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/file", "/a/other"}));
}

}  // namespace
}  // namespace quorvex
