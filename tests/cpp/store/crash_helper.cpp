// Child process of the store crash tests. Usage:
//   store_crash_helper <path> <script file> [sq8] [small_graph]
// opens (or creates, with 8 dimensions, optionally SQ8 and optionally m 4
// and ef_construction 16) the store at
// <path>, runs the script's operations one per line (see crash_script.h)
// and writes "ack <n>" after operation n has returned. It writes "done" and
// drops the store without a flush when the script ends, and "error <n>
// <text>" (exit 3) when an operation fails.
//
// "arm <spec>" makes the process kill itself with SIGKILL at a later point:
//   point:<name>:<nth>          the nth failpoint or crash point <name>;
//   <op>:<file suffix>:<nth>    just before the nth disk call of kind <op>
//                               (write, sync, truncate, rename, msync,
//                               allocate) on a
//                               file whose path ends in <file suffix>.
// Counting starts at the "arm" line.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "src/vask/posix_file.h"
#include "src/common/crash_points.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/crash_script.h"
#include "tests/cpp/support/engine_text.h"

namespace {

using namespace quorvex;
using namespace quorvex::store;
using namespace quorvex::store::crash;

void say(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(1, line.data(), line.size());
}

[[noreturn]] void fail(std::size_t n, const std::string& what) {
  say("error " + std::to_string(n) + " " + what);
  std::_Exit(3);
}

// The armed kill point. Written before counting starts, read from any thread.
std::string POINT_NAME;
std::string FILE_SUFFIX;
vask::SysOp KILL_OP = vask::SysOp::Write;
long KILL_NTH = 0;
std::atomic<long> SEEN{0};

void count_and_kill() {
  if (SEEN.fetch_add(1) + 1 == KILL_NTH) std::raise(SIGKILL);
}

void at_point(const char* point) {
  if (POINT_NAME == point) count_and_kill();
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void arm(std::size_t n, const std::string& spec) {
  const auto first = spec.find(':');
  const auto last = spec.rfind(':');
  if (first == std::string::npos || first == last) fail(n, "bad spec " + spec);
  const std::string kind = spec.substr(0, first);
  const std::string target = spec.substr(first + 1, last - first - 1);
  KILL_NTH = std::atol(spec.c_str() + last + 1);
  SEEN.store(0);
  if (kind == "point") {
    POINT_NAME = target;
    crash_points::set_handler(at_point);
    return;
  }
  if (kind == "write") {
    KILL_OP = vask::SysOp::Write;
  } else if (kind == "sync") {
    KILL_OP = vask::SysOp::Sync;
  } else if (kind == "truncate") {
    KILL_OP = vask::SysOp::Truncate;
  } else if (kind == "rename") {
    KILL_OP = vask::SysOp::Rename;
  } else if (kind == "msync") {
    KILL_OP = vask::SysOp::MSync;
  } else if (kind == "allocate") {
    KILL_OP = vask::SysOp::Allocate;
  } else {
    fail(n, "bad op " + kind);
  }
  FILE_SUFFIX = target;
  vask::set_fault_hook([](vask::SysOp op, const std::string& path) {
    if (op == KILL_OP && ends_with(path, FILE_SUFFIX)) count_and_kill();
    return 0;
  });
}

StoreResult<void> run(VectorStore& store, const Op& op) {
  switch (op.kind) {
    case Op::Kind::Set: {
      const auto& [id, v] = op.items.at(0);
      TRY(store.set(id, Vector{vector_of(id, v)}, metadata_of(v)));
      return {};
    }
    case Op::Kind::Batch: {
      std::vector<BatchItem> items;
      for (const auto& [id, v] : op.items) items.push_back({id, Vector{vector_of(id, v)}, metadata_of(v)});
      TRY(store.set_batch(items));
      return {};
    }
    case Op::Kind::Del: {
      std::vector<std::string> ids;
      for (const auto& [id, v] : op.items) ids.push_back(id);
      TRY(store.delete_batch(ids));
      return {};
    }
    case Op::Kind::Meta: {
      const auto& [id, m] = op.items.at(0);
      return store.update(id, std::nullopt, metadata_of(m));
    }
    case Op::Kind::Flush:
      return store.flush();
    case Op::Kind::Compact:
      TRY(store.compact());
      return {};
    case Op::Kind::Optimize:
      TRY(store.optimize());
      return {};
    case Op::Kind::Threshold:
      store.set_checkpoint_threshold_for_testing(op.number);
      return {};
    case Op::Kind::EnableText:
      return store.enable_text_search();
    case Op::Kind::Text: {
      // The text also goes into the metadata, as the database layer puts it.
      const auto& [id, v] = op.items.at(0);
      Json metadata = metadata_of(v);
      metadata["text"] = document_of(v);
      TRY(store.set_with_text(id, Vector{vector_of(id, v)}, document_of(v), std::move(metadata)));
      return {};
    }
    case Op::Kind::PlainText: {
      const auto& [id, v] = op.items.at(0);
      Json metadata = metadata_of(v);
      metadata["text"] = metadata_text_of(v);
      TRY(store.set(id, Vector{vector_of(id, v)}, metadata));
      return {};
    }
    case Op::Kind::MetaText: {
      const auto& [id, m] = op.items.at(0);
      return store.update(id, std::nullopt, Json{{"text", metadata_text_of(m)}});
    }
    case Op::Kind::Search:
      // As the database layer searches: the pending texts made visible
      // first, without a checkpoint.
      TRY(store.commit_text());
      TRY(store.search_text("all", 10));
      return {};
    case Op::Kind::Arm:
    case Op::Kind::Kill:
      return {};
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path path = argv[1];
  std::ifstream script(argv[2]);
  if (!script) return 2;
  VectorStoreOptions options = test_support::with_engine_text();
  options.dimensions = DIMS;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "sq8") == 0) options.quantization = true;
    // A sparse graph that is cheap to build, for scripts of many writes.
    if (std::strcmp(argv[i], "small_graph") == 0) {
      options.m = 4;
      options.ef_construction = 16;
    }
  }
  try {
    auto store = VectorStore::open_with_options(path, options);
    if (!store) fail(0, store.error().message());
    std::string line;
    for (std::size_t n = 0; std::getline(script, line); ++n) {
      const std::optional<Op> op = from_line(line);
      if (!op) fail(n, "bad line " + line);
      if (op->kind == Op::Kind::Arm) arm(n, op->spec);
      if (op->kind == Op::Kind::Kill) std::raise(SIGKILL);
      if (auto done = run(**store, *op); !done) fail(n, done.error().message());
      say("ack " + std::to_string(n));
    }
    say("done");
  } catch (const std::exception& e) {
    fail(0, e.what());
  }
  return 0;
}
