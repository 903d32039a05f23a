// The text engine's index factory, for the tests that open stores with real
// text search: they hand it to the store as every production open does.
// Header-only: a test that includes it links quorvex::test_support_engine_text.
#pragma once

#include "src/text/engine/engine_text_index_factory.h"
#include "src/vector/store/vector_store_options.h"

namespace quorvex::test_support {

// The factory that opens the engine's text indexes.
inline text::TextIndexFactoryPtr engine_text() { return text::engine_text_index_factory(); }

// `options` with the engine's text index factory.
inline store::VectorStoreOptions with_engine_text(store::VectorStoreOptions options = {}) {
  options.text_index_factory = engine_text();
  return options;
}

}  // namespace quorvex::test_support
