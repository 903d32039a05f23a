/*
 * Builds, for one segment, the scorer that a set of weighted clauses calls for, and runs the
 * collection loops over it. `complex_scorer` first tries a shortcut for plain term disjunctions;
 * otherwise it sorts the clause scorers by `Occur`, takes out those matching everything or
 * nothing, decides how the `Should` side joins the `Must` side, and applies exclusions last. Its
 * result is either a bare list of term scorers or one boxed scorer. `for_each_pruning` hands the
 * bare list to `block_wand`, while the other entry points turn it into a buffered union first.
 */
#include "tessary/src/query/boolean_weight.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>

#include "src/common/invariant.h"
#include "src/common/result.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/all_scorer.h"
#include "tessary/src/query/block_wand.h"
#include "tessary/src/query/buffered_union.h"
#include "tessary/src/query/disjunction.h"
#include "tessary/src/query/docset_loops.h"
#include "tessary/src/query/empty_scorer.h"
#include "tessary/src/query/exclude.h"
#include "tessary/src/query/intersect_scorers.h"
#include "tessary/src/query/required_optional_scorer.h"
#include "tessary/src/query/term_weight.h"

namespace tessary::query {
namespace {

using Scorers = std::vector<std::unique_ptr<Scorer>>;

struct PerOccurScorers {
  Scorers must;
  Scorers should;
  Scorers must_not;
};

// What was taken out of a clause list. The counts have to be kept because a removed all-scorer
// still affects the result: it can satisfy a `Should` minimum, stand in for the `Must` side or
// exclude every document.
struct AllAndEmptyScorerCounts {
  std::uint64_t num_all_scorers = 0;
  std::uint64_t num_empty_scorers = 0;
};

std::unique_ptr<Scorer> empty_scorer() { return std::make_unique<EmptyScorer>(); }

// Filters the list in place, keeping the order of the scorers that stay. The caller must act on
// the counts, since the list alone no longer shows that a clause matched everything or nothing.
AllAndEmptyScorerCounts remove_and_count_all_and_empty_scorers(Scorers& scorers) {
  AllAndEmptyScorerCounts counts;
  std::erase_if(scorers, [&](const std::unique_ptr<Scorer>& scorer) {
    if (scorer->kind() == ScorerKind::All) {
      ++counts.num_all_scorers;
      return true;
    }
    if (scorer->kind() == ScorerKind::Empty) {
      ++counts.num_empty_scorers;
      return true;
    }
    return false;
  });
  return counts;
}

// The bare term list is not itself a `Scorer`, so it has to be wrapped in a buffered union before
// it can be nested in another scorer or returned through the `Scorer` interface. A scorer already
// boxed passes through untouched.
template <ScoreCombiner TC>
std::unique_ptr<Scorer> into_box_scorer(SpecializedScorer scorer, const ScoreCombinerFn<TC>& factory,
                                        std::uint32_t num_docs) {
  if (auto* terms = std::get_if<TermUnion>(&scorer)) {
    return std::make_unique<BufferedUnionScorer<TermScorer, TC>>(
        BufferedUnionScorer<TermScorer, TC>::build(std::move(*terms), factory, num_docs));
  }
  return std::move(std::get<std::unique_ptr<Scorer>>(scorer));
}

bool reads_freqs(TermScorer& scorer) {
  return scorer.postings().block_cursor().freq_reading_option() == postings::FreqReadingOption::ReadFreq;
}

// A union of two or more term scorers: left as the list of terms when every
// one reads frequencies (top-k collection walks it with block-WAND), else
// buffered.
template <ScoreCombiner TC>
SpecializedScorer term_union_scorer(TermUnion terms, const ScoreCombinerFn<TC>& factory, std::uint32_t num_docs) {
  if (std::all_of(terms.begin(), terms.end(), reads_freqs)) return terms;
  return std::make_unique<BufferedUnionScorer<TermScorer, TC>>(
      BufferedUnionScorer<TermScorer, TC>::build(std::move(terms), factory, num_docs));
}

// Matches documents that at least one scorer matches. The list must not be empty. A single scorer
// is returned as it is, so a bare term list leaving here holds at least two terms. One scorer of
// another kind among the terms is enough to make the whole union a buffered one over boxed
// scorers.
template <ScoreCombiner TC>
SpecializedScorer scorer_union(Scorers scorers, const ScoreCombinerFn<TC>& factory, std::uint32_t num_docs) {
  quorvex::check_invariant(!scorers.empty(), "assertion failed: !scorers.is_empty()");
  if (scorers.size() == 1) return std::move(scorers.front());
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(),
                                     [](const std::unique_ptr<Scorer>& s) { return s->kind() == ScorerKind::Term; });
  if (!all_terms) {
    return std::make_unique<BufferedUnionScorer<std::unique_ptr<Scorer>, TC>>(
        BufferedUnionScorer<std::unique_ptr<Scorer>, TC>::build(std::move(scorers), factory, num_docs));
  }
  TermUnion terms;
  terms.reserve(scorers.size());
  // The dereference relies on the kind check above having covered every scorer, as a failed
  // downcast gives null. Each term scorer is moved out of its box into the list.
  for (std::unique_ptr<Scorer>& scorer : scorers) terms.push_back(std::move(*downcast<TermScorer>(scorer)));
  return term_union_scorer(std::move(terms), factory, num_docs);
}

// The scorer of a disjunction of term weights alone (the words of a plain
// query) that needs at most one of them to match (a boolean query of
// `Should` clauses alone needs one): what the general table builds for it,
// with each term's scorer held by value from the start instead of boxed and
// then moved back out of its box. None when a clause is not a term `Should`
// or a term matches every document; the general table then decides.
template <ScoreCombiner TC>
std::optional<TessaryResult<SpecializedScorer>> term_disjunction_scorer(
    std::span<const std::pair<Occur, std::unique_ptr<Weight>>> weights, const SegmentReader& reader, Score boost,
    const ScoreCombinerFn<TC>& factory) {
  // Looks at every clause before building any scorer, so a mixed query falls back to the general
  // table without wasted work. An empty clause list passes this loop and ends as an empty scorer
  // below.
  for (const auto& [occur, weight] : weights) {
    if (occur != Occur::Should || dynamic_cast<const TermWeight*>(weight.get()) == nullptr) return std::nullopt;
  }
  TermUnion terms;
  terms.reserve(weights.size());
  for (const auto& [occur, weight] : weights) {
    auto kind = static_cast<const TermWeight&>(*weight).append_scorer(reader, boost, terms);
    if (!kind) return TessaryResult<SpecializedScorer>(quorvex::make_error(std::move(kind).error()));
    // The terms gathered so far are dropped here and the general table builds them again; it knows
    // how to count a scorer that matches every document, which a term list cannot express.
    if (*kind == ScorerKind::All) return std::nullopt;
  }
  if (terms.empty()) return TessaryResult<SpecializedScorer>(SpecializedScorer(empty_scorer()));
  if (terms.size() == 1) {
    return TessaryResult<SpecializedScorer>(
        SpecializedScorer(std::unique_ptr<Scorer>(std::make_unique<TermScorer>(std::move(terms.front())))));
  }
  return TessaryResult<SpecializedScorer>(term_union_scorer(std::move(terms), factory, reader.num_docs()));
}

template <ScoreCombiner TC>
std::unique_ptr<Scorer> scorer_disjunction(Scorers scorers, TC score_combiner, std::size_t minimum_match_required) {
  if (scorers.size() == 1) return std::move(scorers.front());
  return std::make_unique<Disjunction<TC>>(std::move(scorers), std::move(score_combiner), minimum_match_required);
}

// Null means that no `Must` clause restricts the documents, which is different from an empty
// scorer, where nothing matches. When the only `Must` clauses were all-scorers that have been
// removed, a single all-scorer over the segment replaces them.
std::unique_ptr<Scorer> effective_must_scorer(Scorers must_scorers, std::uint64_t removed_all_scorer_count,
                                              std::uint32_t max_doc, std::uint32_t num_docs) {
  if (!must_scorers.empty()) return intersect_scorers(std::move(must_scorers), num_docs);
  if (removed_all_scorer_count > 0) return std::make_unique<AllScorer>(max_doc);
  return nullptr;
}

template <ScoreCombiner TC>
SpecializedScorer effective_should_scorer_for_union(SpecializedScorer should_scorer,
                                                    std::uint64_t removed_all_scorer_count, std::uint32_t max_doc,
                                                    std::uint32_t num_docs, const ScoreCombinerFn<TC>& factory,
                                                    bool scoring_enabled) {
  if (removed_all_scorer_count == 0) return should_scorer;
  // With an all-scorer in the union every document matches anyway, and the other members could
  // only change scores, so they are dropped when scores are not wanted.
  if (!scoring_enabled) return std::make_unique<AllScorer>(max_doc);
  // Every document matches: the input's score plus the all-scorer's 1.0
  // where the input matches, 1.0 elsewhere.
  Scorers members;
  members.push_back(into_box_scorer(std::move(should_scorer), factory, num_docs));
  members.push_back(std::make_unique<AllScorer>(max_doc));
  return std::make_unique<BufferedUnionScorer<std::unique_ptr<Scorer>, TC>>(
      BufferedUnionScorer<std::unique_ptr<Scorer>, TC>::build(std::move(members), factory, num_docs));
}

// Drops from `include` the documents matched by any of `exclude_scorers`. A lone term scorer is
// held by value instead of through its box. If the downcast fails, the next return still moves the
// same box, so a failed downcast must leave it filled.
std::unique_ptr<Scorer> exclude(std::unique_ptr<Scorer> include, Scorers exclude_scorers) {
  if (exclude_scorers.size() == 1) {
    if (std::unique_ptr<TermScorer> term = downcast<TermScorer>(exclude_scorers.front())) {
      return std::make_unique<Exclude<TermScorer>>(std::move(include), std::move(*term));
    }
    return std::make_unique<Exclude<std::unique_ptr<Scorer>>>(std::move(include), std::move(exclude_scorers.front()));
  }
  return std::make_unique<Exclude<Scorers>>(std::move(include), std::move(exclude_scorers));
}

// The walks reject ids at or beyond the segment's max_doc: only damaged
// postings produce one, and callers index per-document arrays with them.
TessaryError doc_beyond_max_doc() {
  return TessaryError(invalid_data("Postings data is corrupted: a document id is not below the segment's max_doc"));
}

}  // namespace

// `TC` is the combiner for this call's unions and may differ from the weight's own `C`, which lets
// one weight build both scoring and non-scoring scorers. The bare term list is returned only if no
// exclusion or `Must` side has to be wrapped around it.
template <ScoreCombiner C>
template <ScoreCombiner TC>
TessaryResult<SpecializedScorer> BooleanWeight<C>::complex_scorer(const SegmentReader& reader, Score boost,
                                                                  const ScoreCombinerFn<TC>& factory) const {
  if (minimum_number_should_match_ <= 1) {
    // An empty optional means the shortcut does not apply. An error from building a term scorer
    // comes back inside the optional and is returned here, not retried. Minimums 0 and 1 act alike
    // for `Should` terms alone, because a document matching none of them is not in the union
    // either way.
    if (auto direct = term_disjunction_scorer(std::span(weights_), reader, boost, factory)) return std::move(*direct);
  }
  const std::uint32_t num_docs = reader.num_docs();
  const std::uint32_t max_doc = reader.max_doc();
  PerOccurScorers per_occur;
  for (const auto& [occur, weight] : weights_) {
    ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, weight->scorer(reader, boost));
    switch (occur) {
      case Occur::Must:
        per_occur.must.push_back(std::move(scorer));
        break;
      case Occur::Should:
        per_occur.should.push_back(std::move(scorer));
        break;
      case Occur::MustNot:
        per_occur.must_not.push_back(std::move(scorer));
        break;
    }
  }
  Scorers must_scorers = std::move(per_occur.must);
  Scorers should_scorers = std::move(per_occur.should);
  Scorers exclude_scorers = std::move(per_occur.must_not);

  const AllAndEmptyScorerCounts must_counts = remove_and_count_all_and_empty_scorers(must_scorers);
  if (must_counts.num_empty_scorers > 0) return SpecializedScorer(empty_scorer());
  // Empty `Should` scorers are dropped without being counted: they can never help to reach the
  // minimum, and their absence lowers the number available below. Empty `MustNot` scorers exclude
  // nothing and are dropped too, while one `MustNot` all-scorer excludes every document.
  const std::uint64_t s_all = remove_and_count_all_and_empty_scorers(should_scorers).num_all_scorers;
  const std::uint64_t x_all = remove_and_count_all_and_empty_scorers(exclude_scorers).num_all_scorers;
  if (x_all > 0) return SpecializedScorer(empty_scorer());
  const std::uint64_t m_all = must_counts.num_all_scorers;

  // Each removed `Should` all-scorer already counts as one match on every document, so it lowers
  // what the remaining ones must supply. With a minimum of 2 and three clauses, one of them an
  // all-scorer, 1 match is still needed from the other two. The comparison keeps the unsigned
  // subtraction from wrapping when there are more all-scorers than the minimum.
  const std::uint64_t effective_minimum_number_should_match =
      minimum_number_should_match_ > s_all ? minimum_number_should_match_ - s_all : 0;
  const std::uint64_t num_of_should_scorers = should_scorers.size();
  if (num_of_should_scorers < effective_minimum_number_should_match) return SpecializedScorer(empty_scorer());

  // How the remaining `Should` scorers take part. `Ignored`: there are none, or they have all
  // joined the `Must` list. `Optional`: no match among them is needed, so they only add score
  // beside a `Must` side, or define the matches if there is none. `Required`: enough of them have
  // to match, along with any `Must` side.
  enum class Method { Ignored, Optional, Required };
  Method method = Method::Ignored;
  std::optional<SpecializedScorer> should;
  if (effective_minimum_number_should_match == 0) {
    if (num_of_should_scorers > 0) {
      method = Method::Optional;
      should = scorer_union(std::move(should_scorers), factory, num_docs);
    }
  } else if (effective_minimum_number_should_match == 1) {
    method = Method::Required;
    should = scorer_union(std::move(should_scorers), factory, num_docs);
  } else if (num_of_should_scorers == effective_minimum_number_should_match) {
    // Every remaining scorer is needed, for example 2 out of 2, so they are plain required clauses
    // and join the `Must` intersection. `method` stays `Ignored` because nothing is left to
    // combine separately.
    for (auto& scorer : should_scorers) must_scorers.push_back(std::move(scorer));
  } else {
    method = Method::Required;
    // Reached only with a minimum of at least 2 and more scorers than that, for example 2 out of
    // 3, so the disjunction has to count the matches on each document.
    should = SpecializedScorer(scorer_disjunction(std::move(should_scorers), factory(),
                                                  static_cast<std::size_t>(effective_minimum_number_should_match)));
  }

  SpecializedScorer include_scorer;
  switch (method) {
    case Method::Ignored: {
      // The removed `Should` all-scorers are required matches of every
      // document here.
      std::unique_ptr<Scorer> must = effective_must_scorer(std::move(must_scorers), m_all + s_all, max_doc, num_docs);
      // Null here means there is nothing positive to match, as with only `MustNot` clauses. Such a
      // query matches no document, rather than everything outside the exclusions.
      include_scorer = must ? std::move(must) : empty_scorer();
      break;
    }
    case Method::Optional: {
      std::unique_ptr<Scorer> must = effective_must_scorer(std::move(must_scorers), m_all, max_doc, num_docs);
      // Beside a `Must` side the optional scorers cannot change which documents match. They are
      // consulted for their score when scoring is on and dropped entirely when it is off.
      if (must && scoring_enabled_) {
        include_scorer = std::unique_ptr<Scorer>(std::make_unique<RequiredOptionalScorer<C>>(
            std::move(must), into_box_scorer(std::move(*should), factory, num_docs)));
      } else if (must) {
        include_scorer = std::move(must);
      } else {
        // Without a `Must` side the union itself decides the matches, unless removed `Should`
        // all-scorers widen it to every document.
        include_scorer =
            effective_should_scorer_for_union(std::move(*should), s_all, max_doc, num_docs, factory, scoring_enabled_);
      }
      break;
    }
    case Method::Required: {
      std::unique_ptr<Scorer> must = effective_must_scorer(std::move(must_scorers), m_all, max_doc, num_docs);
      if (must) {
        Scorers both;
        both.push_back(std::move(must));
        both.push_back(into_box_scorer(std::move(*should), factory, num_docs));
        // A document has to be on both sides. With no `Must` side the `Should` scorer is used
        // directly, which keeps a bare term list available for pruning.
        include_scorer = intersect_scorers(std::move(both), num_docs);
      } else {
        include_scorer = std::move(*should);
      }
      break;
    }
  }
  // Exclusion comes last so that it applies to the matches of every branch above. Returning early
  // when nothing is excluded also leaves a bare term list unboxed.
  if (exclude_scorers.empty()) return include_scorer;
  return SpecializedScorer(
      exclude(into_box_scorer(std::move(include_scorer), factory, num_docs), std::move(exclude_scorers)));
}

template <ScoreCombiner C>
TessaryResult<std::unique_ptr<Scorer>> BooleanWeight<C>::scorer(const SegmentReader& reader, Score boost) const {
  if (weights_.empty()) return empty_scorer();
  // A single clause needs no combining: its own scorer is the answer, and a lone `MustNot` matches
  // nothing.
  if (weights_.size() == 1) {
    const auto& [occur, weight] = weights_.front();
    if (occur == Occur::MustNot) return empty_scorer();
    return weight->scorer(reader, boost);
  }
  const std::uint32_t num_docs = reader.num_docs();
  if (scoring_enabled_) {
    ASSIGN_OR_RETURN(SpecializedScorer specialized, complex_scorer(reader, boost, score_combiner_fn_));
    return into_box_scorer(std::move(specialized), score_combiner_fn_, num_docs);
  }
  // Without scoring, the unions are built with a combiner that does nothing, so they do no work on
  // scores. The same factory is used for boxing, as a bare term list may still need its union
  // built.
  const ScoreCombinerFn<DoNothingCombiner> no_score = score_combiner_fn<DoNothingCombiner>();
  ASSIGN_OR_RETURN(SpecializedScorer specialized, complex_scorer(reader, boost, no_score));
  return into_box_scorer(std::move(specialized), no_score, num_docs);
}

template <ScoreCombiner C>
TessaryResult<scoring::Explanation> BooleanWeight<C>::explain(const SegmentReader& reader, DocId doc) const {
  ASSIGN_OR_RETURN(std::unique_ptr<Scorer> s, scorer(reader, 1.0f));
  // A scorer starts on its first document: one past doc means no match.
  if (s->doc() > doc || s->seek(doc) != doc) return quorvex::make_error(scoring::does_not_match(doc));
  if (!scoring_enabled_) return scoring::Explanation("BooleanQuery with no scoring", 1.0f);
  scoring::Explanation explanation("BooleanClause. sum of ...", s->score());
  for (const auto& [occur, weight] : weights_) {
    if (occur == Occur::MustNot) continue;
    // A clause whose own explanation returns an error, such as a `Should` clause that does not
    // match this document, is left out of the details. The total above comes from the whole scorer
    // and does not depend on them.
    if (TessaryResult<scoring::Explanation> child = weight->explain(reader, doc))
      explanation.add_detail(std::move(*child));
  }
  return explanation;
}

template <ScoreCombiner C>
TessaryResult<void> BooleanWeight<C>::for_each(const SegmentReader& reader, ScoredDocCallback callback) const {
  ASSIGN_OR_RETURN(SpecializedScorer specialized, complex_scorer(reader, 1.0f, score_combiner_fn_));
  const std::uint32_t max_doc = reader.max_doc();
  // Generic so that the same loop runs on the concrete union type and on a boxed scorer. The id is
  // checked before the score is computed or the callback sees it. Documents reported before a bad
  // id stay reported even though an error is returned.
  const auto walk = [&](auto& scorer) -> TessaryResult<void> {
    for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
      if (doc >= max_doc) return quorvex::make_error(doc_beyond_max_doc());
      callback(doc, scorer.score());
    }
    return {};
  };
  if (auto* terms = std::get_if<TermUnion>(&specialized)) {
    auto union_scorer = BufferedUnionScorer<TermScorer, C>::build(std::move(*terms), score_combiner_fn_, reader.num_docs());
    return walk(union_scorer);
  }
  return walk(*std::get<std::unique_ptr<Scorer>>(specialized));
}

template <ScoreCombiner C>
TessaryResult<void> BooleanWeight<C>::for_each_no_score(const SegmentReader& reader,
                                                        DocBlockCallback callback) const {
  const ScoreCombinerFn<DoNothingCombiner> no_score = score_combiner_fn<DoNothingCombiner>();
  ASSIGN_OR_RETURN(SpecializedScorer specialized, complex_scorer(reader, 1.0f, no_score));
  const std::uint32_t max_doc = reader.max_doc();
  const auto walk = [&](auto& docset) -> TessaryResult<void> {
    docset::CollectBlock buffer{};
    for (;;) {
      const std::size_t n = docset.fill_buffer(buffer);
      // Ids ascend, so the last one of a block is its largest.
      if (n > 0 && buffer[n - 1] >= max_doc) return quorvex::make_error(doc_beyond_max_doc());
      // A block that is not full marks the end, and it is still handed over. The callback must
      // therefore accept an empty span, which it gets when nothing matches or when the documents
      // exactly fill the blocks before it.
      callback(std::span<const DocId>(buffer.data(), n));
      if (n != buffer.size()) return {};
    }
  };
  if (auto* terms = std::get_if<TermUnion>(&specialized)) {
    // Its scores are not read, so its slots combine nothing.
    auto union_scorer = BufferedUnionScorer<TermScorer, DoNothingCombiner>::build(std::move(*terms), no_score,
                                                                                  reader.num_docs());
    return walk(union_scorer);
  }
  return walk(*std::get<std::unique_ptr<Scorer>>(specialized));
}

// Reports only documents scoring strictly above the threshold in force, and the callback's answer
// becomes the next threshold. If the callback answers 1.5 to a document, a later one scoring
// exactly 1.5 is not reported.
template <ScoreCombiner C>
TessaryResult<void> BooleanWeight<C>::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                       PruningCallback callback) const {
  ASSIGN_OR_RETURN(SpecializedScorer specialized, complex_scorer(reader, 1.0f, score_combiner_fn_));
  const std::uint32_t max_doc = reader.max_doc();
  bool beyond = false;
  // Both walks report through this wrapper. On a bad id it sets `beyond` and answers infinity,
  // which no score can exceed, so `block_wand` makes no further reports without needing a way to
  // signal failure. The flag becomes an error once the walk is over.
  const auto checked = [&](DocId doc, Score score) {
    if (doc >= max_doc) {
      beyond = true;
      return std::numeric_limits<Score>::infinity();  // no more reports
    }
    return callback(doc, score);
  };
  if (auto* terms = std::get_if<TermUnion>(&specialized)) {
    block_wand(std::move(*terms), threshold, checked);
  } else {
    Scorer& scorer = *std::get<std::unique_ptr<Scorer>>(specialized);
    // A boxed scorer offers no bounds to skip by, so every document is scored and compared. This
    // loop can also stop on `beyond` directly.
    for (DocId doc = scorer.doc(); doc != TERMINATED && !beyond; doc = scorer.advance()) {
      const Score score = scorer.score();
      if (score > threshold) threshold = checked(doc, score);
    }
  }
  if (beyond) return quorvex::make_error(doc_beyond_max_doc());
  return {};
}

// The template bodies live in this source file, so the combiners usable elsewhere are those
// instantiated here; another one needs its own lines.
template class BooleanWeight<SumCombiner>;
template class BooleanWeight<DoNothingCombiner>;
// Instantiating the class does not instantiate its member templates, so each pairing of the
// weight's combiner with the call's combiner is listed separately.
template TessaryResult<SpecializedScorer> BooleanWeight<SumCombiner>::complex_scorer(
    const SegmentReader&, Score, const ScoreCombinerFn<SumCombiner>&) const;
template TessaryResult<SpecializedScorer> BooleanWeight<SumCombiner>::complex_scorer(
    const SegmentReader&, Score, const ScoreCombinerFn<DoNothingCombiner>&) const;
template TessaryResult<SpecializedScorer> BooleanWeight<DoNothingCombiner>::complex_scorer(
    const SegmentReader&, Score, const ScoreCombinerFn<SumCombiner>&) const;
template TessaryResult<SpecializedScorer> BooleanWeight<DoNothingCombiner>::complex_scorer(
    const SegmentReader&, Score, const ScoreCombinerFn<DoNothingCombiner>&) const;

}  // namespace tessary::query
