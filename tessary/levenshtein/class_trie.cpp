/*
 * Turns a sorted list of characters into a shared trie over UTF-8 bytes. `build_class_trie` first
 * grows a plain tree of raw rows, with `insert` writing one sequence of byte ranges at a time.
 * `Sharer` then walks that tree from the root and merges equal subtrees, bottom-up, into the
 * result. Raw rows are addressed by index, row 0 being the root, because the vector grows during
 * the recursion.
 */
#include "tessary/levenshtein/class_trie.h"

#include <algorithm>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "src/common/invariant.h"
#include "tessary/regex/utf8_sequences.h"

namespace tessary::levenshtein {
namespace {

using Entry = ClassTrie::Entry;
using Row = ClassTrie::Row;

// Adds `seq` below `node`, ending in `leaf`. Bytes of one range that lead
// to the same child get one fresh copy of that child, so sequences inserted
// earlier keep their own paths; the copies left unused are dropped when the
// trie is shared out.
void insert(std::vector<Row>& rows, std::uint32_t node, const regex::Utf8Sequence& seq, std::size_t pos,
            Entry leaf) {
  const regex::Utf8Range r = seq.ranges[pos];
  if (pos + 1 == seq.len) {
    for (unsigned b = r.start; b <= r.end; ++b) {
      // Sequences must be disjoint: a final byte that already has an entry would give one
      // character two classes.
      quorvex::check_invariant(rows[node][b].kind == Entry::Kind::None,
                               "stops with overlapping UTF-8 sequences in a class trie");
      rows[node][b] = leaf;
    }
    return;
  }
  // Pairs each old entry met in this range with its fresh copy, so bytes that shared a child go on
  // sharing one. With U+00E9 as the only character, the range before it leaves byte C3 with a
  // child covering 80..A8; inserting U+00E9 copies that child, adds A9 and points C3 at the copy.
  std::vector<std::pair<Entry, std::uint32_t>> copies;
  for (unsigned b = r.start; b <= r.end; ++b) {
    const Entry old = rows[node][b];
    quorvex::check_invariant(old.kind != Entry::Kind::Leaf, "stops with overlapping UTF-8 sequences in a class trie");
    auto it = std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.first == old; });
    if (it == copies.end()) {
      const auto child = static_cast<std::uint32_t>(rows.size());
      rows.push_back(old.kind == Entry::Kind::Node ? rows[old.value] : Row{});
      insert(rows, child, seq, pos + 1, leaf);
      copies.emplace_back(old, child);
      it = copies.end() - 1;
    }
    // Indexed afresh, since the pushes above may have moved the rows.
    rows[node][b] = Entry{Entry::Kind::Node, it->second};
  }
}

void insert_range(std::vector<Row>& rows, std::uint32_t start, std::uint32_t end, Entry leaf) {
  for (const regex::Utf8Sequence& seq : regex::utf8_sequences(start, end)) insert(rows, 0, seq, 0, leaf);
}

class Sharer {
 public:
  explicit Sharer(const std::vector<Row>& rows) : rows_(rows), done_(rows.size(), UNSHARED) {}

  // The index in `out` of the shared form of raw node `raw`. Many bytes
  // lead to one raw child: each is shared once.
  std::uint32_t share(std::uint32_t raw, ClassTrie& out) {
    if (done_[raw] != UNSHARED) return done_[raw];
    ClassTrie::Node node;
    node.row = rows_[raw];
    for (Entry& e : node.row) {
      switch (e.kind) {
        case Entry::Kind::None:
          node.reaches_none = true;
          break;
        case Entry::Kind::Leaf:
          node.classes.push_back(e.value);
          break;
        case Entry::Kind::Node: {
          // The raw index is replaced by the shared one before the key is built below, so equal
          // subtrees give equal keys. `child` is used only until the next `share`, whose push may
          // move the nodes.
          e.value = share(e.value, out);
          const ClassTrie::Node& child = out.nodes[e.value];
          node.classes.insert(node.classes.end(), child.classes.begin(), child.classes.end());
          node.reaches_none = node.reaches_none || child.reaches_none;
          break;
        }
      }
    }
    for (unsigned b = 0; b < 256; ++b) {
      if (b == 0 || !(node.row[b] == node.row[b - 1])) {
        node.runs.push_back({static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(b), node.row[b]});
      } else {
        node.runs.back().hi = static_cast<std::uint8_t>(b);
      }
    }
    std::sort(node.classes.begin(), node.classes.end());
    node.classes.erase(std::unique(node.classes.begin(), node.classes.end()), node.classes.end());
    // Five bytes per entry, the kind and then the value with its low byte first, so two keys are
    // equal exactly when the rows are.
    std::string key;
    key.reserve(256 * 5);
    for (const Entry& e : node.row) {
      key.push_back(static_cast<char>(e.kind));
      for (int i = 0; i < 4; ++i) key.push_back(static_cast<char>((e.value >> (8 * i)) & 0xFF));
    }
    if (const auto it = index_.find(key); it != index_.end()) return done_[raw] = it->second;
    const auto id = static_cast<std::uint32_t>(out.nodes.size());
    out.nodes.push_back(std::move(node));
    index_.emplace(std::move(key), id);
    return done_[raw] = id;
  }

 private:
  static constexpr std::uint32_t UNSHARED = 0xFFFFFFFFu;
  const std::vector<Row>& rows_;
  std::vector<std::uint32_t> done_;
  absl::flat_hash_map<std::string, std::uint32_t> index_;
};

}  // namespace

ClassTrie build_class_trie(std::span<const char32_t> chars) {
  const auto other = static_cast<std::uint32_t>(chars.size());
  std::vector<Row> rows(1);
  auto class_of = [&](char32_t c) {
    const auto it = std::lower_bound(chars.begin(), chars.end(), c);
    return it != chars.end() && *it == c ? static_cast<std::uint32_t>(it - chars.begin()) : other;
  };
  for (unsigned b = 0; b < 0x80; ++b) rows[0][b] = Entry{Entry::Kind::Leaf, class_of(static_cast<char32_t>(b))};
  // The lowest value not yet covered; this relies on `chars` being ascending and distinct. For
  // U+00E9 alone the loop gives 80..E8 to `other` and E9 to class 0, and the tail starts at EA.
  std::uint32_t next = 0x80;
  for (std::uint32_t i = 0; i < other; ++i) {
    const auto c = static_cast<std::uint32_t>(chars[i]);
    if (c < 0x80) continue;
    if (next < c) insert_range(rows, next, c - 1, Entry{Entry::Kind::Leaf, other});
    insert_range(rows, c, c, Entry{Entry::Kind::Leaf, i});
    next = c + 1;
  }
  // Skipped when the last character is U+10FFFF, which leaves `next` at 0x110000.
  if (next <= 0x10FFFF) insert_range(rows, next, 0x10FFFF, Entry{Entry::Kind::Leaf, other});

  ClassTrie out;
  Sharer sharer(rows);
  out.root = sharer.share(0, out);
  return out;
}

}  // namespace tessary::levenshtein
