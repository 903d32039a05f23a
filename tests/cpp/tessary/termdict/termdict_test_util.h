// Helpers shared by the term dictionary tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/src/termdict/term_dictionary.h"

namespace tessary::termdict::testing {

using Entry = std::pair<std::string, TermInfo>;

// The term file (with its dictionary-type word) of `entries`, which must be
// sorted and contiguous.
inline std::vector<std::uint8_t> build_term_file(const std::vector<Entry>& entries) {
  auto builder = TermDictionaryBuilder<VecSink>::create(VecSink());
  EXPECT_TRUE(builder.has_value());
  for (const auto& [key, info] : entries) {
    EXPECT_TRUE(builder->insert_key(key).has_value()) << key;
    EXPECT_TRUE(builder->insert_value(info).has_value()) << key;
  }
  auto sink = std::move(*builder).finish();
  EXPECT_TRUE(sink.has_value());
  return sink->take();
}

inline TermDictionary open_term_file(std::vector<std::uint8_t> bytes) {
  auto dict = TermDictionary::open(FileSlice::from_bytes(std::move(bytes)));
  EXPECT_TRUE(dict.has_value()) << (dict ? "" : dict.error().to_string());
  return std::move(*dict);
}

// Contiguous TermInfos: each term's ranges start where the previous ended.
// Lengths and doc frequencies mix small values with large ones so that every
// bit width appears; `with_positions` false leaves positions at 0..0.
inline std::vector<TermInfo> random_term_infos(std::size_t n, std::mt19937_64& rng, bool with_positions = true) {
  std::vector<TermInfo> out;
  out.reserve(n);
  std::uint64_t postings = rng() % 1000;
  std::uint64_t positions = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto pick = [&](std::uint64_t small, std::uint64_t large) {
      return rng() % 8 == 0 ? rng() % large : rng() % small;
    };
    TermInfo t;
    const std::uint64_t df_choice = rng() % 16;
    t.doc_freq = df_choice == 0 ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(rng() % 50);
    t.postings_range = ByteRange{postings, postings + pick(64, 1u << 20)};
    postings = t.postings_range.end;
    if (with_positions) {
      t.positions_range = ByteRange{positions, positions + pick(128, 1u << 22)};
      positions = t.positions_range.end;
    }
    out.push_back(t);
  }
  return out;
}

// `n` distinct random keys in increasing order (bytes over the whole range,
// empty key possible, shared prefixes common).
inline std::vector<std::string> random_sorted_keys(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::string> keys;
  keys.reserve(n + n / 8);
  while (keys.size() < 2 * n) {
    std::string k;
    const std::size_t len = rng() % 13;
    for (std::size_t i = 0; i < len; ++i) {
      // A small alphabet most of the time, so that prefixes are shared.
      k.push_back(static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 6));
    }
    keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return fst::compare_keys(fst::as_byte_span(a), fst::as_byte_span(b)) < 0;
  });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  keys.resize(std::min(n, keys.size()));
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return fst::compare_keys(fst::as_byte_span(a), fst::as_byte_span(b)) < 0;
  });
  return keys;
}

inline std::vector<Entry> zip(const std::vector<std::string>& keys, const std::vector<TermInfo>& infos) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < keys.size(); ++i) out.emplace_back(keys[i], infos[i]);
  return out;
}

inline std::string key_string(std::span<const std::uint8_t> k) { return std::string(k.begin(), k.end()); }

}  // namespace tessary::termdict::testing
