// The union of several ordered streams: every key of any stream once, in
// increasing order, with the outputs of all streams that hold it.
//
// Ownership: a `Union` owns its streams. The key and the list of outputs of
// an item stay valid until the next call to `next`.
//
// Errors: none are returned; `corrupted()` is true when any stream ended
// early on damaged FST bytes (the union then lacks that stream's remaining
// keys).
//
// Thread safety: a union belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessary/fst/node.h"
#include "tessary/fst/stream.h"

namespace tessary::fst {

// One output of a union item: the number of the stream (in the order the
// streams were pushed) and its value.
struct IndexedValue {
  std::size_t index = 0;
  std::uint64_t value = 0;

  friend bool operator==(const IndexedValue&, const IndexedValue&) = default;
};

struct UnionItem {
  std::span<const std::uint8_t> key;
  // In the order the heap gave them up: ascending outputs for one key, not
  // stream order.
  std::span<const IndexedValue> outs;
};

class Union {
 public:
  explicit Union(std::vector<std::unique_ptr<Streamer>> streams);

  [[nodiscard]] std::optional<UnionItem> next();
  [[nodiscard]] bool corrupted() const;

 private:
  struct Slot {
    std::vector<std::uint8_t> input;
    std::size_t idx = 0;
    Output output;
  };
  // Min-heap order on (input, output); the stream number breaks the last
  // ties so the order never depends on the heap's internals.
  static bool heap_after(const Slot& a, const Slot& b);

  void refill(Slot slot);
  Slot pop();

  std::vector<std::unique_ptr<Streamer>> rdrs_;
  std::vector<Slot> heap_;
  std::vector<IndexedValue> outs_;
  std::optional<Slot> cur_slot_;
};

// Collects streams for a union; a stream's position is its index.
class OpBuilder {
 public:
  OpBuilder& push(std::unique_ptr<Streamer> stream) & {
    streams_.push_back(std::move(stream));
    return *this;
  }
  template <Automaton A>
  OpBuilder& push(StreamWithState<A> stream) & {
    return push(std::make_unique<StreamWithState<A>>(std::move(stream)));
  }
  [[nodiscard]] std::size_t len() const { return streams_.size(); }

  [[nodiscard]] Union into_union() && { return Union(std::move(streams_)); }

 private:
  std::vector<std::unique_ptr<Streamer>> streams_;
};

}  // namespace tessary::fst
