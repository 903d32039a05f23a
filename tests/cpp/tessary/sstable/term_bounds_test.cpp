// Key bounds to ordinal bounds, by the rule table and against key bounds
// on a sorted vector. (Kept apart from the FileSlice tests: the bound
// template and the file slice's bound struct cannot share a translation
// unit yet.)
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tessary/sstable/term_bounds.h"
#include "tests/cpp/tessary/sstable/sstable_test_util.h"

namespace tessary::sstable {
namespace {

using testing::build_void_table;
using testing::open_dict;
using testing::to_bytes;

TEST(SSTableTermBounds, KeyBoundsToOrdinalBounds) {
  // The rules: the lower bound of a present key keeps its kind, of an
  // absent key becomes the successor included; the upper bound of a present
  // key keeps its kind, of an absent key becomes the successor excluded.
  const auto dict = open_dict<VoidSSTable>(build_void_table({to_bytes("b"), to_bytes("d"), to_bytes("f")}));
  using B = Bound<std::string>;
  using O = Bound<std::uint64_t>;
  struct Case {
    B lower;
    B upper;
    O lower_ord;
    O upper_ord;
  };
  const std::vector<Case> cases = {
      {B::included("d"), B::included("d"), O::included(1), O::included(1)},
      {B::included("c"), B::included("e"), O::included(1), O::excluded(2)},
      {B::excluded("d"), B::excluded("f"), O::excluded(1), O::excluded(2)},
      {B::excluded("c"), B::excluded("e"), O::included(1), O::excluded(2)},
      {B::unbounded(), B::unbounded(), O::unbounded(), O::unbounded()},
      {B::included("a"), B::included("z"), O::included(0), O::excluded(3)},
  };
  for (const Case& c : cases) {
    auto r = term_bounds_to_ord(dict, c.lower, c.upper);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lower_bound, c.lower_ord) << c.lower.debug_string();
    EXPECT_EQ(r->upper_bound, c.upper_ord) << c.upper.debug_string();
  }

  // Random bounds over a table with an index select the same keys as the
  // key bounds do on a sorted vector.
  std::mt19937 rng(8);
  const auto keys = testing::make_keys(4000, 0, 200, 4);
  const auto big = open_dict<VoidSSTable>(build_void_table(keys));
  const auto random_bound = [&]() {
    const testing::Bytes& picked = keys[rng() % keys.size()];
    std::string key(picked.begin(), picked.end());
    if (rng() % 2) key[7] = static_cast<char>(key[7] + 1);
    switch (rng() % 3) {
      case 0: return B::included(key);
      case 1: return B::excluded(key);
      default: return B::unbounded();
    }
  };
  for (int i = 0; i < 300; ++i) {
    const B lower = random_bound();
    const B upper = random_bound();
    auto r = term_bounds_to_ord(big, lower, upper);
    ASSERT_TRUE(r);
    for (std::uint64_t ord = 0; ord < keys.size(); ord += 37) {
      const std::string key(keys[ord].begin(), keys[ord].end());
      const bool by_key = (lower.is_unbounded() || (lower.is_included() ? key >= *lower.value() : key > *lower.value())) &&
                          (upper.is_unbounded() || (upper.is_included() ? key <= *upper.value() : key < *upper.value()));
      const O& lo = r->lower_bound;
      const O& hi = r->upper_bound;
      const bool by_ord = (lo.is_unbounded() || (lo.is_included() ? ord >= *lo.value() : ord > *lo.value())) &&
                          (hi.is_unbounded() || (hi.is_included() ? ord <= *hi.value() : ord < *hi.value()));
      ASSERT_EQ(by_ord, by_key) << lower.debug_string() << " " << upper.debug_string() << " ord " << ord;
    }
  }
}

}  // namespace
}  // namespace tessary::sstable
