// Damaged term files give errors, never reads outside the bytes (run under
// ASan+UBSan to check the second half).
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

TEST(TermDictionaryCorruption, ByteFlipsAndTruncationsGiveErrorsOnly) {
  std::mt19937_64 rng(3);
  // Just over one block of term infos, so that a second block is read too.
  const auto keys = testing::random_sorted_keys(300, rng);
  const auto entries = testing::zip(keys, testing::random_term_infos(keys.size(), rng));
  const auto file = testing::build_term_file(entries);

  for (std::size_t pos = 0; pos < file.size(); ++pos) {
    for (const std::uint8_t x : {std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
      auto bytes = file;
      bytes[pos] ^= x;
      exercise(bytes, entries);
    }
  }
  for (std::size_t len = 0; len < file.size(); len += 7) {
    exercise(std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len)), entries);
  }
  for (int round = 0; round < 300; ++round) {
    auto bytes = file;
    for (int k = 0; k < 4; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    exercise(bytes, entries);
  }
}

}  // namespace
}  // namespace tessary::termdict
