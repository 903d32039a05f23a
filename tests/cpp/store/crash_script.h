// The scripts of the store crash tests, shared by the test and its helper
// process: the operations, their one-line text form, and the vector and
// metadata each written value stands for.
//
// A value is a pair (vector seed, metadata number); `set` and `batch` write
// (v, v), `meta` keeps the vector and writes a new metadata number.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/common/json_value.h"

namespace quorvex::store::crash {

inline constexpr std::size_t DIMS = 8;

struct Value {
  int vec = 0;
  int meta = 0;
  friend bool operator==(const Value&, const Value&) = default;
  friend auto operator<=>(const Value&, const Value&) = default;
};

// Distinct for every (id, seed): the id's bytes and the seed pick the stream.
inline std::vector<float> vector_of(const std::string& id, int seed) {
  std::uint32_t hash = 2166136261u;
  for (const char c : id) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  std::mt19937 rng(hash ^ (static_cast<std::uint32_t>(seed) * 0x9e3779b9u));
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(DIMS);
  for (float& x : v) x = dist(rng);
  return v;
}

inline Json metadata_of(int meta) {
  return Json{{"v", static_cast<std::uint64_t>(meta)}, {"cat", meta % 2 == 0 ? "a" : "b"}};
}

// The word of value v's text: its own.
inline std::string text_of(int v) { return "word" + std::to_string(v); }
// The text a `text` operation writes for value v: its word and one that
// every document holds, so one search finds them all.
inline std::string document_of(int v) { return text_of(v) + " all"; }
// The "text" a `plain_text` or `meta_text` operation puts into the metadata
// only: no document may ever hold it.
inline std::string metadata_text_of(int v) { return "stale" + std::to_string(v) + " all"; }

struct Op {
  enum class Kind {
    Set,        // one logged write: items[0]
    Batch,      // set_batch of items
    Del,        // delete_batch of the items' ids
    Meta,       // metadata-only update of items[0].first to items[0].second
    Flush,
    Compact,
    Optimize,
    Threshold,  // the log length that starts a checkpoint: number
    EnableText, // enable_text_search
    Text,       // one set_with_text of items[0], its text `document_of` the value
    PlainText,  // one set of items[0] whose metadata alone has a "text" (`metadata_text_of`)
    MetaText,   // metadata-only update of items[0].first to {"text": metadata_text_of(items[0].second)}
    Search,     // commit_text, then one search_text for the word every document holds
    Arm,        // from here on, stop the process at `spec` (see the helper)
    Kill,       // SIGKILL now
  };
  Kind kind = Kind::Flush;
  std::vector<std::pair<std::string, int>> items;
  std::uint64_t number = 0;
  std::string spec;
};

inline const char* kind_name(Op::Kind kind) {
  switch (kind) {
    case Op::Kind::Set: return "set";
    case Op::Kind::Batch: return "batch";
    case Op::Kind::Del: return "del";
    case Op::Kind::Meta: return "meta";
    case Op::Kind::Flush: return "flush";
    case Op::Kind::Compact: return "compact";
    case Op::Kind::Optimize: return "optimize";
    case Op::Kind::Threshold: return "threshold";
    case Op::Kind::EnableText: return "enable_text";
    case Op::Kind::Text: return "text";
    case Op::Kind::PlainText: return "plain_text";
    case Op::Kind::MetaText: return "meta_text";
    case Op::Kind::Search: return "search";
    case Op::Kind::Arm: return "arm";
    case Op::Kind::Kill: return "kill";
  }
  return "";
}

// "<kind> [number|spec] [id=value ...]" on one line.
inline std::string to_line(const Op& op) {
  std::ostringstream line;
  line << kind_name(op.kind);
  if (op.kind == Op::Kind::Threshold) line << ' ' << op.number;
  if (op.kind == Op::Kind::Arm) line << ' ' << op.spec;
  for (const auto& [id, value] : op.items) line << ' ' << id << '=' << value;
  return line.str();
}

inline std::optional<Op> from_line(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  Op op;
  bool known = false;
  for (int k = 0; k <= static_cast<int>(Op::Kind::Kill); ++k) {
    if (word == kind_name(static_cast<Op::Kind>(k))) {
      op.kind = static_cast<Op::Kind>(k);
      known = true;
    }
  }
  if (!known) return std::nullopt;
  if (op.kind == Op::Kind::Threshold && !(in >> op.number)) return std::nullopt;
  if (op.kind == Op::Kind::Arm && !(in >> op.spec)) return std::nullopt;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) return std::nullopt;
    op.items.emplace_back(word.substr(0, eq), std::stoi(word.substr(eq + 1)));
  }
  return op;
}

}  // namespace quorvex::store::crash
