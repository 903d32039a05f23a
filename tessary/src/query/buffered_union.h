// The documents that at least one member matches, with their combined
// scores.
//
// The members are not merged document by document: each refill drains all
// of them into a window of 4096 consecutive ids starting at the smallest
// current document, marking matches in 64 bit words and combining scores
// in 4096 slots (one combiner each), and the window is then handed out in
// order. A slot is cleared when its document is handed out, so a window
// starts clean. `TScorer` is `TermScorer` (held by value, walked and scored
// without virtual calls) or `std::unique_ptr<Scorer>`; `C` is the combiner
// (`SumCombiner`, or `DoNothingCombiner`, whose slots take no space).
//
// `seek` inside the window only drops the words before the target; beyond
// it the members are sought directly and the window is rebuilt there.
// `seek_danger` beyond the window answers the smallest position the
// members reach and leaves the window as it was; members that miss are
// moved to the bound they answered, so none is left in the unpositioned
// state a missed probe allows (an intersection member would otherwise be
// taken for a match at a document only its driver holds). `fill_buffer`
// hands out whole words without computing scores. `count_including_deleted`
// uses the union up. `cost` is the sum of the members' costs, `size_hint`
// the union estimate over `num_docs`.
//
// The bit words and slots are allocated once per union. One segment, one
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessary/common/bitset.h"
#include "tessary/src/docset/deref.h"
#include "tessary/src/docset/size_estimates.h"
#include "tessary/src/query/score_combiner.h"
#include "tessary/src/query/scorer.h"

namespace tessary::query {

inline constexpr std::uint32_t HORIZON = 4096;
inline constexpr std::size_t HORIZON_NUM_TINYBITSETS = HORIZON / 64;

template <class TScorer, ScoreCombiner C>
class BufferedUnionScorer final : public Scorer {
 public:
  [[nodiscard]] static BufferedUnionScorer build(std::vector<TScorer> docsets, const ScoreCombinerFn<C>& factory,
                                                 std::uint32_t num_docs) {
    return BufferedUnionScorer(std::move(docsets), factory(), num_docs);
  }

  BufferedUnionScorer(std::vector<TScorer> docsets, C empty_combiner, std::uint32_t num_docs)
      : docsets_(std::move(docsets)), bitsets_(std::make_unique<Words>()), num_docs_(num_docs) {
    if constexpr (!SLOTLESS) scores_ = std::vector<C>(HORIZON, empty_combiner);
    std::erase_if(docsets_, [](TScorer& s) { return docset::deref(s).doc() == TERMINATED; });
    if (refill()) {
      advance();
    } else {
      doc_ = TERMINATED;
    }
  }

  DocId advance() override {
    if (advance_buffered()) return doc_;
    if (!refill()) {
      doc_ = TERMINATED;
      return doc_;
    }
    advance_buffered();
    return doc_;
  }

  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    const std::uint32_t gap = target - window_start_doc_;
    if (gap < HORIZON) {
      const std::size_t new_bucket = gap / 64;
      for (std::size_t b = bucket_idx_; b < new_bucket; ++b) {
        (*bitsets_)[b].clear();
        clear_slots(b * 64, (b + 1) * 64);
      }
      bucket_idx_ = new_bucket;
      while (doc_ < target) advance();
      return doc_;
    }
    for (TinySet& word : *bitsets_) word.clear();
    clear_slots(0, HORIZON);
    for (std::size_t i = 0; i < docsets_.size();) {
      auto& member = docset::deref(docsets_[i]);
      if (member.doc() < target) member.seek(target);
      if (member.doc() == TERMINATED) {
        remove_member(i);
      } else {
        ++i;
      }
    }
    if (!refill()) {
      doc_ = TERMINATED;
      return doc_;
    }
    return advance();
  }

  docset::SeekDangerResult seek_danger(DocId target) override {
    if (target >= TERMINATED) return docset::SeekDangerResult::seek_lower_bound(TERMINATED);
    if (target - window_start_doc_ < HORIZON) {
      const DocId doc = seek(target);
      return doc == target ? docset::SeekDangerResult::found() : docset::SeekDangerResult::seek_lower_bound(doc);
    }
    DocId bound = TERMINATED;
    for (TScorer& s : docsets_) {
      auto& member = docset::deref(s);
      const docset::SeekDangerResult result = member.seek_danger(target);
      if (result.is_found()) {
        seek(target);
        return result;
      }
      member.seek(result.lower_bound());
      bound = std::min(bound, result.lower_bound());
    }
    return docset::SeekDangerResult::seek_lower_bound(bound);
  }

  // Hands out documents word by word without asking any member for a
  // score; their slots are cleared all the same, so a later window starts
  // clean whatever mix of calls came before.
  std::size_t fill_buffer(docset::CollectBlock& buffer) override {
    if (doc_ == TERMINATED) return 0;
    buffer[0] = doc_;
    std::size_t n = 1;
    for (;;) {
      for (; bucket_idx_ < HORIZON_NUM_TINYBITSETS; ++bucket_idx_) {
        TinySet& word = (*bitsets_)[bucket_idx_];
        while (const std::optional<std::uint32_t> bit = word.pop_lowest()) {
          const std::uint32_t delta = static_cast<std::uint32_t>(bucket_idx_ * 64) + *bit;
          if (n == buffer.size()) {
            doc_ = window_start_doc_ + delta;
            score_ = take_slot(delta);
            return n;
          }
          clear_slots(delta, delta + 1);
          buffer[n++] = window_start_doc_ + delta;
        }
      }
      if (!refill()) {
        doc_ = TERMINATED;
        return n;
      }
    }
  }

  [[nodiscard]] DocId doc() const override { return doc_; }
  [[nodiscard]] std::uint32_t size_hint() const override {
    std::vector<std::uint32_t> sizes;
    sizes.reserve(docsets_.size());
    for (const TScorer& s : docsets_) sizes.push_back(docset::deref(s).size_hint());
    return docset::estimate_union(sizes, num_docs_);
  }
  [[nodiscard]] std::uint64_t cost() const override {
    std::uint64_t total = 0;
    for (const TScorer& s : docsets_) total += docset::deref(s).cost();
    return total;
  }
  // Uses the union up: afterwards it is at TERMINATED.
  std::uint32_t count_including_deleted() override {
    if (doc_ == TERMINATED) return 0;
    std::uint32_t count = 1;
    for (std::size_t b = bucket_idx_; b < HORIZON_NUM_TINYBITSETS; ++b) count += (*bitsets_)[b].len();
    for (;;) {
      for (TinySet& word : *bitsets_) word.clear();
      if (!refill()) break;
      for (const TinySet& word : *bitsets_) count += word.len();
    }
    bucket_idx_ = HORIZON_NUM_TINYBITSETS;
    doc_ = TERMINATED;
    return count;
  }
  [[nodiscard]] Score score() override { return score_; }

  [[nodiscard]] const std::vector<TScorer>& docsets() const noexcept { return docsets_; }

 private:
  using Words = std::array<TinySet, HORIZON_NUM_TINYBITSETS>;
  static constexpr bool SLOTLESS = std::is_empty_v<C>;

  // Swaps the last member into place i; the caller handles place i next.
  void remove_member(std::size_t i) {
    if (i + 1 != docsets_.size()) docsets_[i] = std::move(docsets_.back());
    docsets_.pop_back();
  }

  C& slot(std::uint32_t delta) {
    if constexpr (SLOTLESS) {
      return slotless_;
    } else {
      return scores_[delta];
    }
  }
  Score take_slot(std::uint32_t delta) {
    C& combiner = slot(delta);
    const Score score = combiner.score();
    combiner.clear();
    return score;
  }
  void clear_slots(std::size_t from, std::size_t to) {
    if constexpr (!SLOTLESS) {
      for (std::size_t i = from; i < to; ++i) scores_[i].clear();
    }
  }

  bool refill() {
    // Members leave as they run out; one that a probe moved to the end
    // leaves here.
    DocId min_doc = TERMINATED;
    for (std::size_t i = 0; i < docsets_.size();) {
      const DocId doc = docset::deref(docsets_[i]).doc();
      if (doc == TERMINATED) {
        remove_member(i);
      } else {
        min_doc = std::min(min_doc, doc);
        ++i;
      }
    }
    if (docsets_.empty()) return false;
    window_start_doc_ = min_doc;
    bucket_idx_ = 0;
    doc_ = min_doc;
    const DocId end = min_doc + HORIZON;  // below 2^32: min_doc < TERMINATED
    Words& words = *bitsets_;
    for (std::size_t i = 0; i < docsets_.size();) {
      auto& member = docset::deref(docsets_[i]);
      DocId doc = member.doc();
      bool removed = false;
      while (doc < end) {
        const std::uint32_t delta = doc - min_doc;
        words[delta / 64].insert_mut(delta % 64);
        slot(delta).update(member);
        doc = member.advance();
        if (doc == TERMINATED) {
          remove_member(i);
          removed = true;
          break;
        }
      }
      if (!removed) ++i;
    }
    return true;
  }

  bool advance_buffered() {
    Words& words = *bitsets_;
    for (; bucket_idx_ < HORIZON_NUM_TINYBITSETS; ++bucket_idx_) {
      if (const std::optional<std::uint32_t> bit = words[bucket_idx_].pop_lowest()) {
        const std::uint32_t delta = static_cast<std::uint32_t>(bucket_idx_ * 64) + *bit;
        doc_ = window_start_doc_ + delta;
        score_ = take_slot(delta);
        return true;
      }
    }
    return false;
  }

  std::vector<TScorer> docsets_;
  std::unique_ptr<Words> bitsets_;
  std::vector<C> scores_;
  [[no_unique_address]] C slotless_{};
  std::size_t bucket_idx_ = HORIZON_NUM_TINYBITSETS;
  DocId window_start_doc_ = 0;
  DocId doc_ = 0;
  Score score_ = 0.0f;
  std::uint32_t num_docs_;
};

}  // namespace tessary::query
