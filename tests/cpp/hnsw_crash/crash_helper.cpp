// Child process of the segment crash tests. Usage:
//   hnsw_crash_helper <dir> save|merge <crash point>
// "save" loads the set in <dir>, adds a batch of 100 vectors (slots 200 to
// 299) and saves it; "merge" loads the set, attaches <dir> and runs a
// background merge of its frozen segments, then saves. The process kills
// itself with SIGKILL when the named crash point is reached; it exits with 0
// when the work completes without reaching it, and with 2 on an error.
#include <csignal>
#include <cstring>
#include <string>

#include "src/common/crash_points.h"
#include "src/vector/hnsw/segment_manager.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace {

const char* CRASH_POINT = "";

void kill_at(const char* point) {
  if (std::strcmp(point, CRASH_POINT) == 0) std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvex::hnsw;
  if (argc != 4) return 2;
  const std::filesystem::path dir = argv[1];
  const std::string scenario = argv[2];
  CRASH_POINT = argv[3];
  try {
    auto loaded = SegmentManager::load_mmap(dir);
    if (!loaded) return 2;
    SegmentManager m = std::move(*loaded);
    m.set_pending_merge_dir(dir);
    quorvex::crash_points::set_handler(kill_at);
    if (scenario == "save") {
      const auto data = testing::clustered_vectors(300, m.config().dimensions, 1);
      std::vector<std::span<const float>> refs;
      std::vector<std::uint32_t> slots;
      for (std::uint32_t i = 200; i < 300; ++i) {
        refs.emplace_back(data[i]);
        slots.push_back(i);
      }
      if (!m.insert_batch_parallel_from_refs(refs, slots)) return 2;
    } else if (scenario == "merge") {
      m.try_start_background_merge();
      if (!m.has_pending_merge()) return 2;
      (void)m.complete_pending_merge(true);
    } else {
      return 2;
    }
    if (!m.save(dir)) return 2;
  } catch (...) {
    return 2;
  }
  return 0;
}
