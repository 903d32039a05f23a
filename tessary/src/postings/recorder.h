// The per-term records of a segment being written: each holds a byte stream
// in the indexing arena with the term's documents and, by the field's record
// option, its frequencies or positions (VInts; layouts in the comments of
// each recorder).
//
// Records are trivially copyable values kept in the term hash map and
// updated in place; their streams live in the indexing context's arena. A
// recorder belongs to the thread of its segment writer. Streams are written
// and read only within one process: a stream that does not decode is a
// broken invariant (InvariantViolation).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessary/common/doc_id.h"
#include "tessary/common/writer.h"
#include "tessary/stacker/expull.h"
#include "tessary/stacker/memory_arena.h"

namespace tessary::postings {

class FieldSerializer;

// Scratch buffers lent to the recorders while serializing; cleared, not
// reallocated, per term.
struct BufferLender {
  std::vector<std::uint8_t> buffer_u8;
  std::vector<std::uint32_t> buffer_u32;
};

// Documents only: per document VInt(doc - previous doc).
struct DocIdRecorder {
  static constexpr bool HAS_TERM_FREQ = false;

  ExpUnrolledLinkedList stack;
  DocId current_doc_ = 0;

  [[nodiscard]] DocId current_doc() const noexcept { return current_doc_; }
  void new_doc(DocId doc, MemoryArena& arena);
  void record_position(std::uint32_t, MemoryArena&) noexcept {}
  void close_doc(MemoryArena&) noexcept {}
  [[nodiscard]] std::optional<std::uint32_t> term_doc_freq() const noexcept { return std::nullopt; }
  [[nodiscard]] IoResult<void> serialize(const MemoryArena& arena, FieldSerializer& serializer,
                                         BufferLender& lender) const;
  // Appends the term's documents, in increasing order, to `docs`.
  void collect_docs(const MemoryArena& arena, BufferLender& lender, std::vector<DocId>& docs) const;
};

// Documents and frequencies: per document VInt(doc delta), and VInt(its
// frequency) once the next document of the term starts; the last
// document's frequency stays in `current_tf`.
struct TermFrequencyRecorder {
  static constexpr bool HAS_TERM_FREQ = true;

  ExpUnrolledLinkedList stack;
  DocId current_doc_ = 0;
  std::uint32_t current_tf = 0;
  std::uint32_t term_doc_freq_ = 0;

  [[nodiscard]] DocId current_doc() const noexcept { return current_doc_; }
  void new_doc(DocId doc, MemoryArena& arena);
  void record_position(std::uint32_t, MemoryArena&) noexcept { current_tf += 1; }
  void close_doc(MemoryArena& arena);
  [[nodiscard]] std::optional<std::uint32_t> term_doc_freq() const noexcept { return term_doc_freq_; }
  [[nodiscard]] IoResult<void> serialize(const MemoryArena& arena, FieldSerializer& serializer,
                                         BufferLender& lender) const;
  // Appends the term's documents, in increasing order, to `docs`.
  void collect_docs(const MemoryArena& arena, BufferLender& lender, std::vector<DocId>& docs) const;
};

// Documents and positions: per document VInt(doc delta), then VInt(position
// + 1) per occurrence, and VInt(0) once the next document starts.
struct TfAndPositionRecorder {
  static constexpr bool HAS_TERM_FREQ = true;

  ExpUnrolledLinkedList stack;
  DocId current_doc_ = 0;
  std::uint32_t term_doc_freq_ = 0;

  [[nodiscard]] DocId current_doc() const noexcept { return current_doc_; }
  void new_doc(DocId doc, MemoryArena& arena);
  void record_position(std::uint32_t position, MemoryArena& arena);
  void close_doc(MemoryArena& arena);
  [[nodiscard]] std::optional<std::uint32_t> term_doc_freq() const noexcept { return term_doc_freq_; }
  [[nodiscard]] IoResult<void> serialize(const MemoryArena& arena, FieldSerializer& serializer,
                                         BufferLender& lender) const;
  // Appends the term's documents, in increasing order, to `docs`.
  void collect_docs(const MemoryArena& arena, BufferLender& lender, std::vector<DocId>& docs) const;
};

static_assert(std::is_trivially_copyable_v<DocIdRecorder>);
static_assert(std::is_trivially_copyable_v<TermFrequencyRecorder>);
static_assert(std::is_trivially_copyable_v<TfAndPositionRecorder>);

}  // namespace tessary::postings
