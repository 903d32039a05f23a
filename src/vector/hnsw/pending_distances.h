// The distances an insert's layer searches measured from the new vector to
// the nodes they visited, kept so that the re-selection of the neighbours'
// lists, which measures the same pairs again from the other side, can read
// them instead.
//
// Reuse is exact: every kernel gives (a, b) and (b, a) the same bits, and the
// construction search and the re-selection use the same form of each
// distance (full-precision floats; under Cosine the dot product divided by
// the two norms √(v·v), kept or computed).
//
// One entry per node id, stamped with the insert it belongs to: recording
// is two stores and a lookup one load and a compare. A hash map's probes,
// one per visited node and one per lookup, cost most of what the distances
// they spared would have. The price is 8 bytes per node of the graph for
// each thread that plans.
//
// Thread safety: written by one thread while it searches; afterwards any
// number of threads may read it while nobody writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvex::hnsw {

class PendingDistances {
 public:
  // Forgets every entry and makes room for node ids below `nodes`.
  void start(std::size_t nodes);

  // Records the distance to `node`; ids at or beyond `start`'s count are
  // ignored. A pair is measured the same way by every search, so a second
  // record of a node stores the same bits.
  void record(std::uint32_t node, float distance) {
    if (node >= limit_) return;
    entries_[node] = Entry{stamp_, distance};
  }

  // The recorded distance to `node`, if any.
  [[nodiscard]] bool find(std::uint32_t node, float& distance) const {
    if (node >= limit_) return false;
    const Entry& entry = entries_[node];
    distance = entry.distance;
    return entry.stamp == stamp_;
  }

 private:
  struct Entry {
    std::uint32_t stamp = 0;
    float distance = 0.0f;
  };

  std::vector<Entry> entries_;
  // The node count of the current insert's graph, at most entries_.size().
  std::size_t limit_ = 0;
  // The stamp of the current insert's entries; 0 marks none.
  std::uint32_t stamp_ = 0;
};

}  // namespace quorvex::hnsw
