// Group commit of single-record writes: `VectorStore::set_group` on its own
// (each request's result, one log sync), and `SetGroupCommitter` with
// threads writing at once (every acknowledged write durable when its call
// returns, fewer syncs than writes, a failed sync failing exactly its group).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/vask/posix_file.h"
#include "src/vector/store/group_commit.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

using quorvex::test_support::TempDir;

constexpr std::size_t DIMS = 4;

std::vector<float> vector_of(int t, int i) {
  return {static_cast<float>(t), static_cast<float>(i), static_cast<float>(t * 1000 + i), 1.0f};
}

std::unique_ptr<VectorStore> open_store(const std::filesystem::path& path) {
  auto store = VectorStore::open_with_dimensions(path, DIMS);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// Counts the log syncs (and fails the `fail_at`th with EIO); each sync takes
// a millisecond, so writers arriving meanwhile queue up behind it.
class SyncCounter {
 public:
  explicit SyncCounter(int fail_at = 0) : fail_at_(fail_at) {
    vask::set_fault_hook([this](vask::SysOp op, const std::string& path) {
      if (op != vask::SysOp::Sync || !path.ends_with(".wal")) return 0;
      const int n = ++syncs_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return n == fail_at_ ? EIO : 0;
    });
  }
  ~SyncCounter() { vask::set_fault_hook({}); }
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;
  [[nodiscard]] int syncs() const { return syncs_.load(); }

 private:
  int fail_at_;
  std::atomic<int> syncs_{0};
};

TEST(SetGroup, EachRequestGetsItsOwnResultAndTheGroupOneSync) {
  TempDir dir;
  const auto path = dir.path() / "db";
  const float nan = std::nanf("");
  struct Item {
    std::string id;
    Vector vector;
    Json metadata;
    std::optional<std::string> error;
  };
  const std::vector<Item> items = {
      {"a", Vector{{1, 2, 3, 4}}, Json{{"v", 1}}, std::nullopt},
      {"b", Vector{{1, nan, 3, 4}}, Json::object(), "Vector contains invalid values (NaN or Infinity)"},
      {"c", Vector{{1, 2, 3}}, Json::object(), "Vector dimension mismatch: store expects 4, got 3"},
      {std::string(65537, 'x'), Vector{{1, 2, 3, 4}}, Json::object(), "String ID length 65537 exceeds maximum 65536"},
      {"d", Vector{{5, 6, 7, 8}}, Json{{"v", 2}}, std::nullopt},
      {"a", Vector{{9, 9, 9, 9}}, Json{{"v", 3}}, std::nullopt},
  };
  {
    auto store = open_store(path);
    ASSERT_NE(store, nullptr);
    std::vector<SetRequest> requests;
    for (const Item& item : items) requests.push_back({item.id, &item.vector, &item.metadata, {}, false});
    std::vector<SetRequest*> group;
    for (SetRequest& r : requests) group.push_back(&r);
    SyncCounter counter;
    store->set_group(group);
    EXPECT_EQ(counter.syncs(), 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].error) {
        ASSERT_FALSE(requests[i].result.has_value()) << i;
        EXPECT_EQ(requests[i].result.error().message(), *items[i].error) << i;
      } else {
        EXPECT_TRUE(requests[i].result.has_value()) << i;
      }
    }
    EXPECT_EQ(store->info().wal_entries, 3u);
  }
  auto store = open_store(path);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->len(), 2u);
  const auto a = store->get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, (std::vector<float>{9, 9, 9, 9}));
  EXPECT_EQ(a->second, (Json{{"v", 3}}));
  EXPECT_TRUE(store->get("d").has_value());
  EXPECT_FALSE(store->get("b").has_value());
}

// Threads write through one committer, serialised by a mutex as the
// database lock does; `fail_at` fails one log sync.
struct Outcome {
  std::map<std::string, bool> written;  // id -> acknowledged
  int syncs = 0;
};

Outcome write_concurrently(VectorStore& store, int threads, int per_thread, int fail_at) {
  SetGroupCommitter committer;
  std::mutex writers;
  std::vector<std::vector<char>> ok(threads, std::vector<char>(per_thread, 0));
  SyncCounter counter(fail_at);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string id = fmt::format("t{}_{}", t, i);
        const Vector vector{vector_of(t, i)};
        const Json metadata{{"t", t}, {"i", i}};
        SetRequest request{id, &vector, &metadata, {}, false};
        committer.write(request, [&](std::span<SetRequest* const> group) {
          std::lock_guard lock(writers);
          store.set_group(group);
        });
        ok[t][i] = request.result.has_value() ? 1 : 0;
      }
    });
  }
  for (std::thread& th : pool) th.join();
  Outcome out;
  out.syncs = counter.syncs();
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) out.written[fmt::format("t{}_{}", t, i)] = ok[t][i] != 0;
  }
  return out;
}

// Every acknowledged write is in memory and after a reopen, with its own
// vector and metadata; no refused write is anywhere.
void expect_exactly(const VectorStore& store, const Outcome& outcome, const std::string& context) {
  std::size_t acknowledged = 0;
  for (const auto& [id, ok] : outcome.written) {
    const auto got = store.get(id);
    EXPECT_EQ(got.has_value(), ok) << context << ": " << id;
    if (!ok || !got) continue;
    ++acknowledged;
    int t = 0;
    int i = 0;
    ASSERT_EQ(std::sscanf(id.c_str(), "t%d_%d", &t, &i), 2);
    EXPECT_EQ(got->first, vector_of(t, i)) << context << ": " << id;
    EXPECT_EQ(got->second, (Json{{"t", t}, {"i", i}})) << context << ": " << id;
  }
  EXPECT_EQ(store.len(), acknowledged) << context;
}

TEST(GroupCommitConcurrency, EveryAcknowledgedWriteIsDurableWithFewerSyncsThanWrites) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 30;
  TempDir dir;
  const auto path = dir.path() / "db";
  Outcome outcome;
  {
    auto store = open_store(path);
    ASSERT_NE(store, nullptr);
    outcome = write_concurrently(*store, THREADS, PER_THREAD, 0);
    for (const auto& [id, ok] : outcome.written) ASSERT_TRUE(ok) << id;
    expect_exactly(*store, outcome, "in memory");
  }
  // Writers that queue behind a sync share the next one.
  EXPECT_LE(outcome.syncs, THREADS * PER_THREAD / 2);
  auto store = open_store(path);
  ASSERT_NE(store, nullptr);
  expect_exactly(*store, outcome, "reopened");
}

TEST(GroupCommitConcurrency, AFailedSyncFailsItsGroupAndNoOtherWrite) {
  constexpr int THREADS = 6;
  constexpr int PER_THREAD = 15;
  TempDir dir;
  const auto path = dir.path() / "db";
  Outcome outcome;
  {
    auto store = open_store(path);
    ASSERT_NE(store, nullptr);
    outcome = write_concurrently(*store, THREADS, PER_THREAD, 4);
    std::size_t refused = 0;
    for (const auto& [id, ok] : outcome.written) refused += ok ? 0 : 1;
    EXPECT_GE(refused, 1u);
    EXPECT_LT(refused, outcome.written.size());
    expect_exactly(*store, outcome, "in memory");
  }
  auto store = open_store(path);
  ASSERT_NE(store, nullptr);
  expect_exactly(*store, outcome, "reopened");
}

// Readers beside durable writes whose graph work runs on the pool during
// their syncs: a record is found, by id or by search, only once its sync
// has passed the hook, and a sync that fails leaves the record unfound.
TEST(GroupCommitConcurrency, ReadersNeverFindARecordBeforeItsSync) {
  constexpr int SEEDED = 40;
  constexpr int WRITES = 120;
  constexpr int FAILED = 50;  // the write whose sync fails
  TempDir dir;
  auto store = open_store(dir.path() / "db");
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < SEEDED; ++i) {
    ASSERT_TRUE(store->set(fmt::format("s{}", i), Vector{vector_of(1, i)}, Json::object()).has_value());
  }
  // Syncs that have passed the hook; the write numbered k syncs k-th.
  std::atomic<int> passed{0};
  vask::set_fault_hook([&](vask::SysOp op, const std::string& path) {
    if (op != vask::SysOp::Sync || !path.ends_with(".wal")) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return passed.fetch_add(1) == FAILED ? EIO : 0;
  });
  std::atomic<bool> done{false};
  std::atomic<int> early{0};
  std::atomic<int> searches{0};
  const auto visible_too_early = [&](const std::string& id, int synced) {
    int k = 0;
    if (std::sscanf(id.c_str(), "w%d", &k) != 1) return false;
    return k >= synced || k == FAILED;
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; !done.load(); ++round) {
        const int k = (round * 7 + r) % WRITES;
        const auto hits = store->knn_search(Vector{vector_of(0, k)}, 5);
        const bool found = store->contains(fmt::format("w{}", k));
        const int synced = passed.load();
        if (found && visible_too_early(fmt::format("w{}", k), synced)) early.fetch_add(1);
        if (!hits) continue;
        for (const SearchResult& hit : *hits) {
          if (visible_too_early(hit.id, synced)) early.fetch_add(1);
        }
        searches.fetch_add(1);
      }
    });
  }
  for (int k = 0; k < WRITES; ++k) {
    const auto written = store->set(fmt::format("w{}", k), Vector{vector_of(0, k)}, Json::object());
    EXPECT_EQ(written.has_value(), k != FAILED) << k;
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  vask::set_fault_hook({});
  EXPECT_EQ(early.load(), 0);
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(store->len(), static_cast<std::size_t>(SEEDED + WRITES - 1));
  EXPECT_FALSE(store->contains(fmt::format("w{}", FAILED)));
}

}  // namespace
}  // namespace quorvex::store
