// Damaged term files: what is refused, what survives, and never a read
// outside the bytes (run under ASan+UBSan for the last).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/src/termdict/term_dictionary.h"
#include "tests/cpp/tessary/termdict/termdict_test_util.h"

namespace tessary::termdict {
namespace {

// Uses every read path of a dictionary; returns without failing the test,
// whatever the bytes hold. Wrong answers are allowed, crashes are not.
void exercise(const std::vector<std::uint8_t>& bytes, const std::vector<testing::Entry>& entries) {
  // A copy of exactly the damaged bytes, so ASan sees any read past them.
  auto dict = TermDictionary::open(FileSlice::from_bytes(bytes));
  if (!dict) return;
  for (std::size_t i = 0; i < entries.size(); i += 13) {
    (void)dict->get(entries[i].first);
  }
  for (std::uint64_t ord : {std::uint64_t{0}, std::uint64_t{255}, std::uint64_t{256}, dict->num_terms(),
                            dict->num_terms() - 1, ~std::uint64_t{0}}) {
    (void)dict->term_info_from_ord(ord);
  }
  if (auto s = dict->stream()) {
    for (int i = 0; i < 400; ++i) {
      auto more = s->advance();
      if (!more || !*more) break;
    }
  }
  if (auto s = dict->range().ge("b").lt("d").into_stream()) {
    for (int i = 0; i < 400; ++i) {
      auto more = s->advance();
      if (!more || !*more) break;
    }
  }
}

std::uint64_t u64_le(const std::vector<std::uint8_t>& bytes, std::size_t pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | bytes[pos + i];
  return value;
}

// What survives damage depends on where it hits, since the term file holds
// no checksum (the segment's footer covers it): damage to the trailing words
// and every truncation is refused at open; damage to the term-info records
// leaves every term with its ordinal (only the infos may change); damage to
// the FST leaves the infos by ordinal as they were. Everything else must
// only not crash or read outside the bytes (ASan+UBSan).
TEST(TermDictionaryCorruption, DamageIsRefusedOrChangesOnlyWhatItHits) {
  std::mt19937_64 rng(3);
  // Just over one block of term infos, so that a second block is read too.
  const auto keys = testing::random_sorted_keys(300, rng);
  const auto entries = testing::zip(keys, testing::random_term_infos(keys.size(), rng));
  const auto file = testing::build_term_file(entries);
  const auto clean = testing::open_term_file(file);
  // [FST][store: head 16, block metadata M, records][store length 8][version 4][type 4]
  const std::size_t store_at = file.size() - 16 - static_cast<std::size_t>(u64_le(file, file.size() - 16));
  const std::size_t records_at = store_at + 16 + static_cast<std::size_t>(u64_le(file, store_at));
  ASSERT_LT(records_at, file.size() - 16);

  for (std::size_t pos = 0; pos < file.size(); ++pos) {
    for (const std::uint8_t x : {std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
      auto bytes = file;
      bytes[pos] ^= x;
      exercise(bytes, entries);
      auto dict = TermDictionary::open(FileSlice::from_bytes(bytes));
      if (pos >= file.size() - 16) {
        EXPECT_FALSE(dict.has_value()) << "trailing word byte " << pos;
      } else if (pos >= records_at) {
        ASSERT_TRUE(dict.has_value()) << "record byte " << pos;
        for (std::size_t i = 0; i < entries.size(); i += 7) {
          EXPECT_EQ(dict->term_ord(entries[i].first), clean.term_ord(entries[i].first)) << "record byte " << pos;
        }
      } else if (pos < store_at && dict.has_value()) {
        for (std::uint64_t ord = 0; ord < entries.size(); ord += 7) {
          const auto info = dict->term_info_from_ord(ord);
          ASSERT_TRUE(info.has_value()) << "FST byte " << pos;
          EXPECT_EQ(*info, entries[ord].second) << "FST byte " << pos;
        }
      }
    }
  }
  for (std::size_t len = 0; len < file.size(); ++len) {
    EXPECT_FALSE(TermDictionary::open(FileSlice::from_bytes(std::vector<std::uint8_t>(
                                          file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len))))
                     .has_value())
        << "cut to " << len;
  }
  for (int round = 0; round < 300; ++round) {
    auto bytes = file;
    for (int k = 0; k < 4; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    exercise(bytes, entries);
  }
}

}  // namespace
}  // namespace tessary::termdict
