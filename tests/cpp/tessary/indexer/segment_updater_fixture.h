// The updater threads' names and an updater over an index, shared by the
// segment updater's tests and its concurrent tests.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "tessary/src/indexer/delete_queue.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tests/cpp/support/thread_names.h"

namespace tessary::indexer::updater_testing {

using quorvex::test_support::settled_count_threads_named;
using quorvex::test_support::threads_named;

// An updater of `index` with a cursor of its own empty delete queue.
inline SegmentUpdater make_updater(const Index& index, Stamper stamper = Stamper(0)) {
  DeleteQueue queue;
  auto updater = SegmentUpdater::create(index, std::move(stamper), queue.cursor());
  EXPECT_TRUE(updater.has_value());
  return std::move(*updater);
}

}  // namespace tessary::indexer::updater_testing
