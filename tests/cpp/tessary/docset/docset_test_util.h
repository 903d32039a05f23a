// Helpers of the doc-set and query tests: a doc set over a list of ids that
// provides only the operations every doc set must (so the rest are the
// defaults), and alive sets built from a list of deleted ids.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tessary/common/bitset.h"
#include "tessary/common/writer.h"
#include "tessary/src/docset/doc_set.h"
#include "tessary/src/fastfield/alive_bitset.h"

namespace tessary::docset::testing {

class VecDocSet : public DocSet {
 public:
  explicit VecDocSet(std::vector<DocId> docs) : docs_(std::move(docs)) {}

  DocId advance() override {
    if (pos_ < docs_.size()) ++pos_;
    ++advance_calls_;
    return doc();
  }
  [[nodiscard]] DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  [[nodiscard]] std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  [[nodiscard]] std::size_t advance_calls() const noexcept { return advance_calls_; }

 private:
  std::vector<DocId> docs_;
  std::size_t pos_ = 0;
  std::size_t advance_calls_ = 0;
};

inline std::vector<DocId> iota_docs(DocId start, DocId end, DocId step = 1) {
  std::vector<DocId> docs;
  for (DocId d = start; d < end; d += step) docs.push_back(d);
  return docs;
}

// Every document below max_doc except the deleted ones.
inline fastfield::AliveBitSet alive_set(std::uint32_t max_doc, const std::vector<DocId>& deleted) {
  BitSet bits = BitSet::with_max_value_and_full(max_doc);
  for (const DocId d : deleted) bits.remove(d);
  VecSink sink;
  EXPECT_TRUE(bits.serialize(sink).has_value());
  auto read_only = ReadOnlyBitSet::open(OwnedBytes(sink.take()));
  EXPECT_TRUE(read_only.has_value());
  return fastfield::AliveBitSet(std::move(*read_only));
}

// Walks what is left of a doc set.
template <class D>
std::vector<DocId> drain(D& docset) {
  std::vector<DocId> out;
  for (DocId d = docset.doc(); d != TERMINATED; d = docset.advance()) out.push_back(d);
  return out;
}

}  // namespace tessary::docset::testing
