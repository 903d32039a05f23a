// `log_beside`: the work beside the sync is done when it returns, and the
// caller's share of it (`help`) runs only once the entry is durable.
#include "src/vector/store/logged_write.h"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/cpp/store/fake_backend.h"

namespace quorvex::store {
namespace {

// Each case makes one logged write on a fresh fake backend, then checks the result and how often
// each callback ran.
TEST(LoggedWriteConcurrency, HelpRunsAfterADurableSyncOnly) {
  struct Case {
    const char* name;
    bool fail_sync;
    bool with_help;
  };
  for (const Case c : {Case{"synced, helped", false, true}, Case{"synced, no help", false, false},
                       Case{"sync failed", true, true}}) {
    auto journal = std::make_shared<testing::BackendJournal>();
    journal->fail_sync = c.fail_sync;
    StorageCell storage(std::make_unique<testing::FakeBackend>(journal));
    BesideWorker companion;
    std::atomic<int> beside_runs{0};
    std::atomic<bool> synced_before_help{false};
    int help_runs = 0;
    // Appending does nothing and succeeds, which leaves the sync as the step that decides the
    // result.
    const auto append = [](vask::StorageBackend&) -> vask::StorageResult<void> { return {}; };
    const auto beside = [&] { beside_runs.fetch_add(1); };
    const auto help = [&] {
      ++help_runs;
      // Help that ran too early would find the journal empty or ending in another call; the empty
      // check must come first because `back()` needs an element.
      synced_before_help.store(!journal->calls.empty() && journal->calls.back() == "sync");
    };
    const auto logged = log_beside(&storage, companion, append, beside,
                                   c.with_help ? std::function<void()>(help) : nullptr);
    EXPECT_EQ(logged.has_value(), !c.fail_sync) << c.name;
    // The side work counts once even when the sync fails.
    EXPECT_EQ(beside_runs.load(), 1) << c.name;
    // The `||` binds before `?:`, so a failed sync gives 0 although help was passed.
    EXPECT_EQ(help_runs, c.fail_sync || !c.with_help ? 0 : 1) << c.name;
    if (help_runs > 0) {
      EXPECT_TRUE(synced_before_help.load()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvex::store
