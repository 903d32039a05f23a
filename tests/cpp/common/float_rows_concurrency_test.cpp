// Readers read rows while one writer appends and the chunk table grows;
// kept apart from the other row tests so that the ThreadSanitizer build
// compiles only this one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/float_rows.h"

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

}  // namespace
}  // namespace quorvex
