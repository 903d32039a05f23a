// Component-wise identity of relative paths.
//
// `path_key` gives one spelling per path: repeated separators, "." components
// and a trailing separator are dropped, so "a//b/", "./a/b" and "a/b" are the
// same key. ".." is kept as written (paths are not resolved). Pure; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

[[nodiscard]] std::string path_key(std::string_view path);

}  // namespace tessary
