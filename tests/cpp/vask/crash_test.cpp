// Crash and cross-process lock tests: a separately spawned helper process
// holds the lock, or writes and is killed (or ends itself at a chosen disk
// call, which leaves the files exactly as a kill at that point would); the
// test then recovers the files and checks what survives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "tests/cpp/vask/vask_test_util.h"

// Spawns the helper with piped input and output, follows its progress lines, ends it, and then
// opens what it left on disk. The lock tests try to open the database while the child lives; the
// kill tests gather acknowledged ids and compare them with the state that recover rebuilds. The
// child has to be gone before recover runs, because its lock would make that open fail. Vectors
// are not sent over the pipe: both sides compute them from the number in the id.
extern char** environ;

namespace quorvex::vask {
namespace {

using testing::Records;
using testing::TempDir;

// Owns one process and the parent's two pipe ends. The destructor kills and reaps, so a failing
// ASSERT that leaves a test early doesn't leave a process holding the lock. Copying is deleted
// because a copy would close the same descriptors and signal the same process again.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the write end of its own input: with it open, it would never see end
    // of input after close_stdin, and the hold command would not return.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), VASK_CRASH_HELPER);
    std::vector<char*> argv;
    // These pointers go into the strings of args, so args must not change from here on; the
    // program name is therefore inserted first.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, VASK_CRASH_HELPER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // posix_spawn returns an error number instead of setting errno. Resetting the pid makes
    // started() false and keeps the destructor from signalling a process that was never created.
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    close_stdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // One line without its newline; none at end of output.
  std::optional<std::string> read_line() {
    std::string line;
    char c;
    while (true) {
      const ssize_t n = ::read(stdout_, &c, 1);
      // End of output arrives only once every write end is closed, which is why the constructor
      // closes the parent's copy of out[1]. An unfinished last line is still returned; the call
      // after it gives none.
      if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void kill() { ::kill(pid_, SIGKILL); }
  // Returns the raw waitpid status, not the exit code, so comparing with 0 means a normal exit
  // with code 0. Clearing the pid makes a second call, such as the destructor's, do nothing.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Must stay equal to the helper's function of the same name. Id "r3" stands for {3, 3.5}; such
// values are exact in a float, so the tests can compare with ==.
std::vector<float> vector_for(int i) { return {static_cast<float>(i), static_cast<float>(i) + 0.5f}; }

// What recovery would rebuild: the storage file's records, or the records
// file's when it is the newer, then the log entries not yet covered.
Result<std::map<std::string, std::vector<float>>, std::string> recover(const std::filesystem::path& path) {
  auto vf = VaskFile::open(path);
  if (!vf) return make_error(vf.error().to_string());
  auto snap = vf->load_persisted_snapshot_with_live_slots(std::nullopt);
  auto ids = snap.id_to_slot;
  std::optional<std::uint64_t> slim_epoch;
  // When the records file is newer, its id-to-slot map replaces the manifest's, and the vectors
  // are loaded again for exactly the slots that map uses.
  if (vf->records_newer_than_vask()) {
    auto slim = vf->load_records_snapshot();
    if (slim && slim->has_value()) {
      ids = (*slim)->id_to_slot;
      slim_epoch = (*slim)->wal_truncation_epoch;
      RoaringBitmap live;
      for (const auto& [id, slot] : ids) live.add(slot);
      snap = vf->load_persisted_snapshot_with_live_slots(live);
    }
  }
  std::map<std::string, std::vector<float>> state;
  for (const auto& [id, slot] : ids) {
    if (slot >= snap.vectors.size() || !snap.vectors[slot]) return make_error("no vector for " + id);
    state[id] = *snap.vectors[slot];
  }
  // The records file covers its own epoch, so the log matters only once its epoch is higher: with
  // slim_epoch 4, a log at epoch 4 is skipped and one at 5 is replayed.
  if (slim_epoch && vf->wal_truncation_epoch() <= *slim_epoch) return state;
  auto entries = vf->pending_wal_entries();
  if (!entries) return make_error(entries.error().to_string());
  const auto cutoff = vf->manifest_wal_replay_cutoff();
  for (const auto& e : *entries) {
    // The cutoff applies only within its own epoch. With cutoff {4, 2} and a log at epoch 4,
    // timestamps 0 to 2 are skipped and 3 is replayed; at epoch 5 everything is replayed.
    if (cutoff && cutoff->first == vf->wal_truncation_epoch() && cutoff->second &&
        e.header.timestamp <= *cutoff->second) {
      continue;
    }
    if (e.header.entry_type == WalEntryType::InsertNode) {
      auto ins = wal::parse_wal_insert(e.data);
      if (!ins) return make_error(ins.error().to_string());
      state[ins->id] = ins->vector;
    } else if (e.header.entry_type == WalEntryType::DeleteNode) {
      auto del = wal::parse_wal_delete(e.data);
      if (!del) return make_error(del.error().to_string());
      state.erase(del->id);
    }
  }
  return state;
}

TEST(CrashLock, HeldBySpawnedProcess) {
  TempDir dir;
  {
    auto vf = VaskFile::create(dir / "db", 4);
    ASSERT_OK(vf);
  }
  const auto before = testing::read_file(dir / "db.vask");
  Child child({"hold", (dir / "db").string()});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.read_line(), "locked");
  auto opened = VaskFile::open(dir / "db");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), IoErrorKind::WouldBlock);
  EXPECT_EQ(opened.error().message(), "Database is locked by another process");
  // Asks for 9 dimensions on a file made with 4, so a create that got past the lock would show up
  // in the byte comparison or in the final dimension check.
  auto created = VaskFile::create(dir / "db", 9);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Database is locked by another process");
  EXPECT_EQ(testing::read_file(dir / "db.vask"), before);
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  auto after = VaskFile::open(dir / "db");
  ASSERT_OK(after);
  EXPECT_EQ(after->dimensions(), 4u);
}

TEST(CrashLock, OpensDuringAnotherProcessesRewritesAreRefused) {
  TempDir dir;
  Child child({"rewrite", (dir / "db").string()});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.read_line(), "ready");
  // The other process renames a new file over the path again and again; an
  // open must never get in between, and never lock a file that was replaced.
  for (int i = 0; i < 300; ++i) {
    auto opened = VaskFile::open(dir / "db");
    ASSERT_FALSE(opened) << "attempt " << i;
    ASSERT_EQ(opened.error().message(), "Database is locked by another process") << "attempt " << i;
  }
  // The helper polls its input between rewrites, so it leaves after a completed one and all 50
  // records must be in the manifest.
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  auto after = VaskFile::open(dir / "db");
  ASSERT_OK(after);
  EXPECT_EQ(after->manifest().id_to_index.size(), 50u);
}

TEST(CrashKill, AcknowledgedAppendsSurviveAKill) {
  TempDir dir;
  std::vector<std::string> acked;
  {
    Child child({"append", (dir / "db").string()});
    ASSERT_TRUE(child.started());
    while (acked.size() < 100) {
      auto line = child.read_line();
      ASSERT_TRUE(line);
      ASSERT_THAT(*line, ::testing::StartsWith("ack "));
      acked.push_back(line->substr(4));
    }
    child.kill();
    child.wait();
  }
  auto state = recover(dir / "db");
  ASSERT_TRUE(state) << state.error();
  // The child may have logged more records than were read here, so only the acknowledged ones are
  // required. Acks come in id order, which lets index i give the expected vector.
  for (std::size_t i = 0; i < acked.size(); ++i) {
    ASSERT_TRUE(state->contains(acked[i])) << acked[i];
    EXPECT_EQ(state->at(acked[i]), vector_for(static_cast<int>(i)));
  }
  // And the log takes further appends after whatever the kill left.
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  ASSERT_OK(vf->log_delete(acked[0]));
  ASSERT_OK(vf->sync());
  auto entries = vf->pending_wal_entries();
  ASSERT_OK(entries);
  EXPECT_EQ(wal::parse_wal_delete(entries->back().data)->id, acked[0]);
}

TEST(CrashKill, EveryDiskCallOfTheCheckpointScript) {
  for (const std::string op : {"write", "sync", "rename", "truncate", "msync"}) {
    bool finished = false;
    // Each round ends the helper one call later. Once nth exceeds the number of such calls, the
    // script prints "done" and the loop stops; reaching 400 without that fails the check below.
    for (int nth = 1; nth < 400 && !finished; ++nth) {
      TempDir dir;
      std::map<std::string, bool> acked;  // id -> still live
      std::string deleting;                // a delete that had not returned
      std::string transcript;
      {
        Child child({"script", (dir / "db").string(), op, std::to_string(nth)});
        ASSERT_TRUE(child.started());
        while (auto line = child.read_line()) {
          transcript += *line + "; ";
          if (*line == "done") {
            finished = true;
          } else if (line->starts_with("ack ")) {
            acked[line->substr(4)] = true;
          } else if (line->starts_with("deleting ")) {
            deleting = line->substr(9);
          } else if (line->starts_with("del ")) {
            acked[line->substr(4)] = false;
            deleting.clear();
          } else {
            // An "error ..." line from the helper lands here too, so a failed step is not mistaken
            // for a planned exit.
            FAIL() << op << " " << nth << ": " << *line;
          }
        }
        child.wait();
      }
      const std::string where = op + " #" + std::to_string(nth);
      auto state = recover(dir / "db");
      if (!state) {
        // Only a crash inside the very first create may leave no database.
        EXPECT_TRUE(acked.empty()) << where << ": " << state.error();
        continue;
      }
      for (const auto& [id, live] : acked) {
        if (id == deleting) continue;  // either outcome is right
        if (live) {
          ASSERT_TRUE(state->contains(id)) << where << " lost " << id;
        } else {
          EXPECT_FALSE(state->contains(id)) << where << " resurrected " << id << " after " << transcript;
        }
      }
      // The state may hold an insert that was logged but not yet acknowledged. That is allowed,
      // but its vector must still match its id: "r5" must give {5, 5.5}.
      for (const auto& [id, vector] : *state) {
        EXPECT_EQ(vector, vector_for(std::stoi(id.substr(1)))) << where << " " << id;
      }
    }
    EXPECT_TRUE(finished) << op;
  }
}

}  // namespace
}  // namespace quorvex::vask
