// A merge stopped from another thread at several moments; kept apart from
// the other merger tests so that the ThreadSanitizer build compiles only
// this one.
#include "tessary/src/indexer/index_merger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tessary/src/index/index.h"
#include "tests/cpp/tessary/indexer/merger_fixture.h"

namespace tessary::indexer {
namespace {

using merger_testing::compressor_thread_running;
using merger_testing::Fields;
using merger_testing::make_docs;
using merger_testing::make_schema;
using merger_testing::merge;
using merger_testing::with_deletes;
using merger_testing::write_segment;

// The flag is set from another thread while the merge runs: the merge
// either finishes whole or stops with the stop error, and leaves no
// compressor thread behind either way.
TEST(IndexMergerConcurrency, StopSetFromAnotherThread) {
  const Fields f = make_schema();
  const Index index = Index::create_in_ram(f.schema);
  const Segment a = write_segment(index, f, make_docs(1'500, 1, 100));
  const Segment b = with_deletes(write_segment(index, f, make_docs(1'500, 2, 100)), {4});
  for (const int delay_us : {0, 200, 1'000, 5'000, 20'000}) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([stop, delay_us] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      stop->store(true, std::memory_order_release);
    });
    auto merged = merge(index, {a, b}, stop);
    stopper.join();
    if (merged.has_value()) {
      EXPECT_EQ(merged->meta().max_doc(), 2'999u) << delay_us;
    } else {
      EXPECT_EQ(merged.error().kind(), TessaryError::Kind::SystemError) << delay_us;
      EXPECT_EQ(*merged.error().text(), "Segment updater killed") << delay_us;
    }
    EXPECT_FALSE(compressor_thread_running()) << delay_us;
  }
}

}  // namespace
}  // namespace tessary::indexer
