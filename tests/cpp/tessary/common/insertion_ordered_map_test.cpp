// The insertion-ordered map against a plain list model: order after
// inserts, in-place replacement, erases from every position and erase_if.
#include "tessary/common/insertion_ordered_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tessary {
namespace {

using Model = std::vector<std::pair<int, std::string>>;

// Copies the entries in iteration order, so comparing with the model checks order as well as
// contents.
Model contents(const InsertionOrderedMap<int, std::string>& map) { return Model(map.begin(), map.end()); }

TEST(InsertionOrderedMap, FollowsAListModelThroughRandomOperations) {
  // The fixed seed repeats the same operations on every run, so a failing step number can be
  // reproduced.
  std::mt19937 random(7);
  InsertionOrderedMap<int, std::string> map;
  Model model;
  for (int step = 0; step < 3000; ++step) {
    // Only 40 keys over 3000 steps, so replacements and erases of present keys come up often.
    const int key = static_cast<int>(random() % 40);
    const std::string value = std::to_string(step);
    // Looked up before the operation, so it tells whether the key was present; it must not be used
    // once the model has changed.
    auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
    switch (random() % 4) {
      case 0:
      case 1:
        map.insert_or_assign(key, value);
        if (it != model.end()) {
          it->second = value;  // replaced in place
        } else {
          model.emplace_back(key, value);
        }
        break;
      case 2:
        EXPECT_EQ(map.erase(key), it != model.end());
        if (it != model.end()) model.erase(it);
        break;
      default: {
        // The modulus is 2 to 6: key 0 always matches, and a modulus of 2 removes every even key
        // at once.
        const int modulus = 2 + static_cast<int>(random() % 5);
        map.erase_if([&](const int& k, const std::string&) { return k % modulus == 0; });
        std::erase_if(model, [&](const auto& e) { return e.first % modulus == 0; });
      }
    }
    ASSERT_EQ(contents(map), model) << "step " << step;
    // Iteration alone would not reveal a lookup that disagrees with the stored entries, so every
    // possible key is also searched for, present or not.
    for (int k = 0; k < 40; ++k) {
      auto in_model = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
      const std::string* found = map.find(k);
      ASSERT_EQ(found != nullptr, in_model != model.end()) << k;
      ASSERT_EQ(map.contains(k), found != nullptr);
      if (found) {
        ASSERT_EQ(*found, in_model->second);
      }
    }
  }
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(1), nullptr);
}

}  // namespace
}  // namespace tessary
