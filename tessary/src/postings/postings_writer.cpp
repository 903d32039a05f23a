/*
 * Collects tokens into the term index of an IndexingContext and, when the segment is written,
 * sorts the terms and passes each field's run to the inverted index serializer. The schema decides
 * which recorder a field's writer uses, and thus whether frequencies and positions are kept.
 * Tokens may first wait in the context's queue, to be recorded as a batch. serialize_postings
 * reads the term index and not that queue, so the queue must be flushed before it runs.
 */
#include "tessary/src/postings/postings_writer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "src/common/invariant.h"
#include "tessary/src/schema/type.h"

namespace tessary::postings {

namespace {

// Held in 64 bits so that it can be compared with a position sum that has gone past the u32 range.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Big-endian: 00 00 01 02 gives 258. The span must hold at least four bytes, as nothing here
// checks it.
std::uint32_t read_be_u32(std::span<const std::uint8_t> bytes) {
  return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
         (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

template <class R>
std::unique_ptr<PostingsWriter> writer_of() {
  return std::make_unique<SpecializedPostingsWriter<R>>();
}

}  // namespace

// The term arrives holding the token's common prefix, such as field and path. Each accepted token
// replaces the bytes after that prefix, and the prefix is all that remains at the end, so the
// caller can reuse the term for the next text. A token that accept_token refuses is neither
// recorded nor counted.
void PostingsWriter::index_text(DocId doc, tokenizer_api::TokenStream& token_stream, IndexingTerm& term,
                                IndexingContext& ctx, IndexingPosition& indexing_position) {
  const std::size_t end_of_path = term.len_bytes();
  std::uint64_t end_position = indexing_position.end_position;
  std::uint32_t count = 0;
  token_stream.process([&](const tokenizer_api::Token& token) {
    const std::optional<std::uint32_t> start = accept_token(token, indexing_position, end_position);
    if (!start) return;
    term.truncate_value_bytes(end_of_path);
    term.append_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token.text.data()),
                                                    token.text.size()));
    subscribe(doc, *start, term, ctx);
    count += 1;
  });
  // The extra step separates this text's positions from those of the next text of the document. An
  // end of 7 is stored as 8, while 4294967295 stays there instead of wrapping to 0, because the
  // addition is done in 64 bits.
  indexing_position.end_position = static_cast<std::uint32_t>(std::min(end_position + 1, U32_MAX));
  indexing_position.num_tokens += count;
  term.truncate_value_bytes(end_of_path);
}

// Default for writers that record directly; a writer that puts tokens into the queue has to
// override it.
void PostingsWriter::record_queued(DocId, std::uint32_t, std::span<const std::uint8_t>, std::uint32_t,
                                   IndexingContext&) {
  quorvex::fail_invariant("a postings writer that queues no token was asked to record one");
}

// Works through the batch in several passes instead of finishing one token at a time. Each of the
// first three passes requests memory that a later one will read, so that the cache misses of many
// tokens overlap. The hash is computed once, in the first pass, and reused by the others.
void flush_queued_tokens(IndexingContext& ctx) {
  TokenBatch& queued = ctx.queued;
  const std::span<TokenBatch::Pending> pending = queued.pending();
  const ArenaHashMap& map = ctx.term_index;
  for (TokenBatch::Pending& p : pending) {
    p.hash = ArenaHashMap::hash_key(queued.key(p));
    map.prefetch_bucket(p.hash);
  }
  for (const TokenBatch::Pending& p : pending) map.prefetch_entry(p.hash);
  for (const TokenBatch::Pending& p : pending) p.writer->prefetch_queued(p.hash, p.len, ctx);
  // Recording follows queue order, so a term's documents and positions reach its recorder in the
  // order they were queued.
  for (const TokenBatch::Pending& p : pending) p.writer->record_queued(p.doc, p.position, queued.key(p), p.hash, ctx);
  // Comes last, since the keys passed above are read from the batch.
  queued.clear();
}

// Counts every queued token at the largest stream growth a token can cause, so memory use can be
// judged before the flush without being underestimated by tokens still waiting.
PendingGrowth queued_growth(const IndexingContext& ctx) noexcept {
  return PendingGrowth{ctx.queued.entry_bytes(), ctx.queued.size() * MAX_STREAM_GROWTH_PER_TOKEN};
}

namespace {

// Defines the order in which terms reach the dictionary: field, path rank, then value bytes. The
// integer prefix settles most of the work cheaply, but equal prefixes do not prove equal terms, so
// the full bytes decide a tie.
bool term_entry_less(const TermEntry& a, const TermEntry& b) {
  if (a.field.field_id() != b.field.field_id()) return a.field.field_id() < b.field.field_id();
  if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  const std::span<const std::uint8_t> x = a.term_bytes();
  const std::span<const std::uint8_t> y = b.term_bytes();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// Below this many entries a range is sorted by comparisons.
constexpr std::size_t RADIX_FROM = 64;

// Sorts `range`, whose entries share field, path and the first `byte`
// bytes of their prefixes, by their next prefix byte and then each part
// further on: the terms of a segment, ids above all, share long prefixes,
// and comparing them costs a mispredicted branch each time. `scratch` holds
// at least as many entries.
void radix_sort_from_byte(std::span<TermEntry> range, unsigned byte, std::span<TermEntry> scratch) {
  // Once the eight prefix bytes are used up, what is left differs beyond the prefix, if at all,
  // and needs the full comparison. This also limits the recursion to eight levels below the first
  // call.
  if (range.size() < RADIX_FROM || byte == 8) {
    std::sort(range.begin(), range.end(), term_entry_less);
    return;
  }
  // Byte 0 is the most significant: it gives a shift of 56, and byte 7 a shift of 0.
  const unsigned shift = 56 - 8 * byte;
  std::array<std::size_t, 257> starts{};
  // Each count goes one slot further on, so the running sum turns starts[d] into the first index
  // of digit d. Digits 2, 0, 2 give starts 0, 1, 1, 3: digit 0 takes index 0 and digit 2 takes
  // indexes 1 and 2.
  for (const TermEntry& e : range) ++starts[((e.prefix >> shift) & 0xFF) + 1];
  for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
  // A separate copy advances during the scatter, because starts is needed unchanged for the
  // recursion below.
  std::array<std::size_t, 256> next;
  std::copy(starts.begin(), starts.end() - 1, next.begin());
  for (const TermEntry& e : range) scratch[next[(e.prefix >> shift) & 0xFF]++] = e;
  // The result must be back in range before recursing, as the deeper calls overwrite the same
  // scratch.
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(range.size()), range.begin());
  for (std::size_t d = 0; d < 256; ++d) {
    if (starts[d + 1] - starts[d] > 1) {
      radix_sort_from_byte(range.subspan(starts[d], starts[d + 1] - starts[d]), byte + 1, scratch);
    }
  }
}

}  // namespace

void sort_term_entries(std::vector<TermEntry>& entries) {
  if (entries.size() < RADIX_FROM) {
    std::sort(entries.begin(), entries.end(), term_entry_less);
    return;
  }
  // Grouped by (field, path) first, then each group by its prefixes. A
  // segment has a few groups (JSON fields more: those are sorted whole).
  constexpr std::size_t MAX_COUNTED_GROUPS = 64;
  using Group = std::pair<std::uint32_t, std::uint32_t>;
  const auto group_of = [](const TermEntry& e) { return Group(e.field.field_id(), e.ordered_path_id); };
  std::vector<Group> groups;
  for (const TermEntry& e : entries) {
    if (std::find(groups.begin(), groups.end(), group_of(e)) != groups.end()) continue;
    // The search through groups is linear for each entry, so its length is capped; a 65th distinct
    // group switches to one comparison sort of everything.
    if (groups.size() == MAX_COUNTED_GROUPS) {
      std::sort(entries.begin(), entries.end(), term_entry_less);
      return;
    }
    groups.push_back(group_of(e));
  }
  std::sort(groups.begin(), groups.end());
  // The size test above guarantees a first entry to fill with. The contents do not matter, only
  // the length.
  std::vector<TermEntry> scratch(entries.size(), entries.front());
  std::vector<std::size_t> starts(groups.size() + 1, 0);
  if (groups.size() > 1) {
    std::vector<std::uint8_t> group_index(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // At most 64 groups exist here, so the index fits in a byte. It is kept so that the scatter
      // below need not search again.
      group_index[i] = static_cast<std::uint8_t>(std::find(groups.begin(), groups.end(), group_of(entries[i])) -
                                                 groups.begin());
      ++starts[group_index[i] + 1];
    }
    // With 40 entries in the first group and 60 in the second, starts becomes 0, 40, 100, and each
    // neighbouring pair bounds one group.
    for (std::size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < entries.size(); ++i) scratch[next[group_index[i]]++] = entries[i];
    // From here entries holds the grouped order, and the old order left in scratch is mere working
    // space.
    entries.swap(scratch);
  } else {
    starts[1] = entries.size();
  }
  const std::span<TermEntry> all(entries);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    radix_sort_from_byte(all.subspan(starts[g], starts[g + 1] - starts[g]), 0, scratch);
  }
}

// Builds each dictionary key as path, a zero byte, then the value with its type code in front.
// Entries come sorted by path rank, so the path part is rebuilt when the rank changes and
// otherwise kept: for path "a" it is two bytes long, and the next term under "a" is cut back to
// those two before its value is appended.
IoResult<void> JsonPostingsWriter::serialize(std::span<const TermEntry> entries,
                                             const std::vector<std::string>& ordered_id_to_path,
                                             const IndexingContext& ctx, FieldSerializer& serializer) {
  BufferLender lender;
  std::vector<std::uint8_t> term;
  term.reserve(48);
  // No path rank reaches this value, so the first entry builds its path.
  std::uint32_t previous_path_id = std::numeric_limits<std::uint32_t>::max();
  std::size_t path_len = 0;
  for (const TermEntry& entry : entries) {
    if (entry.ordered_path_id == previous_path_id) {
      term.resize(path_len);
    } else {
      term.clear();
      for (const char c : ordered_id_to_path.at(entry.ordered_path_id)) {
        // A zero byte marks the end of the path, so one inside the path must be replaced.
        term.push_back(c == '\0' ? static_cast<std::uint8_t>('0') : static_cast<std::uint8_t>(c));
      }
      term.push_back(0);
      path_len = term.size();
      previous_path_id = entry.ordered_path_id;
    }
    const std::span<const std::uint8_t> term_bytes = entry.term_bytes();
    term.insert(term.end(), term_bytes.begin(), term_bytes.end());
    // The first value byte selects the type; an empty value or an unknown code stops serialization
    // with an invariant failure.
    const std::optional<Type> type = term_bytes.empty() ? std::nullopt : type_from_code(term_bytes.front());
    if (!type) quorvex::fail_invariant("Invalid type code in JSON term");
    // String values follow the field's record option through the wrapped writer, whereas other
    // types were recorded as documents alone and must be read back with that recorder.
    if (*type == Type::Str) {
      TRY(str_posting_writer_->serialize_term(term, entry.recorder_addr, ctx, serializer, lender));
    } else {
      TRY(SpecializedPostingsWriter<DocIdRecorder>::serialize_one_term(term, entry.recorder_addr, ctx, serializer,
                                                                      lender));
    }
  }
  return {};
}

// The writer wrapped by JsonPostingsWriter must override this, as it is called there for string
// terms.
IoResult<void> PostingsWriter::serialize_term(std::span<const std::uint8_t>, Addr, const IndexingContext&,
                                              FieldSerializer&, BufferLender&) {
  quorvex::fail_invariant("a JSON postings writer serializes its terms with their paths");
}

void PostingsWriter::collect_docs(Addr, const IndexingContext&, BufferLender&, std::vector<DocId>&) const {
  quorvex::fail_invariant("a JSON postings writer keeps its terms under their paths");
}

// Pushes exactly one writer for each schema field, in the schema's order, so that a position in
// the vector identifies a field. Fields start with a recorder of documents alone; text and JSON
// fields may get a richer one, and a JSON field wraps the chosen writer to handle its string
// values.
PerFieldPostingsWriter PerFieldPostingsWriter::for_schema(const Schema& schema) {
  PerFieldPostingsWriter out;
  for (const auto& [field, entry] : schema.fields()) {
    const FieldType& type = entry->field_type();
    std::unique_ptr<PostingsWriter> writer = writer_of<DocIdRecorder>();
    if (type.kind() == FieldType::Kind::Str || type.kind() == FieldType::Kind::JsonObject) {
      switch (type.get_index_record_option().value_or(IndexRecordOption::Basic)) {
        case IndexRecordOption::Basic: break;
        case IndexRecordOption::WithFreqs: writer = writer_of<TermFrequencyRecorder>(); break;
        case IndexRecordOption::WithFreqsAndPositions: writer = writer_of<TfAndPositionRecorder>(); break;
      }
    }
    if (type.kind() == FieldType::Kind::JsonObject) writer = std::make_unique<JsonPostingsWriter>(std::move(writer));
    out.per_field_postings_writers_.push_back(std::move(writer));
  }
  return out;
}

// Runs in three steps: turn the index's keys into entries, sort them, and write each field's run.
// A field without terms has no run, so new_field is not called for it. An error returns at once
// and leaves the remaining fields unwritten.
TessaryResult<void> serialize_postings(const IndexingContext& ctx, const Schema& schema,
                                       PerFieldPostingsWriter& per_field_postings_writers,
                                       const fieldnorm::FieldNormReaders& fieldnorm_readers,
                                       InvertedIndexSerializer& serializer) {
  const std::vector<std::uint32_t> unordered_to_ordered = ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  std::vector<TermEntry> entries;
  entries.reserve(ctx.term_index.len());
  for (const auto& [key, addr] : ctx.term_index.iter()) {
    // A key starts with the field id in four bytes. In a JSON field four more hold the unordered
    // path id, so the value begins at byte 8 instead of byte 4.
    const Field field(read_be_u32(key));
    if (schema.get_field_entry(field).field_type().is_json()) {
      const std::uint32_t unordered = read_be_u32(key.subspan(4));
      quorvex::check_invariant(unordered < unordered_to_ordered.size(), "a JSON term names an unknown path id");
      // The rank replaces the id given at first appearance, so that sorting by number puts paths
      // in byte order, as the dictionary's keys require.
      entries.emplace_back(field, unordered_to_ordered[unordered], key.subspan(8), addr);
    } else {
      // Fields without paths share rank 0, which leaves their order to the value bytes.
      entries.emplace_back(field, 0, key.subspan(4), addr);
    }
  }
  sort_term_entries(entries);
  const std::vector<std::string> ordered_id_to_path = ctx.path_to_unordered_id.ordered_id_to_path();
  // Field id is the first sort key, so each field's entries are contiguous and one pass finds
  // every run.
  for (std::size_t start = 0; start < entries.size();) {
    const Field field = entries[start].field;
    std::size_t end = start;
    while (end < entries.size() && entries[end].field == field) ++end;
    PostingsWriter& writer = per_field_postings_writers.get_for_field(field);
    ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> fieldnorm_reader, fieldnorm_readers.get_field(field));
    auto field_serializer = serializer.new_field(field, writer.total_num_tokens(), std::move(fieldnorm_reader));
    if (!field_serializer) return quorvex::make_error(TessaryError(std::move(field_serializer).error()));
    auto written = writer.serialize(std::span<const TermEntry>(entries).subspan(start, end - start),
                                    ordered_id_to_path, ctx, *field_serializer);
    if (!written) return quorvex::make_error(TessaryError(std::move(written).error()));
    // Must happen before the next new_field, since the field serializer writes into the files that
    // the next field will continue.
    auto closed = std::move(*field_serializer).close();
    if (!closed) return quorvex::make_error(TessaryError(std::move(closed).error()));
    start = end;
  }
  return {};
}

}  // namespace tessary::postings
