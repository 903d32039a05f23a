// A full level-0 list that gets one more link is re-selected deciding again
// only what that link can change, from the kept count its last selection
// left. The graphs must be the ones that deciding every candidate again
// gives, id for id and in the same order, for every metric, with ties, and
// for single inserts, planned inserts and batches alike.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "src/vector/hnsw/insert.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

// Entry point, level draw state, records (vectors, levels, level-0 lists)
// and every upper list.
std::string describe(const HNSWIndex& index) {
  const NodeStorage& storage = index.storage();
  std::string out = fmt::format("len {} entry {} rng {}\n", index.len(),
                                index.entry_point().value_or(UINT32_MAX), index.rng_state());
  out += fmt::format("records {}\n", fmt::join(storage.record_bytes(), ","));
  for (std::uint32_t id = 0; id < index.len(); ++id) {
    for (std::size_t level = 1; level <= storage.level(id); ++level) {
      const NeighborsCow list = storage.neighbors_at_level_cow(id, level);
      out += fmt::format("{}@{}: {}\n", id, level, fmt::join(list.begin(), list.end(), ","));
    }
  }
  return out;
}

// FNV-1a of `describe`, to pin a graph in a line.
std::uint64_t digest(const HNSWIndex& index) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : describe(index)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

std::size_t remembered_lists(const HNSWIndex& index) {
  std::size_t count = 0;
  for (std::uint32_t id = 0; id < index.len(); ++id) count += index.storage().selection_kept(id) > 0;
  return count;
}

HNSWIndex make_index(std::size_t d, Metric metric, const HNSWParams& params) {
  auto index = HNSWIndex::create(d, params, metric);
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

// Copies of earlier vectors a few inserts later, and slightly moved ones:
// ties between distances to an owner, inside a list and between a list and
// its new link. With `all_three_times` every vector comes three times and
// nearly every list holds a tie; otherwise every sixth comes twice and most
// lists stay free of them.
std::vector<std::vector<float>> with_duplicates(std::vector<std::vector<float>> base,
                                                bool all_three_times) {
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < base.size(); ++i) {
    out.push_back(base[i]);
    if (all_three_times) {
      if (i >= 5) out.push_back(base[i - 5]);
      if (i >= 11) out.push_back(base[i - 11]);
    } else if (i >= 5 && (i - 5) % 6 == 0) {
      out.push_back(base[i - 5]);
    }
    if (i % 4 == 0) {
      out.push_back(base[i]);
      out.back()[0] += 0.001f;
    }
  }
  return out;
}

enum class Ties { None, Some, Everywhere };

struct Case {
  const char* name;
  Metric metric;
  std::size_t dims;
  std::size_t n;
  std::size_t m;
  Ties ties;
  // The graphs that single inserts and one batch built before kept counts
  // were remembered.
  std::uint64_t pinned;
  std::uint64_t pinned_batch;
};

const Case CASES[] = {
    {"l2 16-d", Metric::L2, 16, 1200, 8, Ties::None,
     0x31cbb85547f218e0ULL, 0x938a3a85ebbfdb03ULL},
    {"cosine 16-d", Metric::Cosine, 16, 1200, 8, Ties::None,
     0x6e1876b0235d5234ULL, 0x181a872ab711fc08ULL},
    {"inner product 16-d", Metric::InnerProduct, 16, 1200, 8, Ties::None,
     0x2654d19da1bd8773ULL, 0x74c6b2c541147f84ULL},
    {"l2 128-d", Metric::L2, 128, 500, 16, Ties::None,
     0xb428b255b13845e0ULL, 0x4b14f342d992dec7ULL},
    {"cosine 128-d", Metric::Cosine, 128, 500, 16, Ties::None,
     0x2c0b4d3c4e4d3f59ULL, 0x25233d6102e62ca6ULL},
    {"l2 with ties", Metric::L2, 8, 600, 4, Ties::Some,
     0x7124f4a21c7fe9f7ULL, 0xa631405bcbe25d3aULL},
    {"cosine with ties", Metric::Cosine, 8, 600, 4, Ties::Some,
     0x23156d3e059e21e3ULL, 0x9dbea38854145c50ULL},
    {"inner product with ties", Metric::InnerProduct, 8, 600, 4, Ties::Some,
     0x371f65adc9310008ULL, 0xbb85fa1c97a3f21cULL},
    {"l2, ties everywhere", Metric::L2, 8, 600, 4, Ties::Everywhere,
     0x9e2f199c0e599a71ULL, 0x272b937d1ddd7d87ULL},
    {"cosine, ties everywhere", Metric::Cosine, 8, 600, 4, Ties::Everywhere,
     0x3d2be64fa45cd740ULL, 0x1aa14b285b63405dULL},
    {"inner product, ties everywhere", Metric::InnerProduct, 8, 600, 4, Ties::Everywhere,
     0x9d5e7f8cb04760caULL, 0x4e73cb379fc42d1cULL},
};

std::vector<std::vector<float>> data_for(const Case& c) {
  const std::size_t n = testing::SANITIZED_BUILD ? c.n / 4 : c.n;
  auto data = testing::clustered_vectors(n, c.dims, 41, 12);
  if (c.ties == Ties::None) return data;
  return with_duplicates(std::move(data), c.ties == Ties::Everywhere);
}

HNSWParams params_for(const Case& c) {
  HNSWParams params;
  params.m = c.m;
  params.ef_construction = 40;
  return params;
}

TEST(Reselection, RememberedKeptCountsGiveTheGraphsOfDecidingEverythingAgain) {
  for (const Case& c : CASES) {
    const auto data = data_for(c);
    HNSWIndex remembering = make_index(c.dims, c.metric, params_for(c));
    HNSWIndex forgetting = make_index(c.dims, c.metric, params_for(c));
    HNSWIndex planned = make_index(c.dims, c.metric, params_for(c));
    for (std::size_t i = 0; i < data.size(); ++i) {
      ASSERT_TRUE(insert(remembering, data[i]).has_value()) << c.name << " " << i;
      forgetting.storage().forget_selections();
      ASSERT_TRUE(insert(forgetting, data[i]).has_value()) << c.name << " " << i;
      auto plan = plan_insert(planned, data[i]);
      ASSERT_TRUE(plan.has_value() && plan->has_value()) << c.name << " " << i;
      ASSERT_TRUE(apply_insert_plan(planned, data[i], **plan).has_value()) << c.name << " " << i;
    }
    // Most full lists free of ties were last selected with their count
    // remembered.
    if (c.ties != Ties::Everywhere) {
      EXPECT_GT(remembered_lists(remembering), data.size() / 8) << c.name;
    }
    EXPECT_EQ(remembered_lists(planned), remembered_lists(remembering)) << c.name;
    const std::string expected = describe(forgetting);
    EXPECT_EQ(describe(remembering), expected) << c.name;
    EXPECT_EQ(describe(planned), expected) << c.name;
    if (!testing::SANITIZED_BUILD) {
      EXPECT_EQ(fmt::format("{:016x}", digest(remembering)), fmt::format("{:016x}", c.pinned))
          << c.name;
    }
  }
}

TEST(Reselection, BatchesBuildTheGraphsOfDecidingEverythingAgain) {
  for (const Case& c : CASES) {
    const auto data = data_for(c);
    const std::size_t half = data.size() / 2;
    // Two batches, the second starting with every kept count forgotten or
    // with all of them remembered.
    HNSWIndex forgetting = make_index(c.dims, c.metric, params_for(c));
    HNSWIndex remembering = make_index(c.dims, c.metric, params_for(c));
    for (HNSWIndex* index : {&forgetting, &remembering}) {
      ASSERT_TRUE(batch_insert(*index, std::span(data).first(half)).has_value()) << c.name;
      if (index == &forgetting) index->storage().forget_selections();
      ASSERT_TRUE(batch_insert(*index, std::span(data).subspan(half)).has_value()) << c.name;
    }
    EXPECT_EQ(describe(remembering), describe(forgetting)) << c.name;
    HNSWIndex batched = make_index(c.dims, c.metric, params_for(c));
    ASSERT_TRUE(batch_insert(batched, data).has_value()) << c.name;
    if (c.ties != Ties::Everywhere) {
      EXPECT_GT(remembered_lists(batched), data.size() / 8) << c.name;
    }
    if (!testing::SANITIZED_BUILD) {
      EXPECT_EQ(fmt::format("{:016x}", digest(batched)), fmt::format("{:016x}", c.pinned_batch))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvex::hnsw
