// The corpus of the merge benchmarks: short documents (an id and about 10
// tokens from a skewed 10,000-word vocabulary) in the text index's own
// schema, and segments written from them by one segment writer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/segment_writer.h"

namespace tessary_bench {

using namespace tessary;

// Draws reproducible synthetic documents from a seed and indexes a chosen list of them into one
// new segment. A caller creates an index on merge_schema(), fills vectors with make_docs() and
// hands pointers to write_segment(), which looks up both fields by name. Order carries through:
// position i in the list becomes doc id i, which the merge benchmark relies on to map surviving
// doc ids back to documents.
inline constexpr std::size_t VOCABULARY = 10'000;
inline constexpr std::size_t BUDGET = 1'000'000'000;

struct Doc {
  std::string id;
  std::string text;
};

inline std::vector<Doc> make_docs(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> cumulative(VOCABULARY);
  double sum = 0;
  for (std::size_t r = 0; r < VOCABULARY; ++r) cumulative[r] = (sum += 1.0 / static_cast<double>(r + 1));
  std::uniform_real_distribution<double> unit(0, sum);
  std::uniform_int_distribution<int> length(8, 12);
  std::vector<Doc> docs(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The seed is part of the id, so corpora made with different seeds share no id.
    docs[i].id = fmt::format("doc-{}-{}", seed, i);
    const int words = length(rng);
    for (int w = 0; w < words; ++w) {
      // Picks the first rank whose running sum reaches the draw: the sums start 1, 1.5, 1.83, so a
      // draw of 1.2 gives rank 1, the word "w1x".
      const auto rank = static_cast<std::size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), unit(rng)) -
                                                 cumulative.begin());
      docs[i].text += fmt::format("{}w{}x", w > 0 ? " " : "", std::min(rank, VOCABULARY - 1));
    }
  }
  return docs;
}

// The pointers are borrowed for the call; `schema` must hold both "id" and "text", as the lookups
// are dereferenced unchecked.
inline Segment write_segment(const Index& index, const Schema& schema, const std::vector<const Doc*>& docs) {
  const Field id = *schema.get_field("id");
  const Field text = *schema.get_field("text");
  const Segment segment = index.new_segment();
  auto writer = indexer::SegmentWriter::for_segment(BUDGET, segment);
  if (!writer) std::abort();
  Opstamp opstamp = 0;
  for (const Doc* d : docs) {
    document::CompactDoc doc;
    doc.add_field_value(id, std::string_view(d->id));
    doc.add_field_value(text, std::string_view(d->text));
    if (!writer->add_document(indexer::AddOperation{opstamp++, std::move(doc)})) std::abort();
  }
  if (!std::move(*writer).finalize()) std::abort();
  // Finalizing consumed the writer; the count is set here because delete_some() sizes its bitset
  // from max_doc.
  return segment.with_max_doc(static_cast<std::uint32_t>(docs.size()));
}

// "id": stored, raw, ids only; "text": indexed with positions, not stored.
inline Schema merge_schema() {
  SchemaBuilder builder;
  builder.add_text_field("id", TextOptions().set_stored().set_indexing_options(
                                   TextFieldIndexing().set_tokenizer("raw").set_index_option(IndexRecordOption::Basic)));
  builder.add_text_field("text", TextOptions().set_indexing_options(
                                     TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  return std::move(builder).build();
}

}  // namespace tessary_bench
