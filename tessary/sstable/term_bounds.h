// Turning a pair of key bounds into a pair of ordinal bounds over a
// sorted-string table, for range queries over string columns whose values
// are term ordinals.
//
// `K` is a byte-string key type (std::vector<std::uint8_t>, std::string).
// The lower bound is resolved first; the first I/O error of
// `Dictionary::term_ord_or_next` is returned. A key above every key of a
// table with an index resolves to ordinal 2^64 - 1, which still bounds
// correctly.
//
// Thread safety: as `Dictionary`.
#pragma once

#include <cstdint>
#include <span>

#include "tessary/common/bounds.h"
#include "tessary/sstable/dictionary.h"

namespace tessary::sstable {

template <class S, class K>
[[nodiscard]] IoResult<BoundsRange<std::uint64_t>> term_bounds_to_ord(const Dictionary<S>& dict,
                                                                      const Bound<K>& lower, const Bound<K>& upper) {
  const auto key_bytes = [](const K& key) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  };
  // Present keys keep their bound's kind; an absent key's successor is
  // included from below and excluded from above.
  ASSIGN_OR_RETURN(Bound<std::uint64_t> lower_ord,
                   transform_bound_inner_res(lower, [&](const K& key) -> IoResult<TransformBound<std::uint64_t>> {
                     ASSIGN_OR_RETURN(const TermOrdHit hit, dict.term_ord_or_next(key_bytes(key)));
                     if (hit.is_exact()) return TransformBound<std::uint64_t>::existing(hit.ord);
                     return TransformBound<std::uint64_t>::new_bound(Bound<std::uint64_t>::included(hit.ord));
                   }));
  ASSIGN_OR_RETURN(Bound<std::uint64_t> upper_ord,
                   transform_bound_inner_res(upper, [&](const K& key) -> IoResult<TransformBound<std::uint64_t>> {
                     ASSIGN_OR_RETURN(const TermOrdHit hit, dict.term_ord_or_next(key_bytes(key)));
                     if (hit.is_exact()) return TransformBound<std::uint64_t>::existing(hit.ord);
                     return TransformBound<std::uint64_t>::new_bound(Bound<std::uint64_t>::excluded(hit.ord));
                   }));
  return BoundsRange<std::uint64_t>(std::move(lower_ord), std::move(upper_ord));
}

}  // namespace tessary::sstable
