/*
 * Splits a path in one pass, using a flag to carry a backslash over to the next character.
 */
#include "tessary/src/schema/json_path.h"

namespace tessary {

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  for (const char c : path) {
    if (escaped) {
      current.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is emptied before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

}  // namespace tessary
