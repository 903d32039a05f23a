// Prints the fixed history's rendering; started by the order test as a
// separate process.
#include <cstdio>

#include "tests/cpp/graph/order_history.h"

int main() {
  const std::string text = quorvex::graph::testing::render_fixed_history();
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
