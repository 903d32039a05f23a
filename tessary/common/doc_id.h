// Document ids local to one segment, and the id of an exhausted cursor.
//
// Every real document id is below `TERMINATED`; a doc set that reports it
// stays there. Decoded postings blocks are padded with it, so a search in a
// short last block always finds an element at or after any target.
#pragma once

#include <cstdint>

namespace tessary {

using DocId = std::uint32_t;

inline constexpr DocId TERMINATED = 2147483647;  // 0x7FFFFFFF

}  // namespace tessary
