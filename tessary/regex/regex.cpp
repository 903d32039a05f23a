/*
 * Chains the parser, the compiler and the DFA builder into one immutable matcher, and prints that
 * matcher's tables as text. The first stage to fail ends the chain with its error, so a Regex
 * comes into being only after its whole DFA is built.
 */
#include "tessary/regex/regex.h"

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "tessary/regex/compiler.h"
#include "tessary/regex/parser.h"

namespace tessary::regex {

Result<Regex> Regex::with_size_limit(std::size_t size, std::string_view pattern) {
  ASSIGN_OR_RETURN(const Hir hir, parse(pattern));
  Compiler compiler(size);
  TRY(compiler.compile(hir));
  ASSIGN_OR_RETURN(Dfa dfa, Dfa::build(std::move(compiler).finish()));
  // The pattern is a view into the caller's memory; copying it into an owned string lets the Regex
  // outlive that memory.
  return Regex(std::make_shared<const std::string>(pattern), std::make_shared<const Dfa>(std::move(dfa)));
}

std::string Regex::debug_string() const {
  std::string out = fmt::format("Regex({})\n", quorvex::debug_str(*original_));
  const Dfa& d = *dfa_;
  for (std::size_t i = 0; i < d.insts.size(); ++i) {
    const Inst& inst = d.insts[i];
    switch (inst.op) {
      case Inst::Op::Match:
        out += fmt::format("{:03}: Match\n", i);
        break;
      case Inst::Op::Jump:
        out += fmt::format("{:03}: JUMP({})\n", i, inst.x);
        break;
      case Inst::Op::Split:
        out += fmt::format("{:03}: SPLIT({}, {})\n", i, inst.x, inst.y);
        break;
      case Inst::Op::Range:
        out += fmt::format("{:03}: RANGE({:02X}, {:02X})\n", i, inst.lo, inst.hi);
        break;
    }
  }
  out += "------------\n";
  for (std::size_t s = 0; s < d.states.size(); ++s) {
    const DfaState& st = d.states[s];
    out += fmt::format("{:03}{}: {}\n", s, st.is_match ? "*" : "", quorvex::debug_list(st.insts));
    for (std::size_t b = 0; b < 256; ++b) {
      // Absent transitions are skipped, so a state with no lines beneath it has no byte leading
      // out.
      if (st.next[b] != NO_STATE) out += fmt::format("  {:02X} => {}\n", b, st.next[b]);
    }
  }
  return out;
}

}  // namespace tessary::regex
