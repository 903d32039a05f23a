// The documents of an underlying scorer that no excluded doc set contains,
// with the underlying scores.
//
// The excluded sets are only probed, with `seek_danger` at ascending
// targets, at the documents the underlying scorer produces; a list asks
// its members in order and stops at the first that holds the document.
// `TExclusion` is a `TermScorer` held by value (probed without virtual
// calls), one `std::unique_ptr<Scorer>`, or a `std::vector` of them.
// `size_hint` (and so `cost`) is the underlying scorer's, exclusions
// ignored.
//
// Owns what it wraps. One segment, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tessary/src/docset/deref.h"
#include "tessary/src/query/scorer.h"

namespace tessary::query {

template <class TExclusion>
class Exclude final : public Scorer {
 public:
  // Positioned on the first underlying document that is not excluded.
  Exclude(std::unique_ptr<Scorer> underlying_docset, TExclusion exclusion_set)
      : underlying_docset_(std::move(underlying_docset)), exclusion_set_(std::move(exclusion_set)) {
    for (DocId doc = underlying_docset_->doc(); doc != TERMINATED && contains(doc);) {
      doc = underlying_docset_->advance();
    }
  }

  DocId advance() override {
    for (;;) {
      const DocId doc = underlying_docset_->advance();
      if (doc == TERMINATED || !contains(doc)) return doc;
    }
  }
  DocId seek(DocId target) override {
    const DocId doc = underlying_docset_->seek(target);
    if (doc == TERMINATED || !contains(doc)) return doc;
    return advance();
  }
  [[nodiscard]] DocId doc() const override { return underlying_docset_->doc(); }
  [[nodiscard]] std::uint32_t size_hint() const override { return underlying_docset_->size_hint(); }
  [[nodiscard]] Score score() override { return underlying_docset_->score(); }

 private:
  bool contains(DocId doc) {
    if constexpr (requires { exclusion_set_.begin(); }) {
      for (auto& excluded : exclusion_set_) {
        if (docset::deref(excluded).seek_danger(doc).is_found()) return true;
      }
      return false;
    } else {
      return docset::deref(exclusion_set_).seek_danger(doc).is_found();
    }
  }

  std::unique_ptr<Scorer> underlying_docset_;
  TExclusion exclusion_set_;
};

}  // namespace tessary::query
