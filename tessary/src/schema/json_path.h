// Splitting the JSON paths that users and column names write.
//
// A path text such as `attributes.color` names a place inside a JSON field.
// A '.' ends a segment; a backslash makes the next character literal and is
// itself dropped, so `a\.b` is the single segment `a.b` and `a\\b` the
// segment `a\b`. A trailing lone backslash is dropped.
//
// Pure function; safe from any thread; never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The segments of `path`, in order. The last segment is always added, so an
// empty text gives one empty segment and a trailing '.' a final empty one.
[[nodiscard]] std::vector<std::string> split_json_path(std::string_view path);

}  // namespace tessary
