// How far ahead a loop over many keys asks for a large hash table's bucket.
#pragma once

#include <cstddef>

namespace quorvex {

// A loop that inserts or looks up key after key in a table larger than the
// caches requests the bucket of the key this many places on before it
// handles the current one: far enough for the bucket to arrive from memory
// meanwhile, near enough for it to be still cached when its key comes.
inline constexpr std::size_t BUCKET_PREFETCH_AHEAD = 8;

}  // namespace quorvex
