// The shared analyzer registry and the independence of analyzer copies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tessary/src/tokenizer/lower_caser.h"
#include "tessary/src/tokenizer/raw_tokenizer.h"
#include "tessary/src/tokenizer/remove_long.h"
#include "tessary/src/tokenizer/tokenizer_manager.h"
#include "tessary/src/tokenizer/whitespace_tokenizer.h"

namespace tessary::tokenizer {
namespace {

using tokenizer_api::Token;

// Runs the whole stream and copies each token's text out, so the result does not depend on the
// stream or the analyzer afterwards.
std::vector<std::string> texts_of(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<std::string> out;
  analyzer.token_stream(text).process([&](const Token& t) { out.push_back(t.text); });
  return out;
}

// The boxed analyzer is itself a tokenizer, so filters can wrap it.
static_assert(tokenizer_api::Tokenizer<TextAnalyzer>);

// The outer analyzer takes inner as its tokenizer, so text is split and lowercased before the
// length filter sees it. The limit is exclusive: with 4, "abc" (3 bytes) and "hi" stay, while
// "defg" (4 bytes) is dropped. The last check shows that wrapping left inner itself unfiltered and
// usable.
TEST(TextAnalyzer, FiltersWrapAnyTokenizerIncludingAnAnalyzer) {
  TextAnalyzer inner = TextAnalyzer::builder(WhitespaceTokenizer()).filter(LowerCaser()).build();
  TextAnalyzer outer = TextAnalyzer::builder(inner).filter(RemoveLongFilter(4)).build();
  EXPECT_THAT(texts_of(outer, "ABC DEFG hi"), ::testing::ElementsAre("abc", "hi"));
  EXPECT_THAT(texts_of(inner, "ABC DEFG"), ::testing::ElementsAre("abc", "defg"));
}

TEST(TokenizerManager, DefaultHoldsExactlyTheFourAnalyzers) {
  const auto manager = TokenizerManager::default_manager();
  // ElementsAre also fixes the order, so names() has to return the names sorted.
  EXPECT_THAT(manager.names(), ::testing::ElementsAre("default", "en_stem", "raw", "whitespace"));
  // A miss gives an empty optional. Names must match exactly, including case, so "Default" does
  // not find "default".
  EXPECT_FALSE(manager.get("simple").has_value());
  EXPECT_FALSE(manager.get("").has_value());
  EXPECT_FALSE(manager.get("Default").has_value());
  EXPECT_TRUE(TokenizerManager().names().empty());
}

TEST(TokenizerManager, GetReturnsIndependentCopies) {
  const auto manager = TokenizerManager::default_manager();
  auto first = manager.get("default");
  auto second = manager.get("default");
  ASSERT_TRUE(first && second);
  // Interleave two live streams: each copy owns its own token.
  auto a = first->token_stream("alpha beta gamma");
  auto b = second->token_stream("One Two");
  ASSERT_TRUE(a.advance());
  ASSERT_TRUE(b.advance());
  // Stream a is now on its second token while b is still on its first. If the copies shared a
  // token, b would read "beta" at position 1 below.
  ASSERT_TRUE(a.advance());
  EXPECT_EQ(a.token().text, "beta");
  EXPECT_EQ(b.token().text, "one");
  EXPECT_EQ(b.token().position, 0u);
  ASSERT_TRUE(b.advance());
  EXPECT_EQ(b.token().text, "two");
  ASSERT_TRUE(a.advance());
  EXPECT_EQ(a.token().text, "gamma");
  EXPECT_EQ(a.token().position, 2u);

  // A copied analyzer keeps working after the original is gone.
  TextAnalyzer copy = *first;
  // Destroys the analyzer the copy was made from. A copy that merely pointed into it would now
  // read freed memory.
  first.reset();
  EXPECT_THAT(texts_of(copy, "X y"), ::testing::ElementsAre("x", "y"));
}

TEST(TokenizerManager, StemmerCopiesDoNotShareState) {
  const auto manager = TokenizerManager::default_manager();
  auto first = manager.get("en_stem");
  auto second = manager.get("en_stem");
  ASSERT_TRUE(first && second);
  auto a = first->token_stream("running horses");
  auto b = second->token_stream("jumped");
  // Both streams advance before either token is read, so a stem buffer shared by the copies would
  // show "jump" in a's token.
  ASSERT_TRUE(a.advance());
  ASSERT_TRUE(b.advance());
  EXPECT_EQ(a.token().text, "run");
  EXPECT_EQ(b.token().text, "jump");
  ASSERT_TRUE(a.advance());
  EXPECT_EQ(a.token().text, "hors");
}

// Copying a manager copies a handle to one registry, whereas each call of default_manager() builds
// a separate one. That is why changes made through copy show up in manager, and why registration
// works on a const object.
TEST(TokenizerManager, RegisterIsSeenByEveryCopyAndReplaces) {
  const auto manager = TokenizerManager::default_manager();
  const TokenizerManager copy = manager;
  EXPECT_TRUE(copy.shares_registry_with(manager));
  EXPECT_FALSE(TokenizerManager::default_manager().shares_registry_with(manager));

  // "default" already exists, so this replaces its entry, while "ws_lower" below adds a new one.
  copy.register_tokenizer("default", TextAnalyzer(RawTokenizer()));
  copy.register_tokenizer("ws_lower", TextAnalyzer::builder(WhitespaceTokenizer()).filter(LowerCaser()).build());

  auto replaced = manager.get("default");
  ASSERT_TRUE(replaced.has_value());
  // The raw tokenizer returns the whole input as one token with its case kept, which tells the
  // replacement apart from the lowercasing analyzer that was there before.
  EXPECT_THAT(texts_of(*replaced, "Two Words"), ::testing::ElementsAre("Two Words"));
  auto added = manager.get("ws_lower");
  ASSERT_TRUE(added.has_value());
  // Splitting happens only at whitespace, so the underscore stays inside "a_b".
  EXPECT_THAT(texts_of(*added, "A_B C"), ::testing::ElementsAre("a_b", "c"));
  EXPECT_THAT(manager.names(), ::testing::ElementsAre("default", "en_stem", "raw", "whitespace", "ws_lower"));
}

// Thread 0 registers "extra" 200 times while three others fetch and run "default" 200 times each.
// The writer touches a different name, so the readers must keep getting a complete, working
// analyzer throughout.
TEST(TokenizerManager, ConcurrentGetAndRegister) {
  const auto manager = TokenizerManager::default_manager();
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread index is captured by value because the loop variable changes while the threads
    // run. The manager and the flag are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          manager.register_tokenizer("extra", TextAnalyzer(RawTokenizer()));
        } else {
          auto analyzer = manager.get("default");
          if (!analyzer || texts_of(*analyzer, "A b") != std::vector<std::string>{"a", "b"}) failed = true;
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they must be joined before it returns
  // and before the flag is read.
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace tessary::tokenizer
