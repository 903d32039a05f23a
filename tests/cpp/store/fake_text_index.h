// A text index for store tests: it keeps queued and committed documents in
// memory and records every call, so a test can see what the store queued,
// when it committed and what it searched for.
//
// Search: the query's space-separated words, each document scored by how
// many of them its text holds as words; best first, ties by ascending id.
// "(" is refused as an invalid query. Searches may run on several threads;
// the store's text lock keeps them apart from the writing calls.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/text/text_index.h"

namespace quorvex::store::testing {

struct TextJournal {
  std::vector<std::string> calls;  // "index:<id>", "delete:<id>", "commit"
  std::map<std::string, std::string> committed;
  std::vector<std::pair<std::string, std::optional<std::string>>> queued;
  int commits = 0;
  bool dead_writer = false;
  bool fail_commit = false;
  // `reset_writer` fails while set; when it succeeds the writer is alive
  // again and what was queued is dropped.
  bool fail_reset = false;
  int resets = 0;
  // Called at each `index_document` and each commit, before it takes effect.
  std::function<void(std::string_view id)> on_index;
  std::function<void()> on_commit;
  // The limit of every search, in order (a search may run on any thread).
  mutable std::mutex searches_mutex;
  mutable std::vector<std::uint64_t> search_limits;
};

class FakeTextIndex final : public text::TextIndex {
 public:
  explicit FakeTextIndex(std::shared_ptr<TextJournal> journal) : journal_(std::move(journal)) {}

  StoreResult<void> index_document(std::string_view id, std::string_view text) override {
    if (journal_->on_index) journal_->on_index(id);
    journal_->calls.push_back("index:" + std::string(id));
    journal_->queued.emplace_back(std::string(id), std::nullopt);
    if (journal_->dead_writer) return make_error(StoreError("An index writer was killed."));
    journal_->queued.emplace_back(std::string(id), std::string(text));
    return {};
  }
  void delete_document(std::string_view id) override {
    journal_->calls.push_back("delete:" + std::string(id));
    journal_->queued.emplace_back(std::string(id), std::nullopt);
  }
  StoreResult<void> commit() override {
    if (journal_->on_commit) journal_->on_commit();
    if (journal_->fail_commit) return make_error(StoreError("commit failed"));
    if (journal_->dead_writer) return make_error(StoreError("An index writer was killed."));
    journal_->calls.emplace_back("commit");
    ++journal_->commits;
    for (auto& [id, text] : journal_->queued) {
      if (text.has_value()) {
        journal_->committed[id] = *text;
      } else {
        journal_->committed.erase(id);
      }
    }
    journal_->queued.clear();
    return {};
  }
  StoreResult<void> reset_writer() override {
    journal_->calls.emplace_back("reset");
    if (journal_->fail_reset) return make_error(StoreError("reset failed"));
    ++journal_->resets;
    journal_->dead_writer = false;
    journal_->queued.clear();
    return {};
  }
  std::uint64_t commit_stamp() const override { return static_cast<std::uint64_t>(journal_->commits); }
  StoreResult<std::vector<text::TextHit>> search(std::string_view query, std::uint64_t limit) const override {
    {
      std::lock_guard lock(journal_->searches_mutex);
      journal_->search_limits.push_back(limit);
    }
    if (query == "(") return make_error(StoreError("Invalid query: Syntax Error: ("));
    const std::set<std::string> words = split(query);
    std::vector<text::TextHit> hits;
    for (const auto& [id, text] : journal_->committed) {
      const std::set<std::string> doc = split(text);
      const auto score = static_cast<float>(std::count_if(words.begin(), words.end(),
                                                          [&](const std::string& w) { return doc.contains(w); }));
      if (score > 0) hits.push_back({id, score});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
    return hits;
  }

 private:
  static std::set<std::string> split(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::set<std::string> out;
    for (std::string word; in >> word;) out.insert(word);
    return out;
  }

  std::shared_ptr<TextJournal> journal_;
};

}  // namespace quorvex::store::testing
