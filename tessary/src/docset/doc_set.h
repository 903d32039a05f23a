// The doc-set contract: an ascending walk over the document ids of one
// segment.
//
// A doc set is created positioned on its first document (`TERMINATED` when
// empty) and only moves forward; once it reports `TERMINATED` it stays
// there. `advance`, `doc` and `size_hint` are every implementation's own;
// the other operations have defaults here, written once as templates
// (`default_seek`, `default_fill_buffer`, ...) so that code holding a
// concrete final doc set by value runs them without virtual calls.
//
// Preconditions kept by callers: seek targets are at most `TERMINATED` and
// never below the current document, except for doc sets that say they
// accept it (the defaults return the current document without moving).
// `count` and `count_including_deleted` consume the set.
//
// A doc set belongs to one segment and one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tessary/common/doc_id.h"
#include "tessary/src/fastfield/alive_bitset.h"

namespace tessary::docset {

// The number of ids `fill_buffer` moves per call.
inline constexpr std::size_t COLLECT_BLOCK_BUFFER_LEN = 64;
using CollectBlock = std::array<DocId, COLLECT_BLOCK_BUFFER_LEN>;

// The answer of `seek_danger`: either the set is now on the target
// (`Found`), or the target is not in the set and no member lies strictly
// between it and `lower_bound`. After the latter the set's position is
// unspecified until it is moved again to a target of at least `lower_bound`.
class SeekDangerResult {
 public:
  [[nodiscard]] static constexpr SeekDangerResult found() noexcept { return SeekDangerResult(true, 0); }
  [[nodiscard]] static constexpr SeekDangerResult seek_lower_bound(DocId bound) noexcept {
    return SeekDangerResult(false, bound);
  }
  [[nodiscard]] constexpr bool is_found() const noexcept { return found_; }
  // Meaningful only when !is_found().
  [[nodiscard]] constexpr DocId lower_bound() const noexcept { return lower_bound_; }
  friend constexpr bool operator==(SeekDangerResult, SeekDangerResult) noexcept = default;

 private:
  constexpr SeekDangerResult(bool found, DocId bound) noexcept : found_(found), lower_bound_(bound) {}
  bool found_;
  DocId lower_bound_;
};

// The default loops, for any type with `doc` and `advance`.
template <class D>
DocId default_seek(D& docset, DocId target) {
  DocId doc = docset.doc();
  while (doc < target) doc = docset.advance();
  return doc;
}

template <class D>
SeekDangerResult default_seek_danger(D& docset, DocId target) {
  if (target >= TERMINATED) return SeekDangerResult::seek_lower_bound(target);
  DocId doc = docset.doc();
  if (doc < target) doc = docset.seek(target);
  return doc == target ? SeekDangerResult::found() : SeekDangerResult::seek_lower_bound(doc);
}

template <class D>
std::size_t default_fill_buffer(D& docset, CollectBlock& buffer) {
  if (docset.doc() == TERMINATED) return 0;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = docset.doc();
    if (docset.advance() == TERMINATED) return i + 1;
  }
  return buffer.size();
}

// A document at or beyond the set's max_value does not exist in the
// segment (only damaged postings hold one), so it is not counted rather than
// looked up outside the set.
template <class D>
std::uint32_t default_count(D& docset, const fastfield::AliveBitSet& alive_bitset) {
  const std::uint32_t max_value = alive_bitset.bitset().max_value();
  std::uint32_t count = 0;
  for (DocId doc = docset.doc(); doc != TERMINATED; doc = docset.advance()) {
    if (doc < max_value && alive_bitset.is_alive(doc)) ++count;
  }
  return count;
}

template <class D>
std::uint32_t default_count_including_deleted(D& docset) {
  std::uint32_t count = 0;
  for (DocId doc = docset.doc(); doc != TERMINATED; doc = docset.advance()) ++count;
  return count;
}

class DocSet {
 public:
  DocSet() = default;
  DocSet(const DocSet&) = default;
  DocSet& operator=(const DocSet&) = default;
  DocSet(DocSet&&) = default;
  DocSet& operator=(DocSet&&) = default;
  virtual ~DocSet() = default;

  // The next document, or TERMINATED.
  virtual DocId advance() = 0;
  // The first document at or after target.
  virtual DocId seek(DocId target) { return default_seek(*this, target); }
  virtual SeekDangerResult seek_danger(DocId target) { return default_seek_danger(*this, target); }
  // Copies up to 64 documents, the current one first, and moves past them;
  // returns how many.
  virtual std::size_t fill_buffer(CollectBlock& buffer) { return default_fill_buffer(*this, buffer); }
  [[nodiscard]] virtual DocId doc() const = 0;
  [[nodiscard]] virtual std::uint32_t size_hint() const = 0;
  [[nodiscard]] virtual std::uint64_t cost() const { return size_hint(); }
  // The documents from the current one on that are alive in the set.
  // Consumes the doc set.
  virtual std::uint32_t count(const fastfield::AliveBitSet& alive_bitset) {
    return default_count(*this, alive_bitset);
  }
  // Every document from the current one on. Consumes the doc set.
  virtual std::uint32_t count_including_deleted() { return default_count_including_deleted(*this); }
};

}  // namespace tessary::docset
