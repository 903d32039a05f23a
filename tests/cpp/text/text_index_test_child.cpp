// text_index_test_child <folder>: opens a text index in the folder, writes
// and commits one document, and exits with the index still open (its
// threads running), as a program ending without closing would.
#include <cstdlib>

#include "src/text/engine_text_index.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto index = quorvex::text::EngineTextIndex::open(argv[1]);
  if (!index) return 3;
  if (!(*index)->index_document("child", "written").has_value()) return 4;
  if (!(*index)->commit().has_value()) return 5;
  std::exit(0);
}
