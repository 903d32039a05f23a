// Many threads on one index writer: adders with unique ids, deleters of ids
// whose addition has returned (and of ids they add only afterwards), and a
// committer; after each commit the ids alive in the files must equal a model
// that applies every delete to the documents stamped before it. Merges run
// meanwhile under the default policy.
#include "tessary/src/indexer/index_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cpp/tessary/indexer/writer_fixture.h"

namespace tessary::indexer {
namespace {

using testing::committed_ids;
using testing::doc_of;
using testing::id_term;

// What the threads were told: every addition and deletion with its opstamp.
class Model {
 public:
  void added(const std::string& id, Opstamp stamp) {
    std::lock_guard lock(mutex_);
    added_.emplace(id, stamp);
    returned_.push_back(id);
  }
  void deleted(const std::string& id, Opstamp stamp) {
    std::lock_guard lock(mutex_);
    deletes_.emplace_back(id, stamp);
  }
  // An id whose addition has returned, if any.
  std::optional<std::string> pick(std::mt19937& random) const {
    std::lock_guard lock(mutex_);
    if (returned_.empty()) return std::nullopt;
    return returned_[std::uniform_int_distribution<std::size_t>(0, returned_.size() - 1)(random)];
  }
  // The ids that no delete stamped after their addition removes, sorted.
  std::vector<std::string> alive() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, Opstamp> last_delete;
    for (const auto& [id, stamp] : deletes_) {
      auto [it, inserted] = last_delete.emplace(id, stamp);
      if (!inserted) it->second = std::max(it->second, stamp);
    }
    std::vector<std::string> out;
    for (const auto& [id, stamp] : added_) {
      auto it = last_delete.find(id);
      if (it == last_delete.end() || it->second < stamp) out.push_back(id);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Opstamp> added_;
  std::vector<std::string> returned_;
  std::vector<std::pair<std::string, Opstamp>> deletes_;
};

TEST(IndexWriterStress, AliveIdsAfterEveryCommitMatchTheOpstampModel) {
  constexpr int kAdders = 4;
  constexpr int kAddsPerAdder = 2000;
  constexpr int kDeleters = 2;
  constexpr int kDeletesPerDeleter = 400;
  constexpr int kLateIdsPerDeleter = 25;
  constexpr int kOpsPerCommit = 1000;

  testing::TestIndex t = testing::make_index(testing::Backend::Ram);
  auto opened = t.index.writer_with_num_threads(2, 15'000'000);
  ASSERT_TRUE(opened.has_value());
  IndexWriter writer = std::move(*opened);
  // Additions and deletions share the writer; a commit needs it alone. The
  // lock prefers readers, so the committer raises `commit_waiting` to get in.
  std::shared_mutex writer_lock;
  std::atomic<bool> commit_waiting{false};
  auto share_writer = [&] {
    while (commit_waiting) std::this_thread::yield();
    return std::shared_lock(writer_lock);
  };
  Model model;
  std::atomic<int> ops{0};
  std::atomic<int> failures{0};
  std::atomic<int> adders_running{kAdders};

  std::vector<std::thread> threads;
  for (int a = 0; a < kAdders; ++a) {
    threads.emplace_back([&, a] {
      for (int n = 0; n < kAddsPerAdder; ++n) {
        const std::string id = fmt::format("t{}-{}", a, n);
        auto lock = share_writer();
        auto stamp = writer.add_document(doc_of(id, "alpha beta"));
        if (!stamp) {
          ++failures;
          continue;
        }
        model.added(id, *stamp);
        ++ops;
      }
      --adders_running;
    });
  }
  for (int d = 0; d < kDeleters; ++d) {
    threads.emplace_back([&, d] {
      std::mt19937 random(static_cast<unsigned>(d + 1));
      for (int n = 0; n < kDeletesPerDeleter && adders_running > 0;) {
        std::optional<std::string> id = model.pick(random);
        if (!id) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        auto lock = share_writer();
        model.deleted(*id, writer.delete_term(id_term(*id)));
        ++ops;
        ++n;
        // Now and then an id deleted before it is ever added: it must stay.
        if (n % (kDeletesPerDeleter / kLateIdsPerDeleter) == 0) {
          const std::string late = fmt::format("late{}-{}", d, n);
          model.deleted(late, writer.delete_term(id_term(late)));
          auto stamp = writer.add_document(doc_of(late));
          if (!stamp) {
            ++failures;
            continue;
          }
          model.added(late, *stamp);
        }
      }
    });
  }

  auto commit_and_check = [&] {
    commit_waiting = true;
    std::unique_lock lock(writer_lock);
    commit_waiting = false;
    auto committed = writer.commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    EXPECT_EQ(committed_ids(t.index), model.alive()) << "after the commit at " << *committed;
  };
  for (int next = kOpsPerCommit; adders_running > 0; next += kOpsPerCommit) {
    while (ops < next && adders_running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    commit_and_check();
  }
  for (std::thread& thread : threads) thread.join();
  commit_and_check();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tessary::indexer
