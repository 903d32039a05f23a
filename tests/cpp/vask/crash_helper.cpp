// Child process of the crash and lock tests.
//
//   crash_helper hold <path>
//       opens (or creates) the storage file, writes "locked\n" and keeps the
//       lock until its standard input closes.
//   crash_helper rewrite <path>
//       creates the storage file, writes "ready\n", then rewrites it over and
//       over until its standard input closes.
//   crash_helper append <path>
//       logs one record after another, syncing each and writing "ack <id>\n"
//       after the sync, until it is killed.
//   crash_helper script <path> <op> <nth>
//       runs a fixed sequence of writes and checkpoints, writing "ack ..."
//       after each durable step, and ends the process on the spot (no
//       cleanup, like a kill) just before the <nth> disk call of kind <op>;
//       writes "done\n" when the sequence completes first; "deleting <id>"
//       precedes each delete.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "src/vask/vask_file.h"
#include "src/vector/store/record_store.h"

namespace {

using namespace quorvex;
using namespace quorvex::vask;

void say(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(1, line.data(), line.size());
}

[[noreturn]] void fail(const std::string& what) {
  say("error " + what);
  std::_Exit(3);
}

std::vector<float> vector_for(int i) { return {static_cast<float>(i), static_cast<float>(i) + 0.5f}; }

IoResult<VaskFile> open_or_create(const std::string& path) {
  auto opened = VaskFile::open(path);
  if (opened) return opened;
  if (opened.error().kind() == IoErrorKind::NotFound) return VaskFile::create(path, 2);
  return opened;
}

int hold(const std::string& path) {
  auto vf = open_or_create(path);
  if (!vf) fail(vf.error().to_string());
  say("locked");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int rewrite(const std::string& path) {
  auto vf = VaskFile::create(path, 2);
  if (!vf) fail(vf.error().to_string());
  store::RecordStore records(2);
  RecordSourceRef<store::RecordStore> source(records);
  for (int i = 0; i < 50; ++i) {
    std::string id = "r";
    id += std::to_string(i);
    if (!records.set(id, vector_for(i), Json::object())) fail("set");
  }
  say("ready");
  ::fcntl(0, F_SETFL, O_NONBLOCK);
  while (true) {
    if (!vf->write_vask_manifest(source, {})) fail("rewrite");
    char c;
    const ssize_t n = ::read(0, &c, 1);
    if (n == 0) return 0;
  }
}

int append(const std::string& path) {
  auto vf = open_or_create(path);
  if (!vf) fail(vf.error().to_string());
  for (int i = 0;; ++i) {
    std::string id = "r";
    id += std::to_string(i);
    if (!vf->log_insert(id, vector_for(i), Json::object())) fail("log_insert");
    if (!vf->sync()) fail("sync");
    say("ack " + id);
  }
}

SysOp op_from(const std::string& name) {
  if (name == "write") return SysOp::Write;
  if (name == "sync") return SysOp::Sync;
  if (name == "rename") return SysOp::Rename;
  if (name == "truncate") return SysOp::Truncate;
  if (name == "msync") return SysOp::MSync;
  fail("unknown op " + name);
}

int script(const std::string& path, const std::string& op_name, int nth) {
  const SysOp op = op_from(op_name);
  int seen = 0;
  set_fault_hook([&](SysOp o, const std::string&) {
    if (o == op && ++seen == nth) std::_Exit(0);
    return 0;
  });
  auto vf = VaskFile::create(path, 2);
  if (!vf) fail(vf.error().to_string());
  store::RecordStore records(2);
  RecordSourceRef<store::RecordStore> source(records);
  int next = 0;
  const auto put = [&](int count) {
    for (int k = 0; k < count; ++k, ++next) {
      std::string id = "r";
      id += std::to_string(next);
      if (!records.set(id, vector_for(next), Json{{"n", next}})) fail("set");
      if (!vf->log_insert(id, vector_for(next), Json{{"n", next}})) fail("log_insert");
      if (!vf->sync()) fail("sync");
      say("ack " + id);
    }
  };
  const auto remove = [&](const std::string& id) {
    say("deleting " + id);
    (void)records.delete_id(id);
    if (!vf->log_delete(id) || !vf->sync()) fail("log_delete");
    say("del " + id);
  };
  put(3);
  if (!vf->checkpoint_full(source, {})) fail("checkpoint_full");
  put(2);
  remove("r1");
  auto dirty = records.take_dirty_slots();
  if (!vf->checkpoint_vectors_only(source, dirty)) fail("checkpoint_vectors_only");
  put(2);
  dirty = records.take_dirty_slots();
  if (!vf->checkpoint_incremental(source, dirty, {})) fail("checkpoint_incremental");
  put(1);
  remove("r3");
  (void)records.take_dirty_slots();
  if (!vf->checkpoint_full(source, {})) fail("checkpoint_full 2");
  put(2);
  say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "append") == 0) return append(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "rewrite") == 0) return rewrite(argv[2]);
  if (argc >= 5 && std::strcmp(argv[1], "script") == 0) return script(argv[2], argv[3], std::atoi(argv[4]));
  return 2;
}
