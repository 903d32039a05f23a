// Indexing the values of a JSON object field, and typing the text of a
// JSON term given by a user.
//
// `index_json_value` turns every leaf of a value into terms under the
// leaf's path (keys joined by 0x01): text leaves are tokenized with the
// field's analyzer and get positions that run per path across the field's
// values in one document; every other leaf is one typed term at position 0.
// Null gives nothing; a key holding 0x00 is skipped with its subtree; a
// non-finite float gives nothing and allocates no path id. Facets, bytes,
// IP addresses and pre-tokenized texts inside a JSON field are skipped and
// the rest of the document is kept. The walk uses an explicit stack, so
// nesting depth costs heap, not the worker's stack, and terms and positions
// are those of a depth-first visit in document order.
//
// Belongs to the thread of the segment writer that owns the arguments.
// `convert_to_fast_value_and_append_to_json_term` is pure; a term that is
// not a JSON path term with an empty value is a caller bug
// (InvariantViolation).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "src/common/saturating_cast.h"
#include "tessary/common/json_path_writer.h"
#include "tessary/src/document/value.h"
#include "tessary/src/postings/postings_writer.h"
#include "tessary/src/schema/term.h"
#include "tessary/src/tokenizer/text_analyzer.h"

namespace tessary::core {

using postings::IndexingContext;
using postings::IndexingPosition;
using postings::IndexingTerm;
using postings::PostingsWriter;

// The text positions of each JSON path in the current document; cleared
// once per JSON field and document.
class IndexingPositionsPerPath {
 public:
  [[nodiscard]] IndexingPosition& get_position_from_id(std::uint32_t id) { return positions_per_path_[id]; }
  void clear() { positions_per_path_.clear(); }

 private:
  absl::flat_hash_map<std::uint32_t, IndexingPosition> positions_per_path_;
};

namespace json_detail {

// Cuts `term` to its field prefix and appends the path's id.
void set_path_id(IndexingTerm& term, std::uint32_t path_id);
// Appends a float leaf: integral values as 'i' (magnitude up to 2^63,
// saturating) or 'u' (0 up to 2^64, saturating), others as 'f'.
void append_float(IndexingTerm& term, double value);

template <class T>
const auto& deref(const T& item) {
  if constexpr (std::is_pointer_v<T>) {
    return *item;
  } else {
    return item;
  }
}

template <class ArrayIter, class ObjectIter>
struct Frame {
  std::variant<ArrayIter, ObjectIter> iter;
  bool pushed_key;
};

}  // namespace json_detail

template <document::Value V>
void index_json_value(DocId doc, const V& value, tokenizer::TextAnalyzer& text_analyzer, IndexingTerm& term_buffer,
                      JsonPathWriter& json_path_writer, PostingsWriter& postings_writer, IndexingContext& ctx,
                      IndexingPositionsPerPath& positions_per_path) {
  using RefValue = decltype(value.as_value());
  using Leaf = document::ReferenceValueLeaf;
  using ArrayIter = std::variant_alternative_t<1, typename RefValue::Variant>;
  using ObjectIter = std::variant_alternative_t<2, typename RefValue::Variant>;
  using Frame = json_detail::Frame<ArrayIter, ObjectIter>;

  const auto path_id = [&] {
    return ctx.path_to_unordered_id.get_or_allocate_unordered_id(json_path_writer.as_str());
  };
  const auto index_leaf = [&](const Leaf& leaf) {
    const auto& v = leaf.variant();
    if (const auto* text = std::get_if<std::string_view>(&v)) {
      auto stream = text_analyzer.token_stream(*text);
      const std::uint32_t id = path_id();
      json_detail::set_path_id(term_buffer, id);
      const std::uint8_t code = to_code(Type::Str);
      term_buffer.append_bytes(std::span<const std::uint8_t>(&code, 1));
      postings_writer.index_text(doc, stream, term_buffer, ctx, positions_per_path.get_position_from_id(id));
      return;
    }
    if (const auto* f = std::get_if<double>(&v)) {
      if (!std::isfinite(*f)) return;
      json_detail::set_path_id(term_buffer, path_id());
      json_detail::append_float(term_buffer, *f);
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      json_detail::set_path_id(term_buffer, path_id());
      if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        term_buffer.append_type_and_fast_value(static_cast<std::int64_t>(*u));
      } else {
        term_buffer.append_type_and_fast_value(*u);
      }
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      json_detail::set_path_id(term_buffer, path_id());
      term_buffer.append_type_and_fast_value(*i);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      json_detail::set_path_id(term_buffer, path_id());
      term_buffer.append_type_and_fast_value(*b);
    } else if (const auto* d = std::get_if<DateTime>(&v)) {
      json_detail::set_path_id(term_buffer, path_id());
      term_buffer.append_type_and_fast_value(d->truncate(DateTimePrecision::Seconds));
    } else {
      // Null gives nothing; facets, bytes, IP addresses and pre-tokenized
      // texts have no JSON term form and are skipped.
      return;
    }
    postings_writer.subscribe(doc, 0, term_buffer, ctx);
  };

  std::vector<Frame> stack;
  // Visits one value: a leaf at once, a container by pushing its iterator.
  // `pushed_key` says whether a key was pushed on the path for it.
  const auto visit = [&](RefValue ref, bool pushed_key) {
    if (const Leaf* leaf = ref.as_leaf()) {
      index_leaf(*leaf);
      if (pushed_key) json_path_writer.pop();
    } else if (ArrayIter* array = ref.as_array()) {
      stack.push_back(Frame{std::move(*array), pushed_key});
    } else if (ObjectIter* object = ref.as_object()) {
      stack.push_back(Frame{std::move(*object), pushed_key});
    }
  };
  visit(value.as_value(), false);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (auto* array = std::get_if<ArrayIter>(&top.iter)) {
      auto item = array->next();
      if (item) {
        visit(json_detail::deref(*item).as_value(), false);
        continue;
      }
    } else if (auto* object = std::get_if<ObjectIter>(&top.iter)) {
      auto entry = object->next();
      if (entry) {
        const std::string_view key = entry->first;
        if (key.find('\0') != std::string_view::npos) continue;
        json_path_writer.push(key);
        visit(json_detail::deref(entry->second).as_value(), true);
        continue;
      }
    }
    const bool pushed_key = top.pushed_key;
    stack.pop_back();
    if (pushed_key) json_path_writer.pop();
  }
}

// The term with the typed value that `text` reads as (an RFC 3339 date, an
// i64, a u64, a float, "true"/"false", tried in this order), or none.
// Precondition: `term` is a JSON term whose value bytes are its path and the
// end-of-path byte 0x00, nothing after.
[[nodiscard]] std::optional<Term> convert_to_fast_value_and_append_to_json_term(const Term& term,
                                                                               std::string_view text,
                                                                               bool truncate_date_for_search);

}  // namespace tessary::core
