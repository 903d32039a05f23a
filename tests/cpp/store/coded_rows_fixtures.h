// Clustered vectors, a record store over them and a kept filter answer over
// such a store, shared by the coded-rows tests and their concurrent test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/vector/store/filter_match_cache.h"
#include "src/vector/store/record_store.h"

namespace quorvex::store::coded_fixtures {

// Vectors drawn around random cluster centres: the centres' coordinates
// normal times `scale`, each drawn vector a centre plus normal noise times
// `spread`. It draws from the caller's generator and distribution, so what a
// test draws before and after stays the same sequence.
class Clusters {
 public:
  Clusters(std::size_t count, std::size_t dims, float scale, float spread, std::mt19937& rng,
           std::normal_distribution<float>& normal)
      : centres_(count, std::vector<float>(dims)), spread_(spread), rng_(rng), normal_(normal) {
    for (auto& c : centres_) {
      for (float& v : c) v = normal_(rng_) * scale;
    }
  }

  std::vector<float> draw() {
    std::vector<float> v = centres_[rng_() % centres_.size()];
    for (float& x : v) x += normal_(rng_) * spread_;
    return v;
  }

 private:
  std::vector<std::vector<float>> centres_;
  float spread_;
  std::mt19937& rng_;
  std::normal_distribution<float>& normal_;
};

inline RecordStore store_of(const std::vector<std::vector<float>>& vectors, std::uint32_t dims) {
  std::vector<std::optional<Record>> slots;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    slots.push_back(Record{fmt::format("r{}", i), vectors[i], std::nullopt});
  }
  return RecordStore::from_snapshot(std::move(slots), RoaringBitmap{}, dims);
}

// A kept filter's answer over 3,000 clustered rows (enough to be grouped),
// every third slot left out of it; queries drawn like the rows.
struct KeptMatches {
  RecordStore records;
  std::vector<std::uint32_t> slots;
  FilterMatches matches;
  std::vector<std::vector<float>> queries;
};

inline std::unique_ptr<KeptMatches> kept_matches() {
  constexpr std::uint32_t dims = 16;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Clusters clusters(40, dims, 3.0f, 1.0f, rng, normal);
  const auto draw = [&] { return clusters.draw(); };
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 4500; ++i) vectors.push_back(draw());
  std::vector<std::uint32_t> slots;
  for (std::uint32_t slot = 0; slot < vectors.size(); ++slot) {
    if (slot % 3 != 2) slots.push_back(slot);
  }
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 16; ++i) queries.push_back(draw());
  queries.push_back(vectors[7]);
  auto out = std::unique_ptr<KeptMatches>(new KeptMatches{store_of(vectors, dims), slots, {}, queries});
  out->matches.live = RoaringBitmap(std::span<const std::uint32_t>(out->slots));
  out->matches.count = out->matches.live.cardinality();
  return out;
}

}  // namespace quorvex::store::coded_fixtures
