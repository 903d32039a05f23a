// Rows served from a file: the chunks a file repeats move to a read-only map
// of it at the same addresses, the others stay in memory, and nothing is
// left depending on a file the container has let go of.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/float_rows.h"
#include "src/common/unique_fd.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex {
namespace {

using test_support::TempDir;

// Eight floats a row, 128 rows a chunk: one 4 KiB page per chunk.
constexpr std::uint32_t WIDTH = 8;
constexpr std::uint32_t CHUNK_ROWS = 128;
constexpr std::size_t CHUNK_BYTES = std::size_t{CHUNK_ROWS} * WIDTH * sizeof(float);

float value_at(std::uint64_t row, std::uint32_t column) {
  return static_cast<float>(row) * 16.0f + static_cast<float>(column) + 0.25f;
}

std::vector<float> row_of(std::uint64_t row, std::uint32_t width = WIDTH) {
  std::vector<float> values(width);
  for (std::uint32_t c = 0; c < width; ++c) values[c] = value_at(row, c);
  return values;
}

void append_rows(FloatRows& rows, std::uint64_t count) {
  for (std::uint64_t i = rows.size(), end = rows.size() + count; i < end; ++i) (void)rows.append(row_of(i, rows.width()));
}

// A file holding rows [0, count) as `append_rows` writes them, row
// `zeroed` (if any) all zeros as a rebuilt file holds a tombstoned row.
UniqueFd write_rows_file(const std::string& path, std::uint64_t count, std::uint32_t width = WIDTH,
                         std::optional<std::uint64_t> zeroed = std::nullopt) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::vector<float> row = i == zeroed ? std::vector<float>(width, 0.0f) : row_of(i, width);
      out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
    }
  }
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
}

// Every row still at its address and with its values.
void expect_rows_intact(const FloatRows& rows, const std::vector<const float*>& addresses, const std::string& context) {
  ASSERT_EQ(rows.size(), addresses.size()) << context;
  for (std::uint64_t i = 0; i < addresses.size(); ++i) {
    ASSERT_EQ(rows.row(i), addresses[i]) << context << ": row " << i << " moved";
    const std::span<const float> row = rows.row_span(i);
    ASSERT_EQ(std::vector<float>(row.begin(), row.end()), row_of(i, rows.width())) << context << ": row " << i;
  }
}

std::vector<const float*> addresses_of(const FloatRows& rows) {
  std::vector<const float*> out;
  for (std::uint64_t i = 0; i < rows.size(); ++i) out.push_back(rows.row(i));
  return out;
}

// How many lines of the process's map name `path`.
int maps_naming(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find(path) != std::string::npos ? 1 : 0;
  return count;
}

// The resident bytes of the process's maps of `path`.
std::size_t resident_naming(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  std::size_t bytes = 0;
  bool naming = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with("Rss:")) {
      if (naming) bytes += std::stoull(line.substr(4)) * 1024;
    } else if (!line.empty() && line.find(':') != std::string::npos && line.find('-') < line.find(' ')) {
      naming = line.find(path) != std::string::npos;
    }
  }
  return bytes;
}

// How many of the process's descriptors are open on `path`.
int descriptors_naming(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    count += std::filesystem::read_symlink(entry.path(), ec) == path ? 1 : 0;
  }
  return count;
}

TEST(FloatRowsFile, ServesTheWholeChunksTheFileRepeatsAtTheSameAddresses) {
  if (::sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the chunks of this test are 4 KiB pages";
  struct Case {
    const char* name;
    std::uint64_t file_rows;
    std::uint64_t committed_rows;
    std::optional<std::uint64_t> differing_row;
    std::uint32_t width;
    std::uint64_t served;
  };
  // 600 rows: four whole chunks and a part of a fifth, which stays in memory.
  const Case cases[] = {
      {"the whole file", 600, 600, std::nullopt, WIDTH, 4},
      {"a committed prefix shorter than the file", 600, 300, std::nullopt, WIDTH, 2},
      {"a row the file does not repeat", 600, 600, 200, WIDTH, 3},
      {"a file shorter than its committed length", 260, 600, std::nullopt, WIDTH, 2},
      {"chunks of part of a page", 600, 600, std::nullopt, 3, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    FloatRows rows(c.width, CHUNK_ROWS);
    append_rows(rows, 600);
    const std::vector<const float*> addresses = addresses_of(rows);
    const std::size_t in_memory = rows.memory_usage();
    const UniqueFd fd = write_rows_file(dir.file("rows"), c.file_rows, c.width, c.differing_row);
    ASSERT_GE(fd.get(), 0);

    EXPECT_EQ(rows.serve_from_file(fd.get(), c.committed_rows), c.served) << c.name;
    EXPECT_EQ(rows.chunks_served_from_file(), c.served) << c.name;
    EXPECT_EQ(in_memory - rows.memory_usage(), c.served * CHUNK_BYTES) << c.name;
    expect_rows_intact(rows, addresses, c.name);
  }
}

// The chunk rows are still appended to: the whole pages of it that the
// file holds are served from the file too, and are handed back when that
// chunk is compared again.
TEST(FloatRowsFile, ThePartlyHeldChunkServesItsWholePagesFromTheFile) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (page != 4096) GTEST_SKIP() << "the chunks of this test are four 4 KiB pages";
  // 512 rows of 32 bytes a chunk: 1000 rows fill one chunk and 488 rows
  // (three whole pages and a part) of the next.
  constexpr std::uint32_t PART_CHUNK_ROWS = 512;
  constexpr std::size_t PART_CHUNK_BYTES = std::size_t{PART_CHUNK_ROWS} * WIDTH * sizeof(float);
  struct Case {
    const char* name;
    std::uint64_t committed_rows;
    std::optional<std::uint64_t> differing_row;
    std::uint64_t whole;
    std::size_t part_bytes;
  };
  const Case cases[] = {
      {"three pages of the second chunk", 1000, std::nullopt, 1, 3 * 4096},
      {"a commit ending inside the second chunk's first page", 600, std::nullopt, 1, 0},
      {"a commit ending two pages into the second chunk", 768, std::nullopt, 1, 2 * 4096},
      {"a row of the served pages differs", 1000, 700, 1, 0},
      {"a row of the first chunk differs", 1000, 10, 0, 3 * 4096},
  };
  TempDir dir;
  for (const Case& c : cases) {
    FloatRows rows(WIDTH, PART_CHUNK_ROWS);
    append_rows(rows, 1000);
    const std::vector<const float*> addresses = addresses_of(rows);
    const std::size_t in_memory = rows.memory_usage();
    const UniqueFd fd = write_rows_file(dir.file("rows"), 1000, WIDTH, c.differing_row);
    ASSERT_GE(fd.get(), 0);

    EXPECT_EQ(rows.serve_from_file(fd.get(), c.committed_rows), c.whole) << c.name;
    EXPECT_EQ(in_memory - rows.memory_usage(), c.whole * PART_CHUNK_BYTES + c.part_bytes) << c.name;
    EXPECT_EQ(rows.serves_from_file(), c.whole + c.part_bytes != 0) << c.name;
    expect_rows_intact(rows, addresses, c.name);
    // Rows appended past the served pages land in memory beside them.
    append_rows(rows, 24);
    expect_rows_intact(rows, addresses_of(rows), std::string(c.name) + ", appended to");
  }

  // The same file committing the whole second chunk serves it whole; a copy
  // back into memory outlives the file.
  FloatRows rows(WIDTH, PART_CHUNK_ROWS);
  append_rows(rows, 1000);
  const std::size_t in_memory = rows.memory_usage();
  const std::string path = dir.file("growing");
  const UniqueFd fd = write_rows_file(path, 1024);
  ASSERT_EQ(rows.serve_from_file(fd.get(), 1000), 1u);
  append_rows(rows, 24);
  EXPECT_EQ(rows.serve_from_file(fd.get(), 1024), 2u);
  expect_rows_intact(rows, addresses_of(rows), "the second chunk whole");

  EXPECT_TRUE(rows.serve_from_memory());
  EXPECT_FALSE(rows.serves_from_file());
  EXPECT_EQ(rows.memory_usage(), in_memory + 24 * WIDTH * sizeof(float));
  EXPECT_EQ(maps_naming(path), 0);
  ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
  expect_rows_intact(rows, addresses_of(rows), "after the file was cut");

  // A part served from one file is not kept on it once another file is
  // given: reading it after the first file is cut would stop the process.
  FloatRows other(WIDTH, PART_CHUNK_ROWS);
  append_rows(other, 1000);
  const std::vector<const float*> other_addresses = addresses_of(other);
  const UniqueFd first = write_rows_file(dir.file("first"), 1000);
  ASSERT_EQ(other.serve_from_file(first.get(), 1000), 1u);
  ASSERT_GT(maps_naming(dir.file("first")), 0);
  const UniqueFd second = write_rows_file(dir.file("second"), 1000, WIDTH, 900);
  EXPECT_EQ(other.serve_from_file(second.get(), 1000), 1u);
  EXPECT_EQ(maps_naming(dir.file("first")), 0);
  ASSERT_EQ(::ftruncate(first.get(), 0), 0);
  expect_rows_intact(other, other_addresses, "after the first file was cut");
}

TEST(FloatRowsFile, RowsWrittenAfterwardsStayInMemoryUntilTheFileCommitsThem) {
  TempDir dir;
  FloatRows rows(WIDTH, CHUNK_ROWS);
  append_rows(rows, 300);
  // The file already holds rows past its committed length, as one that a
  // checkpoint patched but has not committed yet.
  const UniqueFd file = write_rows_file(dir.file("rows"), 700);
  ASSERT_EQ(rows.serve_from_file(file.get(), 300), 2u);

  // The part-filled chunk is written on; new chunks are made.
  append_rows(rows, 400);
  expect_rows_intact(rows, addresses_of(rows), "after appending");
  EXPECT_EQ(rows.chunks_served_from_file(), 2u);

  EXPECT_EQ(rows.serve_from_file(file.get(), 700), 5u);
  expect_rows_intact(rows, addresses_of(rows), "after the longer commit");
}

// A row read by `read_row` comes from the file by a read call: reading
// every row that way leaves none of the file's pages mapped into the
// process, while reading them in place maps them.
TEST(FloatRowsFile, ReadRowCopiesServedRowsWithoutMappingTheirPages) {
  if (::sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the chunks of this test are 4 KiB pages";
  TempDir dir;
  FloatRows rows(WIDTH, CHUNK_ROWS);
  append_rows(rows, 600);
  const std::string path = dir.file("rows");
  const UniqueFd file = write_rows_file(path, 600);
  ASSERT_EQ(rows.serve_from_file(file.get(), 600), 4u);
  ASSERT_EQ(resident_naming(path), 0u);

  // Whole served chunks, the partly held chunk and the rows in memory alike.
  std::vector<float> copy(WIDTH);
  for (std::uint64_t i = 0; i < rows.size(); ++i) {
    rows.read_row(i, copy.data());
    ASSERT_EQ(copy, row_of(i)) << "row " << i;
  }
  EXPECT_EQ(resident_naming(path), 0u);
  expect_rows_intact(rows, addresses_of(rows), "read in place");
  EXPECT_GT(resident_naming(path), 0u);

  EXPECT_TRUE(rows.serve_from_memory());
  for (std::uint64_t i = 0; i < rows.size(); ++i) {
    rows.read_row(i, copy.data());
    ASSERT_EQ(copy, row_of(i)) << "row " << i << " back in memory";
  }
}

TEST(FloatRowsFile, ANewFileTakesOverAndNoChunkKeepsTheOldOneMapped) {
  TempDir dir;
  FloatRows rows(WIDTH, CHUNK_ROWS);
  append_rows(rows, 600);
  const std::vector<const float*> addresses = addresses_of(rows);
  const std::string old_path = dir.file("old");
  const UniqueFd old_file = write_rows_file(old_path, 600);
  ASSERT_EQ(rows.serve_from_file(old_file.get(), 600), 4u);
  ASSERT_GT(maps_naming(old_path), 0);
  // The container reads rows by a descriptor of its own beside the caller's.
  ASSERT_EQ(descriptors_naming(old_path), 2);

  // The rebuilt file zeroes row 200 (a tombstoned row): that chunk returns
  // to memory rather than stay on the old file.
  const UniqueFd rebuilt = write_rows_file(dir.file("rebuilt"), 600, WIDTH, 200);
  EXPECT_EQ(rows.serve_from_file(rebuilt.get(), 600), 3u);
  EXPECT_EQ(maps_naming(old_path), 0);
  EXPECT_EQ(descriptors_naming(old_path), 1);
  EXPECT_GT(maps_naming(dir.file("rebuilt")), 0);
  // Were a chunk still mapped from the old file, reading it now would stop
  // the process with SIGBUS.
  ASSERT_EQ(::ftruncate(old_file.get(), 0), 0);
  expect_rows_intact(rows, addresses, "after the rebuilt file");
  std::vector<float> copy(WIDTH);
  for (std::uint64_t i = 0; i < rows.size(); ++i) {
    rows.read_row(i, copy.data());
    ASSERT_EQ(copy, row_of(i)) << "row " << i << " read after the rebuilt file";
  }
}

TEST(FloatRowsFile, ServedFromMemoryAgainTheRowsOutliveTheirFile) {
  TempDir dir;
  FloatRows rows(WIDTH, CHUNK_ROWS);
  append_rows(rows, 600);
  const std::vector<const float*> addresses = addresses_of(rows);
  const std::size_t in_memory = rows.memory_usage();
  const UniqueFd file = write_rows_file(dir.file("rows"), 600);
  ASSERT_EQ(rows.serve_from_file(file.get(), 600), 4u);

  EXPECT_TRUE(rows.serve_from_memory());
  EXPECT_EQ(rows.chunks_served_from_file(), 0u);
  EXPECT_EQ(rows.memory_usage(), in_memory);
  EXPECT_EQ(maps_naming(dir.file("rows")), 0);
  ASSERT_EQ(::ftruncate(file.get(), 0), 0);
  expect_rows_intact(rows, addresses, "after the file was cut");

  // The same path rewritten is compared afresh.
  const UniqueFd again = write_rows_file(dir.file("rows"), 600);
  EXPECT_EQ(rows.serve_from_file(again.get(), 600), 4u);
  expect_rows_intact(rows, addresses, "served again");
}

}  // namespace
}  // namespace quorvex
