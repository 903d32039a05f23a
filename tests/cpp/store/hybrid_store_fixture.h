// The store that the hybrid search tests search: twelve records beside a
// fake text index, shared by the single-threaded and the concurrent tests.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/fake_text_index.h"

namespace quorvex::store::testing {

// Twelve records "r0".."r11" on a line; the even ones hold "apple" in their
// text, the ones divisible by 3 "pie"; the metadata tells even from odd.
// The store is built with `options`.
inline std::unique_ptr<VectorStore> store_with_text(const std::shared_ptr<TextJournal>& text,
                                                    const VectorStoreOptions& options = {}) {
  auto built = options.build();
  EXPECT_TRUE(built.has_value());
  auto store = std::move(*built);
  store->set_text_index_for_testing(std::make_unique<FakeTextIndex>(text));
  for (int i = 0; i < 12; ++i) {
    const std::string id = "r" + std::to_string(i);
    EXPECT_TRUE(store->set(id, Vector{{static_cast<float>(i), 1.0F, 0.5F}}, Json{{"even", i % 2 == 0}}));
    std::string words = i % 2 == 0 ? "apple" : "plum";
    if (i % 3 == 0) words += " pie";
    text->committed[id] = words;
  }
  text->committed["ghost"] = "apple pie";
  return store;
}

}  // namespace quorvex::store::testing
