/*
 * Builds one segment in memory from documents and then writes it out. Each added document goes to
 * the fast fields, then has its values grouped by field and turned into terms, then goes to the
 * document store; max_doc_ is its id throughout and moves on last. Text tokens are only queued at
 * first, so whatever reads the term map or the exact memory use has to flush them beforehand.
 * Finalizing flushes too, then writes field norms before postings, because the postings are
 * serialized with the norms read back from the segment.
 */
#include "tessary/src/indexer/segment_writer.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"
#include "tessary/src/schema/type.h"
#include "tessary/src/tokenizer/pre_tokenized.h"

namespace tessary::indexer {
namespace {

using Kind = FieldType::Kind;

constexpr std::size_t SLOT_BYTES = 8;
constexpr std::size_t INITIAL_DOC_OPSTAMPS_CAPACITY = 1000;

// The value type named in "Expected a {} for field {}", by field kind.
std::string_view value_type_name(Kind kind) {
  // Indexed by the numeric value of the kind, so the order and number of names must follow the
  // enumerators of FieldType::Kind.
  static constexpr std::array<std::string_view, 10> NAMES = {"Str",   "U64",   "I64",   "F64",  "Bool",
                                                            "Date",  "Facet", "Bytes", "Json", "IpAddr"};
  return NAMES[static_cast<std::size_t>(kind)];
}

TessaryError type_mismatch(const FieldEntry& entry) {
  return TessaryError::schema_error(fmt::format("Expected a {} for field {}", value_type_name(entry.field_type().kind()),
                                                quorvex::debug_str(entry.name())));
}

void append_u64_be(postings::IndexingTerm& term, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  // Highest byte first, so that comparing the bytes orders terms as the numbers: 258 becomes 0, 0,
  // 0, 0, 0, 0, 1, 2 and sorts after 255, which ends in 0, 255.
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  term.append_bytes(bytes);
}

// Appends the value bytes of a typed field's value, or returns false when
// the value is not of the field's type.
bool append_typed_value(Kind kind, const document::CompactReferenceValue& value, postings::IndexingTerm& term) {
  switch (kind) {
    case Kind::U64:
      // The comma operator runs the append and then yields true. A value of another type falls to
      // the next line with the term untouched.
      if (const auto v = value.as_u64()) return append_u64_be(term, *v), true;
      return false;
    case Kind::I64:
      // Signed numbers, and floats below, are first mapped to unsigned ones in the same order;
      // their raw bits would put negative values after positive ones.
      if (const auto v = value.as_i64()) return append_u64_be(term, i64_to_u64(*v)), true;
      return false;
    case Kind::F64:
      if (const auto v = value.as_f64()) return append_u64_be(term, f64_to_u64(*v)), true;
      return false;
    case Kind::Bool:
      if (const auto v = value.as_bool()) return append_u64_be(term, *v ? 1 : 0), true;
      return false;
    case Kind::Date:
      // Whole seconds, toward zero, whatever precision the field keeps.
      if (const auto v = value.as_datetime()) {
        // Dates within the same second share one term: 1.2 s and 1.9 s after the epoch both give
        // 1,000,000,000 ns.
        return append_u64_be(term, i64_to_u64(v->truncate(DateTimePrecision::Seconds).into_timestamp_nanos())), true;
      }
      return false;
    case Kind::Bytes:
      if (const auto v = value.as_bytes()) return term.append_bytes(*v), true;
      return false;
    case Kind::IpAddr:
      if (const auto v = value.as_ip_addr()) return term.append_bytes(v->octets), true;
      return false;
    // Text, facet and JSON fields have their own branches in index_field and do not get here.
    default:
      return false;
  }
}

// At most how much `arena` grows when it allocates `bytes` more, no single
// allocation above `max_allocation` bytes: nothing while they fit in its
// last page; else every page it starts, but the last one, is left holding
// more than PAGE_SIZE - max_allocation of them.
std::size_t arena_growth(const MemoryArena& arena, std::size_t bytes, std::size_t max_allocation) {
  if (bytes <= arena.free_in_last_page()) return 0;
  // With max_allocation at half a page, each page left behind holds more than half a page of data,
  // so one page's worth of bytes counts as 1 / 0.5 + 1 = 3 pages. max_allocation must stay below
  // PAGE_SIZE, or the divisor is no longer positive.
  return (bytes / (PAGE_SIZE - max_allocation) + 1) * PAGE_SIZE;
}

// At most how much the counted table of `ctx` grows with `entries` more
// entries: it doubles while it is not more than twice as large as its
// entries.
std::size_t table_growth(const postings::IndexingContext& ctx, std::size_t entries) {
  const std::size_t counted = ctx.counted_table_slots();
  // With 1,024 counted slots, 500 entries and 100 more to come, 2 * 600 = 1,200 is not below
  // 1,024, so the table doubles once to 2,048 and the growth is 1,024 slots. The starting count
  // must be above zero for the doubling to end.
  std::size_t slots = counted;
  while (slots <= 2 * (ctx.term_index.len() + entries)) slots *= 2;
  return (slots - counted) * sizeof(KeyValue);
}

}  // namespace

TessaryResult<std::size_t> compute_initial_table_size(std::size_t per_thread_memory_budget) {
  const std::size_t bound = per_thread_memory_budget / 3;
  // Tries sizes from the largest down. A budget of 3,000,000 gives a bound of 1,000,000: 2^17
  // slots need 1,048,576 bytes, too many, so 2^16 with 524,288 is taken. The comparison is strict,
  // so a budget of 24,578 (bound 8,192) fails even for 2^10 slots, while 24,579 passes.
  for (int k = 19; k >= 10; --k) {
    const std::size_t slots = std::size_t{1} << k;
    if (slots * SLOT_BYTES < bound) return slots;
  }
  return quorvex::make_error(TessaryError::invalid_argument(
      fmt::format("per thread memory budget (={}) is too small. Raise the memory budget or lower the number of "
                  "threads.",
                  per_thread_memory_budget)));
}

// Members are initialized in the order the class declares them, not the order listed here. schema_
// is declared last, so the field norms writer still reads the schema before it is moved from;
// declaring schema_ earlier would break that.
SegmentWriter::SegmentWriter(Schema schema, std::size_t table_size, SegmentSerializer serializer,
                             postings::PerFieldPostingsWriter writers,
                             std::vector<tokenizer::TextAnalyzer> analyzers,
                             fastfield::FastFieldsWriter fast_field_writers)
    : ctx_(std::make_unique<postings::IndexingContext>(table_size)),
      per_field_postings_writers_(std::move(writers)),
      segment_serializer_(std::move(serializer)),
      fast_field_writers_(std::move(fast_field_writers)),
      fieldnorms_writer_(fieldnorm::FieldNormsWriter::for_schema(schema)),
      per_field_text_analyzers_(std::move(analyzers)),
      schema_(std::move(schema)) {
  doc_opstamps_.reserve(INITIAL_DOC_OPSTAMPS_CAPACITY);
}

TessaryResult<SegmentWriter> SegmentWriter::for_segment(std::size_t memory_budget_in_bytes, Segment segment) {
  const Index& index = segment.index();
  Schema schema = index.schema();
  const tokenizer::TokenizerManager tokenizers = index.tokenizers();
  const tokenizer::TokenizerManager fast_field_tokenizers = index.fast_field_tokenizers();
  // Computed before the serializer is created, so a budget that is too small is refused before the
  // segment's files are touched.
  ASSIGN_OR_RETURN(const std::size_t table_size, compute_initial_table_size(memory_budget_in_bytes));
  ASSIGN_OR_RETURN(SegmentSerializer serializer, SegmentSerializer::for_segment(segment));
  postings::PerFieldPostingsWriter writers = postings::PerFieldPostingsWriter::for_schema(schema);

  std::vector<tokenizer::TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  // One analyzer per schema field, even for fields that are never tokenized, because index_field
  // picks them by field id. Skipping a field would shift the analyzers of those after it. Fields
  // without a tokenizer of their own take "default", so that name must be registered as soon as
  // one such field exists.
  for (const auto& [field, entry] : schema.fields()) {
    std::string_view name = "default";
    const FieldType& type = entry->field_type();
    if (const TextOptions* text = type.text_options(); text && text->get_indexing_options()) {
      name = text->get_indexing_options()->tokenizer();
    } else if (const JsonObjectOptions* json = type.json_object_options();
               json && json->get_text_indexing_options()) {
      name = json->get_text_indexing_options()->tokenizer();
    }
    std::optional<tokenizer::TextAnalyzer> analyzer = tokenizers.get(name);
    if (!analyzer) {
      return quorvex::make_error(
          TessaryError::schema_error(fmt::format("Error getting tokenizer for field: {}", entry->name())));
    }
    analyzers.push_back(std::move(*analyzer));
  }

  ASSIGN_OR_RETURN(fastfield::FastFieldsWriter fast_field_writers,
                   fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(schema, fast_field_tokenizers));
  return SegmentWriter(std::move(schema), table_size, std::move(serializer), std::move(writers),
                       std::move(analyzers), std::move(fast_field_writers));
}

TessaryResult<void> SegmentWriter::add_document(const AddOperation& add_operation) {
  // The opstamp's place in this vector is the document id. If a later step fails, the entry stays
  // while max_doc_ does not advance, so the two no longer agree and the writer cannot go on.
  doc_opstamps_.push_back(add_operation.opstamp);
  TRY(fast_field_writers_.add_document(add_operation.document));
  try {
    TRY(index_document(add_operation.document));
  } catch (const quorvex::InvariantViolation& e) {
    // The postings arena refused a page: this segment can take no more.
    return quorvex::make_error(TessaryError::internal_error(e.what()));
  }
  TRY(segment_serializer_.store_writer().store(add_operation.document, schema_));
  // Advanced only after every step has succeeded, since index_field reads max_doc_ as the id of
  // the document being added.
  max_doc_ += 1;
  return {};
}

TessaryResult<void> SegmentWriter::index_document(const document::CompactDoc& document) {
  std::vector<std::pair<Field, document::CompactDocValue>>& field_values = field_value_pairs_scratch_;
  field_values.clear();
  // The pairs refer to the document by address, so they are only good during this call; the
  // scratch vector is cleared at the start of the next one before anything reads it.
  for (const document::FieldValueAddr& entry : document.field_values()) {
    field_values.emplace_back(Field(entry.field),
                              document::CompactDocValue(&document, document::ValueAddr{entry.type_id, entry.val_addr}));
  }
  // Compares field ids only. The sort must be stable, because the values of one text field have to
  // keep their document order for their positions to follow on: fields 2, 0, 2 become 0, 2, 2 with
  // the first 2 still ahead of the second.
  const auto by_field = [](const auto& a, const auto& b) { return a.first.field_id() < b.first.field_id(); };
  // A document has a few values: an insertion sort, stable too, spares
  // std::stable_sort's buffer allocation.
  constexpr std::size_t INSERTION_SORT_MAX = 16;
  if (field_values.size() <= INSERTION_SORT_MAX) {
    for (std::size_t i = 1; i < field_values.size(); ++i) {
      // Stops at an equal field id, which keeps the sort stable.
      for (std::size_t j = i; j > 0 && by_field(field_values[j], field_values[j - 1]); --j) {
        std::swap(field_values[j], field_values[j - 1]);
      }
    }
  } else {
    std::stable_sort(field_values.begin(), field_values.end(), by_field);
  }
  std::vector<document::CompactDocValue>& values = field_values_scratch_;
  // Hands each run of equal field ids to index_field in one call: 0, 2, 2 gives one call with one
  // value and one with two. Splitting a run would restart text positions and record the field's
  // norm twice for the document.
  for (std::size_t start = 0; start < field_values.size();) {
    const Field field = field_values[start].first;
    values.clear();
    std::size_t end = start;
    for (; end < field_values.size() && field_values[end].first == field; ++end) {
      values.push_back(field_values[end].second);
    }
    TRY(index_field(field, values));
    start = end;
  }
  return {};
}

TessaryResult<void> SegmentWriter::index_field(Field field, std::span<const document::CompactDocValue> values) {
  const DocId doc = max_doc_;
  const FieldEntry& entry = schema_.get_field_entry(field);
  // Values of a field that is not indexed are skipped here without any check of their type.
  if (!entry.is_indexed()) return {};
  postings::PostingsWriter& postings_writer = per_field_postings_writers_.get_for_field(field);
  // The term buffer is shared by all fields, so the field must be set before any value bytes are
  // added.
  term_buffer_.set_field(field);
  postings::IndexingContext& ctx = *ctx_;

  switch (const Kind kind = entry.field_type().kind()) {
    case Kind::Facet:
      for (const document::CompactDocValue& value : values) {
        const std::optional<std::string_view> facet = value.as_value().as_facet();
        if (!facet) return quorvex::make_error(type_mismatch(entry));
        // Each facet starts from a fresh position, and its terms go straight to the postings
        // writer rather than to the queue. No field norm is recorded.
        postings::IndexingPosition position;
        auto stream = facet_tokenizer_.token_stream(*facet);
        postings_writer.index_text(doc, stream, term_buffer_, ctx, position);
      }
      return {};
    case Kind::Str: {
      // Declared outside the loop so that positions and the token count run on across all values
      // of the field in this document.
      postings::IndexingPosition position;
      tokenizer::TextAnalyzer& analyzer = per_field_text_analyzers_[field.field_id()];
      for (const document::CompactDocValue& value : values) {
        const document::CompactReferenceValue ref = value.as_value();
        if (const auto text = ref.as_str()) {
          auto stream = analyzer.token_stream(*text);
          postings_writer.queue_text(doc, stream, term_buffer_, ctx, position);
        } else if (const auto pre_tokenized = ref.into_pre_tokenized_text()) {
          tokenizer::PreTokenizedStream stream(*pre_tokenized);
          postings_writer.queue_text(doc, stream, term_buffer_, ctx, position);
        }
      }
      // The token count is already known here, even though the tokens themselves may still be
      // waiting in the queue.
      if (entry.has_fieldnorms()) fieldnorms_writer_.record(doc, field, position.num_tokens);
      return {};
    }
    case Kind::JsonObject: {
      // Positions per path are reset once per document and field, not per value, so several JSON
      // values sharing a path continue each other's positions. The path writer, by contrast, is
      // cleared for each value.
      json_positions_per_path_.clear();
      const JsonObjectOptions* options = entry.field_type().json_object_options();
      // The path writer serves all JSON fields, so the setting must be renewed for each one.
      json_path_writer_.set_expand_dots(options->is_expand_dots_enabled());
      tokenizer::TextAnalyzer& analyzer = per_field_text_analyzers_[field.field_id()];
      for (const document::CompactDocValue& value : values) {
        json_path_writer_.clear();
        core::index_json_value(doc, value, analyzer, term_buffer_, json_path_writer_, postings_writer, ctx,
                               json_positions_per_path_);
      }
      return {};
    }
    default: {
      std::uint32_t count = 0;
      for (const document::CompactDocValue& value : values) {
        count += 1;
        // Drops the previous value's bytes but keeps the field. Otherwise a second u64 would be
        // appended to the first and form a 16-byte term.
        term_buffer_.truncate_value_bytes(0);
        if (!append_typed_value(kind, value.as_value(), term_buffer_)) {
          return quorvex::make_error(type_mismatch(entry));
        }
        postings_writer.subscribe(doc, 0, term_buffer_, ctx);
      }
      // The norm of a typed field is its number of values in the document: three numbers give 3.
      if (entry.has_fieldnorms()) fieldnorms_writer_.record(doc, field, count);
      return {};
    }
  }
}

bool SegmentWriter::for_each_term_docs(std::span<const Term* const> terms,
                                       absl::FunctionRef<void(std::size_t, std::span<const DocId>)> each) {
  // All terms are checked before the first callback, so a false result means that nothing was
  // reported.
  for (const Term* term : terms) {
    if (schema_.get_field_entry(term->field()).field_type().is_json()) return false;
  }
  // Queued tokens are not in the term map yet; without this, documents added recently would be
  // missing from the answer.
  postings::flush_queued_tokens(*ctx_);
  // The keys as the term map holds them: the field id big-endian, then the
  // value bytes.
  TermLookup& lookup = lookup_;
  lookup.keys.clear();
  lookup.key_ends.clear();
  for (const Term* term : terms) {
    const std::uint32_t id = term->field().field_id();
    // Field 258 with an 8-byte value gives the bytes 0, 0, 1, 2 and then the value, 12 in all. The
    // keys lie end to end in one buffer, and key_ends marks where each stops.
    for (int shift = 24; shift >= 0; shift -= 8) lookup.keys.push_back(static_cast<std::uint8_t>(id >> shift));
    const std::span<const std::uint8_t> value = term->serialized_value_bytes();
    lookup.keys.insert(lookup.keys.end(), value.begin(), value.end());
    lookup.key_ends.push_back(static_cast<std::uint32_t>(lookup.keys.size()));
  }
  // Spans are cut on demand, after the buffer has stopped growing; one taken during the loop above
  // could dangle when the vector reallocates.
  const auto key = [&](std::size_t i) {
    const std::uint32_t begin = i == 0 ? 0 : lookup.key_ends[i - 1];
    return std::span<const std::uint8_t>(lookup.keys).subspan(begin, lookup.key_ends[i] - begin);
  };
  const ArenaHashMap& map = ctx_->term_index;
  // Each key hashed once for the three passes.
  lookup.hashes.clear();
  for (std::size_t i = 0; i < terms.size(); ++i) {
    lookup.hashes.push_back(ArenaHashMap::hash_key(key(i)));
    map.prefetch_bucket(lookup.hashes.back());
  }
  // A separate pass, so that the bucket fetches started above can overlap before the buckets are
  // needed to locate the entries.
  for (const std::uint32_t hash : lookup.hashes) map.prefetch_entry(hash);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    lookup.docs.clear();
    const std::span<const std::uint8_t> k = key(i);
    // The map cuts longer keys; the dictionary would compare such a term
    // whole against at most that many bytes and find nothing.
    if (k.size() <= ARENA_HASHMAP_MAX_KEY_LEN) {
      if (const std::optional<Addr> recorder = map.find_value_addr_hashed(k, lookup.hashes[i])) {
        per_field_postings_writers_.get_for_field(terms[i]->field())
            .collect_docs(*recorder, *ctx_, lookup.lender, lookup.docs);
      }
    }
    // Called for an unknown term too, with an empty list. The list is reused for the next term, so
    // the callback must copy what it wants to keep.
    each(i, lookup.docs);
  }
  return true;
}

// Turns the arena's exception into an error result. for_each_term_docs calls the inner function
// directly and lets the exception through.
TessaryResult<void> SegmentWriter::flush_pending_tokens() {
  try {
    postings::flush_queued_tokens(*ctx_);
  } catch (const quorvex::InvariantViolation& e) {
    // As in `add_document`: the postings arena refused a page.
    return quorvex::make_error(TessaryError::internal_error(e.what()));
  }
  return {};
}

TessaryResult<bool> SegmentWriter::reaches_mem_usage(std::size_t limit) {
  const std::size_t pending = ctx_->queued.size();
  if (pending != 0) {
    // The estimate must never be too low: it counts every queued token as a new term entry. If
    // even that stays under the limit, the true use does too, and the queue can wait. With 90 in
    // use, at most 20 to come and a limit of 100, the tokens are recorded and the exact figure
    // decides.
    const postings::PendingGrowth growth = postings::queued_growth(*ctx_);
    // Entries are at most a key of 65,535 bytes and a small record, less
    // than half a page; blocks at most 2^15 + 4 bytes.
    const std::size_t most = mem_usage() +
                             arena_growth(ctx_->term_index.memory_arena(), growth.entry_bytes, PAGE_SIZE / 2) +
                             arena_growth(ctx_->arena, growth.stream_bytes, (std::size_t{1} << EXPULL_MAX_BLOCK_LOG2) + 4) +
                             table_growth(*ctx_, pending);
    if (most >= limit) TRY(flush_pending_tokens());
  }
  return mem_usage() >= limit;
}

std::size_t SegmentWriter::mem_usage() const noexcept {
  // Only these four parts are counted; the opstamps and the scratch buffers are not.
  return ctx_->mem_usage() + fieldnorms_writer_.mem_usage() + fast_field_writers_.mem_usage() +
         segment_serializer_.mem_usage();
}

TessaryResult<std::vector<Opstamp>> SegmentWriter::finalize() && {
  TRY(flush_pending_tokens());
  // Documents at the end that lack a field have no norm recorded for it yet. Filling up gives each
  // field one norm per document, the length checked below.
  fieldnorms_writer_.fill_up_to_max_doc(max_doc_);
  if (auto fieldnorms_serializer = segment_serializer_.extract_fieldnorms_serializer()) {
    // Synced with the segment's other files when the serializer closes.
    const DeferSyncs defer(segment_serializer_.deferred_syncs());
    auto written = std::move(fieldnorms_writer_).serialize(std::move(*fieldnorms_serializer));
    if (!written) return quorvex::make_error(TessaryError(std::move(written).error()));
  }
  const Segment& segment = segment_serializer_.segment();
  // The norms just written are read back because serialize_postings needs them, so this must
  // follow the block above.
  auto fieldnorms_file = segment.open_read(SegmentComponent::FieldNorms);
  if (!fieldnorms_file) return quorvex::make_error(TessaryError(std::move(fieldnorms_file).error()));
  ASSIGN_OR_RETURN(const fieldnorm::FieldNormReaders fieldnorm_readers,
                   fieldnorm::FieldNormReaders::open(*fieldnorms_file));
  // A section of another length than the segment's document count would
  // feed wrong norms into the block-max data: refuse it before any posting.
  for (const Field field : fieldnorm::FieldNormsWriter::fields_with_fieldnorm(schema_)) {
    TRY(fieldnorm_readers.get_field_checked(field, max_doc_));
  }
  TRY(postings::serialize_postings(*ctx_, schema_, per_field_postings_writers_, fieldnorm_readers,
                                   segment_serializer_.postings_serializer()));
  TRY(std::move(fast_field_writers_).serialize(segment_serializer_.fast_field_write()));
  // Closing comes last, once postings and fast fields are written; the opstamps are handed out
  // only if it succeeds.
  TRY(std::move(segment_serializer_).close());
  return std::move(doc_opstamps_);
}

}  // namespace tessary::indexer
