/*
 * Builds the key in one pass, copying the components that count and writing single separators
 * between them, so two spellings can be compared as plain strings.
 */
#include "tessary/src/directory/path_key.h"

namespace tessary {

std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  if (!path.empty() && path.front() == '/') key.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(i, end - i);
    if (!component.empty() && component != ".") {
      // After a leading '/' the key already ends in a separator, so "/a" does not become "//a".
      if (!key.empty() && key.back() != '/') key.push_back('/');
      key.append(component);
    }
    i = end + 1;
  }
  return key;
}

}  // namespace tessary
