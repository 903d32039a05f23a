// text_index_test_child <folder | :memory:>: opens a text index in the
// folder (or in memory), writes and commits one document, and exits with the
// index still open (its threads running), as a program ending without
// closing would.
#include <cstdlib>
#include <string_view>

#include "src/text/engine/engine_text_index.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view where = argv[1];
  auto index = where == ":memory:" ? quorvex::text::EngineTextIndex::open_in_memory_with_config({})
                                   : quorvex::text::EngineTextIndex::open(where);
  if (!index) return 3;
  if (!(*index)->index_document("child", "written").has_value()) return 4;
  if (!(*index)->commit().has_value()) return 5;
  std::exit(0);
}
