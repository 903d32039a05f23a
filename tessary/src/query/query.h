// The query contract: what to find, independent of any index state.
//
// A query is asked once per search for a `Weight` compiled against the
// search's schema and, with scores on, its statistics. `kind` names the
// concrete type; `box_clone` copies the query with everything it holds;
// `debug_string` is the query's debug form; `query_terms` reports each term
// the query looks up and whether it needs positions (nothing by default).
//
// Immutable after construction; may be read from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <absl/functional/function_ref.h>

#include "tessary/src/error/tessary_error.h"
#include "tessary/src/query/enable_scoring.h"
#include "tessary/src/query/weight.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

enum class QueryKind : std::uint8_t {
  Other = 0,
  Term,
  All,
  Empty,
  Boost,
};

// Called with (term, needs positions).
using QueryTermVisitor = absl::FunctionRef<void(const Term&, bool)>;

class Query {
 public:
  Query() = default;
  Query(const Query&) = default;
  Query& operator=(const Query&) = default;
  virtual ~Query() = default;

  [[nodiscard]] virtual std::unique_ptr<Query> box_clone() const = 0;
  [[nodiscard]] virtual QueryKind kind() const noexcept { return QueryKind::Other; }
  [[nodiscard]] virtual std::string debug_string() const = 0;
  [[nodiscard]] virtual TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const = 0;
  virtual void query_terms(QueryTermVisitor visitor) const { static_cast<void>(visitor); }
};

}  // namespace tessary::query
