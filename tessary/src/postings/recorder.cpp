#include "tessary/src/postings/recorder.h"

#include "src/common/invariant.h"
#include "tessary/common/vint.h"
#include "tessary/src/postings/inverted_index_serializer.h"

namespace tessary::postings {

namespace {

void write_vint(ExpUnrolledLinkedList& stack, MemoryArena& arena, std::uint32_t value) {
  ExpUnrolledLinkedListWriter(stack, arena).write_u32_vint(value);
}

// Reads the streams written above, a few numbers per posting: decodes as
// `read_u32_vint` does (the same failure for a number without its last
// byte), inline and in one pass.
class StreamReader {
 public:
  explicit StreamReader(std::span<const std::uint8_t> bytes) noexcept
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  [[nodiscard]] bool empty() const noexcept { return p_ == end_; }

  std::uint32_t next() {
    std::uint64_t value = 0;
    const std::size_t available = static_cast<std::size_t>(end_ - p_);
    const std::size_t limit = available < VINT_MAX_LEN_U32 ? available : VINT_MAX_LEN_U32;
    for (std::size_t i = 0; i < limit; ++i) {
      const std::uint8_t byte = p_[i];
      value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte & 0x80) {
        p_ += i + 1;
        return static_cast<std::uint32_t>(value);
      }
    }
    quorvex::fail_invariant("Corrupted data. Invalid VInt 32");
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// A recorded stream: read where it lies when it fits in one block, else
// copied whole into the lender's buffer.
StreamReader read_recorded(const ExpUnrolledLinkedList& stack, const MemoryArena& arena, BufferLender& lender) {
  if (const std::optional<std::span<const std::uint8_t>> bytes = stack.in_one_block(arena)) return StreamReader(*bytes);
  lender.buffer_u8.clear();
  stack.read_to_end(arena, lender.buffer_u8);
  return StreamReader(lender.buffer_u8);
}

// Appends the documents of a recorded stream in order; `skip_rest` consumes
// what a document records after its id.
template <class SkipRest>
void collect_recorded_docs(const ExpUnrolledLinkedList& stack, const MemoryArena& arena, BufferLender& lender,
                           std::vector<DocId>& docs, SkipRest skip_rest) {
  StreamReader bytes = read_recorded(stack, arena, lender);
  DocId doc = 0;
  while (!bytes.empty()) {
    doc += bytes.next();
    docs.push_back(doc);
    skip_rest(bytes);
  }
}

}  // namespace

void DocIdRecorder::new_doc(DocId doc, MemoryArena& arena) {
  write_vint(stack, arena, doc - current_doc_);
  current_doc_ = doc;
}

IoResult<void> DocIdRecorder::serialize(const MemoryArena& arena, FieldSerializer& serializer,
                                        BufferLender& lender) const {
  StreamReader bytes = read_recorded(stack, arena, lender);
  DocId doc = 0;
  while (!bytes.empty()) {
    doc += bytes.next();
    serializer.write_doc(doc, 0, {});
  }
  return {};
}

void DocIdRecorder::collect_docs(const MemoryArena& arena, BufferLender& lender, std::vector<DocId>& docs) const {
  collect_recorded_docs(stack, arena, lender, docs, [](StreamReader&) {});
}

void TermFrequencyRecorder::new_doc(DocId doc, MemoryArena& arena) {
  term_doc_freq_ += 1;
  write_vint(stack, arena, doc - current_doc_);
  current_doc_ = doc;
  current_tf = 0;
}

void TermFrequencyRecorder::close_doc(MemoryArena& arena) { write_vint(stack, arena, current_tf); }

IoResult<void> TermFrequencyRecorder::serialize(const MemoryArena& arena, FieldSerializer& serializer,
                                                BufferLender& lender) const {
  StreamReader bytes = read_recorded(stack, arena, lender);
  DocId doc = 0;
  while (!bytes.empty()) {
    doc += bytes.next();
    const std::uint32_t tf = bytes.empty() ? current_tf : bytes.next();
    serializer.write_doc(doc, tf, {});
  }
  return {};
}

void TermFrequencyRecorder::collect_docs(const MemoryArena& arena, BufferLender& lender,
                                         std::vector<DocId>& docs) const {
  // The last document's frequency is not in the stream yet.
  collect_recorded_docs(stack, arena, lender, docs, [](StreamReader& bytes) {
    if (!bytes.empty()) (void)bytes.next();
  });
}

void TfAndPositionRecorder::new_doc(DocId doc, MemoryArena& arena) {
  term_doc_freq_ += 1;
  write_vint(stack, arena, doc - current_doc_);
  current_doc_ = doc;
}

void TfAndPositionRecorder::record_position(std::uint32_t position, MemoryArena& arena) {
  // Positions reach here below 2^32 - 1 (the text indexing skips the rest),
  // so position + 1 never becomes 0, the end-of-document marker.
  write_vint(stack, arena, position + 1);
}

void TfAndPositionRecorder::close_doc(MemoryArena& arena) { write_vint(stack, arena, 0); }

IoResult<void> TfAndPositionRecorder::serialize(const MemoryArena& arena, FieldSerializer& serializer,
                                                BufferLender& lender) const {
  StreamReader bytes = read_recorded(stack, arena, lender);
  DocId doc = 0;
  while (!bytes.empty()) {
    doc += bytes.next();
    lender.buffer_u32.clear();
    std::uint32_t previous = 1;
    while (!bytes.empty()) {
      const std::uint32_t v = bytes.next();
      if (v == 0) break;
      lender.buffer_u32.push_back(v - previous);
      previous = v;
    }
    serializer.write_doc(doc, static_cast<std::uint32_t>(lender.buffer_u32.size()), lender.buffer_u32);
  }
  return {};
}

void TfAndPositionRecorder::collect_docs(const MemoryArena& arena, BufferLender& lender,
                                         std::vector<DocId>& docs) const {
  // Positions up to the document's 0, absent after the last document.
  collect_recorded_docs(stack, arena, lender, docs, [](StreamReader& bytes) {
    while (!bytes.empty() && bytes.next() != 0) {
    }
  });
}

}  // namespace tessary::postings
