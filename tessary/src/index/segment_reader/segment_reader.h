// The read side of one committed segment.
//
// Opening maps the segment's component files into what queries need: the
// per-field term dictionaries, postings and positions (three composite
// files), the fast fields, the field norms, the document-store file and the
// alive (not deleted) documents. It reads only directory data and the
// delete file; dictionaries, postings and stored documents are read through
// their slices when used. Per-field `InvertedIndexReader`s and checked field
// norms are opened on first request and cached.
//
// The alive documents: the segment's delete file, read only when its meta
// records deleted documents, ANDed with an optional custom alive set of the
// caller's (which must cover the segment's `max_doc` documents: a caller bug
// otherwise, InvariantViolation). Without either, every id below `max_doc`
// is alive and there is no alive bitset.
//
// Concurrency: everything but the inverted-index cache is immutable after
// opening, and a reader is shared read-only between threads; copies share
// the cache. `inverted_index` reads the field's published slot without a
// lock, opens the field with no lock held when the slot is empty, then takes
// the cache's mutex only to publish it (a reader another thread published
// meanwhile is kept and returned; both are the same field's reader).
// `fieldnorms_checked` keeps a field's norms the same way (an error is not
// kept: the next request reads the norms again). Opening takes no lock of
// its own.
//
// Errors (`TessaryError`): a component file that cannot be opened is
// `OpenReadError`, except the positions file, whose absence gives an empty
// composite file; a composite file, fast-field file or delete file that
// cannot be read is `IoError`; field-norm errors pass unchanged. A delete
// file covering another number of documents than the segment's `max_doc`,
// or marking documents at or beyond it alive, is `DataCorruption`. A field
// id outside the schema is a `SchemaError`, not a crash.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tessary/common/file_slice.h"
#include "tessary/src/composite/composite_file.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/fastfield/fast_field_readers.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/index/segment_reader/inverted_index_reader.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/store/store_reader.h"

namespace tessary {

// The alive ids of a segment in ascending order: the alive bitset's when
// there is one, else 0 .. max_doc - 1. Borrows the segment reader.
class AliveDocIds {
 public:
  class iterator {
   public:
    using value_type = DocId;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    DocId operator*() const noexcept { return bitset_ ? *bit_ : next_; }
    iterator& operator++() noexcept {
      if (bitset_) {
        ++bit_;
      } else {
        ++next_;
      }
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.bitset_ ? a.bit_ == b.bit_ : a.next_ == b.next_;
    }

   private:
    friend class AliveDocIds;
    explicit iterator(ReadOnlyBitSet::iterator bit) : bitset_(true), bit_(bit) {}
    explicit iterator(DocId next) : next_(next) {}
    bool bitset_ = false;
    ReadOnlyBitSet::iterator bit_;
    DocId next_ = 0;
  };

  [[nodiscard]] iterator begin() const { return alive_ ? iterator(alive_->bitset().begin()) : iterator(DocId{0}); }
  [[nodiscard]] iterator end() const { return alive_ ? iterator(alive_->bitset().end()) : iterator(max_doc_); }

 private:
  friend class SegmentReader;
  AliveDocIds(const fastfield::AliveBitSet* alive, std::uint32_t max_doc) : alive_(alive), max_doc_(max_doc) {}
  const fastfield::AliveBitSet* alive_;
  std::uint32_t max_doc_;
};

class SegmentReader {
 public:
  // `open_with_custom_alive_set` without a custom set.
  [[nodiscard]] static TessaryResult<SegmentReader> open(const Segment& segment);
  [[nodiscard]] static TessaryResult<SegmentReader> open_with_custom_alive_set(
      const Segment& segment, std::optional<fastfield::AliveBitSet> custom_bitset);

  // The field's inverted index: cached for an indexed field this segment
  // has postings for; otherwise a new, uncached empty reader with the
  // field's record option (`Basic` for a field that is not indexed).
  [[nodiscard]] TessaryResult<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const;
  // `fieldnorm_readers().get_field_checked(field, max_doc())`, kept after
  // the first success so that later requests only copy it.
  [[nodiscard]] TessaryResult<std::optional<fieldnorm::FieldNormReader>> fieldnorms_checked(Field field) const;
  // The field's norms: SchemaError when the segment recorded none for it.
  [[nodiscard]] TessaryResult<fieldnorm::FieldNormReader> get_fieldnorms_reader(Field field) const;
  // A document-store reader over the segment's ".store" file.
  [[nodiscard]] IoResult<store::StoreReader> get_store_reader(std::size_t cache_num_blocks) const;

  [[nodiscard]] AliveDocIds doc_ids_alive() const noexcept {
    return AliveDocIds(alive_bitset_opt_ ? &*alive_bitset_opt_ : nullptr, max_doc_);
  }
  [[nodiscard]] const std::optional<fastfield::AliveBitSet>& alive_bitset() const noexcept {
    return alive_bitset_opt_;
  }
  [[nodiscard]] std::uint32_t max_doc() const noexcept { return max_doc_; }
  [[nodiscard]] std::uint32_t num_docs() const noexcept { return num_docs_; }
  [[nodiscard]] std::uint32_t num_deleted_docs() const noexcept { return max_doc_ - num_docs_; }
  [[nodiscard]] bool has_deletes() const noexcept { return num_deleted_docs() > 0; }
  [[nodiscard]] const SegmentId& segment_id() const noexcept { return segment_id_; }
  [[nodiscard]] std::optional<Opstamp> delete_opstamp() const noexcept { return delete_opstamp_; }
  [[nodiscard]] const fastfield::FastFieldReaders& fast_fields() const noexcept { return fast_fields_readers_; }
  [[nodiscard]] const fieldnorm::FieldNormReaders& fieldnorm_readers() const noexcept { return fieldnorm_readers_; }
  [[nodiscard]] const Schema& schema() const noexcept { return schema_; }

 private:
  // One slot per field id of the schema. A field's reader, once opened, is
  // published in its slot and stays there for the cache's life, so a lookup
  // is one acquiring load, with no lock whose shared line every search of
  // every thread would write.
  struct InvertedIndexCache {
    explicit InvertedIndexCache(std::size_t num_fields) : published(num_fields), fieldnorms(num_fields) {}
    std::mutex mutex;  // guards `owned`, `owned_fieldnorms` and the storing of a slot
    std::vector<std::unique_ptr<const std::shared_ptr<const InvertedIndexReader>>> owned;
    std::vector<std::atomic<const std::shared_ptr<const InvertedIndexReader>*>> published;
    // The same for the field norms of each field (none: no section).
    std::vector<std::unique_ptr<const std::optional<fieldnorm::FieldNormReader>>> owned_fieldnorms;
    std::vector<std::atomic<const std::optional<fieldnorm::FieldNormReader>*>> fieldnorms;
  };

  SegmentReader(SegmentId segment_id, std::optional<Opstamp> delete_opstamp, std::uint32_t max_doc,
                std::uint32_t num_docs, composite::CompositeFile termdict_composite,
                composite::CompositeFile postings_composite, composite::CompositeFile positions_composite,
                fastfield::FastFieldReaders fast_fields_readers, fieldnorm::FieldNormReaders fieldnorm_readers,
                FileSlice store_file, std::optional<fastfield::AliveBitSet> alive_bitset_opt, Schema schema);

  // SchemaError for a field id the schema does not have.
  [[nodiscard]] TessaryResult<void> check_field(Field field) const;
  [[nodiscard]] TessaryResult<std::shared_ptr<const InvertedIndexReader>> open_inverted_index(Field field) const;

  std::shared_ptr<InvertedIndexCache> inv_idx_reader_cache_;
  SegmentId segment_id_;
  std::optional<Opstamp> delete_opstamp_;
  std::uint32_t max_doc_;
  std::uint32_t num_docs_;
  composite::CompositeFile termdict_composite_;
  composite::CompositeFile postings_composite_;
  composite::CompositeFile positions_composite_;
  fastfield::FastFieldReaders fast_fields_readers_;
  fieldnorm::FieldNormReaders fieldnorm_readers_;
  FileSlice store_file_;
  std::optional<fastfield::AliveBitSet> alive_bitset_opt_;
  Schema schema_;
};

}  // namespace tessary
