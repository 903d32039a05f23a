/*
 * Turns a regex tree into a flat instruction list in which control falls through to the next
 * address unless a jump or split names another. `c` walks the tree depth first and appends to
 * `insts_`. Where a branch's end is not yet known, a placeholder goes in first and is patched once
 * `next()` has reached the wanted address. `finish` comes last: it adds the closing match and
 * gives the list away.
 */
#include "tessary/regex/compiler.h"

#include "src/common/invariant.h"
#include "tessary/regex/utf8_sequences.h"

namespace tessary::regex {

std::vector<Inst> Compiler::finish() && {
  insts_.push_back(Inst::match());
  return std::move(insts_);
}

// With a limit of 240 bytes, ten instructions pass (10 * 24 = 240) and an eleventh fails. The
// check runs after a node has been appended, so the list can overshoot by that node's own
// instructions before the error is returned.
Result<void> Compiler::check_size() const {
  if (insts_.size() * INST_SIZE > size_limit_) return quorvex::make_error(Error::compiled_too_big(size_limit_));
  return {};
}

// Both addresses stay 0 until `set_split` fills them in. The returned index remains valid because
// instructions are only ever appended.
std::uint32_t Compiler::push_split_hole() {
  insts_.push_back(Inst{Inst::Op::Split, 0, 0, 0, 0});
  return next() - 1;
}

std::uint32_t Compiler::push_jump_hole() {
  insts_.push_back(Inst{Inst::Op::Jump, 0, 0, 0, 0});
  return next() - 1;
}

void Compiler::set_split(std::uint32_t at, std::uint32_t x, std::uint32_t y) {
  quorvex::check_invariant(at < insts_.size() && insts_[at].op == Inst::Op::Split, "BUG: Invalid split index.");
  insts_[at].x = x;
  insts_[at].y = y;
}

void Compiler::set_jump(std::uint32_t at, std::uint32_t to) {
  quorvex::check_invariant(at < insts_.size() && insts_[at].op == Inst::Op::Jump, "BUG: Invalid jump index.");
  insts_[at].x = to;
}

void Compiler::c_class_range(const ClassRange& range) {
  const auto seqs = utf8_sequences(range.start, range.end);
  if (seqs.empty()) {
    // Only surrogates: nothing to match (never an empty-string branch).
    insts_.push_back(Inst::range(1, 0));
    return;
  }
  // For the two sequences 00-7F and C2-DF 80-BF, starting at address 0: split(1, 3), range 00-7F,
  // jump 5, range C2-DF, range 80-BF. Both ways out meet at 5.
  std::vector<std::uint32_t> jumps;
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    const bool last = i + 1 == seqs.size();
    std::uint32_t split = 0;
    if (!last) split = push_split_hole();
    for (std::size_t b = 0; b < seqs[i].len; ++b) insts_.push_back(Inst::range(seqs[i].ranges[b].start, seqs[i].ranges[b].end));
    if (!last) {
      jumps.push_back(push_jump_hole());
      // Patched after the jump is pushed, so that the second branch starts behind it.
      set_split(split, split + 1, next());
    }
  }
  for (const std::uint32_t j : jumps) set_jump(j, next());
}

Result<void> Compiler::c_class(const std::vector<ClassRange>& ranges) {
  if (ranges.empty()) {
    // A class without members (such as [^\x00-\x{10FFFF}]) matches nothing:
    // a range that no byte falls in.
    insts_.push_back(Inst::range(1, 0));
    return {};
  }
  std::vector<std::uint32_t> jumps;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const bool last = i + 1 == ranges.size();
    std::uint32_t split = 0;
    if (!last) split = push_split_hole();
    c_class_range(ranges[i]);
    if (!last) {
      jumps.push_back(push_jump_hole());
      set_split(split, split + 1, next());
    }
  }
  for (const std::uint32_t j : jumps) set_jump(j, next());
  return {};
}

Result<void> Compiler::c(const Hir& hir) {
  switch (hir.kind) {
    case Hir::Kind::Empty:
      break;
    case Hir::Kind::Literal:
      for (const std::uint8_t b : hir.bytes) insts_.push_back(Inst::range(b, b));
      break;
    case Hir::Kind::Class:
      TRY(c_class(hir.ranges));
      break;
    case Hir::Kind::ByteClass:
      return quorvex::make_error(Error::no_bytes());
    case Hir::Kind::Look:
      return quorvex::make_error(Error::no_empty());
    case Hir::Kind::Repetition: {
      if (!hir.greedy) return quorvex::make_error(Error::no_lazy());
      const Hir& sub = hir.subs.front();
      for (std::uint32_t i = 0; i < hir.min; ++i) {
        const std::size_t before = insts_.size();
        TRY(c(sub));
        // Every copy has the same size; a sub-expression without
        // instructions would otherwise loop up to 2^32 times for nothing.
        if (insts_.size() == before) break;
      }
      // Each optional copy sits behind its own split, and all the splits leave to the same end.
      // a{2,4} becomes a, a, split(3, 6), a, split(5, 6), a. A huge maximum is still bounded,
      // because the nested `c` checks the size after each copy.
      if (hir.max) {
        std::vector<std::uint32_t> splits;
        for (std::uint32_t i = hir.min; i < *hir.max; ++i) {
          const std::uint32_t split = push_split_hole();
          splits.push_back(split);
          TRY(c(sub));
        }
        for (const std::uint32_t s : splits) set_split(s, s + 1, next());
      } else {
        // a* becomes split(1, 3), a, jump 0. Taking the split's first branch enters the loop, the
        // second leaves it.
        const std::uint32_t l = push_split_hole();
        TRY(c(sub));
        const std::uint32_t j = push_jump_hole();
        set_jump(j, l);
        set_split(l, l + 1, next());
      }
      break;
    }
    case Hir::Kind::Capture:
      TRY(c(hir.subs.front()));
      break;
    case Hir::Kind::Concat:
      for (const Hir& sub : hir.subs) TRY(c(sub));
      break;
    // a|b becomes split(1, 3), a, jump 4, b. The earlier branch is the split's first address,
    // which keeps the branches in pattern order.
    case Hir::Kind::Alternation: {
      std::vector<std::uint32_t> jumps;
      for (std::size_t i = 0; i < hir.subs.size(); ++i) {
        const bool last = i + 1 == hir.subs.size();
        std::uint32_t split = 0;
        if (!last) split = push_split_hole();
        TRY(c(hir.subs[i]));
        if (!last) {
          jumps.push_back(push_jump_hole());
          set_split(split, split + 1, next());
        }
      }
      for (const std::uint32_t j : jumps) set_jump(j, next());
      break;
    }
  }
  return check_size();
}

}  // namespace tessary::regex
