// Inverted index readers asked for first on several threads at once; kept
// apart from the other segment reader tests so that the ThreadSanitizer build
// compiles only this one.
#include "tessary/src/index/segment_reader/segment_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "tests/cpp/tessary/index/segment_reader/segment_fixture.h"

namespace tessary {
namespace {

using segment_reader_testing::build_segment;
using segment_reader_testing::field_reader;
using segment_reader_testing::open_reader;
using segment_reader_testing::SegmentFixture;

TEST(SegmentReader, ConcurrentFirstRequestsAllGetWorkingReaders) {
  const SegmentFixture fx = build_segment(40, {7});
  const SegmentReader reader = open_reader(fx.segment);
  const std::vector<Field> fields = {fx.fields.basic, fx.fields.freqs, fx.fields.positions};
  std::vector<std::vector<std::uint32_t>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (const Field field : fields) {
          auto inverted = reader.inverted_index(field);
          seen[t].push_back(inverted ? (*inverted)->doc_freq(Term::from_field_text(field, "t7")).value_or(0) : 0);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& counts : seen) EXPECT_EQ(counts, std::vector<std::uint32_t>(60, 7u));
  // After the race, one reader per field stays cached.
  for (const Field field : fields) EXPECT_EQ(field_reader(reader, field), field_reader(reader, field));
}

}  // namespace
}  // namespace tessary
