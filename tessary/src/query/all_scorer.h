// The scorer of every document of a segment, 0 to max_doc - 1, each with
// score 1.0.
//
// `fill_buffer` writes 64 consecutive ids without testing each one whenever
// the whole block lies below max_doc. `seek` accepts any target (one below
// the current document moves back to it; callers never give one). A
// segment with max_doc 0 gives a scorer exhausted from the start.
#pragma once

#include <cstdint>

#include "tessary/src/query/scorer.h"

namespace tessary::query {

class AllScorer final : public Scorer {
 public:
  static constexpr ScorerKind KIND = ScorerKind::All;

  explicit AllScorer(std::uint32_t max_doc) noexcept : doc_(max_doc == 0 ? TERMINATED : 0), max_doc_(max_doc) {}

  [[nodiscard]] ScorerKind kind() const noexcept override { return KIND; }
  DocId advance() override {
    doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : TERMINATED;
    return doc_;
  }
  DocId seek(DocId target) override {
    doc_ = target < max_doc_ ? target : TERMINATED;
    return doc_;
  }
  std::size_t fill_buffer(docset::CollectBlock& buffer) override {
    if (doc_ == TERMINATED) return 0;
    // In u64: max_doc may be as large as TERMINATED.
    if (std::uint64_t{doc_} + buffer.size() < max_doc_) {
      for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = doc_ + static_cast<DocId>(i);
      doc_ += static_cast<DocId>(buffer.size());
      return buffer.size();
    }
    return docset::default_fill_buffer(*this, buffer);
  }
  [[nodiscard]] DocId doc() const override { return doc_; }
  [[nodiscard]] std::uint32_t size_hint() const override { return max_doc_; }
  [[nodiscard]] Score score() override { return 1.0f; }

 private:
  DocId doc_;
  std::uint32_t max_doc_;
};

}  // namespace tessary::query
