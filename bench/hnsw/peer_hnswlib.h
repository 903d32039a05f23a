// The peer library behind a small interface, so that only its own
// translation unit sees its headers and its compiler flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvex::bench {

class PeerIndex {
 public:
  virtual ~PeerIndex() = default;
  // Inserts rows 0 … n−1 of `data` (n × dim floats) with `threads` threads.
  virtual void build(std::span<const float> data, std::size_t threads) = 0;
  virtual void set_ef(std::size_t ef) = 0;
  // Labels of the k nearest rows, nearest first.
  virtual void search(std::span<const float> query, std::size_t k,
                      std::vector<std::uint32_t>& out) = 0;
};

// L2 graph with the given size and parameters; null when the peer is not
// built in.
std::unique_ptr<PeerIndex> make_peer_index(std::size_t dim, std::size_t max_elements,
                                           std::size_t m, std::size_t ef_construction);

}  // namespace quorvex::bench
