// Crash tests of the store: a helper process (spawned with posix_spawn) runs
// a script of writes, deletes, flushes and compactions and kills itself with
// SIGKILL at a chosen failpoint or disk call; the test then reopens the
// store and compares it with a model of what was acknowledged.
//
// The model keeps, for every id, the values a reopen may show: a single
// write or delete is certain once acknowledged, a batch write only once a
// flush covering it is acknowledged (before that the old value may still
// be what the files hold), and the operation the kill interrupted may have
// taken effect or not. After each reopen every id must show one of its
// values, every present record must be its own nearest neighbour at
// distance 0, no result may name an id twice, and the category count must
// agree; the values seen then become the model's certain state.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vask/posix_file.h"
#include "src/vask/vask_file.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/crash_script.h"
#include "tests/cpp/support/store_model.h"

extern char** environ;

namespace quorvex::store::crash {
namespace {

namespace fs = std::filesystem;
using metadata::MetadataFilter;
using test_support::reopen_store;

// A fresh directory, on tmpfs when the machine has one: the helper syncs
// after every single write.
class CrashDir {
 public:
  CrashDir() {
    static int counter = 0;
    const fs::path shm = "/dev/shm";
    std::error_code ec;
    const fs::path base = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
    path_ = base / fmt::format("quorvex_crash_{}_{}", ::getpid(), counter++);
    fs::remove_all(path_, ec);
    fs::create_directories(path_);
  }
  ~CrashDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  CrashDir(const CrashDir&) = delete;
  CrashDir& operator=(const CrashDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct SessionOutcome {
  std::size_t acked = 0;  // operations 0 .. acked-1 returned
  bool done = false;      // the script ran to its end (the store was dropped)
  bool killed = false;    // the process died of SIGKILL
  std::string error;      // "error ..." line of a failed operation
};

// Runs `ops` in a helper process on the store at `db` and waits for it.
SessionOutcome run_session(const fs::path& db, const std::vector<Op>& ops, bool sq8,
                           bool small_graph = false) {
  const fs::path script = db.parent_path() / "script.txt";
  {
    std::ofstream out(script, std::ios::trunc);
    for (const Op& op : ops) out << to_line(op) << '\n';
  }
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {STORE_CRASH_HELPER, db.string(), script.string()};
  if (sq8) args.emplace_back("sq8");
  if (small_graph) args.emplace_back("small_graph");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, STORE_CRASH_HELPER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  SessionOutcome outcome;
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) {
    ::close(out[0]);
    return outcome;
  }
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.starts_with("ack ")) outcome.acked = std::stoul(line.substr(4)) + 1;
    if (line == "done") outcome.done = true;
    if (line.starts_with("error")) outcome.error = line;
    start = end + 1;
  }
  return outcome;
}

class Model {
 public:
  // The values an id may show after a crash (nullopt: absent).
  using Possible = std::set<std::optional<Value>>;

  void apply(const Op& op, bool acknowledged) {
    // The values an id may show, starting from absent for an id never seen.
    const auto possible = [&](const std::string& id) -> Possible& {
      return durable_.try_emplace(id, Possible{std::nullopt}).first->second;
    };
    const auto settle = [&](const std::string& id, std::optional<Value> value) {
      current_[id] = value;
      if (acknowledged) {
        possible(id) = {value};
      } else {
        possible(id).insert(value);
      }
    };
    switch (op.kind) {
      case Op::Kind::Set:
        settle(op.items[0].first, Value{op.items[0].second, op.items[0].second});
        break;
      case Op::Kind::Batch:
        for (const auto& [id, v] : op.items) {
          current_[id] = Value{v, v};
          possible(id).insert(Value{v, v});
        }
        break;
      case Op::Kind::Del:
        for (const auto& [id, v] : op.items) settle(id, std::nullopt);
        break;
      case Op::Kind::Meta: {
        const auto& [id, m] = op.items[0];
        settle(id, Value{current_.at(id)->vec, m});
        break;
      }
      case Op::Kind::Flush:
        for (const auto& [id, value] : current_) {
          if (acknowledged) {
            possible(id) = {value};
          } else {
            possible(id).insert(value);
          }
        }
        break;
      default:
        break;
    }
  }

  void apply_session(const std::vector<Op>& ops, const SessionOutcome& outcome) {
    for (std::size_t i = 0; i < ops.size() && i <= outcome.acked; ++i) {
      if (i < outcome.acked) {
        apply(ops[i], true);
      } else if (!outcome.done) {
        apply(ops[i], false);  // interrupted
      }
    }
  }

  [[nodiscard]] const std::map<std::string, std::optional<Value>>& current() const { return current_; }
  [[nodiscard]] bool live(const std::string& id) const {
    const auto it = current_.find(id);
    return it != current_.end() && it->second.has_value();
  }

  // Compares the reopened store with the model; the values seen become the
  // certain state.
  void check_and_settle(const VectorStore& store, const std::string& context) {
    std::size_t present = 0;
    std::size_t category_a = 0;
    for (auto& [id, possible] : durable_) {
      const auto got = store.get(id);
      std::optional<std::optional<Value>> seen;
      for (const std::optional<Value>& candidate : possible) {
        if (!candidate.has_value() && !got.has_value()) seen = candidate;
        if (candidate.has_value() && got.has_value() && got->first == vector_of(id, candidate->vec) &&
            got->second == metadata_of(candidate->meta)) {
          seen = candidate;
        }
      }
      if (!seen.has_value()) {
        std::string allowed;
        for (const auto& c : possible) {
          allowed += c ? fmt::format(" ({},{})", c->vec, c->meta) : std::string(" absent");
        }
        ADD_FAILURE() << context << ": " << id << (got ? " present" : " absent")
                      << (got ? " with " + got->second.dump() : std::string()) << ", allowed:" << allowed;
        continue;
      }
      possible = {*seen};
      current_[id] = *seen;
      if (seen->has_value()) {
        ++present;
        if ((*seen)->meta % 2 == 0) ++category_a;
      }
    }
    EXPECT_EQ(store.len(), present) << context;
    const std::vector<std::string> ids = store.ids();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << context;
    for (const std::string& id : ids) EXPECT_TRUE(live(id)) << context << ": unknown id " << id;
    EXPECT_EQ(store.count_by_filter(MetadataFilter::Eq{"cat", Json("a")}), category_a) << context;

    for (const auto& [id, value] : current_) {
      if (value.has_value()) test_support::expect_finds_itself(store, id, vector_of(id, value->vec), 1e-6f, context);
    }
  }

 private:
  std::map<std::string, std::optional<Value>> current_;
  std::map<std::string, Possible> durable_;
};

// Runs one session, applies it to the model and checks a reopen.
SessionOutcome session(const fs::path& db, Model& model, const std::vector<Op>& ops,
                       const std::string& context, bool sq8 = false, bool small_graph = false) {
  const SessionOutcome outcome = run_session(db, ops, sq8, small_graph);
  EXPECT_TRUE(outcome.error.empty()) << context << ": " << outcome.error;
  EXPECT_TRUE(outcome.done || outcome.killed) << context;
  model.apply_session(ops, outcome);
  auto store = reopen_store(db);
  if (store) model.check_and_settle(*store, context);
  return outcome;
}

// Scripts

Op set_op(const std::string& id, int v) { return Op{Op::Kind::Set, {{id, v}}, 0, {}}; }
Op meta_op(const std::string& id, int m) { return Op{Op::Kind::Meta, {{id, m}}, 0, {}}; }
Op flush_op() { return Op{Op::Kind::Flush, {}, 0, {}}; }
Op threshold_op(std::uint64_t n) { return Op{Op::Kind::Threshold, {}, n, {}}; }
Op arm_op(const std::string& spec) { return Op{Op::Kind::Arm, {}, 0, spec}; }
Op kill_op() { return Op{Op::Kind::Kill, {}, 0, {}}; }

Op batch_op(const std::string& prefix, int first, int count, int v) {
  Op op{Op::Kind::Batch, {}, 0, {}};
  for (int i = first; i < first + count; ++i) op.items.emplace_back(fmt::format("{}{}", prefix, i), v);
  return op;
}

Op del_op(const std::string& prefix, int first, int count) {
  Op op{Op::Kind::Del, {}, 0, {}};
  for (int i = first; i < first + count; ++i) op.items.emplace_back(fmt::format("{}{}", prefix, i), 0);
  return op;
}

Op text_op(const std::string& id, int v) { return Op{Op::Kind::Text, {{id, v}}, 0, {}}; }

// Positions of the long script at which a kill point is armed.
enum class At { Start, FirstFlush, LogCheckpoint, CompactingFlush, LateCheckpoint };

// Batch, flush, logged writes and deletes, log checkpoints through the
// records file, a metadata update, a batch overwrite, a flush that compacts
// (130 of 282 slots tombstoned), and logged writes after it; then SIGKILL.
std::vector<Op> long_script(At at, const std::string& spec) {
  std::vector<Op> ops;
  const auto arm_here = [&](At here) {
    if (here == at) ops.push_back(arm_op(spec));
  };
  arm_here(At::Start);
  ops.push_back(batch_op("r", 0, 200, 1));
  arm_here(At::FirstFlush);
  ops.push_back(flush_op());
  for (int i = 0; i < 5; ++i) ops.push_back(set_op(fmt::format("s{}", i), 1));
  ops.push_back(del_op("r", 0, 10));
  ops.push_back(threshold_op(6));
  arm_here(At::LogCheckpoint);
  for (int i = 5; i < 12; ++i) ops.push_back(set_op(fmt::format("s{}", i), 1));
  ops.push_back(meta_op("r20", 77));
  Op overwrite = batch_op("r", 100, 50, 2);
  for (const auto& item : batch_op("b", 0, 20, 2).items) overwrite.items.push_back(item);
  ops.push_back(overwrite);
  ops.push_back(del_op("r", 30, 70));
  arm_here(At::CompactingFlush);
  ops.push_back(flush_op());
  ops.push_back(set_op("t0", 3));
  ops.push_back(del_op("r", 150, 1));
  arm_here(At::LateCheckpoint);
  for (int i = 1; i < 7; ++i) ops.push_back(set_op(fmt::format("t{}", i), 3));
  ops.push_back(kill_op());
  return ops;
}

struct KillCase {
  const char* name;
  At at;
  const char* spec;
  bool reached = true;  // the process dies at the armed point, not at the end
};

class KillPointTest : public ::testing::TestWithParam<KillCase> {};

// Each kill point, then a second session that flushes the recovered store
// and is dropped: both reopens match the model.
TEST_P(KillPointTest, ReopenMatchesTheAcknowledgedWrites) {
  const KillCase& c = GetParam();
  CrashDir dir;
  const fs::path db = dir.path() / "db";
  Model model;
  const std::vector<Op> ops = long_script(c.at, c.spec);
  const SessionOutcome first = session(db, model, ops, c.name);
  EXPECT_TRUE(first.killed) << c.name;
  EXPECT_EQ(first.acked + 1 < ops.size(), c.reached) << c.name << " stopped at " << first.acked;
  session(db, model, {set_op("after", 5), flush_op()}, std::string(c.name) + " then flush");
}

INSTANTIATE_TEST_SUITE_P(
    StoreCrash, KillPointTest,
    ::testing::Values(
        KillCase{"AtTheEnd", At::Start, "point:never:1", false},
        KillCase{"InsideALogAppend", At::FirstFlush, "write:.wal:3"},
        KillCase{"BeforeALogSync", At::LogCheckpoint, "sync:.wal:1"},
        KillCase{"InsideTheLogTruncation", At::LogCheckpoint, "sync:.wal:2"},
        KillCase{"BeforeTheStorageFileRename", At::FirstFlush, "rename:.vask:1"},
        KillCase{"AfterTheStorageFileRename", At::FirstFlush, "truncate:.wal:1"},
        KillCase{"InsideTheSegmentSave", At::FirstFlush, "point:save.segment_written:1"},
        KillCase{"BeforeTheSegmentManifestRename", At::FirstFlush, "point:save.manifest_tmp_written:1"},
        KillCase{"AfterTheSegmentSave", At::FirstFlush, "point:flush.segments_saved:1"},
        KillCase{"PatchingRowsForTheRecordsFile", At::LogCheckpoint, "msync:.vecs:1"},
        KillCase{"BeforeTheRecordsFileRename", At::LogCheckpoint, "rename:.records:1"},
        KillCase{"BetweenRecordsFileRenameAndTruncation", At::LogCheckpoint, "truncate:.wal:1"},
        KillCase{"InsideTheCompactionRebuild", At::CompactingFlush, "point:compact.index_built:1"},
        KillCase{"AfterTheCompactionPlan", At::CompactingFlush, "point:compact.planned:1"},
        KillCase{"SegmentSaveAfterCompaction", At::CompactingFlush, "point:save.manifest_renamed:1"},
        KillCase{"BeforeTheStorageFileRenameAfterCompaction", At::CompactingFlush, "rename:.vask:1"},
        KillCase{"DuringTheVectorsInstallAfterCompaction", At::CompactingFlush, "rename:.vecs:1"},
        KillCase{"AfterTheCheckpointOfTheCompaction", At::CompactingFlush, "truncate:.wal:1"},
        KillCase{"RecordsFileAfterCompaction", At::LateCheckpoint, "truncate:.wal:1"}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// Checkpoint states

// The checkpoint forms a kill can interrupt, in the order the script runs them.
enum class Form { Full, VectorsOnly, Incremental };

struct StateCase {
  const char* name;
  Form form;
  const char* spec;
};

// A first flush (full: it makes the vectors file), logged writes up to a
// vectors-only checkpoint, then a flush (incremental); the kill is armed
// just before the checkpoint of `form`.
std::vector<Op> checkpoint_script(Form form, const std::string& spec) {
  std::vector<Op> ops;
  if (form == Form::Full) ops.push_back(arm_op(spec));
  ops.push_back(batch_op("r", 0, 20, 1));
  ops.push_back(flush_op());
  ops.push_back(set_op("s0", 1));
  ops.push_back(del_op("r", 0, 2));
  ops.push_back(threshold_op(4));
  if (form == Form::VectorsOnly) ops.push_back(arm_op(spec));
  ops.push_back(set_op("s1", 1));
  ops.push_back(meta_op("r5", 8));
  ops.push_back(threshold_op(1000));
  ops.push_back(set_op("s2", 1));
  if (form == Form::Incremental) ops.push_back(arm_op(spec));
  ops.push_back(flush_op());
  ops.push_back(kill_op());
  return ops;
}

class CheckpointStateTest : public ::testing::TestWithParam<StateCase> {};

// The first session dies between two steps of a checkpoint and is not
// reopened by the test: the next session's own open meets the state as the
// kill left it, writes, updates and deletes, and is killed in turn. The
// reopen after it must show every acknowledged write and nothing else, and
// so must a third session's.
TEST_P(CheckpointStateTest, WritesOfTheNextSessionSurviveItsCrash) {
  const StateCase& c = GetParam();
  CrashDir dir;
  const fs::path db = dir.path() / "db";
  Model model;
  const std::vector<Op> first = checkpoint_script(c.form, c.spec);
  const SessionOutcome killed = run_session(db, first, false);
  ASSERT_TRUE(killed.error.empty()) << killed.error;
  ASSERT_TRUE(killed.killed) << c.name;
  EXPECT_LT(killed.acked + 1, first.size()) << c.name << ": the armed point was never reached";
  model.apply_session(first, killed);

  std::vector<Op> next = {set_op("n0", 2), set_op("s1", 3), del_op("r", 2, 1), meta_op("n0", 4),
                          set_op("n1", 2), kill_op()};
  session(db, model, next, std::string(c.name) + ", next session");
  session(db, model, {set_op("n2", 5), del_op("n", 0, 1), kill_op()}, std::string(c.name) + ", third session");
}

INSTANTIATE_TEST_SUITE_P(
    StoreCrash, CheckpointStateTest,
    ::testing::Values(
        StateCase{"FullBeforeTheNewVectorsSync", Form::Full, "msync:.new:1"},
        StateCase{"FullBeforeTheManifestRename", Form::Full, "rename:.vask:1"},
        StateCase{"FullBeforeTheVectorsInstall", Form::Full, "rename:.vecs:1"},
        StateCase{"FullBeforeTheLogTruncation", Form::Full, "truncate:.wal:1"},
        StateCase{"FullBeforeTheLogMetaRecord", Form::Full, "write:.wal.meta:1"},
        StateCase{"FullBeforeTheLogMetaSync", Form::Full, "sync:.wal.meta:1"},
        StateCase{"VectorsOnlyBeforeTheRowsSync", Form::VectorsOnly, "msync:.vecs:1"},
        StateCase{"VectorsOnlyBeforeTheVectorsFileSync", Form::VectorsOnly, "sync:.vecs:1"},
        StateCase{"VectorsOnlyBeforeTheRecordsFileRename", Form::VectorsOnly, "rename:.records:1"},
        StateCase{"VectorsOnlyBeforeTheLogTruncation", Form::VectorsOnly, "truncate:.wal:1"},
        StateCase{"VectorsOnlyBeforeTheLogMetaRecord", Form::VectorsOnly, "write:.wal.meta:1"},
        StateCase{"VectorsOnlyBeforeTheLogMetaSync", Form::VectorsOnly, "sync:.wal.meta:1"},
        StateCase{"IncrementalBeforeTheRowsSync", Form::Incremental, "msync:.vecs:1"},
        StateCase{"IncrementalBeforeTheManifestRename", Form::Incremental, "rename:.vask:1"},
        StateCase{"IncrementalBeforeTheLogTruncation", Form::Incremental, "truncate:.wal:1"},
        StateCase{"IncrementalBeforeTheLogMetaRecord", Form::Incremental, "write:.wal.meta:1"},
        StateCase{"IncrementalAtTheFlushCheckpointPoint", Form::Incremental, "point:flush.checkpointed:1"}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// A long log: once it holds 4 KiB, appends reserve zeroed space ahead of
// the entries. A kill before a reservation, inside an append into the
// reserved space or before its sync leaves a log whose end is followed by
// zeros; the next session's open must take the zeros as the end, its own
// writes (appended over them) must survive its crash, and so must a third
// session's.
struct ReservedCase {
  const char* name;
  const char* kill_at;
};

class ReservedLogTest : public ::testing::TestWithParam<ReservedCase> {};

TEST_P(ReservedLogTest, KillsInReservedSpaceLoseNoAcknowledgedWrite) {
  const ReservedCase& c = GetParam();
  CrashDir dir;
  const fs::path db = dir.path() / "db";
  Model model;
  std::vector<Op> first = {threshold_op(100000), arm_op(c.kill_at)};
  for (int i = 0; i < 1000; ++i) {
    first.push_back(i % 97 == 96 ? del_op("s", i - 50, 1) : set_op(fmt::format("s{}", i), 1 + i % 3));
  }
  first.push_back(kill_op());
  const SessionOutcome killed = session(db, model, first, std::string(c.name) + ", first session");
  EXPECT_TRUE(killed.killed) << c.name;
  EXPECT_LT(killed.acked + 1, first.size()) << c.name << ": the armed point was never reached";

  session(db, model, {set_op("n0", 2), set_op("s1", 3), del_op("s", 2, 1), meta_op("n0", 4), kill_op()},
          std::string(c.name) + ", next session");
  session(db, model, {set_op("n1", 5), del_op("n", 0, 1), kill_op()}, std::string(c.name) + ", third session");
}

INSTANTIATE_TEST_SUITE_P(StoreCrash, ReservedLogTest,
                         ::testing::Values(ReservedCase{"BeforeTheFirstReservation", "allocate:.wal:1"},
                                           ReservedCase{"BeforeTheSecondReservation", "allocate:.wal:2"},
                                           ReservedCase{"InsideAnAppendIntoReservedSpace", "write:.wal:900"},
                                           ReservedCase{"BeforeASyncInReservedSpace", "sync:.wal:950"}),
                         [](const ::testing::TestParamInfo<ReservedCase>& info) {
                           return std::string(info.param.name);
                         });

// Modification times decide nothing: after a records-file checkpoint, the
// storage file touched into the future, the records file set into the
// past, and all files copied without their times give the same records.
struct TextKillCase {
  const char* name;
  const char* kill_at;  // as the helper's "arm" line takes it
  std::uint32_t seed;
};

class TextCrashTest : public ::testing::TestWithParam<TextKillCase> {};

// Text writes acknowledged one by one over six ids, deletes among them and
// automatic checkpoints every four log entries, killed inside a write, inside
// a checkpoint (after the text commit, before the log is emptied; after it)
// or at the end: after the reopen every acknowledged text is found by its
// word, and no deleted id and no replaced text is.
TEST_P(TextCrashTest, AcknowledgedTextWritesAreFoundAndDeletedOnesAreNot) {
  const TextKillCase& c = GetParam();
  CrashDir dir;
  const fs::path db = dir.path() / "db";
  std::vector<Op> ops = {threshold_op(4), Op{Op::Kind::EnableText, {}, 0, {}}, arm_op(c.kill_at)};
  std::mt19937 rng(c.seed);
  for (int i = 0, v = 1; i < 36; ++i) {
    const int id = static_cast<int>(rng() % 6);
    if (i % 6 == 5) {
      ops.push_back(del_op("x", id, 1));
    } else {
      ops.push_back(text_op(fmt::format("x{}", id), v++));
    }
  }
  ops.push_back(kill_op());
  const SessionOutcome outcome = run_session(db, ops, false);
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  ASSERT_TRUE(outcome.killed);

  // The last acknowledged state of each id; the ids of the operation the kill
  // interrupted may show either state.
  std::map<std::string, std::optional<int>> state;
  std::set<std::string> uncertain;
  for (std::size_t i = 0; i < ops.size() && i <= outcome.acked; ++i) {
    const Op& op = ops[i];
    if (op.kind != Op::Kind::Text && op.kind != Op::Kind::Del) continue;
    for (const auto& [id, v] : op.items) {
      if (i == outcome.acked) {
        uncertain.insert(id);
      } else {
        state[id] = op.kind == Op::Kind::Text ? std::optional<int>(v) : std::nullopt;
      }
    }
  }
  auto store = reopen_store(db);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->has_text_search());
  const auto found = [&](int v) {
    auto hits = store->search_text(text_of(v), 50);
    EXPECT_TRUE(hits.has_value());
    std::set<std::string> ids;
    if (hits.has_value()) {
      for (const auto& hit : *hits) ids.insert(hit.id);
    }
    return ids;
  };
  for (const auto& [id, value] : state) {
    if (uncertain.contains(id)) continue;
    EXPECT_EQ(store->contains(id), value.has_value()) << c.name << ": " << id;
    if (value.has_value()) {
      EXPECT_TRUE(found(*value).contains(id)) << c.name << ": " << id << " " << *value;
    }
  }
  for (const Op& op : ops) {
    if (op.kind != Op::Kind::Text) continue;
    for (const std::string& id : found(op.items[0].second)) {
      const auto it = state.find(id);
      EXPECT_TRUE(uncertain.contains(id) || (it != state.end() && it->second == op.items[0].second))
          << c.name << ": " << id << " found by " << text_of(op.items[0].second);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StoreCrash, TextCrashTest,
                         ::testing::Values(TextKillCase{"AtTheEnd", "point:never:1", 1},
                                           TextKillCase{"InsideAWrite", "sync:.wal:9", 2},
                                           TextKillCase{"InsideAWriteLater", "sync:.wal:23", 3},
                                           TextKillCase{"BeforeTheFirstCheckpoint", "point:flush.segments_saved:1", 4},
                                           TextKillCase{"BeforeALaterCheckpoint", "point:flush.segments_saved:3", 5},
                                           TextKillCase{"AfterACheckpoint", "point:flush.checkpointed:2", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the text side of one id holds: whether its record is live, and the
// value whose document the text index holds for it.
struct TextSide {
  bool live = false;
  std::optional<int> document;
  friend bool operator==(const TextSide&, const TextSide&) = default;
};

TextSide text_side_after(TextSide side, const Op& op) {
  switch (op.kind) {
    case Op::Kind::Text:
      return {true, op.items[0].second};
    case Op::Kind::PlainText:
      return {true, side.document};
    case Op::Kind::Del:
      return {};
    default:
      return side;
  }
}

// One random session of a kill loop over the ids x0..x5, from `state`: text
// writes, plain writes and metadata updates whose metadata has a "text",
// deletes, searches and flushes, with automatic checkpoints every five log
// entries; the process dies at a random sync of any file (the log, the
// storage files, the text index's files) or at the end.
std::vector<Op> text_loop_script(std::mt19937& rng, const std::map<std::string, TextSide>& state, int& next_value) {
  std::vector<Op> ops = {threshold_op(5), Op{Op::Kind::EnableText, {}, 0, {}},
                         arm_op(fmt::format("sync::{}", 1 + rng() % 40))};
  std::map<std::string, TextSide> planned = state;
  for (int i = 0; i < 10; ++i) {
    const std::string id = fmt::format("x{}", rng() % 6);
    const bool live = planned[id].live;
    const unsigned pick = static_cast<unsigned>(rng() % 20);
    Op op;
    if (pick < 8) {
      op = text_op(id, next_value++);
    } else if (pick < 10) {
      op = Op{Op::Kind::PlainText, {{id, next_value++}}, 0, {}};
    } else if (pick < 12 && live) {
      op = Op{Op::Kind::MetaText, {{id, next_value++}}, 0, {}};
    } else if (pick < 15 && live) {
      op = Op{Op::Kind::Del, {{id, 0}}, 0, {}};
    } else if (pick < 18) {
      op = Op{Op::Kind::Search, {}, 0, {}};
    } else {
      op = flush_op();
    }
    if (!op.items.empty()) planned[id] = text_side_after(planned[id], op);
    ops.push_back(op);
  }
  ops.push_back(kill_op());
  return ops;
}

// What a reopened store shows for `id`, with the values its document may
// hold; none when the index holds a document for it that none of them made.
std::optional<TextSide> observed_text_side(const VectorStore& store, const std::string& id,
                                           const std::set<std::string>& with_document,
                                           const std::set<int>& values) {
  TextSide seen{store.contains(id), std::nullopt};
  if (!with_document.contains(id)) return seen;
  for (const int v : values) {
    auto hits = store.search_text(text_of(v), 50);
    if (!hits.has_value()) continue;
    for (const auto& hit : *hits) {
      if (hit.id == id) seen.document = v;
    }
  }
  if (!seen.document.has_value()) return std::nullopt;
  return seen;
}

// 100 sessions on one database, each killed at a random sync: after every
// reopen each id's record and document are what the acknowledged
// operations made (the interrupted one made or not): no document lost, none
// extra (no plain write or metadata "text" indexed, no deleted record's),
// none stale (no id with two documents or an earlier one).
TEST(StoreCrashTest, TextKillLoopLeavesExactlyTheAcknowledgedDocuments) {
  CrashDir dir;
  const fs::path db = dir.path() / "db";
  std::mt19937 rng(73);
  std::map<std::string, TextSide> state;
  int next_value = 1;
  int killed_inside = 0;
  for (int cycle = 0; cycle < 100; ++cycle) {
    const std::vector<Op> ops = text_loop_script(rng, state, next_value);
    const SessionOutcome outcome = run_session(db, ops, false, true);
    ASSERT_TRUE(outcome.error.empty()) << "cycle " << cycle << ": " << outcome.error;
    ASSERT_TRUE(outcome.killed) << "cycle " << cycle;
    if (outcome.acked + 1 < ops.size()) ++killed_inside;
    // Each id's acknowledged state, and the one the interrupted operation
    // would have made.
    std::map<std::string, std::set<std::pair<bool, std::optional<int>>>> allowed;
    for (std::size_t i = 0; i < ops.size() && i < outcome.acked; ++i) {
      if (!ops[i].items.empty()) state[ops[i].items[0].first] = text_side_after(state[ops[i].items[0].first], ops[i]);
    }
    std::optional<std::pair<std::string, TextSide>> maybe;
    if (outcome.acked < ops.size() && !ops[outcome.acked].items.empty()) {
      const std::string& id = ops[outcome.acked].items[0].first;
      maybe.emplace(id, text_side_after(state[id], ops[outcome.acked]));
    }

    auto store = reopen_store(db);
    ASSERT_NE(store, nullptr) << "cycle " << cycle;
    const std::string context = fmt::format("cycle {} (acked {} of {})", cycle, outcome.acked, ops.size());
    std::set<std::string> with_document;
    if (store->has_text_search()) {
      auto all = store->search_text("all", 1000);
      ASSERT_TRUE(all.has_value()) << context;
      for (const auto& hit : *all) {
        EXPECT_TRUE(with_document.insert(hit.id).second) << context << ": two documents for " << hit.id;
        EXPECT_TRUE(state.contains(hit.id)) << context << ": a document for unknown id " << hit.id;
      }
      auto metadata_only = store->search_text("stale", 1000);
      ASSERT_TRUE(metadata_only.has_value());
      for (const auto& hit : *metadata_only) ADD_FAILURE() << context << ": metadata text indexed for " << hit.id;
    }
    for (auto& [id, side] : state) {
      std::set<int> values;
      if (side.document) values.insert(*side.document);
      if (maybe && maybe->first == id && maybe->second.document) values.insert(*maybe->second.document);
      const std::optional<TextSide> seen = observed_text_side(*store, id, with_document, values);
      const bool acknowledged = seen == side;
      const bool interrupted = maybe && maybe->first == id && seen == maybe->second;
      if (!acknowledged && !interrupted) {
        ADD_FAILURE() << context << ": " << id << " live " << (seen ? seen->live : store->contains(id))
                      << " document " << (seen && seen->document ? text_of(*seen->document) : "none/other")
                      << ", expected live " << side.live << " document "
                      << (side.document ? text_of(*side.document) : "none");
        continue;
      }
      side = *seen;
    }
    if (::testing::Test::HasFailure()) return;
  }
  // The random kill points land inside the sessions, not only at their end.
  EXPECT_GT(killed_inside, 30);
}

TEST(StoreCrashTest, TouchedOrCopiedFilesReopenTheSame) {
  CrashDir dir;
  const fs::path db = dir.path() / "db";
  Model model;
  std::vector<Op> ops = {batch_op("r", 0, 20, 1), flush_op(), threshold_op(3)};
  for (int i = 0; i < 7; ++i) ops.push_back(set_op(fmt::format("s{}", i), 1));
  ops.push_back(del_op("r", 0, 3));
  ops.push_back(kill_op());
  session(db, model, ops, "setup");
  ASSERT_TRUE(fs::exists(vask::VaskFile::compute_records_path(db)));

  const auto set_time = [](const fs::path& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  set_time(vask::VaskFile::compute_vask_path(db), 4000000000);
  set_time(vask::VaskFile::compute_records_path(db), 1000);
  if (auto store = reopen_store(db)) model.check_and_settle(*store, "touched");

  // A copy that writes the records file first and the storage file last.
  const fs::path copy = dir.path() / "copy";
  fs::create_directories(copy);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.is_regular_file() && entry.path().filename().string().starts_with("db.")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return (a.extension() == ".records") > (b.extension() == ".records");
  });
  for (const fs::path& file : files) {
    fs::copy_file(file, copy / file.filename());
    ::usleep(2000);
  }
  if (fs::exists(dir.path() / "db.segments")) {
    fs::copy(dir.path() / "db.segments", copy / "db.segments", fs::copy_options::recursive);
  }
  set_time(copy / "db.vask", 4000000000);
  if (auto store = reopen_store(copy / "db")) model.check_and_settle(*store, "copied");
}

// Scenarios

// A logged set and then a batch set of the same id: a flush killed before
// the storage file is renamed leaves the logged value; killed after the
// rename (before the log is truncated) it leaves the batch value, and the
// older log entry is not replayed over it.
TEST(StoreCrashTest, LoggedThenBatchSetOfOneIdAcrossAKilledFlush) {
  struct Case {
    const char* spec;
    int expected;
  };
  for (const Case c : {Case{"rename:.vask:1", 1}, Case{"truncate:.wal:1", 2}}) {
    CrashDir dir;
    const fs::path db = dir.path() / "db";
    Model model;
    session(db, model, {batch_op("r", 0, 20, 1), flush_op()}, "setup");
    std::vector<Op> ops = {set_op("A", 1), Op{Op::Kind::Batch, {{"A", 2}}, 0, {}}, arm_op(c.spec),
                           flush_op()};
    const SessionOutcome killed = run_session(db, ops, false);
    ASSERT_TRUE(killed.killed) << c.spec;
    auto store = reopen_store(db);
    ASSERT_NE(store, nullptr);
    const auto got = store->get("A");
    ASSERT_TRUE(got.has_value()) << c.spec;
    EXPECT_EQ(got->first, vector_of("A", c.expected)) << c.spec;
  }
}

// Flush, a metadata update of an early record, logged writes up to the
// checkpoint threshold (the records file appears, the storage file is not
// touched), five more writes, SIGKILL: each of the five is its own nearest
// record and no result names an id twice. Returns the reopened store. The
// store's graph is small (m 4) so that ten thousand single inserts, and
// their top-up at the reopen, stay cheap.
std::unique_ptr<VectorStore> kill_after_records_file_checkpoint(const fs::path& db, Model& model,
                                                                std::uint64_t threshold) {
  session(db, model, {batch_op("r", 0, 100, 1), flush_op()}, "setup", false, true);
  const fs::path vask_path = vask::VaskFile::compute_vask_path(db);
  struct stat before {};
  EXPECT_EQ(::stat(vask_path.c_str(), &before), 0);

  std::vector<Op> ops = {meta_op("r5", 40)};
  if (threshold != WAL_CHECKPOINT_THRESHOLD) ops.push_back(threshold_op(threshold));
  // The update is the first log entry; the last of these sets is entry
  // `threshold` and starts the checkpoint.
  for (std::uint64_t i = 0; i + 1 < threshold; ++i) ops.push_back(set_op(fmt::format("x{}", i), 1));
  for (int i = 0; i < 5; ++i) ops.push_back(set_op(fmt::format("late{}", i), 1));
  ops.push_back(kill_op());
  const SessionOutcome outcome = run_session(db, ops, false, true);
  EXPECT_TRUE(outcome.killed) << outcome.error;
  EXPECT_EQ(outcome.acked + 1, ops.size());
  model.apply_session(ops, outcome);

  EXPECT_TRUE(fs::exists(vask::VaskFile::compute_records_path(db)));
  struct stat after {};
  EXPECT_EQ(::stat(vask_path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  auto store = reopen_store(db);
  if (!store) return nullptr;
  for (int i = 0; i < 5; ++i) {
    const std::string id = fmt::format("late{}", i);
    auto results = store->search_with_options(Vector{vector_of(id, 1)}, 5, std::nullopt, 200, std::nullopt);
    EXPECT_TRUE(results.has_value() && !results->empty()) << id;
    if (!results.has_value() || results->empty()) continue;
    EXPECT_EQ(results->front().id, id);
    EXPECT_EQ(results->front().distance, 0.0f);
    std::set<std::string> names;
    for (const SearchResult& r : *results) EXPECT_TRUE(names.insert(r.id).second) << "twice " << r.id;
  }
  EXPECT_EQ(store->len(), 100 + (threshold - 1) + 5);
  EXPECT_EQ(store->get("r5")->second, metadata_of(40));
  return store;
}

TEST(StoreCrashTest, WritesAfterARecordsFileCheckpointSurviveAKill) {
  CrashDir dir;
  Model model;
  auto store = kill_after_records_file_checkpoint(dir.path() / "db", model, 40);
  ASSERT_NE(store, nullptr);
  model.check_and_settle(*store, "threshold 40");
}

// The same at the real threshold of 10,000 log entries; every record is
// checked by its value, the searches only for the records at risk.
TEST(StoreCrashTest, WritesAfterTheRealThresholdCheckpointSurviveAKill) {
  CrashDir dir;
  Model model;
  auto store = kill_after_records_file_checkpoint(dir.path() / "db", model, WAL_CHECKPOINT_THRESHOLD);
  ASSERT_NE(store, nullptr);
  for (const auto& [id, value] : model.current()) {
    const auto got = store->get(id);
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_EQ(got->first, vector_of(id, value->vec)) << id;
  }
}

// Random

// Random sessions of writes, batches, deletes, metadata updates, flushes,
// compactions, optimizations and threshold changes over 40 ids, each ended
// by a drop, a kill at its end, or a kill at a random failpoint or disk
// call; every reopen is compared with the model.
class RandomCrashTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RandomCrashTest, EveryReopenMatchesTheModel) {
  const std::uint32_t seed = GetParam();
  const bool sq8 = seed % 3 == 0;
  std::mt19937 rng(seed);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  const std::vector<std::string> points = {
      "write:.wal",       "sync:.wal",          "truncate:.wal",        "rename:.vask",
      "rename:.records",  "rename:.vecs",       "msync:.vecs",          "point:save.segment_written",
      "point:save.manifest_tmp_written",        "point:flush.segments_saved", "point:compact.index_built",
      "point:flush.checkpointed"};
  CrashDir dir;
  const fs::path db = dir.path() / "db";
  Model model;
  int next_value = 1;
  for (int round = 0; round < 12; ++round) {
    std::vector<Op> ops;
    const int length = 8 + pick(20);
    const int arm_at = pick(length / 2 + 1);
    const int ending = pick(3);  // 0 drop, 1 kill at the end, 2 armed kill point
    Model shadow = model;        // what the session's own state is while it runs
    for (int i = 0; i < length; ++i) {
      if (ending == 2 && i == arm_at) {
        ops.push_back(arm_op(fmt::format("{}:{}", points[pick(points.size())], 1 + pick(2))));
      }
      const int dice = pick(100);
      Op op;
      if (dice < 35) {
        op = set_op(fmt::format("r{}", pick(40)), next_value++);
      } else if (dice < 50) {
        op = Op{Op::Kind::Batch, {}, 0, {}};
        for (int n = 1 + pick(6); n > 0; --n) op.items.emplace_back(fmt::format("r{}", pick(40)), next_value++);
      } else if (dice < 65) {
        op = Op{Op::Kind::Del, {}, 0, {}};
        for (int n = 1 + pick(4); n > 0; --n) op.items.emplace_back(fmt::format("r{}", pick(40)), 0);
      } else if (dice < 72) {
        std::vector<std::string> live;
        for (const auto& [id, value] : shadow.current()) {
          if (value.has_value()) live.push_back(id);
        }
        if (live.empty()) continue;
        op = meta_op(live[pick(live.size())], next_value++);
      } else if (dice < 82) {
        op = flush_op();
      } else if (dice < 87) {
        op = Op{Op::Kind::Compact, {}, 0, {}};
      } else if (dice < 90) {
        op = Op{Op::Kind::Optimize, {}, 0, {}};
      } else {
        op = threshold_op(pick(2) == 0 ? 2 + pick(6) : WAL_CHECKPOINT_THRESHOLD);
      }
      shadow.apply(op, true);
      ops.push_back(op);
    }
    if (ending == 1) ops.push_back(kill_op());
    // A batch first gives a new store its vector index in most rounds.
    if (round == 0) ops.insert(ops.begin(), batch_op("r", 0, 30, next_value++));
    session(db, model, ops, fmt::format("seed {} round {}", seed, round), sq8);
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(StoreCrash, RandomCrashTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
}  // namespace quorvex::store::crash
