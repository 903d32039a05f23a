/*
 * Opens a segment's component files into one reader and hands out per-field readers from it.
 * Opening checks the delete file against the segment's metadata, combines it with an optional
 * custom alive set and derives the document count from the result. Inverted indexes are opened on
 * first use and kept in a cache shared through a pointer; field norms have a similar cache. Cache
 * hits take no lock, while filling a slot goes through one mutex and an atomic pointer that is set
 * last.
 */
#include "tessary/src/index/segment_reader/segment_reader.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"

namespace tessary {
namespace {

// A missing file is an error here, which is why the positions file, which may be absent, is opened
// separately.
TessaryResult<composite::CompositeFile> open_composite(const Segment& segment, SegmentComponent component) {
  ASSIGN_OR_RETURN(const FileSlice file, segment.open_read(component));
  ASSIGN_OR_RETURN(composite::CompositeFile composite, composite::CompositeFile::open(file));
  return composite;
}

// The alive set of the segment's delete file. The file must describe this
// segment: a set of another size would make lookups of valid ids fail, and
// bits set past max_doc would count documents the segment does not have
// (making the alive count exceed max_doc).
TessaryResult<fastfield::AliveBitSet> open_delete_file(const Segment& segment) {
  ASSIGN_OR_RETURN(const FileSlice file, segment.open_read(SegmentComponent::Delete));
  ASSIGN_OR_RETURN(OwnedBytes bytes, file.read_bytes());
  ASSIGN_OR_RETURN(fastfield::AliveBitSet alive, fastfield::AliveBitSet::open(std::move(bytes)));
  const std::uint32_t max_doc = segment.meta().max_doc();
  if (alive.max_value() != max_doc) {
    return quorvex::make_error(TessaryError::data_corruption(
        segment.relative_path(SegmentComponent::Delete),
        fmt::format("the delete file covers {} documents, the segment has {}", alive.max_value(), max_doc)));
  }
  const ReadOnlyBitSet& words = alive.bitset();
  // With the sizes equal, only the last word can hold bits past max_doc. For max_doc 70 the
  // remainder is 6, so bits 0 to 5 of that word are documents 64 to 69 and a set bit from 6 up is
  // refused. A multiple of 64 leaves no spare bits, and the short circuit also keeps max_doc 0
  // from asking for a last word.
  if (max_doc % 64 != 0 &&
      (words.tinyset(words.num_tinysets() - 1).bits() & ~TinySet::range_lower(max_doc % 64).bits()) != 0) {
    return quorvex::make_error(
        TessaryError::data_corruption(segment.relative_path(SegmentComponent::Delete),
                                      fmt::format("the delete file marks documents at or past {} alive", max_doc)));
  }
  return alive;
}

// One field with positions is enough to make the positions file mandatory for the whole segment.
// Fields without a record option are passed over.
bool records_positions(const Schema& schema) {
  for (const auto& [field, entry] : schema.fields()) {
    const auto option = entry->field_type().get_index_record_option();
    if (option && has_positions(*option)) return true;
  }
  return false;
}

}  // namespace

// The cache takes its size from `schema`, which is moved from at the end. Members are initialized
// in the order the class declares them, so the cache has to stay declared ahead of schema_.
// Holding it by pointer lets the reader be moved although a mutex and atomics cannot.
SegmentReader::SegmentReader(SegmentId segment_id, std::optional<Opstamp> delete_opstamp, std::uint32_t max_doc,
                             std::uint32_t num_docs, composite::CompositeFile termdict_composite,
                             composite::CompositeFile postings_composite, composite::CompositeFile positions_composite,
                             fastfield::FastFieldReaders fast_fields_readers,
                             fieldnorm::FieldNormReaders fieldnorm_readers, FileSlice store_file,
                             std::optional<fastfield::AliveBitSet> alive_bitset_opt, Schema schema)
    : inv_idx_reader_cache_(std::make_shared<InvertedIndexCache>(schema.num_fields())), segment_id_(segment_id),
      delete_opstamp_(delete_opstamp), max_doc_(max_doc), num_docs_(num_docs),
      termdict_composite_(std::move(termdict_composite)), postings_composite_(std::move(postings_composite)),
      positions_composite_(std::move(positions_composite)), fast_fields_readers_(std::move(fast_fields_readers)),
      fieldnorm_readers_(std::move(fieldnorm_readers)), store_file_(std::move(store_file)),
      alive_bitset_opt_(std::move(alive_bitset_opt)), schema_(std::move(schema)) {}

// Without a custom set, only the segment's own deletes decide which documents are alive.
TessaryResult<SegmentReader> SegmentReader::open(const Segment& segment) {
  return open_with_custom_alive_set(segment, std::nullopt);
}

TessaryResult<SegmentReader> SegmentReader::open_with_custom_alive_set(
    const Segment& segment, std::optional<fastfield::AliveBitSet> custom_bitset) {
  ASSIGN_OR_RETURN(composite::CompositeFile termdict_composite, open_composite(segment, SegmentComponent::Terms));
  ASSIGN_OR_RETURN(FileSlice store_file, segment.open_read(SegmentComponent::Store));
  ASSIGN_OR_RETURN(composite::CompositeFile postings_composite, open_composite(segment, SegmentComponent::Postings));
  Schema schema = segment.schema();
  // A schema that records no positions may leave the positions file out.
  // Where positions are recorded, a missing or damaged file is an error:
  // read as empty, phrase queries would quietly match nothing.
  composite::CompositeFile positions_composite = composite::CompositeFile::empty();
  auto positions_file = segment.open_read(SegmentComponent::Positions);
  // A file that is present gets parsed even if the schema records no positions, so a damaged one
  // fails the open in either case.
  if (positions_file) {
    ASSIGN_OR_RETURN(positions_composite, composite::CompositeFile::open(*positions_file));
  } else if (!std::holds_alternative<OpenReadError::FileDoesNotExist>(positions_file.error().variant()) ||
             records_positions(schema)) {
    return quorvex::make_error(TessaryError(std::move(positions_file).error()));
  }
  ASSIGN_OR_RETURN(const FileSlice fast_fields_file, segment.open_read(SegmentComponent::FastFields));
  ASSIGN_OR_RETURN(fastfield::FastFieldReaders fast_fields_readers,
                   fastfield::FastFieldReaders::open(fast_fields_file, schema));
  ASSIGN_OR_RETURN(const FileSlice fieldnorms_file, segment.open_read(SegmentComponent::FieldNorms));
  ASSIGN_OR_RETURN(fieldnorm::FieldNormReaders fieldnorm_readers, fieldnorm::FieldNormReaders::open(fieldnorms_file));
  const SegmentMeta& meta = segment.meta();
  std::optional<fastfield::AliveBitSet> own_bitset;
  // A delete meta counting 0 documents does not cause the delete file to be opened, yet its
  // opstamp is still passed to the reader below.
  if (meta.has_deletes()) {
    ASSIGN_OR_RETURN(own_bitset, open_delete_file(segment));
  }
  // A custom set of the wrong size is a caller's mistake and breaks an invariant, whereas a
  // mismatched delete file is reported as data corruption.
  quorvex::check_invariant(!custom_bitset || custom_bitset->max_value() == meta.max_doc(),
                           "a custom alive set covers the segment's documents");
  // The count is taken from the combined set because the meta knows nothing of the custom one. In
  // a segment of 10 documents with 2 deleted, a custom set that drops 3 others leaves 5 alive,
  // where the meta would say 8. Having no set at all means that every document is alive.
  std::optional<fastfield::AliveBitSet> alive_bitset =
      fastfield::intersect_alive_bitsets(std::move(own_bitset), std::move(custom_bitset));
  const std::uint32_t max_doc = meta.max_doc();
  // A custom set may carry bits past max_doc; the count never exceeds it.
  const std::uint32_t num_docs =
      alive_bitset ? static_cast<std::uint32_t>(std::min<std::size_t>(alive_bitset->num_alive_docs(), max_doc))
                   : max_doc;
  return SegmentReader(meta.id(), meta.delete_opstamp(), max_doc, num_docs, std::move(termdict_composite),
                       std::move(postings_composite), std::move(positions_composite), std::move(fast_fields_readers),
                       std::move(fieldnorm_readers), std::move(store_file), std::move(alive_bitset),
                       std::move(schema));
}

// Valid ids run from 0 to one below the field count: with 3 fields, id 3 is refused. Callers run
// this before they look the field up in the schema.
TessaryResult<void> SegmentReader::check_field(Field field) const {
  if (field.field_id() >= schema_.num_fields()) {
    return quorvex::make_error(TessaryError::schema_error(
        fmt::format("Field {} is not in the schema, which has {} fields", field.field_id(), schema_.num_fields())));
  }
  return {};
}

// Tries the published slot without a lock, opens the index on a miss, then takes the mutex to
// publish it. Errors are not cached, so a later call tries again.
TessaryResult<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(Field field) const {
  InvertedIndexCache& cache = *inv_idx_reader_cache_;
  // The id has not been validated yet, so it is compared with the slot count before indexing. An
  // id outside falls through to open_inverted_index, which returns the schema error.
  if (field.field_id() < cache.published.size()) {
    // The acquire pairs with the release store below: a thread that sees the pointer also sees the
    // finished reader behind it.
    if (const auto* cached = cache.published[field.field_id()].load(std::memory_order_acquire)) return *cached;
  }
  // Runs outside the mutex so that slow reads do not hold up other fields. Two threads may
  // therefore open the same field at once; the second to reach the lock drops its copy and returns
  // the published one.
  ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> reader, open_inverted_index(field));
  if (!reader) {
    // Fields without postings here get an empty reader, never cached.
    const auto option = schema_.get_field_entry(field).field_type().get_index_record_option();
    // Each call builds a new object, so pointers from two calls differ. An indexed field keeps its
    // own record option here, and a field without one gets `Basic`.
    return std::make_shared<const InvertedIndexReader>(
        InvertedIndexReader::empty(option.value_or(IndexRecordOption::Basic)));
  }
  // `open_inverted_index` refused a field id outside the schema.
  std::atomic<const std::shared_ptr<const InvertedIndexReader>*>& slot = cache.published[field.field_id()];
  const std::lock_guard lock(cache.mutex);
  // Another thread may have filled the slot since the first look. Relaxed order is enough because
  // the store happens under this same mutex.
  if (const auto* cached = slot.load(std::memory_order_relaxed)) return *cached;
  // The slot holds a raw pointer to a separately allocated shared pointer, whose address stays put
  // while `owned` grows. Entries must not be removed or replaced while the cache is in use, since
  // lock-free callers may be copying from them. Ownership is taken before the store, so a failed
  // insertion never leaves a dangling pointer published.
  cache.owned.push_back(std::make_unique<const std::shared_ptr<const InvertedIndexReader>>(reader));
  slot.store(cache.owned.back().get(), std::memory_order_release);
  return reader;
}

// Null when the field is not indexed or has no postings in this segment.
TessaryResult<std::shared_ptr<const InvertedIndexReader>> SegmentReader::open_inverted_index(Field field) const {
  TRY(check_field(field));
  const FieldEntry& entry = schema_.get_field_entry(field);
  const std::optional<IndexRecordOption> record_option = entry.field_type().get_index_record_option();
  const std::optional<FileSlice> postings_file = postings_composite_.open_read(field);
  // Missing postings are an ordinary case and give null. Once postings exist, a missing term
  // dictionary means inconsistent files and becomes an error instead.
  if (!record_option || !postings_file) return std::shared_ptr<const InvertedIndexReader>();
  const std::optional<FileSlice> termdict_file = termdict_composite_.open_read(field);
  if (!termdict_file) {
    return quorvex::make_error(TessaryError::data_corruption_comment_only(
        fmt::format("Failed to open field {}'s term dictionary in the composite file. Has the schema been modified?",
                    quorvex::debug_str(entry.name()))));
  }
  std::optional<FileSlice> positions_file = positions_composite_.open_read(field);
  if (!positions_file) {
    return quorvex::make_error(TessaryError::data_corruption_comment_only(
        fmt::format("Failed to open field {}'s positions in the composite file. Has the schema been modified?",
                    quorvex::debug_str(entry.name()))));
  }
  ASSIGN_OR_RETURN(termdict::TermDictionary termdict, termdict::TermDictionary::open(*termdict_file));
  ASSIGN_OR_RETURN(InvertedIndexReader reader, InvertedIndexReader::create(std::move(termdict), *postings_file,
                                                                           std::move(*positions_file), *record_option));
  return std::make_shared<const InvertedIndexReader>(std::move(reader));
}

// Follows the same publishing steps as inverted_index, but also caches the absence of norms. A
// null slot means the field has not been looked up; a slot pointing to an empty optional means it
// was, and has none.
TessaryResult<std::optional<fieldnorm::FieldNormReader>> SegmentReader::fieldnorms_checked(Field field) const {
  InvertedIndexCache& cache = *inv_idx_reader_cache_;
  // An id without a slot bypasses the cache, and the field norm readers decide the outcome.
  if (field.field_id() >= cache.fieldnorms.size()) return fieldnorm_readers_.get_field_checked(field, max_doc_);
  std::atomic<const std::optional<fieldnorm::FieldNormReader>*>& slot = cache.fieldnorms[field.field_id()];
  if (const auto* cached = slot.load(std::memory_order_acquire)) return *cached;
  ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> reader,
                   fieldnorm_readers_.get_field_checked(field, max_doc_));
  const std::lock_guard lock(cache.mutex);
  // Checked again under the lock, so one result per field is stored even when several threads
  // missed together.
  if (const auto* cached = slot.load(std::memory_order_relaxed)) return *cached;
  cache.owned_fieldnorms.push_back(std::make_unique<const std::optional<fieldnorm::FieldNormReader>>(reader));
  slot.store(cache.owned_fieldnorms.back().get(), std::memory_order_release);
  return reader;
}

// Turns missing norms into a schema error, for callers that cannot work without them;
// fieldnorms_checked returns an empty optional instead. This path validates the field first and
// does not use the cache.
TessaryResult<fieldnorm::FieldNormReader> SegmentReader::get_fieldnorms_reader(Field field) const {
  TRY(check_field(field));
  ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> reader,
                   fieldnorm_readers_.get_field_checked(field, max_doc_));
  if (!reader) {
    return quorvex::make_error(TessaryError::schema_error(
        fmt::format("Field norm not found for field {}. Was the field set to record norm during indexing?",
                    quorvex::debug_str(schema_.get_field_name(field)))));
  }
  return std::move(*reader);
}

// Opening the segment only obtains the store's file, so errors in its contents surface here. Each
// call opens a separate store reader with the cache size given.
IoResult<store::StoreReader> SegmentReader::get_store_reader(std::size_t cache_num_blocks) const {
  return store::StoreReader::open(store_file_, cache_num_blocks);
}

}  // namespace tessary
