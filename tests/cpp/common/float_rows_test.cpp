#include "src/common/float_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "src/common/invariant.h"

namespace quorvex {
namespace {

// A value that differs for every row and column, so a row read from the
// wrong place or shifted by a column shows.
float value_at(std::uint64_t row, std::uint32_t column) {
  return static_cast<float>(row) * 16.0f + static_cast<float>(column) + 0.5f;
}

std::vector<float> row_of(std::uint64_t row, std::uint32_t width) {
  std::vector<float> values(width);
  for (std::uint32_t c = 0; c < width; ++c) values[c] = value_at(row, c);
  return values;
}

TEST(FloatRows, ChunkSizeIsWholeHugePagesOrAPowerOfTwoNearAMebibyteUnlessGiven) {
  struct Case {
    std::uint32_t width;
    std::uint32_t requested;
    std::uint32_t rows_per_chunk;
  };
  const Case cases[] = {
      {128, 0, 4096},      // 512-byte rows: one huge page
      {384, 0, 4096},      // 1,536-byte rows: three huge pages
      {768, 0, 2048},      // 3,072-byte rows: three huge pages
      {100, 0, 2048},      // 400-byte rows fill huge pages only past four: about a mebibyte
      {1u << 20, 0, 1},    // a row of two huge pages: one row per chunk
      {1, 0, 1u << 19},
      {3, 5, 8},           // a requested size is rounded up
      {3, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatRows(c.width, c.requested).rows_per_chunk(), c.rows_per_chunk)
        << "width " << c.width << " requested " << c.requested;
  }
}

TEST(FloatRows, RowsKeepTheirValuesAndAddressesAcrossChunksAndTableGrowth) {
  // Two rows per chunk: 300 rows fill 150 chunks, outgrowing the first chunk
  // table several times.
  constexpr std::uint32_t WIDTH = 3;
  FloatRows rows(WIDTH, 2);
  std::vector<const float*> addresses;
  for (std::uint64_t i = 0; i < 300; ++i) {
    if (i == 7) {
      rows.append_unwritten(5);
      for (int skipped = 0; skipped < 5; ++skipped) addresses.push_back(nullptr);
    }
    const std::uint64_t index = rows.append(row_of(addresses.size(), WIDTH));
    ASSERT_EQ(index, addresses.size());
    addresses.push_back(rows.row(index));
  }
  ASSERT_EQ(rows.size(), 305u);
  for (std::uint64_t i = 0; i < addresses.size(); ++i) {
    if (addresses[i] == nullptr) continue;
    ASSERT_EQ(rows.row(i), addresses[i]) << "row " << i << " moved";
    const std::span<const float> row = rows.row_span(i);
    ASSERT_EQ(std::vector<float>(row.begin(), row.end()), row_of(i, WIDTH)) << "row " << i;
  }
}

TEST(FloatRows, ChunksOfPartHugePagesFollowOneAnotherInRunsOnHugePageBoundaries) {
  // 400-byte rows fill no whole huge pages: chunks of 2,048 rows (819,200
  // bytes) are cut from runs of 21 (16 MiB and a little), each run starting
  // on a huge-page boundary so that the huge pages inside it span the
  // chunks. 23 chunks reach into the second run.
  constexpr std::uint32_t WIDTH = 100;
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  constexpr std::uint64_t CHUNKS_PER_RUN = 21;
  FloatRows rows(WIDTH);
  const std::uint64_t per_chunk = rows.rows_per_chunk();
  ASSERT_EQ(per_chunk, 2048u);
  const std::uint64_t count = (CHUNKS_PER_RUN + 2) * per_chunk + 1;
  for (std::uint64_t i = 0; i < count; ++i) (void)rows.append(row_of(i, WIDTH));

  const auto address = [&](std::uint64_t chunk) {
    return reinterpret_cast<std::uintptr_t>(rows.row(chunk * per_chunk));
  };
  const std::uintptr_t chunk_bytes = per_chunk * WIDTH * sizeof(float);
  for (const std::uint64_t run_start : {std::uint64_t{1}, 1 + CHUNKS_PER_RUN}) {
    EXPECT_EQ(address(run_start) % HUGE_PAGE, 0u) << "chunk " << run_start;
  }
  for (std::uint64_t chunk = 2; chunk <= CHUNKS_PER_RUN + 2; ++chunk) {
    if (chunk == 1 + CHUNKS_PER_RUN) continue;
    EXPECT_EQ(address(chunk), address(chunk - 1) + chunk_bytes) << "chunk " << chunk;
  }
  for (std::uint64_t i = 0; i < count; i += 997) {
    const std::span<const float> row = rows.row_span(i);
    ASSERT_EQ(std::vector<float>(row.begin(), row.end()), row_of(i, WIDTH)) << "row " << i;
  }
}

TEST(FloatRows, ARowOutlivesItsFirstOwnerWhileAnotherHoldsTheContainer) {
  auto rows = std::make_shared<FloatRows>(4);
  (void)rows->append(row_of(0, 4));
  std::shared_ptr<const FloatRows> reader = rows;
  const float* first = reader->row(0);
  rows.reset();
  // Under ASan a freed or unmapped row would be reported here.
  EXPECT_EQ(std::vector<float>(first, first + 4), row_of(0, 4));
}

TEST(FloatRows, MemoryCountsWrittenRowsOnly) {
  FloatRows rows(64);
  const std::size_t empty = rows.memory_usage();
  rows.append_unwritten(1000);
  EXPECT_EQ(rows.memory_usage(), empty);
  for (std::uint64_t i = 0; i < 10; ++i) (void)rows.append(row_of(i, 64));
  EXPECT_EQ(rows.memory_usage() - empty, 10 * 64 * sizeof(float));
}

TEST(FloatRows, ARowOfTheWrongWidthIsRefusedAndChangesNothing) {
  FloatRows rows(4);
  (void)rows.append(row_of(0, 4));
  for (const std::uint32_t width : {0u, 3u, 5u}) {
    EXPECT_THROW((void)rows.append(row_of(1, width)), InvariantViolation) << "width " << width;
  }
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.append(row_of(1, 4)), 1u);
  EXPECT_THROW(FloatRows(0), InvariantViolation);
}

}  // namespace
}  // namespace quorvex
