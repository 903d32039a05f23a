/*
 * Builds small explanation trees and reads them back through their accessors. Details and context
 * notes are separate lists, each absent until its first entry and then kept in insertion order.
 * Copying a tree must give independent lists, and the error for a document that does not match
 * must carry a fixed text.
 */
#include <gtest/gtest.h>

#include "tessary/src/scoring/explanation.h"

namespace tessary::scoring {
namespace {

TEST(Explanation, ListsAppearOnFirstUseAndKeepOrder) {
  Explanation root("root", 2.0f);
  EXPECT_FALSE(root.details().has_value());
  EXPECT_FALSE(root.context().has_value());
  root.add_const("a", 1.0f);
  // The text passed in is a temporary, so the description has to own its characters to be readable
  // later.
  Explanation child = Explanation::new_with_string(std::string("owned ") + "text", 3.0f);
  child.add_context("inner note");
  root.add_detail(child);
  root.add_context("first");
  root.add_context("second");
  ASSERT_TRUE(root.details().has_value());
  ASSERT_EQ(root.details()->size(), 2u);
  EXPECT_EQ((*root.details())[0].description(), "a");
  EXPECT_EQ((*root.details())[0].value(), 1.0f);
  EXPECT_EQ((*root.details())[1].description(), "owned text");
  EXPECT_EQ(*root.context(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(root.value(), 2.0f);
}

TEST(Explanation, CopiesAreDeep) {
  Explanation original("root", 1.0f);
  Explanation child("child", 0.5f);
  child.add_const("leaf", 0.25f);
  original.add_detail(child);
  original.add_context("note");

  Explanation copy = original;
  copy.add_context("only in the copy");
  copy.add_const("extra", 9.0f);
  EXPECT_EQ(original.context()->size(), 1u);
  EXPECT_EQ(original.details()->size(), 1u);
  EXPECT_EQ(copy.details()->size(), 2u);
  EXPECT_EQ((*copy.details())[0].details()->at(0).description(), "leaf");
  // Equal content would not prove a deep copy, so the addresses of the first details are compared
  // too.
  EXPECT_NE(&(*copy.details())[0], &(*original.details())[0]);
}

TEST(Explanation, DoesNotMatchText) {
  // The last id is the largest 32-bit value, which must be printed as unsigned.
  for (const DocId doc : {0u, 7u, 4294967295u}) {
    const TessaryError error = does_not_match(doc);
    EXPECT_EQ(error.kind(), TessaryError::Kind::InvalidArgument);
    ASSERT_NE(error.text(), nullptr);
    EXPECT_EQ(*error.text(), "Document #(" + std::to_string(doc) + ") does not match");
  }
}

}  // namespace
}  // namespace tessary::scoring
