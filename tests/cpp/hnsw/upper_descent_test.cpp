#include "src/vector/hnsw/upper_descent.h"

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/parallel_build.h"
#include "src/vector/hnsw/segment.h"
#include "tests/cpp/hnsw/graph_test_util.h"
#include "tests/cpp/hnsw/segment_file_test_util.h"

namespace quorvex::hnsw {
// Named apart: a unity build compiles this file together with other tests.
namespace upper_descent_test {
namespace {

// The node reached on each level from the top down to 1, with its distance,
// by the beam search of width one that searches used to descend with: the
// oracle.
template <Distance D, class V>
std::vector<LayerHit> beam_path(const HNSWIndex& index, const DistanceContext<D, V>& ctx) {
  const std::uint32_t entry = *index.entry_point();
  StandardCollector collector(index.storage());
  std::vector<LayerHit> path;
  with_workset([&](SearchWorkset& ws) {
    std::array<std::uint32_t, 1> entries{entry};
    for (int level = index.storage().level(entry); level >= 1; --level) {
      ws.clear();
      const auto ran =
          run_layer_search(ws, entries, ctx, collector, 1, static_cast<std::uint8_t>(level));
      ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
      ws.finalize_in_place(1);
      ASSERT_EQ(ws.finalized().size(), 1u);
      entries[0] = ws.finalized().front().node_id;
      path.emplace_back(entries[0], ws.finalized().front().distance);
    }
  });
  return path;
}

template <Distance D, class V>
std::vector<std::uint32_t> greedy_path(const HNSWIndex& index, const DistanceContext<D, V>& ctx) {
  const std::uint32_t entry = *index.entry_point();
  std::vector<std::uint32_t> path;
  with_workset([&](SearchWorkset& ws) {
    const auto reached = descend_greedy(ws, ctx, entry, index.storage().level(entry), 1,
                                        [&](int, std::uint32_t node) { path.push_back(node); });
    ASSERT_TRUE(reached.has_value()) << reached.error().to_string();
    if (!path.empty()) {
      EXPECT_EQ(*reached, path.back());
    }
  });
  return path;
}

// Compares both descents for every query, at search precision and at full
// precision; returns how many queries moved on some level, so a caller can
// tell that the fixture exercised the walk at all.
std::size_t expect_same_descents(const HNSWIndex& index,
                                 const std::vector<std::vector<float>>& queries,
                                 const std::string& name) {
  std::size_t moved = 0;
  for (const bool full_precision : {false, true}) {
    dispatch_distance(index.distance_fn(), [&]<class D>(D) {
      dispatch_view(index.storage(), [&]<class V>(std::type_identity<V>) {
        for (std::size_t q = 0; q < queries.size(); ++q) {
          const DistanceContext<D, V> ctx(index.storage(), queries[q], full_precision);
          const std::vector<LayerHit> expected = beam_path(index, ctx);
          std::vector<std::uint32_t> nodes;
          for (const LayerHit& hit : expected) nodes.push_back(hit.first);
          ASSERT_EQ(greedy_path(index, ctx), nodes)
              << name << " query " << q << " full_precision=" << full_precision;
          if (!nodes.empty() && nodes.back() != *index.entry_point()) ++moved;
          // One level at a time, as insertion and the filtered search step.
          std::uint32_t from = *index.entry_point();
          for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto level = static_cast<std::uint8_t>(expected.size() - i);
            const std::array<std::uint32_t, 1> entries{from};
            const auto step = full_precision
                                  ? search_layer_full_precision(index, queries[q], entries, 1, level, 1)
                                  : search_layer(index, queries[q], entries, 1, level, 1);
            ASSERT_TRUE(step.has_value()) << step.error().to_string();
            ASSERT_EQ(*step, std::vector<LayerHit>{expected[i]})
                << name << " query " << q << " level " << int{level};
            from = expected[i].first;
          }
        }
      });
    });
  }
  return moved;
}

// Vectors with many equal distances to any query: a few distinct points,
// each stored several times, and (for cosine) scaled by exact powers of two.
std::vector<std::vector<float>> duplicated_vectors(std::size_t distinct, std::size_t d,
                                                   std::uint64_t seed) {
  const std::vector<std::vector<float>> base = testing::clustered_vectors(distinct, d, seed, 4);
  std::vector<std::vector<float>> out;
  for (int copy = 0; copy < 6; ++copy) {
    const float scale = copy % 3 == 2 ? 2.0f : 1.0f;
    for (const auto& v : base) {
      std::vector<float> w = v;
      for (float& x : w) x *= scale;
      out.push_back(std::move(w));
    }
  }
  return out;
}

// Small non-zero integer vectors: exact arithmetic, so distances tie often.
std::vector<std::vector<float>> integer_vectors(std::size_t n, std::size_t d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> value(-2, 2);
  std::vector<std::vector<float>> out;
  while (out.size() < n) {
    std::vector<float> v(d);
    bool zero = true;
    for (float& x : v) {
      x = static_cast<float>(value(rng));
      zero = zero && x == 0.0f;
    }
    if (!zero) out.push_back(std::move(v));
  }
  return out;
}

HNSWParams tall_params() {
  HNSWParams params;
  params.m = 4;
  params.ef_construction = 16;
  params.ml = 1.0f / std::log(3.0f);
  return params;
}

struct Fixture {
  const char* name;
  std::vector<std::vector<float>> data;
  std::vector<std::vector<float>> queries;
};

std::vector<Fixture> fixtures() {
  const std::size_t scale = testing::SANITIZED_BUILD ? 4 : 1;
  std::vector<Fixture> out;
  {
    std::vector<std::vector<float>> data = duplicated_vectors(400 / scale, 8, 11);
    // Stored points as queries tie with every copy of themselves.
    std::vector<std::vector<float>> queries(data.begin(), data.begin() + 40);
    for (auto& q : testing::clustered_vectors(40, 8, 12, 4)) queries.push_back(std::move(q));
    out.push_back({"duplicates", std::move(data), std::move(queries)});
  }
  {
    std::vector<std::vector<float>> data = integer_vectors(2400 / scale, 4, 21);
    std::vector<std::vector<float>> queries = integer_vectors(80, 4, 22);
    out.push_back({"integers", std::move(data), std::move(queries)});
  }
  return out;
}

HNSWIndex build(const Fixture& f, Metric metric, bool sq8,
                std::shared_ptr<const std::vector<std::vector<float>>> rows_owner = nullptr) {
  const std::vector<std::span<const float>> spans =
      testing::as_spans(rows_owner != nullptr ? *rows_owner : f.data);
  auto index = build_parallel_from_refs(f.data.front().size(), tall_params(), metric, sq8, spans,
                                        nullptr, rows_owner);
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  return std::move(*index);
}

const std::array<Metric, 3> METRICS = {Metric::L2, Metric::Cosine, Metric::InnerProduct};

// Every metric on float vectors, and SQ8 codes (L2 only).
struct Storage {
  Metric metric;
  bool sq8;
};
const std::array<Storage, 4> STORAGES = {
    {{Metric::L2, false}, {Metric::Cosine, false}, {Metric::InnerProduct, false}, {Metric::L2, true}}};

TEST(UpperDescent, ReachesTheBeamSearchNodeOnEveryLevel) {
  for (const Fixture& f : fixtures()) {
    for (const auto [metric, sq8] : STORAGES) {
      const HNSWIndex index = build(f, metric, sq8);
      ASSERT_GE(index.storage().level(*index.entry_point()), 2) << f.name;
      if (sq8) {
        ASSERT_TRUE(index.storage().sq8_params().has_value()) << f.name;
      }
      const std::string name = std::string(f.name) + " metric " +
                               std::to_string(static_cast<int>(metric)) + " sq8 " +
                               std::to_string(sq8);
      EXPECT_GT(expect_same_descents(index, f.queries, name), 0u) << name;
    }
  }
}

TEST(UpperDescent, ReachesTheBeamSearchNodeOverExternalRows) {
  for (const Fixture& f : fixtures()) {
    for (const Metric metric : METRICS) {
      const auto rows = std::make_shared<const std::vector<std::vector<float>>>(f.data);
      const HNSWIndex index = build(f, metric, /*sq8=*/false, rows);
      ASSERT_TRUE(index.storage().has_external_rows());
      expect_same_descents(index, f.queries, std::string(f.name) + " external rows");
    }
  }
}

TEST(UpperDescent, ReachesTheBeamSearchNodeOverMappedUpperLinks) {
  testing::TempDir dir;
  for (const Fixture& f : fixtures()) {
    for (const auto [metric, sq8] : STORAGES) {
      const FrozenSegment saved(build(f, metric, sq8), 3);
      const auto path = dir.path() / "segment_3.bin";
      ASSERT_TRUE(saved.save(path).has_value());
      const auto loaded = FrozenSegment::load_mmap(path);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      ASSERT_TRUE(loaded->index().storage().upper_neighbors().is_mmap());
      const std::string name = std::string(f.name) + " mapped sq8 " + std::to_string(sq8);
      EXPECT_GT(expect_same_descents(loaded->index(), f.queries, name), 0u) << name;
    }
  }
}

// Upper lists that only a damaged or hand-written graph holds: a link past
// the node count (read as missing), a node listed twice, a link to itself
// and a link back to where the walk came from.
TEST(UpperDescent, OddUpperListsLeadWhereTheBeamSearchGoes) {
  HNSWParams params = tall_params();
  params.seed = 5;
  auto created = HNSWIndex::create(2, params, Metric::L2, false);
  ASSERT_TRUE(created.has_value());
  HNSWIndex index = std::move(*created);
  const std::vector<std::vector<float>> data = integer_vectors(60, 2, 31);
  for (const auto& v : data) ASSERT_TRUE(insert(index, v).has_value());
  const std::uint32_t entry = *index.entry_point();
  const std::uint8_t top = index.storage().level(entry);
  ASSERT_GE(top, 1);
  std::vector<std::uint32_t> odd = {9999, entry, 3, 3, 7, 1};
  index.storage().set_neighbors_at_level(entry, top, odd);
  for (const std::uint32_t node : {3u, 7u, 1u}) {
    index.storage().set_level(node, std::max(index.storage().level(node), top));
    const std::vector<std::uint32_t> back = {entry, node, 12345, 7, 3};
    index.storage().set_neighbors_at_level(node, top, back);
  }
  const std::vector<std::vector<float>> queries = integer_vectors(40, 2, 32);
  expect_same_descents(index, queries, "odd lists");
}

// The public descent and a search that goes on from it agree with a search
// from the entry point.
TEST(UpperDescent, SearchFromThePlannedDescentMatchesAPlainSearch) {
  for (const Fixture& f : fixtures()) {
    for (const Metric metric : METRICS) {
      const HNSWIndex index = build(f, metric, /*sq8=*/false);
      for (const auto& q : f.queries) {
        const std::optional<UpperDescent> planned = descend_upper_levels(index, q, 2);
        ASSERT_TRUE(planned.has_value());
        EXPECT_EQ(planned->start.level, 0);
        EXPECT_EQ(descend_to_level(index, q, 2), planned->marked);
        const auto plain = search(index, q, 5, 8);
        const auto resumed = search(index, q, 5, 8, QueryChecks::All, &planned->start);
        ASSERT_TRUE(plain.has_value() && resumed.has_value());
        EXPECT_EQ(*plain, *resumed) << f.name;
      }
    }
  }
}

}  // namespace
}  // namespace upper_descent_test
}  // namespace quorvex::hnsw
