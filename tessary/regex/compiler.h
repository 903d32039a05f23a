// The compiler: intermediate tree -> program of `Inst`s that the DFA builder
// runs over UTF-8 bytes.
//
// Errors: NoBytes (byte classes), NoEmpty (assertions), NoLazy (lazy
// repetitions) and CompiledTooBig (more than size_limit / 24 instructions
// after any node), whichever the depth-first, left-to-right walk meets
// first. A placeholder that is not of the expected kind is a broken
// invariant ("BUG: Invalid jump index." / "BUG: Invalid split index.").
//
// Recursion follows the tree, whose depth the parser bounds.
//
// Thread safety: a compiler belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessary/regex/error.h"
#include "tessary/regex/hir.h"

namespace tessary::regex {

struct Inst {
  enum class Op : std::uint8_t { Match, Jump, Split, Range };
  Op op = Op::Match;
  // Jump: target in `x`; Split: first address `x`, second `y`.
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  // Range: bytes lo..hi.
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;

  [[nodiscard]] static Inst match() { return Inst{}; }
  [[nodiscard]] static Inst range(std::uint8_t lo, std::uint8_t hi) { return Inst{Op::Range, 0, 0, lo, hi}; }
  friend bool operator==(const Inst&, const Inst&) = default;
};

// Bytes counted per instruction against the size limit.
inline constexpr std::size_t INST_SIZE = 24;

class Compiler {
 public:
  explicit Compiler(std::size_t size_limit) : size_limit_(size_limit) {}

  // Appends the program of `hir`.
  [[nodiscard]] Result<void> compile(const Hir& hir) { return c(hir); }
  // Appends `Match` (not counted against the limit) and hands the program
  // over.
  [[nodiscard]] std::vector<Inst> finish() &&;

 private:
  Result<void> c(const Hir& hir);
  Result<void> c_class(const std::vector<ClassRange>& ranges);
  void c_class_range(const ClassRange& range);
  Result<void> check_size() const;
  std::uint32_t push_split_hole();
  std::uint32_t push_jump_hole();
  void set_split(std::uint32_t at, std::uint32_t x, std::uint32_t y);
  void set_jump(std::uint32_t at, std::uint32_t to);
  [[nodiscard]] std::uint32_t next() const { return static_cast<std::uint32_t>(insts_.size()); }

  std::vector<Inst> insts_;
  std::size_t size_limit_;
};

}  // namespace tessary::regex
