// Helpers shared by the FST tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessary/fst/fst.h"

namespace tessary::fst::testing {

using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;

// These helpers turn key and output pairs into FST bytes or an opened Map, read and patch u64
// fields in such bytes, and drain a stream back into pairs. Since build_bytes and collect share
// the Pairs type, a test can compare what it read with what it built.
inline std::span<const std::uint8_t> span_of(const std::string& s) { return as_byte_span(s); }

// Builds the FST bytes of `pairs` (which must be sorted and distinct).
inline Bytes build_bytes(const Pairs& pairs) {
  auto builder = MapBuilder<VecSink>::memory();
  EXPECT_TRUE(builder.has_value());
  for (const auto& [k, v] : pairs) {
    auto r = builder->insert(k, v);
    EXPECT_TRUE(r.has_value()) << k << ": " << r.error().to_string();
  }
  // Finishing consumes the builder, so it has to come after the last insert.
  auto w = std::move(*builder).into_inner();
  EXPECT_TRUE(w.has_value());
  return w->take();
}

inline Map build_map(const Pairs& pairs) {
  auto m = Map::from_bytes(build_bytes(pairs));
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

inline std::uint64_t u64_at(const Bytes& b, std::size_t pos) {
  std::uint64_t v = 0;
  // The field is little-endian: starting at the highest byte, each step shifts the earlier ones
  // up. put_u64 is the inverse.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[pos + static_cast<std::size_t>(i)];
  return v;
}

inline void put_u64(Bytes& b, std::size_t pos, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[pos + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Drains a stream into (key, output) pairs.
template <class S>
Pairs collect(S& stream) {
  Pairs out;
  while (auto item = stream.next()) {
    out.emplace_back(std::string(item->key.begin(), item->key.end()), item->output.value());
  }
  return out;
}

}  // namespace tessary::fst::testing
