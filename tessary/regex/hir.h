// The intermediate tree that the pattern parser produces and the compiler
// consumes.
//
// A `Hir` owns its children. Its depth is bounded by the parser's nesting
// limit, so walking it recursively is safe.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tessary::regex {

// An inclusive range of Unicode scalar values or, in a byte class, of bytes.
struct ClassRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const ClassRange&, const ClassRange&) = default;
};

enum class Look : std::uint8_t { Start, End, StartLine, EndLine, WordBoundary, NotWordBoundary };

struct Hir {
  enum class Kind : std::uint8_t {
    Empty,
    Literal,      // `bytes`: UTF-8 bytes, matched in order
    Class,        // `ranges`: sorted, disjoint scalar ranges (possibly none)
    ByteClass,    // `ranges`: sorted, disjoint byte ranges
    Look,         // `look`
    Repetition,   // `min`, `max`, `greedy`, one child
    Capture,      // one child
    Concat,       // children in order
    Alternation,  // branches in order
  };

  Kind kind = Kind::Empty;
  std::vector<std::uint8_t> bytes;
  std::vector<ClassRange> ranges;
  Look look = Look::Start;
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
  bool greedy = true;
  std::vector<Hir> subs;
  // Nesting depth of groups, classes and repetitions inside this node; kept
  // by the parser to enforce its limit.
  std::uint32_t depth = 0;
};

}  // namespace tessary::regex
