/*
 * Pins down two small text formats: facet paths split at slashes and JSON paths split at dots,
 * both with backslash as the escape. Facet::from_text turns the text into an encoded form with a
 * NUL byte between segments, and to_string turns that back into slashes.
 */
#include "tessary/src/schema/facet.h"

#include <gtest/gtest.h>

#include <string>

#include "tessary/src/schema/json_path.h"

namespace tessary {
namespace {

TEST(Facet, FromTextEncodesSegments) {
  using namespace std::string_literals;
  // The encoded column needs std::string literals, since a C string would end at the first NUL.
  // The display form escapes a slash inside a segment but not a backslash, so `/a\\b` is shown as
  // `/a\b`.
  const struct {
    const char* text;
    std::string encoded;
    const char* display;
  } rows[] = {
      {"/", ""s, "/"},
      {"/a", "a"s, "/a"},
      {"/a/b", "a\0b"s, "/a/b"},
      {"/a/", "a\0"s, "/a/"},
      {"//", "\0"s, "//"},
      {"/a\\/b/c", "a/b\0c"s, "/a\\/b/c"},
      {"/a\\\\b", "a\\b"s, "/a\\b"},
      {"/a\\xb", "axb"s, "/axb"},
      {"/a\\", "a"s, "/a"},  // a trailing lone backslash is dropped
      {"/\\", ""s, "/"},
      {"/é/ü", "é\0ü"s, "/é/ü"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto facet = Facet::from_text(row.text);
    ASSERT_TRUE(facet);
    EXPECT_EQ(facet->encoded_str(), row.encoded);
    EXPECT_EQ(facet->to_string(), row.display);
    EXPECT_EQ(facet->debug_string(), std::string("Facet(") + row.display + ")");
  }
  EXPECT_TRUE(Facet::from_text("/")->is_root());
  EXPECT_EQ(Facet::root().to_string(), "/");
}

TEST(Facet, TextWithoutLeadingSlashFails) {
  // The last text starts with an escaped slash, which does not count as the leading one.
  for (const char* text : {"", "a/b", "a", "\\/a"}) {
    SCOPED_TRACE(text);
    const auto facet = Facet::from_text(text);
    ASSERT_FALSE(facet);
    EXPECT_EQ(facet.error().text(), text);
    EXPECT_EQ(facet.error().to_string(), std::string("Failed to parse the facet string: '") + text + "'");
  }
}

// Each unescaped dot splits, so n of them give n + 1 segments, and an empty path still gives one
// empty segment. In `a\\.b` the first backslash escapes the second, which leaves the dot free to
// split.
TEST(SplitJsonPath, Table) {
  const struct {
    const char* path;
    std::vector<std::string> segments;
  } rows[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a.b", {"a", "b"}},
      {"a.", {"a", ""}},
      {".a", {"", "a"}},
      {"a..b", {"a", "", "b"}},
      {"a\\.b", {"a.b"}},
      {"a\\\\.b", {"a\\", "b"}},
      {"a\\b", {"ab"}},
      {"a\\", {"a"}},
      {"k\\.é.x", {"k.é", "x"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(split_json_path(row.path), row.segments);
  }
}

}  // namespace
}  // namespace tessary
