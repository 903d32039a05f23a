// Readers read rows while one writer appends and the chunk table grows, or
// moves chunks between files and memory;
// kept apart from the other row tests so that the ThreadSanitizer build
// compiles only this one.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/float_rows.h"
#include "src/common/unique_fd.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex {
namespace {

constexpr std::uint32_t WIDTH = 4;

float value_at(std::uint64_t row, std::uint32_t column) {
  return static_cast<float>(row) * 8.0f + static_cast<float>(column);
}

TEST(FloatRowsConcurrency, ReadersSeeEveryPublishedRowIntactWhileTheWriterGrows) {
  // Eight rows per chunk: 20,000 rows make 2,500 chunks and grow the table
  // nine times while the readers run.
  constexpr std::uint64_t ROWS = 20'000;
  const auto rows = std::make_shared<FloatRows>(WIDTH, 8);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t, reader = std::shared_ptr<const FloatRows>(rows)] {
      const float* first = nullptr;
      std::uint64_t step = 0;
      while (!done.load(std::memory_order_acquire)) {
        const std::uint64_t size = reader->size();
        if (size == 0) continue;
        if (first == nullptr) first = reader->row(0);
        if (reader->row(0) != first) ++wrong;
        // The newest row, and one further back that moves with the step.
        for (const std::uint64_t index : {size - 1, (step * 7919 + static_cast<std::uint64_t>(t)) % size}) {
          const float* row = reader->row(index);
          for (std::uint32_t c = 0; c < WIDTH; ++c) {
            if (row[c] != value_at(index, c)) ++wrong;
          }
        }
        ++step;
      }
    });
  }
  std::vector<float> values(WIDTH);
  for (std::uint64_t i = 0; i < ROWS; ++i) {
    for (std::uint32_t c = 0; c < WIDTH; ++c) values[c] = value_at(i, c);
    // No early return while the readers run: they must be joined.
    if (rows->append(values) != i) ++wrong;
  }
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0u);
}

TEST(FloatRowsConcurrency, RowsReservedAndFilledOnSeveralThreadsAppearAtPublish) {
  // 1,000 rows in chunks of 16 on top of 5 appended ones; two threads fill
  // the even and the odd rows, every seventh left unwritten.
  FloatRows rows(WIDTH, 16);
  std::vector<float> values(WIDTH);
  for (std::uint64_t i = 0; i < 5; ++i) {
    for (std::uint32_t c = 0; c < WIDTH; ++c) values[c] = value_at(i, c);
    (void)rows.append(values);
  }
  const std::size_t before = rows.memory_usage();
  constexpr std::uint64_t COUNT = 1000;
  rows.reserve(COUNT);
  EXPECT_EQ(rows.size(), 5u) << "reserved rows are not published";
  std::atomic<std::uint64_t> filled{0};
  std::vector<std::thread> writers;
  for (std::uint64_t parity = 0; parity < 2; ++parity) {
    writers.emplace_back([&, parity] {
      for (std::uint64_t i = 5 + parity; i < 5 + COUNT; i += 2) {
        if (i % 7 == 0) continue;
        float* row = rows.reserved_row(i);
        for (std::uint32_t c = 0; c < WIDTH; ++c) row[c] = value_at(i, c);
        filled.fetch_add(1);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  rows.publish(COUNT, filled.load());
  ASSERT_EQ(rows.size(), 5 + COUNT);
  // The filled rows, and the chunk tables grown for 63 chunks (under 128
  // pointers in all): nothing for the unwritten rows.
  const std::size_t grown = rows.memory_usage() - before;
  EXPECT_GE(grown, filled.load() * WIDTH * sizeof(float));
  EXPECT_LT(grown, filled.load() * WIDTH * sizeof(float) + 128 * sizeof(void*));
  std::uint64_t wrong = 0;
  for (std::uint64_t i = 0; i < 5 + COUNT; ++i) {
    if (i >= 5 && i % 7 == 0) continue;
    for (std::uint32_t c = 0; c < WIDTH; ++c) wrong += rows.row(i)[c] != value_at(i, c) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(rows.append(values), 5 + COUNT) << "appends go on after the published rows";
}

TEST(FloatRowsConcurrency, ReadersSeeTheSameRowsWhileChunksMoveBetweenFilesAndMemory) {
  if (::sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the chunks of this test are 4 KiB pages";
  // 256 rows of 16 bytes: one page per chunk. Each round appends a chunk,
  // writes every row to a new file and serves the rows from it (the chunks
  // of the previous file move over); every third round they go back to
  // memory instead. One reader copies rows with `read_row`, which reads
  // served rows from the file by a descriptor the container shares with it.
  constexpr std::uint64_t CHUNK_ROWS = 256;
  constexpr int ROUNDS = 24;
  test_support::TempDir dir;
  const auto rows = std::make_shared<FloatRows>(WIDTH, CHUNK_ROWS);
  std::vector<float> values(WIDTH);
  const auto append = [&](std::uint64_t count) {
    for (std::uint64_t i = rows->size(), end = rows->size() + count; i < end; ++i) {
      for (std::uint32_t c = 0; c < WIDTH; ++c) values[c] = value_at(i, c);
      (void)rows->append(values);
    }
  };
  append(4 * CHUNK_ROWS);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t, reader = std::shared_ptr<const FloatRows>(rows)] {
      std::vector<float> copy(WIDTH);
      while (!done.load(std::memory_order_acquire)) {
        const std::uint64_t size = reader->size();
        for (std::uint64_t index = 0; index < size; ++index) {
          const float* row = reader->row(index);
          if (t == 0) {
            reader->read_row(index, copy.data());
            row = copy.data();
          }
          for (std::uint32_t c = 0; c < WIDTH; ++c) {
            if (row[c] != value_at(index, c)) ++wrong;
          }
        }
      }
    });
  }
  std::uint64_t served = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    append(CHUNK_ROWS + 3);
    if (round % 3 == 2) {
      if (!rows->serve_from_memory()) ++wrong;
      continue;
    }
    const std::string path = dir.file("rows" + std::to_string(round));
    {
      std::ofstream out(path, std::ios::binary);
      for (std::uint64_t i = 0; i < rows->size(); ++i) {
        const float* row = rows->row(i);
        out.write(reinterpret_cast<const char*>(row), WIDTH * sizeof(float));
      }
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    served += rows->serve_from_file(fd.get(), rows->size());
    // The file goes at once; its inode lives on while chunks map it.
    ::unlink(path.c_str());
  }
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(served, 0u);
  // Back in memory after the last round: no descriptor of any file is left.
  int open_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    open_files += std::filesystem::read_symlink(entry.path(), ec).string().starts_with(dir.path().string()) ? 1 : 0;
  }
  EXPECT_EQ(open_files, 0);
}

}  // namespace
}  // namespace quorvex
