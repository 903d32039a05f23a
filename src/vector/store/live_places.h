// The places that the graph nodes of deleted and replaced records take among
// the nearest a graph search finds, and how a search gets them back.
//
// A graph keeps the nodes of records deleted or replaced since they were
// indexed. Where they took places among the nearest found, a user who
// rewrote half the records would get half the hits asked for while many
// live ones remain; so the search asks for more places, doubling while
// places are still lost. Once it would ask for as many places as there are
// live records, a scan of those costs less and is exact.
#pragma once

#include <algorithm>
#include <cstddef>

#include "src/vector/store/record_store.h"
#include "src/vector/store/search.h"
#include "src/vector/store/store_types.h"

namespace quorvex::store {

// Whether `live_found` live records are fewer than the `k` nearest could be
// while records are deleted or replaced: the only way places can be lost.
// A search that found its k takes no lock here.
[[nodiscard]] bool places_lost(const RecordStore& records, std::size_t live_found, std::size_t k);

// How many of `found` name live records.
[[nodiscard]] std::size_t count_live(const RecordStore& records, const Candidates& found);

// The first `limit` of `found` that name live records, in order.
[[nodiscard]] Candidates first_live(const RecordStore& records, const Candidates& found, std::size_t limit);

// The nearest `k` live records (all of them when fewer are live).
// `search(fetch, exhausted)` asks the graph for its `fetch` nearest and sets
// `exhausted` when the graph has no more to give; `scan()` scores every live
// record exactly. `cap` is the most places any search could fill (at least
// the slot count).
template <class Search, class Scan>
[[nodiscard]] StoreResult<Candidates> refill_live_places(const RecordStore& records, std::size_t k,
                                                         std::size_t cap, Search&& search, Scan&& scan) {
  const std::size_t live = records.len();
  const std::size_t wanted = std::min(k, live);
  std::size_t fetch = std::max<std::size_t>(k, 1);
  for (;;) {
    const std::size_t asked = fetch;
    fetch = fetch > cap / 2 ? cap : fetch * 2;
    if (fetch >= live) return scan();
    bool exhausted = false;
    ASSIGN_OR_RETURN(const Candidates found, search(fetch, exhausted));
    Candidates kept = first_live(records, found, wanted);
    if (kept.size() == wanted || exhausted || fetch == asked) return kept;
  }
}

}  // namespace quorvex::store
