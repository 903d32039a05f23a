// The in-memory inverted index of a segment being written: one postings
// writer per field records each occurrence of each term in the term's
// recorder, and `serialize_postings` replays every term, sorted, into the
// inverted index serializer.
//
// `IndexingContext` holds the term hash map (keys are `IndexingTerm`
// bytes, values the recorder records), the arena of the recorders' streams
// and the queue of text tokens not recorded yet (`queue_text`). Everything
// here belongs to the thread of one segment writer.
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

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/common/doc_id.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/postings/indexing_term.h"
#include "tessary/src/postings/inverted_index_serializer.h"
#include "tessary/src/postings/path_to_unordered_id.h"
#include "tessary/src/postings/recorder.h"
#include "tessary/src/schema/schema.h"
#include "tessary/stacker/arena_hashmap.h"
#include "tessary/stacker/expull.h"
#include "tessary/stacker/memory_arena.h"
#include "tessary/tokenizer-api/token_stream.h"

namespace tessary::postings {

// Tokens longer than this are not indexed.
inline constexpr std::size_t MAX_TOKEN_LEN = 65530;

class PostingsWriter;

// Text tokens waiting to be recorded, up to `CAPACITY` at a time, in the
// order they are to be recorded: each as its whole key (the term's prefix,
// then the token), its document, its position and the postings writer that
// records it, so that the look-ups of many tokens in the term hash map can
// overlap. One queue serves every field of a segment, so that the tokens
// reach the term map and the arenas in exactly the order of one recording
// per token, whatever the batching.
class TokenBatch {
 public:
  static constexpr std::size_t CAPACITY = 64;

  struct Pending {
    std::uint32_t offset;
    std::uint32_t len;
    std::uint32_t position;
    std::uint32_t hash;
    DocId doc;
    PostingsWriter* writer;
  };

  void clear() noexcept {
    keys_size_ = 0;
    pending_.clear();
    entry_bytes_ = 0;
  }
  // `record_bytes` is the size of the writer's recorder record.
  void push(PostingsWriter* writer, DocId doc, std::span<const std::uint8_t> prefix, std::string_view token,
            std::uint32_t position, std::size_t record_bytes) {
    const std::size_t offset = keys_size_;
    const std::size_t len = prefix.size() + token.size();
    if (keys_capacity_ - offset < len) grow_keys(len);
    std::uint8_t* out = keys_.get() + offset;
    copy_short(out, prefix.data(), prefix.size());
    copy_short(out + prefix.size(), reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
    keys_size_ = offset + len;
    pending_.push_back(
        Pending{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(len), position, 0, doc, writer});
    entry_bytes_ += 2 + len + record_bytes;
  }
  [[nodiscard]] bool full() const noexcept { return pending_.size() >= CAPACITY; }
  [[nodiscard]] bool empty() const noexcept { return pending_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return pending_.size(); }
  // The bytes of the term-map entries the queued tokens would make, were
  // every one a new term.
  [[nodiscard]] std::size_t entry_bytes() const noexcept { return entry_bytes_; }
  [[nodiscard]] std::span<Pending> pending() noexcept { return pending_; }
  [[nodiscard]] std::span<const std::uint8_t> key(const Pending& p) const noexcept {
    return {keys_.get() + p.offset, p.len};
  }

 private:
  // Keys are a few bytes: copied in words and a tail, which the compiler
  // keeps inline, rather than through a call per part.
  static void copy_short(std::uint8_t* out, const std::uint8_t* in, std::size_t n) noexcept {
    if (n > 32) {
      std::memcpy(out, in, n);
      return;
    }
    for (; n >= 8; n -= 8, in += 8, out += 8) std::memcpy(out, in, 8);
    if (n >= 4) {
      std::memcpy(out, in, 4);
      n -= 4, in += 4, out += 4;
    }
    if (n >= 2) {
      std::memcpy(out, in, 2);
      n -= 2, in += 2, out += 2;
    }
    if (n != 0) *out = *in;
  }
  void grow_keys(std::size_t len) {
    const std::size_t capacity = std::max<std::size_t>({2 * keys_capacity_, keys_size_ + len, 1024});
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (keys_size_ != 0) std::memcpy(grown.get(), keys_.get(), keys_size_);
    keys_ = std::move(grown);
    keys_capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> keys_;
  std::size_t keys_size_ = 0;
  std::size_t keys_capacity_ = 0;
  std::vector<Pending> pending_;
  std::size_t entry_bytes_ = 0;
};

// The term map starts small and doubles as terms arrive, so that a segment
// of a few documents does not clear a table sized for the whole memory
// budget. Its memory is nevertheless counted as at least `table_size`
// buckets, the size it used to start at: where a segment is full, and so
// which documents each segment holds, does not depend on how the table grew.
struct IndexingContext {
  explicit IndexingContext(std::size_t table_size)
      : term_index(ArenaHashMap::with_capacity(std::min(table_size, INITIAL_TERM_TABLE_SIZE))),
        counted_table_size(std::max<std::size_t>(1, std::bit_floor(table_size))) {}

  static constexpr std::size_t INITIAL_TERM_TABLE_SIZE = 1024;

  ArenaHashMap term_index;
  MemoryArena arena;
  PathToUnorderedId path_to_unordered_id;
  // Tokens that `queue_text` left for `flush_queued_tokens`.
  TokenBatch queued;
  // The fewest buckets the term map's memory is counted as.
  std::size_t counted_table_size;

  // The buckets the term map's memory is counted as.
  [[nodiscard]] std::size_t counted_table_slots() const noexcept {
    return std::max(term_index.capacity(), counted_table_size);
  }
  [[nodiscard]] std::size_t mem_usage() const noexcept {
    return term_index.memory_arena().mem_usage() + counted_table_slots() * sizeof(KeyValue) + arena.mem_usage();
  }
};

// At most how many bytes recording queued tokens allocates in the term
// map's arena (new entries) and in the recorders' arena (new blocks).
struct PendingGrowth {
  std::size_t entry_bytes = 0;
  std::size_t stream_bytes = 0;
};

// A token's recorder writes at most 15 bytes (three 5-byte numbers). The
// blocks they open are each full but the last, so they hold at most those
// 15 bytes (in at most four blocks of 1, 2, 4 and 8 bytes, each with its
// 4-byte link), then one block of at most the largest size.
inline constexpr std::size_t MAX_STREAM_GROWTH_PER_TOKEN = 15 + 4 * 4 + (std::size_t{1} << EXPULL_MAX_BLOCK_LOG2) + 4;

struct IndexingPosition {
  std::uint32_t num_tokens = 0;
  std::uint32_t end_position = 0;
};

// One term of the segment, as serialized: its field, its JSON path's
// ordered id (0 outside JSON fields), its bytes after the field (and path)
// prefix, and the address of its recorder record. `prefix` holds the first
// 8 of those bytes, big-endian and zero-padded, for the sort; the bytes are
// kept as pointer and length so that an entry stays 32 bytes.
struct TermEntry {
  TermEntry(Field field_, std::uint32_t ordered_path_id_, std::span<const std::uint8_t> bytes, Addr recorder_addr_)
      : field(field_),
        ordered_path_id(ordered_path_id_),
        prefix(prefix_of(bytes)),
        bytes_data(bytes.data()),
        bytes_len(static_cast<std::uint32_t>(bytes.size())),
        recorder_addr(recorder_addr_) {}

  [[nodiscard]] std::span<const std::uint8_t> term_bytes() const noexcept { return {bytes_data, bytes_len}; }

  // The first 8 bytes, big-endian and zero-padded: two terms whose
  // prefixes differ compare as their prefixes do.
  [[nodiscard]] static std::uint64_t prefix_of(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t out = 0;
    const std::size_t n = bytes.size() < 8 ? bytes.size() : 8;
    for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{bytes[i]} << (56 - 8 * i);
    return out;
  }

  Field field;
  std::uint32_t ordered_path_id = 0;
  std::uint64_t prefix = 0;
  const std::uint8_t* bytes_data = nullptr;
  std::uint32_t bytes_len = 0;
  Addr recorder_addr;
};
static_assert(sizeof(TermEntry) == 32);

// Orders terms by (field, path, bytes).
void sort_term_entries(std::vector<TermEntry>& entries);

// Where an accepted token of a text value goes: its position, and the
// value's end position widened to cover it. Tokens past MAX_TOKEN_LEN
// bytes, and those whose position would reach 2^32 - 1, are not accepted.
// In line: called per token, and an optional returned through a call is
// stored in two pieces and reloaded whole, a stall on every token.
[[nodiscard, gnu::always_inline]] inline std::optional<std::uint32_t> accept_token(
    const tokenizer_api::Token& token, const IndexingPosition& indexing_position, std::uint64_t& end_position) {
  constexpr std::uint64_t U32_MAX = 0xFFFFFFFFu;
  if (token.text.size() > MAX_TOKEN_LEN) return std::nullopt;
  // Computed wide: a pre-tokenized position may be anything.
  const std::uint64_t start =
      std::uint64_t{indexing_position.end_position} + std::min<std::uint64_t>(token.position, U32_MAX);
  if (start >= U32_MAX) return std::nullopt;
  end_position =
      std::max(end_position, std::min(start + std::min<std::uint64_t>(token.position_length, U32_MAX), U32_MAX));
  return static_cast<std::uint32_t>(start);
}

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
  // As `index_text`, except that the tokens may stay queued in `ctx.queued`
  // until `flush_queued_tokens`, so that the term-map look-ups of several
  // documents overlap. `indexing_position` is updated at once. Until the
  // flush, the queued tokens are missing from the term map and from
  // `mem_usage` (`queued_growth` bounds what they will add). Every other
  // recording call of a writer of `ctx` records them first, in order.
  virtual void queue_text(DocId doc, tokenizer_api::TokenStream& token_stream, IndexingTerm& term,
                          IndexingContext& ctx, IndexingPosition& indexing_position) {
    index_text(doc, token_stream, term, ctx, indexing_position);
  }
  // For `flush_queued_tokens`, on the tokens this writer queued: brings in
  // what recording the token of `hash` will touch, then records it.
  virtual void prefetch_queued(std::uint32_t /*hash*/, std::size_t /*key_len*/, const IndexingContext& /*ctx*/) const {}
  virtual void record_queued(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key,
                             std::uint32_t hash, IndexingContext& ctx);
  // Every subscribe so far.
  [[nodiscard]] virtual std::uint64_t total_num_tokens() const = 0;
  // Writes one term, given with all its bytes, whose recorder is at
  // `recorder_addr` (the text terms of a JSON field).
  [[nodiscard]] virtual IoResult<void> serialize_term(std::span<const std::uint8_t> term, Addr recorder_addr,
                                                      const IndexingContext& ctx, FieldSerializer& serializer,
                                                      BufferLender& lender);
  // Appends the documents of the term whose recorder is at `recorder_addr`,
  // in increasing order, to `docs` (not for JSON fields, whose terms carry
  // their paths).
  virtual void collect_docs(Addr recorder_addr, const IndexingContext& ctx, BufferLender& lender,
                            std::vector<DocId>& docs) const;
};

// Records every token queued in `ctx`, in order: hashes every key and
// brings in its bucket, then its entry, then the end of its stream, each
// pass waiting about one cache miss, before recording the tokens.
void flush_queued_tokens(IndexingContext& ctx);

// At most what recording the tokens queued in `ctx` allocates in each arena.
[[nodiscard]] PendingGrowth queued_growth(const IndexingContext& ctx) noexcept;

template <class R>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(DocId doc, std::uint32_t position, const IndexingTerm& term, IndexingContext& ctx) override {
    if (!ctx.queued.empty()) flush_queued_tokens(ctx);
    const std::span<const std::uint8_t> key = term.serialized_term();
    subscribe_hashed(doc, position, key, ArenaHashMap::hash_key(key), ctx);
  }

  // As the generic version, with the value's tokens recorded in batches
  // (see `flush_queued_tokens`).
  void index_text(DocId doc, tokenizer_api::TokenStream& token_stream, IndexingTerm& term, IndexingContext& ctx,
                  IndexingPosition& indexing_position) override {
    queue_text(doc, token_stream, term, ctx, indexing_position);
    flush_queued_tokens(ctx);
  }

  // A short value fills a small part of a batch: left queued, the next
  // documents' tokens join it and their cache misses overlap too.
  void queue_text(DocId doc, tokenizer_api::TokenStream& token_stream, IndexingTerm& term, IndexingContext& ctx,
                  IndexingPosition& indexing_position) override {
    const std::span<const std::uint8_t> prefix = term.serialized_term();
    std::uint64_t end_position = indexing_position.end_position;
    std::uint32_t count = 0;
    token_stream.process([&](const tokenizer_api::Token& token) {
      const std::optional<std::uint32_t> start = accept_token(token, indexing_position, end_position);
      if (!start) return;
      ctx.queued.push(this, doc, prefix, token.text, *start, sizeof(R));
      count += 1;
      if (ctx.queued.full()) flush_queued_tokens(ctx);
    });
    indexing_position.end_position = static_cast<std::uint32_t>(std::min<std::uint64_t>(end_position + 1, 0xFFFFFFFFu));
    indexing_position.num_tokens += count;
  }

  void prefetch_queued(std::uint32_t hash, std::size_t key_len, const IndexingContext& ctx) const override {
    // Only the stream's tail is wanted: read alone, not with the whole
    // record.
    if (const std::optional<Addr> value = ctx.term_index.peek_value_addr(hash, key_len)) {
      constexpr auto TAIL = static_cast<std::uint32_t>(offsetof(R, stack) + offsetof(ExpUnrolledLinkedList, tail));
      ctx.arena.prefetch(ctx.term_index.memory_arena().read<Addr>(value->offset(TAIL)));
    }
  }
  void record_queued(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key, std::uint32_t hash,
                     IndexingContext& ctx) override {
    subscribe_hashed(doc, position, key, hash, ctx);
  }

  void subscribe_hashed(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key, std::uint32_t hash,
                        IndexingContext& ctx) {
    total_num_tokens_ += 1;
    MemoryArena& arena = ctx.arena;
    ctx.term_index.update_or_create_hashed<R>(key, hash, [&](R& recorder, bool created) {
      if (created) {
        recorder.new_doc(doc, arena);
      } else if (recorder.current_doc() != doc) {
        recorder.close_doc(arena);
        recorder.new_doc(doc, arena);
      }
      recorder.record_position(position, arena);
    });
  }

  [[nodiscard]] IoResult<void> serialize(std::span<const TermEntry> entries, const std::vector<std::string>&,
                                         const IndexingContext& ctx, FieldSerializer& serializer) override {
    BufferLender lender;
    // Sorted terms visit their records, and those the streams, in arena
    // order that is anything but sequential: bring both in a few terms
    // ahead.
    constexpr std::size_t RECORD_AHEAD = 8;
    constexpr std::size_t STREAM_AHEAD = 2;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + RECORD_AHEAD < entries.size()) ctx.arena.prefetch(entries[i + RECORD_AHEAD].recorder_addr);
      if (i + STREAM_AHEAD < entries.size()) {
        ctx.arena.prefetch(ctx.term_index.read<R>(entries[i + STREAM_AHEAD].recorder_addr).stack.head);
      }
      TRY(serialize_one_term(entries[i].term_bytes(), entries[i].recorder_addr, ctx, serializer, lender));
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

  // The term map must hold every token (no `queue_text` left pending).
  void collect_docs(Addr recorder_addr, const IndexingContext& ctx, BufferLender& lender,
                    std::vector<DocId>& docs) const override {
    ctx.term_index.read<R>(recorder_addr).collect_docs(ctx.arena, lender, docs);
  }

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
