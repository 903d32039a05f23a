// Ordered streams over the keys of an FST, restricted to a key range and to
// the keys an automaton accepts.
//
// A stream walks the FST depth first, transitions in ascending input order,
// so keys come out in increasing byte order, each once. It keeps only the
// path to the current key. Seeking to a lower bound follows the bound's key
// from the root instead of scanning.
//
// Ownership: a stream holds the FST's bytes through a shared `OwnedBytes`
// (so it may outlive the `Fst` it came from) and its own copy of the
// automaton. The key of an item stays valid until the next call to `next`.
//
// Errors: streams have no error path. When a node on the walk is damaged, or
// the walk finds more keys than the footer's key count, the stream ends
// (returns none from then on) and `corrupted()` becomes true for good;
// callers check it after their loop and report the damage.
//
// Thread safety: a stream belongs to one thread; any number of streams may
// walk the same bytes at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/fst/automaton.h"
#include "tessary/fst/meta.h"
#include "tessary/fst/node.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::fst {

inline std::span<const std::uint8_t> as_byte_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Byte-wise lexicographic order, a proper prefix first: <0, 0 or >0.
inline int compare_keys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

class Bound {
 public:
  enum class Kind { Included, Excluded, Unbounded };

  Bound() = default;
  [[nodiscard]] static Bound included(std::span<const std::uint8_t> key) { return Bound(Kind::Included, key); }
  [[nodiscard]] static Bound excluded(std::span<const std::uint8_t> key) { return Bound(Kind::Excluded, key); }
  [[nodiscard]] static Bound unbounded() { return Bound(); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::span<const std::uint8_t> key() const { return key_; }
  // True for Unbounded and for a bound on the empty key.
  [[nodiscard]] bool is_empty() const { return kind_ == Kind::Unbounded || key_.empty(); }
  // As an upper bound: Included(v) is exceeded by k > v, Excluded(v) by
  // k >= v, Unbounded never.
  [[nodiscard]] bool exceeded_by(std::span<const std::uint8_t> k) const {
    switch (kind_) {
      case Kind::Included:
        return compare_keys(k, key_) > 0;
      case Kind::Excluded:
        return compare_keys(k, key_) >= 0;
      case Kind::Unbounded:
        break;
    }
    return false;
  }

 private:
  Bound(Kind kind, std::span<const std::uint8_t> key) : kind_(kind), key_(key.begin(), key.end()) {}

  Kind kind_ = Kind::Unbounded;
  std::vector<std::uint8_t> key_;
};

// One item of a stream: the key (valid until the next call) and its output.
struct StreamItem {
  std::span<const std::uint8_t> key;
  Output output;
};

// The interface through which a union holds its streams.
class Streamer {
 public:
  virtual ~Streamer() = default;
  // The next item in increasing key order, or none at the end (and forever
  // after).
  [[nodiscard]] virtual std::optional<StreamItem> next() = 0;
  // True once the stream ended early on damaged FST bytes.
  [[nodiscard]] virtual bool corrupted() const = 0;
};

template <Automaton A>
class StreamWithState final : public Streamer {
 public:
  using AutState = typename A::State;

  // Positions the stream before its first item: at the root, or, with a
  // lower bound, on the path of the bound's key.
  StreamWithState(OwnedBytes data, FstMeta meta, A aut, const Bound& min, Bound max)
      : data_(std::move(data)), meta_(meta), aut_(std::move(aut)), end_at_(std::move(max)) {
    inp_.reserve(128);
    seek(min);
  }

  [[nodiscard]] std::optional<StreamItem> next() override {
    if (empty_output_) {
      const Output out = *empty_output_;
      empty_output_.reset();
      return yield(StreamItem{{}, out});
    }
    const auto bytes = data_.as_slice();
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.done || aut_.is_dead(top.aut_state)) {
        const bool is_root = top.node.addr() == meta_.root_addr;
        stack_.pop_back();
        if (!is_root) {
          if (inp_.empty()) return fail();
          inp_.pop_back();
        }
        continue;
      }
      const Transition t = top.node.transition(top.trans);
      const Output out = top.out.cat(t.out);
      AutState next_state = aut_.accept(top.aut_state, t.inp);
      const bool is_match = aut_.is_match(next_state);
      top.trans += 1;
      top.done = top.trans >= top.node.ntrans();
      // Nothing below a dead state can be yielded: its node is not decoded.
      // (Its key, were it past the upper bound, would end the stream; so
      // would the next live one, which is greater still.)
      if (!is_match && aut_.is_dead(next_state)) continue;
      // `top` is invalid from here on: the push may move the stack.
      stack_.push_back(Frame{Node(), 0, out, std::move(next_state), false});
      Frame& child = stack_.back();
      if (!Node::decode(meta_.version, t.addr, bytes, child.node)) return fail();
      child.done = child.node.is_empty();
      const bool child_final = child.node.is_final();
      const Output final_out = out.cat(child.node.final_output());
      inp_.push_back(t.inp);
      if (end_at_.exceeded_by(inp_)) {
        stack_.clear();
        return std::nullopt;
      }
      if (child_final && is_match) return yield(StreamItem{std::span<const std::uint8_t>(inp_), final_out});
    }
    return std::nullopt;
  }

  [[nodiscard]] bool corrupted() const override { return corrupted_; }

 private:
  struct Frame {
    Node node;
    std::size_t trans = 0;
    Output out;
    AutState aut_state;
    bool done = false;
  };

  // A valid FST holds each of its `len` keys once; damaged bytes can encode
  // far more paths, so a stream that would yield more keys than that ends.
  std::optional<StreamItem> yield(StreamItem item) {
    if (yielded_ >= meta_.len) return fail();
    ++yielded_;
    return item;
  }

  std::optional<StreamItem> fail() {
    corrupted_ = true;
    stack_.clear();
    empty_output_.reset();
    return std::nullopt;
  }

  void seek(const Bound& min) {
    const auto bytes = data_.as_slice();
    const bool min_admits_empty =
        min.kind() == Bound::Kind::Unbounded || (min.kind() == Bound::Kind::Included && min.key().empty());
    if (min_admits_empty && !end_at_.exceeded_by({}) && aut_.is_match(aut_.start())) {
      empty_output_ = meta_.empty_final_output(bytes);
    }
    auto root = meta_.root(bytes);
    if (!root) {
      fail();
      return;
    }
    if (min.is_empty()) {
      const bool done = root->is_empty();
      stack_.push_back(Frame{*root, 0, Output::zero(), aut_.start(), done});
      return;
    }
    Node node = *root;
    Output out;
    AutState state = aut_.start();
    for (const std::uint8_t b : min.key()) {
      if (const auto i = node.find_input(b)) {
        const Transition t = node.transition(*i);
        stack_.push_back(Frame{node, *i + 1, out, state, *i + 1 >= node.ntrans()});
        inp_.push_back(b);
        out = out.cat(t.out);
        state = aut_.accept(state, b);
        auto next = meta_.node(t.addr, bytes);
        if (!next) {
          fail();
          return;
        }
        node = *next;
      } else {
        std::size_t j = 0;
        while (j < node.ntrans() && node.input(j) <= b) ++j;
        stack_.push_back(Frame{node, j, out, state, j >= node.ntrans()});
        return;
      }
    }
    if (stack_.empty()) return;
    if (min.kind() == Bound::Kind::Included) {
      // Step back so that `next` reaches the bound's key itself.
      Frame& top = stack_.back();
      top.trans -= 1;
      top.done = false;
      inp_.pop_back();
    } else {
      stack_.push_back(Frame{node, 0, out, state, node.is_empty()});
    }
  }

  OwnedBytes data_;
  FstMeta meta_;
  A aut_;
  Bound end_at_;
  std::vector<std::uint8_t> inp_;
  std::optional<Output> empty_output_;
  std::vector<Frame> stack_;
  std::size_t yielded_ = 0;
  bool corrupted_ = false;
};

template <Automaton A = AlwaysMatch>
using Stream = StreamWithState<A>;

// Collects the bounds of a stream. `ge`/`gt` set the lower bound, `le`/`lt`
// the upper one, each replacing the earlier bound on its side.
template <Automaton A>
class StreamBuilder {
 public:
  StreamBuilder(OwnedBytes data, FstMeta meta, A aut) : data_(std::move(data)), meta_(meta), aut_(std::move(aut)) {}

  StreamBuilder& ge(std::span<const std::uint8_t> k) & { return set(min_, Bound::included(k)); }
  StreamBuilder& gt(std::span<const std::uint8_t> k) & { return set(min_, Bound::excluded(k)); }
  StreamBuilder& le(std::span<const std::uint8_t> k) & { return set(max_, Bound::included(k)); }
  StreamBuilder& lt(std::span<const std::uint8_t> k) & { return set(max_, Bound::excluded(k)); }
  StreamBuilder&& ge(std::span<const std::uint8_t> k) && { return std::move(ge(k)); }
  StreamBuilder&& gt(std::span<const std::uint8_t> k) && { return std::move(gt(k)); }
  StreamBuilder&& le(std::span<const std::uint8_t> k) && { return std::move(le(k)); }
  StreamBuilder&& lt(std::span<const std::uint8_t> k) && { return std::move(lt(k)); }
  StreamBuilder& ge(std::string_view k) & { return ge(as_byte_span(k)); }
  StreamBuilder& gt(std::string_view k) & { return gt(as_byte_span(k)); }
  StreamBuilder& le(std::string_view k) & { return le(as_byte_span(k)); }
  StreamBuilder& lt(std::string_view k) & { return lt(as_byte_span(k)); }
  StreamBuilder&& ge(std::string_view k) && { return std::move(ge(as_byte_span(k))); }
  StreamBuilder&& gt(std::string_view k) && { return std::move(gt(as_byte_span(k))); }
  StreamBuilder&& le(std::string_view k) && { return std::move(le(as_byte_span(k))); }
  StreamBuilder&& lt(std::string_view k) && { return std::move(lt(as_byte_span(k))); }

  [[nodiscard]] const Bound& min() const { return min_; }
  [[nodiscard]] const Bound& max() const { return max_; }

  [[nodiscard]] StreamWithState<A> into_stream() const& { return StreamWithState<A>(data_, meta_, aut_, min_, max_); }
  [[nodiscard]] StreamWithState<A> into_stream() && {
    return StreamWithState<A>(std::move(data_), meta_, std::move(aut_), min_, std::move(max_));
  }

 private:
  StreamBuilder& set(Bound& side, Bound b) {
    side = std::move(b);
    return *this;
  }

  OwnedBytes data_;
  FstMeta meta_;
  A aut_;
  Bound min_;
  Bound max_;
};

}  // namespace tessary::fst
