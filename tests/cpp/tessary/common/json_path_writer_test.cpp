#include "tessary/common/json_path_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

using namespace std::string_literals;

TEST(JsonPathWriter, PushPopAndEnd) {
  const struct {
    bool expand_dots;
    std::string after_push;
  } cases[] = {
      {false, "a\x01" "b.c"s},
      {true, "a\x01" "b\x01" "c"s},
  };
  for (const auto& c : cases) {
    JsonPathWriter w = JsonPathWriter::with_expand_dots(c.expand_dots);
    w.push("a");
    w.push("b.c");
    EXPECT_EQ(w.as_str(), c.after_push);
    w.pop();
    EXPECT_EQ(w.as_str(), "a");
    w.set_end();
    EXPECT_EQ(w.as_str(), "a\x00"s);
  }
}

TEST(JsonPathWriter, EdgeCases) {
  JsonPathWriter w;
  w.pop();
  EXPECT_EQ(w.as_str(), "");

  // Segment bytes are never escaped; a leading dot of the first segment is
  // expanded too.
  w.set_expand_dots(true);
  w.push(".x\x01y\x00"s);
  EXPECT_EQ(w.as_str(), "\x01x\x01y\x00"s);
  w.push("");
  EXPECT_EQ(w.as_str(), "\x01x\x01y\x00\x01"s);
  w.pop();
  w.pop();
  w.pop();
  EXPECT_EQ(w.as_str(), "");

  // `clear` keeps the flag; the next segment is a first one again.
  w.push("k");
  w.clear();
  w.push("p.q");
  EXPECT_EQ(std::move(w).into_string(), "p\x01q"s);
}

TEST(JsonPathWriter, ReplaceInPlaceOverLongText) {
  std::string text(100, '.');
  text[37] = 'x';
  replace_in_place('.', 1, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  std::string want(100, '\x01');
  want[37] = 'x';
  EXPECT_EQ(text, want);
}

}  // namespace
}  // namespace tessary
