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

TessaryResult<void> check_ended_whole(const TermScorer& scorer) {
  if (scorer.corrupted()) {
    return quorvex::make_error(TessaryError(invalid_data("Postings data is corrupted: the walk ended early")));
  }
  return {};
}

}  // namespace

TessaryResult<std::uint32_t> count_alive(TermScorer& scorer, const fastfield::AliveBitSet& alive_bitset,
                                         std::uint32_t max_doc) {
  // The alive set covers exactly max_doc documents, so every id below it
  // can be looked up.
  const std::uint32_t limit = std::min(max_doc, alive_bitset.bitset().max_value());
  std::uint32_t count = 0;
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    if (doc >= limit) return quorvex::make_error(beyond_max_doc());
    if (alive_bitset.is_alive(doc)) ++count;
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

TessaryResult<void> for_each_no_score(TermScorer& scorer, std::uint32_t max_doc, DocBlockCallback callback) {
  docset::CollectBlock buffer{};
  for (;;) {
    const std::size_t n = scorer.fill_buffer(buffer);
    const std::span<const DocId> docs(buffer.data(), n);
    if (std::any_of(docs.begin(), docs.end(), [max_doc](DocId doc) { return doc >= max_doc; })) {
      return quorvex::make_error(beyond_max_doc());
    }
    // A damaged cursor is reported before the short block that ends the
    // walk, which would otherwise look like a regular end.
    if (n != buffer.size()) TRY(check_ended_whole(scorer));
    callback(docs);
    if (n != buffer.size()) return {};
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
