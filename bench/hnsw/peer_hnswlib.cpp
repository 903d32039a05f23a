/*
 * Builds and searches an L2 graph with hnswlib behind the PeerIndex interface. The graph is sized
 * at creation; `build` then inserts each row under its row number, and `search` hands those
 * numbers back as labels, so it has nothing to find until `build` has run.
 */
#include "bench/hnsw/peer_hnswlib.h"

#include <atomic>
#include <thread>

#include <hnswlib/hnswlib.h>

namespace quorvex::bench {
namespace {

class HnswlibIndex final : public PeerIndex {
 public:
  HnswlibIndex(std::size_t dim, std::size_t max_elements, std::size_t m,
               std::size_t ef_construction)
      : dim_(dim), space_(dim), index_(&space_, max_elements, m, ef_construction) {}

  void build(std::span<const float> data, std::size_t threads) override {
    const std::size_t n = data.size() / dim_;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        index_.addPoint(data.data() + i * dim_, i);
      }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the caller works too: 4 threads means 3 started here, and 0 or 1 starts
    // none.
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
  }

  void set_ef(std::size_t ef) override { index_.setEf(ef); }

  void search(std::span<const float> query, std::size_t k,
              std::vector<std::uint32_t>& out) override {
    auto result = index_.searchKnn(query.data(), k);
    out.resize(result.size());
    // The queue yields the farthest hit first, so `out` is filled from the back: with 3 hits,
    // positions 2, 1, 0.
    for (std::size_t i = result.size(); i-- > 0;) {
      out[i] = static_cast<std::uint32_t>(result.top().second);
      result.pop();
    }
  }

 private:
  std::size_t dim_;
  // Declared before `index_`, which is constructed with a pointer to it and must be destroyed
  // first.
  hnswlib::L2Space space_;
  hnswlib::HierarchicalNSW<float> index_;
};

}  // namespace

std::unique_ptr<PeerIndex> make_peer_index(std::size_t dim, std::size_t max_elements,
                                           std::size_t m, std::size_t ef_construction) {
  return std::make_unique<HnswlibIndex>(dim, max_elements, m, ef_construction);
}

}  // namespace quorvex::bench
