// The named registry of text analyzers of an index.
//
// A `TokenizerManager` is a handle on one shared registry: copying a manager
// copies the handle, so every copy sees every registration. `get` hands out
// a copy of the registered analyzer (the registry's own analyzers are never
// run); callers turn an absent name into errors of their own.
//
// `default_manager()` is the registry every index gets: "raw" (raw
// tokenizer), "default" (simple tokenizer, remove-long 40, lower caser),
// "en_stem" (the same, then the English stemmer) and "whitespace"
// (whitespace tokenizer).
//
// Thread safety: the registry is guarded by a reader-writer mutex: `get` and
// `names` take it shared, `register_tokenizer` exclusive. No analyzer runs
// under the lock, and copying an analyzer (on `get`) happens under the shared
// lock only.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "tessary/src/tokenizer/text_analyzer.h"

namespace tessary::tokenizer {

class TokenizerManager {
 public:
  // An empty registry.
  TokenizerManager();

  // A new registry holding the four default analyzers.
  [[nodiscard]] static TokenizerManager default_manager();

  // Registers `analyzer` under `name` for every copy of this manager,
  // replacing (and destroying) any analyzer registered under that name.
  void register_tokenizer(std::string_view name, TextAnalyzer analyzer) const;

  // A copy of the analyzer registered under `name`, or none.
  [[nodiscard]] std::optional<TextAnalyzer> get(std::string_view name) const;

  // The registered names, sorted.
  [[nodiscard]] std::vector<std::string> names() const;

  // Whether both handles refer to the same registry.
  [[nodiscard]] bool shares_registry_with(const TokenizerManager& other) const noexcept {
    return registry_ == other.registry_;
  }

 private:
  struct Registry {
    mutable std::shared_mutex mutex;
    absl::flat_hash_map<std::string, TextAnalyzer> tokenizers;
  };

  std::shared_ptr<Registry> registry_;
};

}  // namespace tessary::tokenizer
