// The in-memory inverted index of a segment being written: one postings
// writer per field records each occurrence of each term in the term's
// recorder, and `serialize_postings` replays every term, sorted, into the
// inverted index serializer.
//
// `IndexingContext` holds the term hash map (keys are `IndexingTerm`
// bytes, values the recorder records) and the arena of the recorders'
// streams. Everything here belongs to the thread of one segment writer.
//
// Text positions: a text value's tokens are at end_position + the token's
// position, and each value ends one position after its last token. A token
// whose position would reach 2^32 - 1 is skipped like an over-long token
// (no posting, not counted): position + 1 is stored, and 0 marks the end of
// a document's positions. `end_position` saturates at 2^32 - 1.
//
// Errors: those of the serializer and of opening field norm readers,
// returned unchanged. A recorder stream that does not decode is a broken
// invariant.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessary/src/docset/doc_id.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/postings/indexing_term.h"
#include "tessary/src/postings/inverted_index_serializer.h"
#include "tessary/src/postings/path_to_unordered_id.h"
#include "tessary/src/postings/recorder.h"
#include "tessary/src/schema/schema.h"
#include "tessary/stacker/arena_hashmap.h"
#include "tessary/stacker/memory_arena.h"
#include "tessary/tokenizer-api/token_stream.h"

namespace tessary::postings {

// Tokens longer than this are not indexed.
inline constexpr std::size_t MAX_TOKEN_LEN = 65530;

struct IndexingContext {
  explicit IndexingContext(std::size_t table_size) : term_index(ArenaHashMap::with_capacity(table_size)) {}

  ArenaHashMap term_index;
  MemoryArena arena;
  PathToUnorderedId path_to_unordered_id;

  [[nodiscard]] std::size_t mem_usage() const noexcept { return term_index.mem_usage() + arena.mem_usage(); }
};

struct IndexingPosition {
  std::uint32_t num_tokens = 0;
  std::uint32_t end_position = 0;
};

// One term of the segment, as serialized: its field, its JSON path's
// ordered id (0 outside JSON fields), its bytes after the field (and path)
// prefix, and the address of its recorder record.
struct TermEntry {
  Field field;
  std::uint32_t ordered_path_id = 0;
  std::span<const std::uint8_t> term_bytes;
  Addr recorder_addr;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of `term` in `doc`; documents come in
  // increasing order.
  virtual void subscribe(DocId doc, std::uint32_t position, const IndexingTerm& term, IndexingContext& ctx) = 0;
  // Writes the field's terms, in order, into `serializer`.
  [[nodiscard]] virtual IoResult<void> serialize(std::span<const TermEntry> entries,
                                                 const std::vector<std::string>& ordered_id_to_path,
                                                 const IndexingContext& ctx, FieldSerializer& serializer) = 0;
  // Subscribes every accepted token of one text value. `term` holds the
  // field prefix on entry and holds exactly that again on return.
  virtual void index_text(DocId doc, tokenizer_api::TokenStream& token_stream, IndexingTerm& term,
                          IndexingContext& ctx, IndexingPosition& indexing_position);
  // Every subscribe so far.
  [[nodiscard]] virtual std::uint64_t total_num_tokens() const = 0;
  // Writes one term, given with all its bytes, whose recorder is at
  // `recorder_addr` (the text terms of a JSON field).
  [[nodiscard]] virtual IoResult<void> serialize_term(std::span<const std::uint8_t> term, Addr recorder_addr,
                                                      const IndexingContext& ctx, FieldSerializer& serializer,
                                                      BufferLender& lender);
};

template <class R>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(DocId doc, std::uint32_t position, const IndexingTerm& term, IndexingContext& ctx) override {
    total_num_tokens_ += 1;
    MemoryArena& arena = ctx.arena;
    (void)ctx.term_index.mutate_or_create<R>(term.serialized_term(), [&](std::optional<R> existing) {
      R recorder = existing.value_or(R{});
      if (!existing) {
        recorder.new_doc(doc, arena);
      } else if (recorder.current_doc() != doc) {
        recorder.close_doc(arena);
        recorder.new_doc(doc, arena);
      }
      recorder.record_position(position, arena);
      return recorder;
    });
  }

  [[nodiscard]] IoResult<void> serialize(std::span<const TermEntry> entries, const std::vector<std::string>&,
                                         const IndexingContext& ctx, FieldSerializer& serializer) override {
    BufferLender lender;
    for (const TermEntry& entry : entries) {
      TRY(serialize_one_term(entry.term_bytes, entry.recorder_addr, ctx, serializer, lender));
    }
    return {};
  }

  [[nodiscard]] IoResult<void> serialize_term(std::span<const std::uint8_t> term, Addr recorder_addr,
                                              const IndexingContext& ctx, FieldSerializer& serializer,
                                              BufferLender& lender) override {
    return serialize_one_term(term, recorder_addr, ctx, serializer, lender);
  }

  static IoResult<void> serialize_one_term(std::span<const std::uint8_t> term, Addr addr, const IndexingContext& ctx,
                                           FieldSerializer& serializer, BufferLender& lender) {
    const R recorder = ctx.term_index.read<R>(addr);
    TRY(serializer.new_term(term, recorder.term_doc_freq().value_or(0), R::HAS_TERM_FREQ));
    TRY(recorder.serialize(ctx.arena, serializer, lender));
    return serializer.close_term();
  }

  [[nodiscard]] std::uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  std::uint64_t total_num_tokens_ = 0;
};

// The postings writer of a JSON object field: text leaves go to a writer of
// the field's record option, every other leaf to a writer of documents
// only. Terms are written as path, 0x00, type byte, value; the path's 0x00
// bytes (never produced by the JSON indexing) are written as '0'.
class JsonPostingsWriter final : public PostingsWriter {
 public:
  explicit JsonPostingsWriter(std::unique_ptr<PostingsWriter> str_posting_writer)
      : str_posting_writer_(std::move(str_posting_writer)) {}

  void subscribe(DocId doc, std::uint32_t position, const IndexingTerm& term, IndexingContext& ctx) override {
    non_str_posting_writer_.subscribe(doc, position, term, ctx);
  }
  void index_text(DocId doc, tokenizer_api::TokenStream& token_stream, IndexingTerm& term, IndexingContext& ctx,
                  IndexingPosition& indexing_position) override {
    str_posting_writer_->index_text(doc, token_stream, term, ctx, indexing_position);
  }
  [[nodiscard]] IoResult<void> serialize(std::span<const TermEntry> entries,
                                         const std::vector<std::string>& ordered_id_to_path,
                                         const IndexingContext& ctx, FieldSerializer& serializer) override;
  [[nodiscard]] std::uint64_t total_num_tokens() const override {
    return str_posting_writer_->total_num_tokens() + non_str_posting_writer_.total_num_tokens();
  }

 private:
  std::unique_ptr<PostingsWriter> str_posting_writer_;
  SpecializedPostingsWriter<DocIdRecorder> non_str_posting_writer_;
};

// The postings writer of every field, indexed by field id, by the field's
// type and record option: text and JSON object fields record documents,
// frequencies or positions; every other type records documents.
class PerFieldPostingsWriter {
 public:
  [[nodiscard]] static PerFieldPostingsWriter for_schema(const Schema& schema);
  [[nodiscard]] PostingsWriter& get_for_field(Field field) { return *per_field_postings_writers_.at(field.field_id()); }
  [[nodiscard]] const PostingsWriter& get_for_field(Field field) const {
    return *per_field_postings_writers_.at(field.field_id());
  }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> per_field_postings_writers_;
};

// Sorts the segment's terms by (field, path, bytes) and writes each field
// that has terms: its token count, its field norm reader when the segment
// has norms for it, then its terms.
[[nodiscard]] TessaryResult<void> serialize_postings(const IndexingContext& ctx, const Schema& schema,
                                                     PerFieldPostingsWriter& per_field_postings_writers,
                                                     const fieldnorm::FieldNormReaders& fieldnorm_readers,
                                                     InvertedIndexSerializer& serializer);

}  // namespace tessary::postings
