#include "tessary/src/indexer/delete_application.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/src/directory/sync_batch.h"
#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/indexer/term_deletion.h"
#include "tessary/src/query/weight.h"

namespace tessary::indexer {

namespace {

// The inverted indexes of one segment's fields, each opened once for a
// whole run of deletions (usually all of one field).
class FieldIndexes {
 public:
  explicit FieldIndexes(const SegmentReader& reader) : reader_(reader) {}

  TessaryResult<const InvertedIndexReader*> get(Field field) {
    for (const auto& [opened_field, index] : opened_) {
      if (opened_field == field) return index.get();
    }
    ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> index, reader_.inverted_index(field));
    opened_.emplace_back(field, std::move(index));
    return opened_.back().second.get();
  }

 private:
  const SegmentReader& reader_;
  std::vector<std::pair<Field, std::shared_ptr<const InvertedIndexReader>>> opened_;
};

bool reads_as(const SegmentReader& reader, const SegmentMeta& meta) {
  return reader.segment_id() == meta.id() && reader.max_doc() == meta.max_doc() &&
         reader.delete_opstamp() == meta.delete_opstamp() && reader.num_deleted_docs() == meta.num_deleted_docs();
}

// The entry's kept reader when it still reads the segment as `segment`
// describes it; otherwise a new one, which the entry keeps.
TessaryResult<std::shared_ptr<const SegmentReader>> reader_of(const Segment& segment, SegmentEntry& entry) {
  if (entry.reader && reads_as(*entry.reader, segment.meta())) return entry.reader;
  ASSIGN_OR_RETURN(SegmentReader opened, SegmentReader::open(segment));
  entry.reader = std::make_shared<const SegmentReader>(std::move(opened));
  return entry.reader;
}

}  // namespace

bool has_current_reader(const SegmentEntry& entry) noexcept {
  return entry.reader && reads_as(*entry.reader, entry.meta);
}

TessaryResult<bool> compute_deleted_bitset(BitSet& alive, const SegmentReader& reader, DeleteCursor& cursor,
                                           const DocToOpstampMapping& mapping, Opstamp target) {
  bool changed = false;
  const std::optional<std::span<const Opstamp>>& opstamps = mapping.opstamps();
  FieldIndexes indexes(reader);
  while (const DeleteOperation* operation = cursor.get()) {
    if (operation->opstamp > target) break;
    quorvex::check_invariant(operation->target != nullptr, "delete operation without a query");
    bool beyond = false;
    const auto clear = [&](std::span<const DocId> docs) {
      for (const DocId doc : docs) {
        // The ids come from the segment's own postings; one beyond it means
        // its files disagree with each other.
        if (doc >= alive.max_value() || (opstamps && doc >= opstamps->size())) {
          beyond = true;
          continue;
        }
        // A document added at or after the deletion survives it.
        if (opstamps && (*opstamps)[doc] >= operation->opstamp) continue;
        alive.remove(doc);
        changed = true;
      }
    };
    if (const TermDeletion* term = operation->term) {
      ASSIGN_OR_RETURN(const InvertedIndexReader* inverted_index, indexes.get(term->term().field()));
      TRY(term->for_each_match(*inverted_index, reader.max_doc(), clear));
    } else {
      TRY(operation->target->for_each_no_score(reader, clear));
    }
    if (beyond) {
      return quorvex::make_error(
          TessaryError::data_corruption_comment_only("A deletion matched a document beyond the segment's documents."));
    }
    cursor.advance();
  }
  return changed;
}

TessaryResult<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target) {
  if (entry.meta.delete_opstamp() == target) return {};
  if (!entry.alive_bitset && !entry.delete_cursor.load_block_if_required()) return {};
  ASSIGN_OR_RETURN(const std::shared_ptr<const SegmentReader> kept, reader_of(segment, entry));
  const SegmentReader& reader = *kept;
  const std::uint32_t max_doc = reader.max_doc();
  BitSet bitset = entry.alive_bitset ? *entry.alive_bitset : BitSet::with_max_value_and_full(max_doc);
  const std::uint32_t before = entry.meta.num_deleted_docs();
  TRY(compute_deleted_bitset(bitset, reader, entry.delete_cursor, DocToOpstampMapping::none(), target));
  // The documents the current delete file already marks stay deleted.
  if (const std::optional<fastfield::AliveBitSet>& alive = reader.alive_bitset()) {
    bitset.intersect_update(alive->bitset());
  }
  const std::uint64_t deleted = max_doc - bitset.len();
  if (deleted <= before) {
    entry.meta = segment.meta();
    return {};
  }
  const Segment updated = segment.with_delete_meta(static_cast<std::uint32_t>(deleted), target);
  auto file = updated.open_write(SegmentComponent::Delete);
  if (!file && is_file_already_exists(file.error())) {
    // No committed meta names this segment with this delete opstamp, so the
    // file is what an earlier attempt left when it failed (a full disk, a
    // crash) before its commit; left alone it would fail every later one.
    const std::string path = updated.relative_path(SegmentComponent::Delete);
    if (auto removed = segment.index().directory().delete_file(path); !removed) {
      return quorvex::make_error(TessaryError(std::move(file).error()));
    }
    file = updated.open_write(SegmentComponent::Delete);
  }
  if (!file) return quorvex::make_error(TessaryError(std::move(file).error()));
  if (auto written = fastfield::write_alive_bitset(bitset, *file); !written) {
    return quorvex::make_error(TessaryError(std::move(written).error()));
  }
  // Left unsynced by a commit that only makes documents visible: the next
  // durable save of meta.json syncs it (sync_batch.h).
  SyncBatch unsynced;
  {
    std::optional<DeferSyncs> defer;
    if (segments_left_unsynced()) defer.emplace(unsynced);
    if (auto closed = TerminatingWrite::terminate(std::move(*file)); !closed) {
      return quorvex::make_error(TessaryError(std::move(closed).error()));
    }
  }
  if (unsynced.size() > 0) segment.index().directory().note_unsynced_files(unsynced.release_unsynced());
  entry.meta = updated.meta();
  // It reads the deletes of the previous meta.
  entry.reader.reset();
  return {};
}

}  // namespace tessary::indexer
