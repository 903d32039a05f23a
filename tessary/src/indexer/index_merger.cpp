/*
 * Merges several segments into one, renumbering the documents that are still alive from 0. Opening
 * drops empty inputs and refuses a result that would be too large. Writing builds one mapping from
 * new ids to old documents, then produces norms, postings, stored documents and fast fields in
 * that order. Norms, postings and fast fields take their order from the mapping, while the store
 * relies on visiting the inputs in the same sequence. A shared stop flag is polled along the way,
 * and a stop or another error from these steps makes `write` abandon the serializer.
 */
#include "tessary/src/indexer/index_merger.h"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "src/common/saturating_cast.h"
#include "tessary/columnar/merge_columnar.h"
#include "tessary/common/io_error.h"
#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tessary/src/fieldnorm/fieldnorm_writer.h"
#include "tessary/src/indexer/delta_computer.h"
#include "tessary/src/indexer/fast_field_merge.h"
#include "tessary/src/indexer/short_postings_reader.h"
#include "tessary/src/termdict/term_merger.h"

namespace tessary::indexer {
namespace {

// Marks a deleted document in the per-reader maps of new ids.
constexpr DocId NO_NEW_DOC = std::numeric_limits<DocId>::max();

// Stores with fewer blocks than this are re-added document by document:
// stacking would keep their small blocks for good.
constexpr std::size_t MIN_BLOCKS_TO_STACK = 6;
// Counting blocks stops here, so a long store is not walked.
constexpr std::size_t MAX_BLOCKS_COUNTED = 7;

// Ids at or past the bitset's `max_value` count as not alive, so an id from a damaged list is not
// looked up outside the set.
std::uint32_t count_alive(std::span<const DocId> docs, const fastfield::AliveBitSet& alive_bitset) {
  std::uint32_t count = 0;
  for (const DocId doc : docs) {
    if (doc < alive_bitset.max_value() && alive_bitset.is_alive(doc)) ++count;
  }
  return count;
}

// The term's alive documents in one input. A list that fits in its first
// block is counted on the decoded block; longer ones are walked on a copy.
std::uint32_t alive_doc_freq(const postings::SegmentPostings& segment_postings,
                             const fastfield::AliveBitSet& alive_bitset) {
  const std::span<const DocId> docs = segment_postings.block_cursor().docs();
  if (docs.size() != segment_postings.doc_freq()) return segment_postings.doc_freq_given_deletes(alive_bitset);
  return count_alive(docs, alive_bitset);
}

TessaryError damaged_postings() {
  return TessaryError(invalid_data("Postings data is corrupted: the walk ended early"));
}

}  // namespace

TessaryResult<IndexMerger> IndexMerger::open(Schema schema, const std::vector<Segment>& segments,
                                             MergeStopFlag stop) {
  std::vector<SegmentReader> readers;
  // 64-bit: the 32-bit counts of a few large inputs can wrap past 2^32 and
  // pass a 32-bit check.
  std::uint64_t num_docs = 0;
  for (const Segment& segment : segments) {
    // Empty inputs get no reader, so a segment ordinal from here on is a position in `readers_`,
    // not in `segments`: with inputs of 5, 0 and 3 documents, ordinal 1 is the third input.
    if (segment.meta().num_docs() == 0) continue;
    ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open_with_custom_alive_set(segment, std::nullopt));
    num_docs += reader.num_docs();
    readers.push_back(std::move(reader));
  }
  // The limit is exclusive: a sum equal to `MAX_MERGED_DOCS` is refused as well. The test has to
  // come before the count is narrowed to 32 bits below.
  if (num_docs >= MAX_MERGED_DOCS) {
    return quorvex::make_error(TessaryError::invalid_argument(
        fmt::format("The segment resulting from this merge would have {} docs,which exceeds the limit {}.", num_docs,
                    MAX_MERGED_DOCS)));
  }
  return IndexMerger(std::move(schema), std::move(readers), static_cast<std::uint32_t>(num_docs), std::move(stop));
}

// Without a stop flag this succeeds every time. A stop is reported as an ordinary error, so it
// leaves through the same early returns as a failed read and needs no cleanup of its own in the
// callers.
TessaryResult<void> IndexMerger::check_stop() const {
  if (stop_ && stop_->load(std::memory_order_acquire)) {
    return quorvex::make_error(TessaryError::system_error("Segment updater killed"));
  }
  return {};
}

// Consumes the merger. The document count is returned only after the serializer has closed; when a
// component or the close fails, the serializer is abandoned first and that error is passed on.
TessaryResult<std::uint32_t> IndexMerger::write(SegmentSerializer serializer) && {
  if (auto written = write_components(serializer); !written) {
    std::move(serializer).abandon();
    return quorvex::make_error(std::move(written).error());
  }
  if (auto closed = std::move(serializer).close(); !closed) {
    std::move(serializer).abandon();
    return quorvex::make_error(std::move(closed).error());
  }
  return max_doc_;
}

TessaryResult<void> IndexMerger::write_components(SegmentSerializer& serializer) {
  SegmentDocIdMapping doc_id_mapping = get_doc_id_from_concatenated_data(readers_);
  // The norms serializer is moved out and closed inside the call. The close cannot be put off,
  // because the file it finishes is opened for reading right after.
  if (auto fieldnorms_serializer = serializer.extract_fieldnorms_serializer()) {
    TRY(write_fieldnorms(std::move(*fieldnorms_serializer), doc_id_mapping));
  }
  // The postings' block-max data reads the norms under the new ids, so they
  // are complete before any postings are written.
  auto fieldnorms_file = serializer.segment().open_read(SegmentComponent::FieldNorms);
  if (!fieldnorms_file) return quorvex::make_error(TessaryError(std::move(fieldnorms_file).error()));
  ASSIGN_OR_RETURN(const fieldnorm::FieldNormReaders fieldnorm_readers,
                   fieldnorm::FieldNormReaders::open(*fieldnorms_file));
  TRY(write_postings(serializer.postings_serializer(), fieldnorm_readers, doc_id_mapping));
  TRY(write_storable_fields(serializer.store_writer()));
  TRY(check_stop());
  // This step takes the mapping over, so it has to stay behind the norms and postings, which still
  // read it.
  return write_fast_fields(serializer.fast_field_write(), std::move(doc_id_mapping));
}

// Writes one norm byte per new document for each field that has norms. The ids are copied, not
// recomputed, by walking the mapping: if new id 2 stands for document 0 of input 1, the third byte
// is that document's norm id from the second reader.
TessaryResult<void> IndexMerger::write_fieldnorms(fieldnorm::FieldNormsSerializer serializer,
                                                  const SegmentDocIdMapping& doc_id_mapping) const {
  std::vector<std::uint8_t> fieldnorms_data;
  fieldnorms_data.reserve(max_doc_);
  std::vector<fieldnorm::FieldNormReader> fieldnorm_readers;
  for (const Field field : fieldnorm::FieldNormsWriter::fields_with_fieldnorm(schema_)) {
    TRY(check_stop());
    fieldnorms_data.clear();
    // Refilled in reader order for each field, because `segment_ord` indexes this list.
    fieldnorm_readers.clear();
    for (const SegmentReader& reader : readers_) {
      ASSIGN_OR_RETURN(fieldnorm::FieldNormReader fieldnorm_reader, reader.get_fieldnorms_reader(field));
      fieldnorm_readers.push_back(std::move(fieldnorm_reader));
    }
    for (const DocAddress& addr : doc_id_mapping.new_doc_id_to_old_doc_addr) {
      fieldnorms_data.push_back(fieldnorm_readers[addr.segment_ord].fieldnorm_id(addr.doc_id));
    }
    TRY(serializer.serialize_field(field, fieldnorms_data));
  }
  TRY(std::move(serializer).close());
  return {};
}

TessaryResult<void> IndexMerger::write_postings(postings::InvertedIndexSerializer& serializer,
                                                const fieldnorm::FieldNormReaders& fieldnorm_readers,
                                                const SegmentDocIdMapping& doc_id_mapping) const {
  for (const auto& [field, entry] : schema_.fields()) {
    TRY(check_stop());
    ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> fieldnorm_reader, fieldnorm_readers.get_field(field));
    if (entry->is_indexed()) {
      TRY(write_postings_for_field(field, serializer, std::move(fieldnorm_reader), doc_id_mapping));
    }
  }
  return {};
}

// Merges one field, handling each term in two passes. The first counts the term's alive documents
// in each input, because `new_term` takes the document frequency and the presence of term
// frequencies before any document is written. The second copies the documents under their new ids
// and checks them against that count.
TessaryResult<void> IndexMerger::write_postings_for_field(Field field, postings::InvertedIndexSerializer& serializer,
                                                          std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                                                          const SegmentDocIdMapping& doc_id_mapping) const {
  std::vector<std::uint32_t> positions_buffer;
  positions_buffer.reserve(1'000);
  DeltaComputer delta_computer;

  std::vector<std::shared_ptr<const InvertedIndexReader>> field_readers;
  std::vector<termdict::TermStreamer<fst::AlwaysMatch>> streams;
  for (const SegmentReader& reader : readers_) {
    ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> field_reader, reader.inverted_index(field));
    ASSIGN_OR_RETURN(termdict::TermStreamer<fst::AlwaysMatch> stream, field_reader->terms().stream());
    field_readers.push_back(std::move(field_reader));
    streams.push_back(std::move(stream));
  }
  // The streams go in by reader, so the ordinals reported with each term also index `readers_`,
  // `field_readers` and the per-reader lists below.
  termdict::fst_termdict::TermMerger merged_terms(std::move(streams));

  // The mapping turned around: for each input, old id to new id. If input 0 has three documents
  // with document 1 deleted and input 1 has two, the maps are 0, NO_NEW_DOC, 1 and 2, 3.
  std::vector<std::vector<DocId>> merged_doc_id_map(readers_.size());
  for (std::size_t s = 0; s < readers_.size(); ++s) merged_doc_id_map[s].assign(readers_[s].max_doc(), NO_NEW_DOC);
  for (std::size_t n = 0; n < doc_id_mapping.new_doc_id_to_old_doc_addr.size(); ++n) {
    const DocAddress& addr = doc_id_mapping.new_doc_id_to_old_doc_addr[n];
    merged_doc_id_map[addr.segment_ord][addr.doc_id] = static_cast<DocId>(n);
  }

  // Wanted by `new_field` before the first term is seen, so it cannot be summed up during the
  // merge.
  ASSIGN_OR_RETURN(const std::uint64_t total_num_tokens, estimate_total_num_tokens(readers_, field));
  ASSIGN_OR_RETURN(postings::FieldSerializer field_serializer,
                   serializer.new_field(field, total_num_tokens, std::move(fieldnorm_reader)));

  const std::optional<IndexRecordOption> segment_postings_option =
      schema_.get_field_entry(field).field_type().get_index_record_option();
  // Only fields that say they are indexed get here, so a missing option contradicts the schema
  // itself and is treated as a broken invariant, not as bad input.
  quorvex::check_invariant(segment_postings_option.has_value(),
                           "Encountered a field that is not supposed to be\n"
                           "                         indexed. Have you modified the schema?");
  const bool records_positions = has_positions(*segment_postings_option);

  // One cursor slot per reader, filled in place: a cursor holds decoded
  // blocks, so moving it around is a copy of a few kilobytes. Short
  // postings skip the cursor.
  std::vector<std::optional<postings::SegmentPostings>> postings_slots(readers_.size());
  std::vector<ShortPostingsReader> short_readers;
  short_readers.reserve(readers_.size());
  for (const auto& field_reader : field_readers) {
    auto opened = ShortPostingsReader::open(*field_reader, *segment_postings_option);
    if (!opened) return quorvex::make_error(TessaryError(std::move(opened).error()));
    short_readers.push_back(std::move(*opened));
  }
  // Tells whether an input's postings for the current term are in `short_readers` or in
  // `postings_slots`. Inputs without the term keep the value of an earlier term, so an entry may
  // be read only for ordinals collected for this one.
  std::vector<char> is_short(readers_.size(), 0);
  std::vector<std::size_t> segment_postings_containing_the_term;
  std::vector<std::pair<std::size_t, termdict::TermInfo>> term_infos;
  std::uint32_t terms_seen = 0;
  // A frequent term's postings can take longer to copy than the writer may
  // wait for a stopped merge, so its documents are counted as well.
  std::uint32_t postings_since_check = 0;
  while (true) {
    ASSIGN_OR_RETURN(const bool more, merged_terms.advance());
    if (!more) break;
    if (++terms_seen % MERGE_STOP_CHECK_INTERVAL == 0) TRY(check_stop());
    segment_postings_containing_the_term.clear();
    std::uint32_t total_doc_freq = 0;
    if (auto filled = merged_terms.current_segment_ords_and_term_infos(term_infos); !filled) {
      return quorvex::make_error(TessaryError(std::move(filled).error()));
    }
    for (const auto& [s, term_info] : term_infos) {
      const auto& alive_bitset = readers_[s].alive_bitset();
      std::uint32_t doc_freq = 0;
      // A false value inside a successful result is no failure: it sends the term to the full
      // cursor in the other branch.
      auto loaded = short_readers[s].load(term_info);
      if (!loaded) return quorvex::make_error(TessaryError(std::move(loaded).error()));
      is_short[s] = *loaded ? 1 : 0;
      if (*loaded) {
        const std::span<const DocId> docs = short_readers[s].docs();
        doc_freq = alive_bitset ? count_alive(docs, *alive_bitset) : static_cast<std::uint32_t>(docs.size());
      } else {
        auto opened = field_readers[s]->read_postings_from_terminfo(term_info, *segment_postings_option);
        if (!opened) return quorvex::make_error(TessaryError(std::move(opened).error()));
        // Replaces the cursor of an earlier term. Counting takes it by const reference and walks
        // long lists on a copy, so the second pass still finds it at its first document.
        const postings::SegmentPostings& segment_postings = postings_slots[s].emplace(std::move(*opened));
        doc_freq = alive_bitset ? alive_doc_freq(segment_postings, *alive_bitset) : segment_postings.doc_freq();
      }
      // An input whose documents with this term are all deleted is left out, so it is neither
      // compared for frequencies nor walked in the second pass.
      if (doc_freq > 0) {
        total_doc_freq += doc_freq;
        segment_postings_containing_the_term.push_back(s);
      }
    }
    // Every document holding the term is deleted: the term goes.
    if (total_doc_freq == 0) continue;

    const auto has_freqs = [&](std::size_t s) {
      return is_short[s] ? !short_readers[s].freqs().empty() : !postings_slots[s]->block_cursor().freqs().empty();
    };
    // `front` is valid here because a total above 0 means that at least one input was collected.
    // The term gets a single flag for all its documents, so inputs that disagree with the first
    // cannot be merged.
    const bool has_term_freq = has_freqs(segment_postings_containing_the_term.front());
    for (const std::size_t s : segment_postings_containing_the_term) {
      if (has_freqs(s) != has_term_freq) {
        return quorvex::make_error(
            TessaryError::data_corruption_comment_only("Term freqs are inconsistent across segments"));
      }
    }
    TRY(field_serializer.new_term(merged_terms.key(), total_doc_freq, has_term_freq));

    // Damaged inputs must not reach the serializer, whose checks of order
    // and counts are invariants.
    std::uint64_t next_allowed = 0;
    std::uint32_t written = 0;
    // Both kinds of postings reach the serializer through this check. With a promised total of 3,
    // after id 7 the next id must be at least 8, and a fourth document is refused whatever its id.
    // `next_allowed` is 64 bits wide so that adding 1 cannot wrap at the largest id.
    const auto write_doc = [&](DocId remapped_doc_id, std::uint32_t term_freq,
                               std::span<const std::uint32_t> position_gaps) -> TessaryResult<void> {
      if (remapped_doc_id < next_allowed || written == total_doc_freq) return quorvex::make_error(damaged_postings());
      // The numbers are compared only when the field records positions; otherwise a frequency may
      // come without gaps. A term without frequencies passes with frequency 0 and no gaps.
      if (records_positions && position_gaps.size() != term_freq) return quorvex::make_error(damaged_postings());
      field_serializer.write_doc(remapped_doc_id, term_freq, position_gaps);
      next_allowed = std::uint64_t{remapped_doc_id} + 1;
      ++written;
      // The count runs on across inputs and terms, so many short lists lead to a stop check just
      // as one long list does.
      if (++postings_since_check == MERGE_STOP_CHECK_INTERVAL) {
        postings_since_check = 0;
        TRY(check_stop());
      }
      return {};
    };
    // The inputs must come in reader order. Each one's alive documents own a consecutive range of
    // new ids, so the ids rise across inputs only if the ranges are visited in turn; otherwise
    // `write_doc` reports damage.
    for (const std::size_t s : segment_postings_containing_the_term) {
      const std::vector<DocId>& doc_map = merged_doc_id_map[s];
      if (is_short[s]) {
        // The stored gaps are what the serializer takes: nothing to sum
        // and take apart again.
        ShortPostingsReader& short_postings = short_readers[s];
        const std::span<const DocId> docs = short_postings.docs();
        const std::span<const std::uint32_t> freqs = short_postings.freqs();
        for (std::size_t i = 0; i < docs.size(); ++i) {
          // Has to precede the lookup: the id was read from the postings, while the map has
          // exactly one slot per old document of this input.
          if (docs[i] >= doc_map.size()) return quorvex::make_error(damaged_postings());
          const DocId remapped_doc_id = doc_map[docs[i]];
          // The first pass did not count deleted documents either, so skipping them here keeps
          // `written` in step with the promised total.
          if (remapped_doc_id == NO_NEW_DOC) continue;
          // An empty span means that there are no gaps to write, while a null from `position_gaps`
          // means damage. The index `i` is the place in the whole list, deleted documents
          // included.
          std::optional<std::span<const std::uint32_t>> gaps = std::span<const std::uint32_t>();
          if (has_term_freq) gaps = short_postings.position_gaps(i);
          if (!gaps) return quorvex::make_error(damaged_postings());
          TRY(write_doc(remapped_doc_id, has_term_freq ? freqs[i] : 0, *gaps));
        }
        continue;
      }
      postings::SegmentPostings& segment_postings = *postings_slots[s];
      for (DocId doc = segment_postings.doc(); doc != TERMINATED; doc = segment_postings.advance()) {
        if (doc >= doc_map.size()) return quorvex::make_error(damaged_postings());
        const DocId remapped_doc_id = doc_map[doc];
        if (remapped_doc_id == NO_NEW_DOC) continue;
        positions_buffer.clear();
        std::uint32_t term_freq = 0;
        if (has_term_freq) {
          // Offset 0 leaves the positions as they are in the document, and `compute_delta` turns
          // them into gaps for the serializer: 3, 7, 12 become 3, 4, 5.
          segment_postings.append_positions_with_offset(0, positions_buffer);
          term_freq = segment_postings.term_freq();
        }
        // Asked before the write, so that a frequency or positions from a walk already known to be
        // damaged are not passed on. The same question after the loop covers damage that made the
        // walk end early.
        if (segment_postings.corrupted()) return quorvex::make_error(damaged_postings());
        TRY(write_doc(remapped_doc_id, term_freq, delta_computer.compute_delta(positions_buffer)));
      }
      if (segment_postings.corrupted()) return quorvex::make_error(damaged_postings());
    }
    // Covers the case `write_doc` cannot see, too few documents: 4 written after 5 were promised
    // to `new_term`.
    if (written != total_doc_freq) return quorvex::make_error(damaged_postings());
    TRY(field_serializer.close_term());
  }
  TRY(std::move(field_serializer).close());
  return {};
}

// Sums the field's tokens over the inputs. An input without deletes adds its stored total. One
// with deletes adds the lengths its alive documents' norms stand for, or, without norms, a share
// of the stored total. The result is therefore an estimate once documents have been deleted.
TessaryResult<std::uint64_t> estimate_total_num_tokens(const std::vector<SegmentReader>& readers, Field field) {
  std::uint64_t total_num_tokens = 0;
  for (const SegmentReader& reader : readers) {
    ASSIGN_OR_RETURN(const std::shared_ptr<const InvertedIndexReader> inverted_index, reader.inverted_index(field));
    if (!reader.has_deletes()) {
      total_num_tokens += inverted_index->total_num_tokens();
      continue;
    }
    ASSIGN_OR_RETURN(const std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                     reader.fieldnorm_readers().get_field_checked(field, reader.max_doc()));
    if (fieldnorm_reader) {
      // Norm ids are bytes, so 256 counters cover them all. Each id is then weighted once: three
      // alive documents with the same id add three times its table entry.
      std::array<std::uint64_t, 256> count{};
      for (const DocId doc : reader.doc_ids_alive()) ++count[fieldnorm_reader->fieldnorm_id(doc)];
      for (std::size_t id = 0; id < count.size(); ++id) total_num_tokens += count[id] * fieldnorm::FIELDNORM_TABLE[id];
    } else if (reader.max_doc() > 0) {
      // Assumes that deleted documents were of average length: with 75 of 100 documents alive, a
      // total of 1000 tokens adds 750. The `max_doc` test above keeps the division from being by
      // zero.
      const double ratio = static_cast<double>(reader.num_docs()) / static_cast<double>(reader.max_doc());
      total_num_tokens +=
          quorvex::saturating_cast<std::uint64_t>(static_cast<double>(inverted_index->total_num_tokens()) * ratio);
    }
  }
  return total_num_tokens;
}

// Stored documents carry no new ids here; they match the mapping because inputs are taken in
// reader order. Each input is either stacked as a whole or copied document by document.
TessaryResult<void> IndexMerger::write_storable_fields(store::StoreWriter& store_writer) const {
  for (const SegmentReader& reader : readers_) {
    TRY(check_stop());
    ASSIGN_OR_RETURN(store::StoreReader store_reader, reader.get_store_reader(1));
    // Stacking hands over the whole store, deleted documents included, so an input with deletes
    // has to be copied one by one.
    bool readd = reader.has_deletes();
    if (!readd) {
      ASSIGN_OR_RETURN(const std::size_t num_blocks, store_reader.num_blocks_up_to(MAX_BLOCKS_COUNTED));
      // A store of 5 blocks is copied; one of 6 or more is stacked if its compressor is the one
      // being written. The counting limit lies above the threshold, so a count that stops there
      // still gives the right answer.
      readd = num_blocks < MIN_BLOCKS_TO_STACK ||
              static_cast<std::uint8_t>(store_reader.decompressor()) != store::compressor_id(store_writer.compressor());
    }
    if (!readd) {
      TRY(store_writer.stack(std::move(store_reader)));
      continue;
    }
    ASSIGN_OR_RETURN(store::RawDocIter documents, store_reader.iter_raw(reader.alive_bitset()));
    std::uint32_t stored = 0;
    // The outer optional ends the loop, while the inner result carries a read error and has to be
    // tested before the document is used.
    while (auto document = documents.next()) {
      if (!*document) return quorvex::make_error(std::move(*document).error());
      TRY(store_writer.store_bytes((*document)->as_slice()));
      if (++stored % MERGE_STOP_CHECK_INTERVAL == 0) TRY(check_stop());
    }
  }
  return {};
}

TessaryResult<void> IndexMerger::write_fast_fields(Write& output, SegmentDocIdMapping doc_id_mapping) const {
  const auto required_columns = extract_fast_field_required_columns(schema_);
  std::vector<std::shared_ptr<const columnar::ColumnarReader>> columnars;
  columnars.reserve(readers_.size());
  // Kept in reader order, so that the segment ordinals in the row order select the right columnar.
  for (const SegmentReader& reader : readers_) columnars.push_back(reader.fast_fields().columnar());
  const columnar::MergeRowOrder merge_row_order = convert_to_merge_order(columnars, std::move(doc_id_mapping));
  TRY(columnar::merge_columnar(columnars, required_columns, merge_row_order, output));
  return {};
}

}  // namespace tessary::indexer
