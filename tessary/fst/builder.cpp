/*
 * Builds an FST from strictly increasing keys, writing each node after the nodes it points to. The
 * stack holds the path of the latest key, whose nodes can still change; insert keeps the part
 * shared with the new key, compiles the deeper nodes and adds the rest. Compiled nodes go through
 * a registry, so an equal node it still knows is reused instead of written again. start must come
 * first, since it writes the header, and finish comes last. A failed flush is remembered, and
 * later insert and finish calls return it.
 */
#include "tessary/fst/builder.h"

#include <algorithm>

#include "src/common/invariant.h"
#include "tessary/fst/bytes.h"
#include "tessary/fst/common_inputs.h"
#include "tessary/fst/meta.h"
#include "tessary/fst/stream.h"

namespace tessary::fst {

namespace {

constexpr std::size_t UNFINISHED_STACK_CAPACITY = 64;
// Nodes are collected and handed to the sink in chunks of about this size.
constexpr std::size_t FLUSH_AT = 64 * 1024;

}  // namespace

BuilderCore::BuilderCore(std::size_t registry_rows, std::size_t registry_cells)
    : registry_(registry_rows, registry_cells) {
  stack_.reserve(UNFINISHED_STACK_CAPACITY);
  buf_.reserve(FLUSH_AT + 512);
  push_node(false);
}

// depth_, not the size of stack_, is the live length. Popped slots stay and are reset here, so
// their transition vectors can be reused.
BuilderCore::Unfinished& BuilderCore::push_node(bool is_final) {
  if (depth_ == stack_.size()) stack_.emplace_back();
  Unfinished& u = stack_[depth_++];
  u.node.trans.clear();
  u.node.final_output = Output::zero();
  u.node.is_final = is_final;
  u.last.reset();
  return u;
}

// Turns the pending transition into a finished one, which is possible only once its target has an
// address.
void BuilderCore::freeze_last(Unfinished& u, std::size_t addr) {
  if (!u.last) return;
  u.node.trans.push_back(Transition{u.last->inp, u.last->out, addr});
  u.last.reset();
}

Result<void> BuilderCore::flush_buffer(CountingSink& out) {
  auto r = out.write_all(buf_);
  // Cleared on failure as well; broken_ then keeps insert and finish from continuing with a gap in
  // the output.
  buf_.clear();
  if (!r) {
    broken_ = r.error();
    return make_error(std::move(r).error());
  }
  return {};
}

Result<void> BuilderCore::start(CountingSink& out, std::uint64_t ty) {
  detail::pack_uint(buf_, VERSION, 8);
  detail::pack_uint(buf_, ty, 8);
  return flush_buffer(out);
}

Result<void> BuilderCore::insert(CountingSink& out, std::span<const std::uint8_t> key, Output output) {
  if (broken_) return make_error(*broken_);
  if (has_last_) {
    // Both refusals return before any state changes, so the caller can go on with a larger key.
    const int c = compare_keys(key, last_);
    if (c == 0) return make_error(Error::fst(raw::Error::duplicate_key(key)));
    if (c < 0) return make_error(Error::fst(raw::Error::out_of_order(last_, key)));
  }
  last_.assign(key.begin(), key.end());
  has_last_ = true;
  if (key.empty()) {
    // Only possible as the first key: every later key is larger.
    Unfinished& root = stack_[0];
    root.node.is_final = true;
    root.node.final_output = output;
    len_ = 1;
    return {};
  }

  // Share the prefix with the previous key, moving outputs toward the root:
  // each shared transition keeps the smaller output and pushes the rest one
  // level down.
  std::size_t i = 0;
  while (i < key.size()) {
    Unfinished& u = stack_[i];
    if (!u.last || u.last->inp != key[i]) break;
    // With 5 pending and 3 for the new key, 3 stays here, 2 moves down to the next node, and the
    // new key carries 0 onward.
    const Output common = u.last->out.prefix(output);
    const Output add = u.last->out.sub(common);
    u.last->out = common;
    output = output.sub(common);
    ++i;
    // The surplus goes onto every way out of the next node: its final output, its finished
    // transitions and its pending one. Earlier keys through it therefore keep their totals.
    if (!add.is_zero()) {
      BuilderNode& n = stack_[i].node;
      if (n.is_final) n.final_output = add.cat(n.final_output);
      for (Transition& t : n.trans) t.out = add.cat(t.out);
      if (stack_[i].last) stack_[i].last->out = add.cat(stack_[i].last->out);
    }
  }
  // A key larger than the previous one cannot be a prefix of it, so at least one byte is left for
  // add_suffix.
  quorvex::check_invariant(i < key.size(), "fst builder: a duplicate key reached the prefix step");
  ++len_;
  // Sorted input means no later key can reach the nodes below the shared prefix. After "abc",
  // inserting "abd" gives i = 2: the node behind 'c' is compiled, and 'd' then hangs off the node
  // reached by "ab".
  TRY(compile_from(out, i));
  add_suffix(key.subspan(i), output);
  return {};
}

void BuilderCore::add_suffix(std::span<const std::uint8_t> suffix, Output out) {
  Unfinished& top = stack_[depth_ - 1];
  quorvex::check_invariant(!top.last.has_value(), "fst builder: the deepest node already has a pending transition");
  // Carries the whole remaining output; the transitions after it get zero. It is set before
  // push_node, which can grow the stack and invalidate top.
  top.last = LastTransition{suffix[0], out};
  for (std::size_t j = 1; j < suffix.size(); ++j) push_node(false).last = LastTransition{suffix[j], Output::zero()};
  push_node(true);
}

Result<void> BuilderCore::compile_from(CountingSink& out, std::size_t depth) {
  std::size_t addr = NO_ADDR;
  // Works from the deepest node up, because each parent's pending transition needs the address its
  // child has just received.
  while (depth_ > depth + 1) {
    Unfinished& u = stack_[--depth_];
    if (addr == NO_ADDR) {
      quorvex::check_invariant(!u.last.has_value(), "fst builder: the deepest node has a pending transition");
    } else {
      freeze_last(u, addr);
    }
    ASSIGN_OR_RETURN(addr, compile(out, u.node));
  }
  Unfinished& top = stack_[depth_ - 1];
  // Nothing is pending when the new key extends the previous one, as "ab" after "a".
  if (top.last) {
    quorvex::check_invariant(addr != NO_ADDR, "fst builder: a pending transition has no compiled target");
    freeze_last(top, addr);
  }
  return {};
}

Result<std::size_t> BuilderCore::compile(CountingSink& out, const BuilderNode& node) {
  // A final node without transitions or output is never written; this fixed address stands for all
  // of them.
  if (node.is_final && node.trans.empty() && node.final_output.is_zero()) return EMPTY_FINAL_ADDR;
  quorvex::check_invariant(node.trans.size() <= 256, "fst builder: a node has more than 256 transitions");
  const Registry::Entry entry = registry_.entry(node);
  if (entry.kind == Registry::Entry::Kind::Found) return entry.addr;
  encode(node, position(out));
  // A node's address is that of its last byte, the state byte, so the other fields lie before it.
  last_addr_ = position(out) - 1;
  if (buf_.size() >= FLUSH_AT) TRY(flush_buffer(out));
  if (entry.kind == Registry::Entry::Kind::NotFound) registry_.set_addr(last_addr_);
  return last_addr_;
}

// Writes one node in one of three forms, each ending in its state byte: a lone transition to the
// node written just before, another lone transition, or the general form.
void BuilderCore::encode(const BuilderNode& node, std::size_t start) {
  const auto delta_of = [start](std::size_t addr) -> std::uint64_t {
    // Targets are stored as distances back from this node's start: start 100 and target 90 give
    // 10. Written nodes lie before start, so their distance is at least 1 and 0 is free for the
    // empty final node.
    return addr == EMPTY_FINAL_ADDR ? 0 : static_cast<std::uint64_t>(start - addr);
  };
  if (!node.is_final && node.trans.size() == 1) {
    const Transition& t = node.trans[0];
    const std::uint8_t idx = common_idx(t.inp);
    if (t.addr == last_addr_ && t.out.is_zero()) {
      // Index 0 means the input byte has no short code and must be stored itself.
      if (idx == 0) buf_.push_back(t.inp);
      buf_.push_back(static_cast<std::uint8_t>(0xC0U | idx));
      return;
    }
    const std::uint8_t os = t.out.is_zero() ? 0 : detail::pack_size(t.out.value());
    const std::uint64_t delta = delta_of(t.addr);
    const std::uint8_t ts = detail::pack_size(delta);
    detail::pack_uint(buf_, t.out.value(), os);
    detail::pack_uint(buf_, delta, ts);
    buf_.push_back(PackSizes{ts, os}.encode());
    if (idx == 0) buf_.push_back(t.inp);
    buf_.push_back(static_cast<std::uint8_t>(0x80U | idx));
    return;
  }

  const std::size_t n = node.trans.size();
  std::uint8_t ts = 0;
  // One width serves all addresses and another all outputs, so a transition's fields can be found
  // by multiplication.
  for (const Transition& t : node.trans) ts = std::max(ts, detail::pack_size(delta_of(t.addr)));
  bool any_output = !node.final_output.is_zero();
  std::uint8_t os = detail::pack_size(node.final_output.value());
  for (const Transition& t : node.trans) {
    any_output = any_output || !t.out.is_zero();
    os = std::max(os, detail::pack_size(t.out.value()));
  }
  if (!any_output) os = 0;
  if (os != 0) {
    if (node.is_final) detail::pack_uint(buf_, node.final_output.value(), os);
    // Written in reverse, as are the addresses and inputs below, so transition 0 lies nearest the
    // state byte.
    for (std::size_t i = n; i-- > 0;) detail::pack_uint(buf_, node.trans[i].out.value(), os);
  }
  for (std::size_t i = n; i-- > 0;) detail::pack_uint(buf_, delta_of(node.trans[i].addr), ts);
  for (std::size_t i = n; i-- > 0;) buf_.push_back(node.trans[i].inp);
  if (n > INPUT_INDEX_THRESHOLD) {
    const std::size_t at = buf_.size();
    // Maps each input byte to its transition number, with 255 for absent ones. In a node with 256
    // transitions every slot is overwritten, so 255 there is a real number.
    buf_.resize(at + 256, 255);
    for (std::size_t i = 0; i < n; ++i) buf_[at + node.trans[i].inp] = static_cast<std::uint8_t>(i);
  }
  buf_.push_back(PackSizes{ts, os}.encode());
  const bool count_in_state = n >= 1 && n <= 63;
  // Counts 1 to 63 fit the state byte's low six bits: a final node with 3 transitions ends in
  // 0x43. Other counts leave those bits 0 and take a byte of their own. 256 does not fit a byte
  // and is stored as 1, which is free because a real count of 1 never gets here.
  if (!count_in_state) buf_.push_back(static_cast<std::uint8_t>(n == 256 ? 1 : n));
  buf_.push_back(static_cast<std::uint8_t>((node.is_final ? 0x40U : 0U) | (count_in_state ? n : 0U)));
}

Result<void> BuilderCore::finish(CountingSink& out) {
  if (broken_) return make_error(*broken_);
  // Depth 0 compiles everything below the root and freezes the root's last transition, so the root
  // can be compiled next.
  TRY(compile_from(out, 0));
  quorvex::check_invariant(depth_ == 1 && !stack_[0].last.has_value(),
                           "fst builder: more than the root is left at finish");
  ASSIGN_OR_RETURN(const std::size_t root_addr, compile(out, stack_[0].node));
  // The key count and root address close the output, after the root, whose address is known only
  // now.
  detail::pack_uint(buf_, len_, 8);
  detail::pack_uint(buf_, root_addr, 8);
  return flush_buffer(out);
}

}  // namespace tessary::fst
