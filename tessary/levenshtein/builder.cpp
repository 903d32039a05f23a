#include "tessary/levenshtein/builder.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "src/common/invariant.h"
#include "tessary/levenshtein/class_trie.h"

namespace tessary::levenshtein {
namespace {

constexpr std::uint32_t DEAD = Dfa::DEAD;
constexpr std::uint32_t UNSET = 0xFFFFFFFFu;

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = quorvex::utf8_sequence_length(text, i);
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::uint32_t c = len == 1 ? lead : lead & (0xFFu >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3Fu);
    out.push_back(static_cast<char32_t>(c));
    i += len;
  }
  return out;
}

// The automaton is first a DFA over characters, whose states are the rows
// of the edit-distance table of the query against the key read so far,
// each entry capped at max + 1 (every larger value behaves the same). With
// transpositions a state also keeps, per column, the cost of finishing a
// swap with the next character; in prefix mode it keeps the least distance
// reached at the last column so far. Each character step is then spelled
// out in bytes by instantiating the class trie with the step's targets.
//
// Every live state can still reach a match: an entry of at most max in
// column j stays at most max through the last column when the key goes on
// with the query's characters after position j. So the states whose row is
// all above max are all the dead ones; they become DEAD, or in prefix mode
// after a match the accepting sink of the distance reached. A character
// state never has all its bytes lead to DEAD, and a state in the middle of
// a character that would is DEAD itself, so DEAD is the only dead state.
class Construction {
 public:
  Construction(std::uint8_t max, bool transposition, bool prefix, std::vector<char32_t> query)
      : max_(max), cap_(static_cast<std::uint8_t>(max + 1)), transposition_(transposition), prefix_(prefix) {
    std::vector<char32_t> chars = query;
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    other_ = static_cast<std::uint32_t>(chars.size());
    n_ = query.size();
    class_at_.reserve(n_);
    positions_.resize(other_);
    for (const char32_t c : query) {
      const auto cls = static_cast<std::uint32_t>(std::lower_bound(chars.begin(), chars.end(), c) - chars.begin());
      positions_[cls].push_back(class_at_.size());
      class_at_.push_back(cls);
    }
    trie_ = build_class_trie(chars);
    width_ = (n_ + 1) * (transposition_ ? 2 : 1) + (prefix_ ? 1 : 0);
  }

  DfaTables run() && {
    // Room for the states a text of this length usually needs, so the
    // table is rarely copied while it grows.
    static constexpr std::size_t STATES_PER_CHARACTER[] = {2, 16, 64};
    const std::size_t expected = (n_ + 1) * STATES_PER_CHARACTER[max_] + 8;
    tables_.next.reserve(expected * 256);
    tables_.distances.reserve(expected);
    add_state(Distance{cap_, false});  // DEAD
    std::string start(width_, static_cast<char>(cap_));
    for (std::size_t j = 0; j <= n_; ++j) start[j] = static_cast<char>(std::min<std::size_t>(j, cap_));
    if (prefix_) start[width_ - 1] = start[n_];
    tables_.start = char_state(start);
    std::string next(width_, '\0');
    std::vector<std::uint32_t> targets(other_ + 1);
    while (!pending_.empty()) {
      auto [id, key] = std::move(pending_.front());
      pending_.pop_front();
      step(key, other_, next);
      targets[other_] = char_state(next);
      for (std::uint32_t c = 0; c < other_; ++c) {
        if (reads_as_other(key, c)) {
          targets[c] = targets[other_];
        } else {
          step(key, c, next);
          targets[c] = char_state(next);
        }
      }
      const std::uint32_t fallback = prefix_ ? sink(static_cast<std::uint8_t>(key[width_ - 1])) : DEAD;
      memo_.assign(trie_.nodes.size(), UNSET);
      std::array<std::uint32_t, 256> row;
      instantiate_row(trie_.nodes[trie_.root], targets, fallback, row.data());
      std::copy(row.begin(), row.end(), tables_.next.begin() + static_cast<std::ptrdiff_t>(std::size_t{id} * 256));
    }
    return std::move(tables_);
  }

 private:
  std::uint8_t at(const std::string& key, std::size_t i) const { return static_cast<std::uint8_t>(key[i]); }

  // Whether a character of class `c` leads where any other character does:
  // true when the row is at the cap at every query position p of the class.
  // Matching there then lowers no entry; nor can a swap start or finish
  // there, since both need an entry at most max - 1 in column p - 1 or an
  // earlier row, and either would keep column p at most max. Rows hold few
  // live entries, so most classes of a long query take this shortcut.
  bool reads_as_other(const std::string& key, std::uint32_t c) const {
    for (const std::size_t p : positions_[c]) {
      if (at(key, p) < cap_) return false;
    }
    return true;
  }

  // The state after reading one character of class `c` (other_ when the
  // character is not in the query).
  void step(const std::string& key, std::uint32_t c, std::string& out) const {
    const std::size_t t = n_ + 1;
    auto put = [&](std::size_t i, unsigned v) { out[i] = static_cast<char>(std::min<unsigned>(v, cap_)); };
    put(0, at(key, 0) + 1u);
    for (std::size_t j = 1; j <= n_; ++j) {
      unsigned v = std::min({at(key, j) + 1u, at(out, j - 1) + 1u, at(key, j - 1) + (class_at_[j - 1] == c ? 0u : 1u)});
      if (transposition_ && j >= 2 && class_at_[j - 2] == c) v = std::min<unsigned>(v, at(key, t + j));
      put(j, v);
    }
    if (transposition_) {
      put(t, cap_);
      put(t + 1, cap_);
      for (std::size_t j = 2; j <= n_; ++j) put(t + j, class_at_[j - 1] == c ? at(key, j - 2) + 1u : cap_);
    }
    if (prefix_) put(width_ - 1, std::min(at(key, width_ - 1), at(out, n_)));
  }

  std::uint32_t add_state(Distance d) {
    const auto id = static_cast<std::uint32_t>(tables_.distances.size());
    tables_.distances.push_back(d);
    tables_.next.resize(tables_.next.size() + 256, id);
    return id;
  }

  std::uint32_t sink(std::uint8_t best) {
    if (best > max_) return DEAD;
    if (sinks_[best] == UNSET) sinks_[best] = add_state(Distance{best, true});
    return sinks_[best];
  }

  std::uint32_t char_state(const std::string& key) {
    std::uint8_t least = cap_;
    for (std::size_t j = 0; j <= n_; ++j) least = std::min(least, at(key, j));
    if (least > max_) return prefix_ ? sink(at(key, width_ - 1)) : DEAD;
    if (const auto it = char_states_.find(key); it != char_states_.end()) return it->second;
    const std::uint8_t reached = prefix_ ? at(key, width_ - 1) : at(key, n_);
    const std::uint32_t id = add_state(reached <= max_ ? Distance{reached, true} : Distance{least, false});
    char_states_.emplace(key, id);
    pending_.emplace_back(id, key);
    return id;
  }

  // Fills `out` (256 entries) with the states that the bytes of trie node
  // `node` lead to.
  void instantiate_row(const ClassTrie::Node& node, const std::vector<std::uint32_t>& targets, std::uint32_t fallback,
                       std::uint32_t* out) {
    for (const ClassTrie::Run& run : node.runs) {
      std::uint32_t s = fallback;
      if (run.entry.kind == ClassTrie::Entry::Kind::Leaf) s = targets[run.entry.value];
      if (run.entry.kind == ClassTrie::Entry::Kind::Node) s = inner_state(run.entry.value, targets, fallback);
      std::fill(out + run.lo, out + std::size_t{run.hi} + 1, s);
    }
  }

  // The state in the middle of a character at trie node `node`. Two such
  // states with the same node, the same targets for the node's classes and
  // the same fallback behave alike and are one state.
  std::uint32_t inner_state(std::uint32_t node, const std::vector<std::uint32_t>& targets, std::uint32_t fallback) {
    if (memo_[node] != UNSET) return memo_[node];
    const ClassTrie::Node& n = trie_.nodes[node];
    inner_key_.clear();
    inner_key_.push_back(node);
    for (const std::uint32_t c : n.classes) inner_key_.push_back(targets[c]);
    inner_key_.push_back(n.reaches_none ? fallback : UNSET);
    std::uint32_t id = UNSET;
    if (const auto it = inner_states_.find(inner_key_); it != inner_states_.end()) {
      id = it->second;
    } else {
      std::vector<std::uint32_t> key = inner_key_;
      std::array<std::uint32_t, 256> row;
      instantiate_row(n, targets, fallback, row.data());
      // Reading the rest of the character leads to one of these states, so
      // the least of their distances bounds every key through this one.
      Distance d{cap_, false};
      bool live = false;
      for (const ClassTrie::Run& run : n.runs) {
        const std::uint32_t s = row[run.lo];
        if (s == DEAD) continue;
        live = true;
        d.value = std::min(d.value, tables_.distances[s].value);
      }
      if (fallback != DEAD && n.reaches_none) d = tables_.distances[fallback];
      if (!live) {
        id = DEAD;
      } else {
        id = add_state(d);
        std::copy(row.begin(), row.end(), tables_.next.begin() + static_cast<std::ptrdiff_t>(std::size_t{id} * 256));
      }
      inner_states_.emplace(std::move(key), id);
    }
    memo_[node] = id;
    return id;
  }

  std::uint8_t max_;
  std::uint8_t cap_;
  bool transposition_;
  bool prefix_;
  std::size_t n_ = 0;
  std::size_t width_ = 0;
  std::uint32_t other_ = 0;
  // The class of each query character, and the query positions of each class.
  std::vector<std::uint32_t> class_at_;
  std::vector<std::vector<std::size_t>> positions_;
  ClassTrie trie_;
  DfaTables tables_;
  std::array<std::uint32_t, 3> sinks_{UNSET, UNSET, UNSET};
  absl::flat_hash_map<std::string, std::uint32_t> char_states_;
  std::deque<std::pair<std::uint32_t, std::string>> pending_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> inner_states_;
  std::vector<std::uint32_t> inner_key_;
  std::vector<std::uint32_t> memo_;
};

}  // namespace

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(std::uint8_t max_distance, bool transposition_cost_one)
    : max_distance_(max_distance), transposition_cost_one_(transposition_cost_one) {
  quorvex::check_invariant(max_distance <= 2, "stops with a Levenshtein automaton distance above 2");
}

quorvex::Result<Dfa, quorvex::Utf8Error> LevenshteinAutomatonBuilder::build_dfa(std::string_view text,
                                                                                 bool prefix) const {
  if (auto error = quorvex::find_utf8_error(text)) return quorvex::make_error(std::move(*error));
  Construction construction(max_distance_, transposition_cost_one_, prefix, decode(text));
  return Dfa(std::make_shared<const DfaTables>(std::move(construction).run()));
}

}  // namespace tessary::levenshtein
