#include "tessary/src/query/term_walks.h"

#include <algorithm>
#include <limits>

#include "src/common/result.h"
#include "tessary/src/query/docset_loops.h"

namespace tessary::query {
namespace {

TessaryError beyond_max_doc() {
  return TessaryError(invalid_data("Postings data is corrupted: a document id is not below the segment's max_doc"));
}

// Whether a run of ids from the cursor reaches `limit`: the cursor's ids
// never descend (damage that would make them is caught by the decoder), so
// the last id is the largest.
bool reaches(std::span<const DocId> docs, std::uint64_t limit) { return !docs.empty() && docs.back() >= limit; }

TessaryResult<void> check_ended_whole(const TermScorer& scorer) {
  if (scorer.corrupted()) return quorvex::make_error(damaged_postings());
  return {};
}

}  // namespace

TessaryError damaged_postings() {
  return TessaryError(invalid_data("Postings data is corrupted: the walk ended early"));
}

TessaryResult<std::uint32_t> count_alive(TermScorer& scorer, const fastfield::AliveBitSet& alive_bitset,
                                         std::uint32_t max_doc) {
  // Bit d % 8 of byte d / 8, read directly: the set covers max_doc
  // documents, and ids are checked against that before the read.
  const OwnedBytes& words = alive_bitset.bitset().as_bytes();
  const std::uint8_t* bits = words.data();
  const std::uint64_t limit =
      std::min<std::uint64_t>({max_doc, alive_bitset.bitset().max_value(), std::uint64_t{words.len()} * 8});
  postings::SegmentPostings& postings = scorer.postings();
  std::uint32_t count = 0;
  for (;;) {
    const std::span<const DocId> docs = postings.peek_block_docs(postings::COMPRESSION_BLOCK_SIZE);
    if (docs.empty()) break;
    if (reaches(docs, limit)) return quorvex::make_error(beyond_max_doc());
    for (const DocId doc : docs) count += (bits[doc / 8] >> (doc % 8)) & 1u;
    postings.skip_block_docs(docs.size());
  }
  TRY(check_ended_whole(scorer));
  return count;
}

TessaryResult<void> for_each_scored(TermScorer& scorer, std::uint32_t max_doc, ScoredDocCallback callback) {
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    if (doc >= max_doc) return quorvex::make_error(beyond_max_doc());
    callback(doc, scorer.score());
  }
  return check_ended_whole(scorer);
}

// The blocks the default loop would give (64 ids each until the last):
// full blocks of 128 split into two, so they are handed out as views of the
// decoded block, and only a block that straddles a block edge or ends the
// list is copied.
TessaryResult<void> for_each_no_score(TermScorer& scorer, std::uint32_t max_doc, DocBlockCallback callback) {
  postings::SegmentPostings& postings = scorer.postings();
  docset::CollectBlock buffer{};
  for (;;) {
    std::span<const DocId> docs = postings.peek_block_docs(buffer.size());
    const bool in_block = docs.size() == buffer.size();
    if (!in_block) docs = std::span<const DocId>(buffer.data(), scorer.fill_buffer(buffer));
    if (reaches(docs, max_doc)) return quorvex::make_error(beyond_max_doc());
    const bool last = docs.size() != buffer.size();
    // A damaged cursor is reported before the short block that ends the
    // walk, which would otherwise look like a regular end.
    if (last) TRY(check_ended_whole(scorer));
    callback(docs);
    if (last) return {};
    if (in_block) postings.skip_block_docs(docs.size());
  }
}

TessaryResult<void> for_each_pruning(TermScorer& scorer, Score threshold, std::uint32_t max_doc,
                                     PruningCallback callback) {
  bool beyond = false;
  block_wand_single_scorer(scorer, threshold, [&](DocId doc, Score score) {
    if (doc >= max_doc) {
      beyond = true;
      return std::numeric_limits<Score>::infinity();  // no more reports
    }
    return callback(doc, score);
  });
  if (beyond) return quorvex::make_error(beyond_max_doc());
  return check_ended_whole(scorer);
}

}  // namespace tessary::query
