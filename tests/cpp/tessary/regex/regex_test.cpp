/*
 * Checks compiling and running regular expressions byte by byte: which keys a pattern accepts,
 * which program and automaton it turns into, and which error it gives when refused. Patterns go
 * through Regex::new_regex, and the helper that runs a key feeds its bytes from the start state
 * and asks at the end whether the state matches, so acceptance always concerns the whole key.
 * Tables cover syntax and errors, while single tests pin the exact program, the debug text and the
 * limits. The last tests use patterns whose size or depth would exhaust the stack or the time of a
 * simple compiler.
 */
#include "tessary/regex/regex.h"

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/fst/automaton.h"
#include "tessary/regex/utf8_sequences.h"

namespace tessary::regex {
namespace {

// Breaks the build here, with a short message, when Regex no longer meets the interface that
// automata need.
static_assert(fst::Automaton<Regex>);

bool accepts(const Regex& re, std::string_view key) {
  Regex::State s = re.start();
  for (const char c : key) s = re.accept(s, static_cast<std::uint8_t>(c));
  return re.is_match(s);
}

// For patterns that must compile: the value is taken right after the check, so a pattern that may
// be refused has to go through new_regex directly.
Regex compile(std::string_view pattern) {
  auto re = Regex::new_regex(pattern);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << (re ? "" : re.error().to_string());
  return std::move(*re);
}

TEST(Regex, AcceptanceTable) {
  struct Case {
    std::string pattern;
    std::vector<std::string> yes;
    std::vector<std::string> no;
  };
  // Some rows hold a less obvious rule. Under (?U) the meaning of the lazy mark is swapped, so
  // "a*?" is greedy and allowed. A class that excludes every character matches nothing, not even
  // the empty key. A dot reads a whole UTF-8 character, so the lone byte FF is rejected, as is a
  // key that breaks off in the middle of a character.
  const std::vector<Case> cases = {
      {"", {""}, {"a", " "}},
      {"a|", {"a", ""}, {"b", "aa"}},
      {"ab", {"ab"}, {"abc", "xab", "a", "b", ""}},
      {"a{2,4}", {"aa", "aaa", "aaaa"}, {"", "a", "aaaaa"}},
      {"a{0}", {""}, {"a"}},
      {"a{2,}", {"aa", "aaaaaaa"}, {"a", ""}},
      {"(a|b)*c", {"c", "abbac"}, {"ab", "cc"}},
      {"a+b?", {"a", "aab"}, {"b", "abb"}},
      {".", {"a", "\t", "\xc3\xa9", "\xf0\x9f\x98\x80", std::string(1, '\0')}, {"\n", "", "ab", "\xff"}},
      {"(?s).", {"\n"}, {""}},
      {"[a-c][0-9]+", {"a0", "c999"}, {"d1", "a", "ab"}},
      {"[^a]", {"b", "\xc3\xa9"}, {"a", ""}},
      {"[]a]", {"]", "a"}, {"b"}},
      {"[a-]", {"a", "-"}, {"b"}},
      {"[[a-c][x-z]]", {"b", "y"}, {"m"}},
      {"[[:digit:]x]", {"7", "x"}, {"a"}},
      {"[[:^alpha:]]", {"7"}, {"a"}},
      {"\\d", {"7", "\xd9\xa3"}, {"a"}},
      {"\\w+", {"ab_9", "\xc3\xa9t\xc3\xa9"}, {"a b", "-"}},
      {"\\s", {" ", "\t", "\xe2\x80\x83"}, {"a"}},
      {"\\D\\W\\S", {"a-b"}, {"1-b", "aab", "a- "}},
      {"\\p{Greek}+", {"\xce\xb1\xce\xb2"}, {"a"}},
      {"\\pL\\p{Nd}", {"x1"}, {"11"}},
      {"\\P{L}", {"1"}, {"x"}},
      {"(?i)k", {"k", "K", "\xe2\x84\xaa"}, {"x"}},
      {"(?i)[a-c]x", {"Bx", "bX"}, {"dx"}},
      {"a(?i)b", {"aB"}, {"AB"}},
      {"(?i:a)b", {"Ab"}, {"AB"}},
      {"\\x41\\x{e9}\\x{1F600}", {"A\xc3\xa9\xf0\x9f\x98\x80"}, {"A"}},
      {"\\n\\t\\.\\*", {"\n\t.*"}, {"\n\tab"}},
      {"(?x) a b # comment\n c", {"abc"}, {"a b c"}},
      {"(?P<first>a)(?<second>b)(?:c)", {"abc"}, {"ab"}},
      {"(?U)a*?", {"", "aaa"}, {"b"}},
      {"((a)|(b))+", {"abba"}, {""}},
      {"[^\\x00-\\x{10FFFF}]", {}, {"", "a", "\xc3\xa9"}},
      {"a|[^\\x00-\\x{10FFFF}]", {"a"}, {""}},
      {"\xc3\xa9+", {"\xc3\xa9\xc3\xa9"}, {"\xc3\xa9\xc3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::new_regex(c.pattern);
    ASSERT_TRUE(re.has_value()) << re.error().to_string();
    for (const auto& y : c.yes) EXPECT_TRUE(accepts(*re, y)) << "should accept " << y;
    for (const auto& n : c.no) EXPECT_FALSE(accepts(*re, n)) << "should reject " << n;
  }
}

TEST(Regex, EveryScalarButLineFeedMatchesDot) {
  const Regex re = compile(".");
  // Checks each value below 0x3000 and from there every 97th, which reaches all encoded lengths
  // without trying over a million values. Surrogates are skipped, as they have no valid UTF-8
  // form.
  for (std::uint32_t c = 0; c <= 0x10FFFF; c += (c < 0x3000 ? 1 : 97)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::uint8_t buf[4];
    const std::size_t n = encode_utf8(c, buf);
    ASSERT_EQ(accepts(re, std::string(reinterpret_cast<char*>(buf), n)), c != '\n') << c;
  }
}

TEST(Regex, ProgramOfANonAsciiLiteral) {
  const Regex re = compile("\xc3\xa9");
  // The character takes the two bytes C3 and A9, so its program is one range for each byte and the
  // final match.
  ASSERT_EQ(re.dfa().insts.size(), 3u);
  EXPECT_EQ(re.dfa().insts[0], Inst::range(0xC3, 0xC3));
  EXPECT_EQ(re.dfa().insts[1], Inst::range(0xA9, 0xA9));
  EXPECT_EQ(re.dfa().insts[2], Inst::match());
}

TEST(Regex, AutomatonStatesAndDebugRendering) {
  const Regex re = compile("a|b");
  EXPECT_EQ(re.start(), Regex::State(0));
  EXPECT_FALSE(re.is_dead(re.start()));
  const Regex::State dead = re.accept(re.start(), 'x');
  EXPECT_TRUE(re.is_dead(dead));
  EXPECT_FALSE(re.is_match(dead));
  // No byte leads out of a dead state, which is what allows a search to drop everything below it.
  EXPECT_TRUE(re.is_dead(re.accept(dead, 'a')));
  EXPECT_EQ(re.original(), "a|b");
  // The first part lists the program, the second the states, with bytes in hexadecimal. State 0
  // holds instructions 1 and 3, since the Split itself is followed and not kept. Both letters end
  // at instruction 4, one through the Jump and one directly, so they share state 1, whose star
  // marks a match.
  EXPECT_EQ(re.debug_string(),
            "Regex(\"a|b\")\n"
            "000: SPLIT(1, 3)\n"
            "001: RANGE(61, 61)\n"
            "002: JUMP(4)\n"
            "003: RANGE(62, 62)\n"
            "004: Match\n"
            "------------\n"
            "000: [1, 3]\n"
            "  61 => 1\n"
            "  62 => 1\n"
            "001*: [4]\n");
}

TEST(Regex, ErrorsAndTheirPrecedence) {
  struct Case {
    std::string pattern;
    Error::Kind kind;
    std::string message;  // exact, or a prefix for Syntax errors
  };
  const std::string no_empty = "Empty match operators are not allowed (hopefully temporary).";
  // The texts are compared letter by letter, so the spelling here has to stay that of the library.
  const std::string no_lazy = "Lazy reptition operators such as '+?' are not allowed.";
  const std::string no_bytes = "Byte literals are not allowed.";
  const std::string syntax = "regex parse error: ";
  // In "(^)+?" the lazy repetition is met before the group inside it, so NoLazy wins. The pattern
  // "(a|b)*a(a|b){10}" has to remember which of the last 11 letters were a, which takes 2^11 =
  // 2048 states and passes the limit of 1000. With 436906 copies of a letter the program still
  // fits its size limit and fails on the states; one more copy fails on the size.
  const std::vector<Case> cases = {
      {"^a", Error::Kind::NoEmpty, no_empty},
      {"a$", Error::Kind::NoEmpty, no_empty},
      {"\\ba", Error::Kind::NoEmpty, no_empty},
      {"a\\B", Error::Kind::NoEmpty, no_empty},
      {"\\Aa\\z", Error::Kind::NoEmpty, no_empty},
      {"(?m)^", Error::Kind::NoEmpty, no_empty},
      {"a+?", Error::Kind::NoLazy, no_lazy},
      {"a{2,5}?", Error::Kind::NoLazy, no_lazy},
      {"a??", Error::Kind::NoLazy, no_lazy},
      {"(?U)a+", Error::Kind::NoLazy, no_lazy},
      {"(?-u).", Error::Kind::NoBytes, no_bytes},
      {"(?-u)[a-z]", Error::Kind::NoBytes, no_bytes},
      {"(?-u)\\d", Error::Kind::NoBytes, no_bytes},
      {"(?i-u)a", Error::Kind::NoBytes, no_bytes},
      // First refusal met depth first, left to right.
      {"a+?|^", Error::Kind::NoLazy, no_lazy},
      {"^|a+?", Error::Kind::NoEmpty, no_empty},
      {"(?-u:.)|^", Error::Kind::NoBytes, no_bytes},
      {"(^)+?", Error::Kind::NoLazy, no_lazy},
      {"(?:a{436907})|^", Error::Kind::CompiledTooBig, "Compiled regex exceeds size limit of 10485760 bytes"},
      {"^|a{436907}", Error::Kind::NoEmpty, no_empty},
      // Syntax errors come before everything else.
      {"^a+?(", Error::Kind::Syntax, syntax},
      {"(a|b)*a(a|b){10}", Error::Kind::TooManyStates, "Compiled regex exceeds size limit of 1000 states"},
      {"a{436907}", Error::Kind::CompiledTooBig, "Compiled regex exceeds size limit of 10485760 bytes"},
      {"a{436906}", Error::Kind::TooManyStates, "Compiled regex exceeds size limit of 1000 states"},
      {"(", Error::Kind::Syntax, syntax},
      {")", Error::Kind::Syntax, syntax},
      {"*a", Error::Kind::Syntax, syntax},
      {"a|*", Error::Kind::Syntax, syntax},
      {"[a", Error::Kind::Syntax, syntax},
      {"[z-a]", Error::Kind::Syntax, syntax},
      {"[a&&b]", Error::Kind::Syntax, syntax},
      {"[[:nope:]]", Error::Kind::Syntax, syntax},
      {"a{3,2}", Error::Kind::Syntax, syntax},
      {"a{", Error::Kind::Syntax, syntax},
      {"a{99999999999}", Error::Kind::Syntax, syntax},
      {"\\k<a>", Error::Kind::Syntax, syntax},
      {"\\1", Error::Kind::Syntax, syntax},
      {"\\", Error::Kind::Syntax, syntax},
      {"(?=a)", Error::Kind::Syntax, syntax},
      {"(?<!a)", Error::Kind::Syntax, syntax},
      {"(?)", Error::Kind::Syntax, syntax},
      {"(?q)", Error::Kind::Syntax, syntax},
      {"(?P<a>x)(?P<a>y)", Error::Kind::Syntax, syntax},
      {"(?P<1a>x)", Error::Kind::Syntax, syntax},
      {"\\p{NoSuchProperty}", Error::Kind::Syntax, syntax},
      {"\\p{L}]", Error::Kind::Syntax, ""},
      {"\\p{L:}", Error::Kind::Syntax, syntax},
      {"\\x{D800}", Error::Kind::Syntax, syntax},
      {"\\x{110000}", Error::Kind::Syntax, syntax},
      {"\\xZZ", Error::Kind::Syntax, syntax},
      {"(?-u)\\xFF", Error::Kind::Syntax, syntax},
      {"\xff", Error::Kind::Syntax, syntax},
      {std::string(251, '(').append(251, ')'), Error::Kind::Syntax, syntax},
      {std::string(300, '*').insert(0, 1, 'a'), Error::Kind::Syntax, syntax},
      {std::string(300, '['), Error::Kind::Syntax, syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40));
    auto re = Regex::new_regex(c.pattern);
    // An empty message marks the row that must compile, and its error kind is not looked at.
    if (c.message.empty()) {
      // "]" alone is a literal: this pattern compiles.
      EXPECT_TRUE(re.has_value());
      continue;
    }
    ASSERT_FALSE(re.has_value());
    EXPECT_EQ(re.error().kind(), c.kind) << re.error().to_string();
    // The rest of a syntax message depends on the pattern, so only its beginning is compared; the
    // other messages are fixed and must agree in full.
    if (c.kind == Error::Kind::Syntax) {
      EXPECT_EQ(re.error().to_string().substr(0, c.message.size()), c.message);
    } else {
      EXPECT_EQ(re.error().to_string(), c.message);
    }
  }
  // The limit comes with the error as a number: states for the first pattern, bytes for the
  // second.
  EXPECT_EQ(Regex::new_regex("a{436906}").error().limit(), 1000u);
  EXPECT_EQ(Regex::new_regex("a{436907}").error().limit(), 10485760u);
  // The nesting limit itself is accepted.
  EXPECT_TRUE(Regex::new_regex(std::string(250, '(').append(250, ')')).has_value());
}

// Compiles on a thread with a small stack: the closure of a deep chain of
// Splits must not recurse.
TEST(Regex, DeepClosureOnASmallStack) {
  // Carries the pattern into the thread and the results out. The thread reports through these
  // fields and the test checks them after the join, so the assertions all run on the main thread.
  struct Job {
    std::string pattern;
    std::optional<Error::Kind> error;
    bool has_value = false;
    bool accepts_empty = false;
  };
  // The second pattern's closure is as deep, but its DFA needs more than
  // 1000 states.
  std::vector<Job> jobs = {{"(()?){0,20000}", {}, false, false}, {"(()?){0,20000}(a|b)*a(a|b){10}", {}, false, false}};
  for (Job& job : jobs) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 256 KiB shared by 20000 nested steps leaves about 13 bytes for each, less than any call
    // frame needs, so a recursive closure would overflow the stack. The pthread calls are used
    // because std::thread has no way to set the size.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // The lambda captures nothing, so that it converts to the plain function pointer that
    // pthread_create takes; the job comes in through the argument.
    const auto body = [](void* arg) -> void* {
      auto* j = static_cast<Job*>(arg);
      auto re = Regex::new_regex(j->pattern);
      j->has_value = re.has_value();
      if (re) {
        j->accepts_empty = re->is_match(re->start());
      } else {
        j->error = re.error().kind();
      }
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    // Joining inside the loop runs the jobs one after another and ends the thread's use of the job
    // before its fields are read.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
  }
  EXPECT_TRUE(jobs[0].has_value);
  // Each of the repeated groups is optional, so the start state must already match; this holds
  // only if the closure went through the whole chain.
  EXPECT_TRUE(jobs[0].accepts_empty);
  EXPECT_FALSE(jobs[1].has_value);
  EXPECT_EQ(jobs[1].error, Error::Kind::TooManyStates);
}

TEST(Regex, RepeatedEmptyGroupsCompileWithoutLooping) {
  // The two counts multiply to about 1.8 * 10^19 copies of an empty group. Such copies add no
  // instructions, so the size limit would never stop a loop over them; compiling must finish
  // without going through them one by one, and the result must behave like a plain "x".
  const Regex re = compile("((){4294967295}){4294967295}x");
  EXPECT_TRUE(accepts(re, "x"));
  EXPECT_FALSE(accepts(re, ""));
}

}  // namespace
}  // namespace tessary::regex
