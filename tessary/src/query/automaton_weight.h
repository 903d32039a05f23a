// The weight of the queries that select the documents of one field holding
// a term some automaton accepts (fuzzy, regular-expression and term-set
// queries).
//
// Per segment, the field's term dictionary is streamed through the
// automaton (restricted, for a JSON path, to the keys starting with the
// path bytes and the end-of-path byte, which the automaton still judges
// with the rest of the key); the documents of every accepted term are
// collected into one bit set of max_doc bits, deleted ones included, and
// walked by a `ConstScorer` whose score is the boost. No frequency,
// position or statistic is read. The automaton is built once, before the
// weight, and shared by pointer with every segment's stream.
//
// Errors: those of opening the field's inverted index pass unchanged;
// stream and postings failures are IoError (damaged postings InvalidData,
// see term_docs.h), and no partial scorer is returned. `explain` of a
// document the scorer does not reach is InvalidArgument "Document does not
// exist".
//
// Immutable; shared by the work on every segment, from any thread (the
// automaton must be safe to run from several threads, as the engine's are).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "src/common/result.h"
#include "tessary/fst/automaton.h"
#include "tessary/src/docset/bitset_docset.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/const_scorer.h"
#include "tessary/src/query/term_docs.h"
#include "tessary/src/query/weight.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/termdict/term_dictionary.h"

namespace tessary::query {

// The smallest byte string above every string starting with `prefix`; none
// when the prefix is empty or all 0xFF, which nothing bounds from above.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix);

// InvalidArgument "Document does not exist".
[[nodiscard]] TessaryError document_does_not_exist();

// A copyable handle over a shared automaton, as the dictionary streams take
// their automaton by value.
template <fst::Automaton A>
class SharedAutomaton {
 public:
  using State = typename A::State;

  explicit SharedAutomaton(std::shared_ptr<const A> automaton) : automaton_(std::move(automaton)) {}

  [[nodiscard]] State start() const { return automaton_->start(); }
  [[nodiscard]] bool is_match(const State& s) const { return automaton_->is_match(s); }
  [[nodiscard]] State accept(const State& s, std::uint8_t b) const { return automaton_->accept(s, b); }
  [[nodiscard]] bool is_dead(const State& s) const { return automaton_->is_dead(s); }

 private:
  std::shared_ptr<const A> automaton_;
};

template <fst::Automaton A>
class AutomatonWeight final : public Weight {
 public:
  using Stream = termdict::TermStreamer<SharedAutomaton<A>>;

  // Over every key of the field. Precondition: `automaton` is not null.
  AutomatonWeight(Field field, std::shared_ptr<const A> automaton) : field_(field), automaton_(std::move(automaton)) {
    quorvex::check_invariant(automaton_ != nullptr, "An automaton weight needs an automaton");
  }
  // Over the keys starting with `json_path_bytes` (the path bytes and the
  // end-of-path byte 0x00), which are copied.
  [[nodiscard]] static AutomatonWeight new_for_json_path(Field field, std::shared_ptr<const A> automaton,
                                                         std::span<const std::uint8_t> json_path_bytes) {
    AutomatonWeight weight(field, std::move(automaton));
    weight.json_path_bytes_.emplace(json_path_bytes.begin(), json_path_bytes.end());
    return weight;
  }

  // The accepted terms of `term_dict` in ascending key order.
  [[nodiscard]] IoResult<Stream> automaton_stream(const termdict::TermDictionary& term_dict) const {
    auto builder = term_dict.search(SharedAutomaton<A>(automaton_));
    if (json_path_bytes_) {
      builder.ge(*json_path_bytes_);
      if (const auto end = prefix_end(*json_path_bytes_)) builder.lt(*end);
    }
    return builder.into_stream();
  }

  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                              Score boost) const override {
    ASSIGN_OR_RETURN(docset::BitSetDocSet docs, matching_docs(reader));
    return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<docset::BitSetDocSet>>(std::move(docs), boost));
  }

  // "AutomatonScorer" with value 1.0 for a matched document, whatever the
  // boost of the search.
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    ASSIGN_OR_RETURN(docset::BitSetDocSet docs, matching_docs(reader));
    if (docs.doc() > doc || docs.seek(doc) != doc) return quorvex::make_error(document_does_not_exist());
    return scoring::Explanation("AutomatonScorer", 1.0f);
  }

  [[nodiscard]] Field field() const noexcept { return field_; }
  [[nodiscard]] const std::shared_ptr<const A>& automaton() const noexcept { return automaton_; }
  [[nodiscard]] const std::optional<std::vector<std::uint8_t>>& json_path_bytes() const noexcept {
    return json_path_bytes_;
  }

 private:
  [[nodiscard]] TessaryResult<docset::BitSetDocSet> matching_docs(const SegmentReader& reader) const {
    BitSet docs = BitSet::with_max_value(reader.max_doc());
    ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted_index, reader.inverted_index(field_));
    ASSIGN_OR_RETURN(Stream stream, automaton_stream(inverted_index->terms()));
    TRY(insert_stream_docs(stream, *inverted_index, docs));
    return docset::BitSetDocSet(std::move(docs));
  }

  Field field_;
  std::shared_ptr<const A> automaton_;
  std::optional<std::vector<std::uint8_t>> json_path_bytes_;
};

}  // namespace tessary::query
