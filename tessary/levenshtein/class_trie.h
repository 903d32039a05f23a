// The byte-level shape of one character step of the automaton.
//
// A query's distinct characters split all Unicode scalar values into
// classes: one per query character and one more ("other") for the rest. The
// class trie reads one UTF-8 encoded character byte by byte and ends in a
// leaf naming its class; byte strings that are not a well-formed encoding
// (stray continuation bytes, over-long forms, surrogates, values above
// U+10FFFF, truncated sequences) end in `None`. Equal subtrees are stored
// once, so a query of ASCII letters gives a handful of nodes whatever its
// length.
//
// Pure data, built by a pure function; safe to share between threads once
// built.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tessary::levenshtein {

struct ClassTrie {
  struct Entry {
    enum class Kind : std::uint8_t { None, Leaf, Node };
    Kind kind = Kind::None;
    // The class of a leaf, the node index of a node.
    std::uint32_t value = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using Row = std::array<Entry, 256>;

  // Bytes lo..hi (inclusive) that share one entry.
  struct Run {
    std::uint8_t lo = 0;
    std::uint8_t hi = 0;
    Entry entry;
  };

  struct Node {
    Row row;
    // `row` as maximal runs of equal entries, in byte order.
    std::vector<Run> runs;
    // The classes of the leaves below this node, ascending, and whether a
    // `None` entry is reachable from it.
    std::vector<std::uint32_t> classes;
    bool reaches_none = false;
  };

  // Children come before their parents; `root` reads the first byte.
  std::vector<Node> nodes;
  std::uint32_t root = 0;
};

// The trie for `chars`: distinct scalar values in ascending order, character
// chars[i] being class i and every other scalar value class chars.size().
// Precondition: `chars` holds no surrogate and nothing above U+10FFFF.
[[nodiscard]] ClassTrie build_class_trie(std::span<const char32_t> chars);

}  // namespace tessary::levenshtein
