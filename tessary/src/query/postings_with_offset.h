// One term's postings inside a phrase: the postings' doc set, with every
// position read shifted by `offset`, so that the terms of one phrase
// occurrence all read the same position (see phrase_scorer.h).
//
// `size_hint` and `cost` are the term's document frequency. One thread.
#pragma once

#include <cstdint>
#include <vector>

#include "tessary/src/docset/doc_set.h"
#include "tessary/src/postings/segment_postings.h"

namespace tessary::query {

class PostingsWithOffset final : public docset::DocSet {
 public:
  PostingsWithOffset(postings::SegmentPostings postings, std::uint32_t offset)
      : postings_(std::move(postings)), offset_(offset) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  [[nodiscard]] DocId doc() const override { return postings_.doc(); }
  [[nodiscard]] std::uint32_t size_hint() const override { return postings_.size_hint(); }
  [[nodiscard]] std::uint64_t cost() const override { return postings_.cost(); }

  // Empties `output`, then appends the current document's positions plus
  // the offset, ascending.
  void positions(std::vector<std::uint32_t>& output) { postings_.positions_with_offset(offset_, output); }

  [[nodiscard]] std::uint32_t offset() const noexcept { return offset_; }
  [[nodiscard]] postings::SegmentPostings& postings() noexcept { return postings_; }

 private:
  postings::SegmentPostings postings_;
  std::uint32_t offset_;
};

}  // namespace tessary::query
