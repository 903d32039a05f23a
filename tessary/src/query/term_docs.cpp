/*
 * Drains one term's postings into the caller's bit set, a block at a time. Bits already set are
 * kept, so calls for several terms build their union.
 */
#include "tessary/src/query/term_docs.h"

#include "src/common/result.h"
#include "tessary/src/query/term_walks.h"

namespace tessary::query {

TessaryResult<void> insert_term_docs(const InvertedIndexReader& inverted_index, const termdict::TermInfo& term_info,
                                     BitSet& docs) {
  ASSIGN_OR_RETURN(postings::BlockSegmentPostings block_postings,
                   inverted_index.read_block_postings_from_terminfo(term_info, IndexRecordOption::Basic));
  while (true) {
    const auto block = block_postings.docs();
    if (block.empty()) break;
    for (const DocId doc : block) {
      if (doc >= docs.max_value()) return quorvex::make_error(damaged_postings());
      docs.insert(doc);
    }
    block_postings.advance();
  }
  // An empty block ends the loop for damaged postings too; only this flag tells them from a
  // finished list. On error, bits already set stay in `docs`.
  if (block_postings.corrupted()) return quorvex::make_error(damaged_postings());
  return {};
}

}  // namespace tessary::query
