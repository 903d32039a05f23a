/*
 * Keeps named analyzers in a registry guarded by a reader-writer lock. Registering takes the lock
 * exclusively and adds or replaces an entry, while get and names share it. get hands out a copy,
 * so tokenizing runs outside the lock and a later replacement leaves that copy unchanged.
 */
#include "tessary/src/tokenizer/tokenizer_manager.h"

#include <algorithm>
#include <mutex>

#include "tessary/src/tokenizer/lower_caser.h"
#include "tessary/src/tokenizer/raw_tokenizer.h"
#include "tessary/src/tokenizer/remove_long.h"
#include "tessary/src/tokenizer/simple_tokenizer.h"
#include "tessary/src/tokenizer/stemmer.h"
#include "tessary/src/tokenizer/whitespace_tokenizer.h"

namespace tessary::tokenizer {

TokenizerManager::TokenizerManager() : registry_(std::make_shared<Registry>()) {}

TokenizerManager TokenizerManager::default_manager() {
  TokenizerManager manager;
  manager.register_tokenizer("raw", TextAnalyzer(RawTokenizer()));
  manager.register_tokenizer(
      "default",
      TextAnalyzer::builder(SimpleTokenizer()).filter(RemoveLongFilter(40)).filter(LowerCaser()).build());
  // The filter order matters: the limit measures the token before lower-casing, so 39 bytes pass
  // and 40 do not, and Snowball's English stemmer expects lower-case input.
  manager.register_tokenizer("en_stem", TextAnalyzer::builder(SimpleTokenizer())
                                            .filter(RemoveLongFilter(40))
                                            .filter(LowerCaser())
                                            .filter(Stemmer(Language::English))
                                            .build());
  manager.register_tokenizer("whitespace", TextAnalyzer(WhitespaceTokenizer()));
  return manager;
}

void TokenizerManager::register_tokenizer(std::string_view name, TextAnalyzer analyzer) const {
  std::optional<TextAnalyzer> replaced;
  {
    std::unique_lock lock(registry_->mutex);
    // try_emplace does not move from analyzer when the name is already present, so it can still be
    // moved into the entry below.
    auto [it, inserted] = registry_->tokenizers.try_emplace(std::string(name), std::move(analyzer));
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(analyzer);
    }
  }
  // `replaced` is destroyed here, outside the lock.
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock lock(registry_->mutex);
  const auto it = registry_->tokenizers.find(absl::string_view(name.data(), name.size()));
  if (it == registry_->tokenizers.end()) return std::nullopt;
  // The copy is made before lock is released, so no registration can replace the entry meanwhile.
  return it->second;
}

std::vector<std::string> TokenizerManager::names() const {
  std::vector<std::string> result;
  {
    std::shared_lock lock(registry_->mutex);
    result.reserve(registry_->tokenizers.size());
    for (const auto& [name, analyzer] : registry_->tokenizers) result.push_back(name);
  }
  // Sorting makes the result independent of the map's iteration order and needs no lock, as result
  // holds copies.
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace tessary::tokenizer
