// Crash tests of the segment set: a child process (started with
// posix_spawn, never fork) saves or merges a set and is killed with SIGKILL
// at a named point; reopening must give the old set or the new one, never a
// mixture.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <numeric>
#include <string>
#include <vector>

#include "src/vector/hnsw/segment_manager.h"
#include "tests/cpp/hnsw/segment_file_test_util.h"

extern char** environ;

namespace quorvex::hnsw {
namespace {

using testing::TempDir;

constexpr std::size_t D = 8;

// Runs the helper; returns its wait status.
int run_helper(const std::filesystem::path& dir, const std::string& scenario,
               const std::string& point) {
  std::string helper = HNSW_CRASH_HELPER;
  std::string dir_arg = dir.string();
  std::string scenario_arg = scenario;
  std::string point_arg = point;
  char* argv[] = {helper.data(), dir_arg.data(), scenario_arg.data(), point_arg.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The set of the parent: segments of 20 and 180 vectors (slots 0 to 199).
// With merges enabled their size ratio asks for a merge; the parent's own
// merge has no directory and is cancelled, so the child runs the merge.
void write_initial_set(const std::filesystem::path& dir, bool merge_enabled) {
  MergePolicy policy;
  policy.enabled = merge_enabled;
  SegmentManager m =
      SegmentManager::with_merge_policy(SegmentConfig::create(D), policy).value();
  const auto data = testing::clustered_vectors(300, D, 1);
  for (const auto& [first, count] : {std::pair<std::uint32_t, std::uint32_t>{0, 20}, {20, 180}}) {
    std::vector<std::span<const float>> refs;
    std::vector<std::uint32_t> slots;
    for (std::uint32_t i = first; i < first + count; ++i) {
      refs.emplace_back(data[i]);
      slots.push_back(i);
    }
    ASSERT_TRUE(m.insert_batch_parallel_from_refs(refs, slots).has_value());
  }
  ASSERT_TRUE(m.save(dir).has_value());
}

// The sorted slots of the set that loads from `dir`; its segment count in
// `segments` (the load replays a pending merge, in memory).
std::vector<std::uint32_t> loaded_slots(const std::filesystem::path& dir,
                                        std::size_t* segments = nullptr) {
  auto loaded = SegmentManager::load_mmap(dir);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
  if (!loaded) return {};
  if (segments != nullptr) *segments = loaded->published_frozen_snapshot().segments.size();
  std::vector<std::uint32_t> slots;
  for (const FrozenSegmentPtr& s : loaded->published_frozen_snapshot().segments) {
    for (std::uint32_t i = 0; i < s->len(); ++i) slots.push_back(s->index().storage().slot(i));
  }
  std::sort(slots.begin(), slots.end());
  return slots;
}

std::vector<std::uint32_t> iota(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

TEST(SegmentCrash, KilledSaveLeavesTheOldOrTheNewSet) {
  struct Case {
    const char* point;
    bool killed;
    std::uint32_t slots;  // 200: the old set, 300: the new one
  };
  const Case cases[] = {
      {"segment_file.records_written", true, 200},
      {"save.segment_written", true, 200},
      {"save.manifest_tmp_written", true, 200},
      {"save.manifest_renamed", true, 300},
      {"none", false, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    TempDir dir;
    write_initial_set(dir.path(), false);
    const int status = run_helper(dir.path(), "save", c.point);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(loaded_slots(dir.path()), iota(c.slots));
  }
}

TEST(SegmentCrash, KilledMergeLeavesEveryRecordOnce) {
  struct Case {
    const char* point;
    bool killed;
    std::size_t segments;  // 2: the sources, 1: the merged segment
  };
  const Case cases[] = {
      {"segment_file.records_written", true, 2},
      {"merge.segment_saved", true, 2},
      {"merge.record_written", true, 1},
      {"none", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    TempDir dir;
    write_initial_set(dir.path(), true);
    const int status = run_helper(dir.path(), "merge", c.point);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::size_t segments = 0;
    EXPECT_EQ(loaded_slots(dir.path(), &segments), iota(200));
    EXPECT_EQ(segments, c.segments);
    EXPECT_FALSE(std::filesystem::exists(dir / "pending_merge.meta"));
  }
}

}  // namespace
}  // namespace quorvex::hnsw
