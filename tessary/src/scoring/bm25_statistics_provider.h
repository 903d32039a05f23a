// Where BM25 takes its collection statistics from: token and document
// counts over every segment a search covers. The searcher is the usual
// provider; a caller may supply its own (for example statistics gathered
// over several indexes).
//
// Implementations are read from the thread that builds a weight.
#pragma once

#include <cstdint>

#include "tessary/src/error/tessary_error.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/schema/term.h"

namespace tessary::scoring {

class Bm25StatisticsProvider {
 public:
  Bm25StatisticsProvider() = default;
  Bm25StatisticsProvider(const Bm25StatisticsProvider&) = default;
  Bm25StatisticsProvider& operator=(const Bm25StatisticsProvider&) = default;
  virtual ~Bm25StatisticsProvider() = default;

  // The number of tokens of the field over all documents.
  [[nodiscard]] virtual TessaryResult<std::uint64_t> total_num_tokens(Field field) const = 0;
  // The number of documents, deleted ones included.
  [[nodiscard]] virtual TessaryResult<std::uint64_t> total_num_docs() const = 0;
  // The number of documents holding the term, deleted ones included.
  [[nodiscard]] virtual TessaryResult<std::uint64_t> doc_freq(const Term& term) const = 0;
};

}  // namespace tessary::scoring
