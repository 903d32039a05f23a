// Segment and inverted-index readers over segments the segment writer made:
// every term read back under every record option, alive documents from
// delete files and custom sets, the field cache, field norms, the store, and
// the errors of damaged or missing files.
#include "tessary/src/index/segment_reader/segment_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tessary/src/document/owned_value.h"
#include "tests/cpp/tessary/index/segment_reader/segment_fixture.h"

namespace tessary {
namespace {

using segment_reader_testing::alive_body;
using segment_reader_testing::alive_set;
using segment_reader_testing::build_segment;
using segment_reader_testing::field_reader;
using segment_reader_testing::open_reader;
using segment_reader_testing::Posting;
using segment_reader_testing::replace_file;
using segment_reader_testing::SegmentFixture;
using segment_reader_testing::with_deletes;
using segment_reader_testing::write_composite;

// Requested against fields of each recorded kind, so that requests above, equal to and below the
// recorded option all occur.
constexpr IndexRecordOption ALL_OPTIONS[] = {IndexRecordOption::Basic, IndexRecordOption::WithFreqs,
                                             IndexRecordOption::WithFreqsAndPositions};

// Keeps the iterator's order, so comparing with all_but checks that ids come out ascending as well
// as which ids are alive.
std::vector<DocId> alive_ids(const SegmentReader& reader) {
  std::vector<DocId> ids;
  for (const DocId doc : reader.doc_ids_alive()) ids.push_back(doc);
  return ids;
}

// Gives the ascending ids below max_doc that are not in `deleted`, whose own order does not
// matter. An empty `deleted` gives every document.
std::vector<DocId> all_but(std::uint32_t max_doc, const std::vector<DocId>& deleted) {
  std::vector<DocId> ids;
  for (DocId doc = 0; doc < max_doc; ++doc) {
    if (std::find(deleted.begin(), deleted.end(), doc) == deleted.end()) ids.push_back(doc);
  }
  return ids;
}

// What a per-document cursor must give for `model` read with `option`.
std::vector<Posting> expected_under(const std::vector<Posting>& model, IndexRecordOption option) {
  std::vector<Posting> out;
  for (const Posting& p : model) {
    // Without frequencies a cursor reports 1 for each document, however often the term occurs
    // there. A posting with frequency 3 at positions 1, 2 and 3 read as Basic is expected as
    // frequency 1 with no positions.
    out.push_back(Posting{p.doc, has_freq(option) ? p.term_freq : 1,
                          has_positions(option) ? p.positions : std::vector<std::uint32_t>{}});
  }
  return out;
}

// Uses up the cursor. A new cursor already stands on its first document, so the loop reads doc()
// before the first advance(); advancing first would lose that document. A term's postings end at
// TERMINATED.
std::vector<Posting> walk(postings::SegmentPostings& cursor) {
  std::vector<Posting> out;
  for (DocId doc = cursor.doc(); doc != TERMINATED; doc = cursor.advance()) {
    Posting p{doc, cursor.term_freq(), {}};
    cursor.positions(p.positions);
    out.push_back(std::move(p));
  }
  // advance() returns only a document id, so damage has to be asked for separately once the walk
  // has ended.
  EXPECT_FALSE(cursor.corrupted());
  return out;
}

TEST(SegmentReaderRoundTrip, EveryTermUnderEveryRecordOption) {
  // Terms filling a block exactly, one short of it, one over it, two blocks,
  // one document, and one in every document of a three-block segment.
  const SegmentFixture fx = build_segment(300, {1, 127, 128, 129, 256});
  const SegmentReader reader = open_reader(fx.segment);
  // The five "t" terms plus "w", which starts all 300 documents.
  ASSERT_EQ(fx.model.size(), 6u);
  // Pairs each field with the option it was recorded under; the expectations below depend on both
  // that and the requested option.
  const std::vector<std::pair<Field, IndexRecordOption>> fields = {
      {fx.fields.basic, IndexRecordOption::Basic},
      {fx.fields.freqs, IndexRecordOption::WithFreqs},
      {fx.fields.positions, IndexRecordOption::WithFreqsAndPositions}};
  for (const auto& [field, field_option] : fields) {
    const auto inverted = field_reader(reader, field);
    ASSERT_NE(inverted, nullptr);
    EXPECT_EQ(inverted->record_option(), field_option);
    // The three fields carry the same text, so even the field without frequencies reports the full
    // token count, repeats included.
    EXPECT_EQ(inverted->total_num_tokens(), fx.total_num_tokens);
    EXPECT_EQ(inverted->terms().num_terms(), fx.model.size());
    for (const auto& [text, model] : fx.model) {
      const Term term = Term::from_field_text(field, text);
      auto doc_freq = inverted->doc_freq(term);
      ASSERT_TRUE(doc_freq.has_value());
      EXPECT_EQ(*doc_freq, model.size()) << text;
      for (const IndexRecordOption requested : ALL_OPTIONS) {
        SCOPED_TRACE(fmt::format("field {} term {} requested {}", field.field_id(), text, debug_name(requested)));
        // Two layers of result: the outer one fails on a read error, the inner one is empty when
        // the term is not in the dictionary.
        auto postings = inverted->read_postings(term, requested);
        ASSERT_TRUE(postings.has_value());
        ASSERT_TRUE(postings->has_value());
        // A request cannot yield more than the field recorded. Positions asked of the Basic field
        // come back as frequency 1 and no positions, while Basic asked of the positions field also
        // gives 1, although the frequencies are there.
        EXPECT_EQ(walk(**postings), expected_under(model, downgrade(requested, field_option)));

        // Block cursors get both options as they are.
        auto info = inverted->get_term_info(term);
        ASSERT_TRUE(info.has_value() && info->has_value());
        auto blocks = inverted->read_block_postings_from_terminfo(**info, requested);
        ASSERT_TRUE(blocks.has_value());
        std::vector<DocId> docs;
        std::vector<std::uint32_t> freqs;
        // Each advance() moves on by a whole block, and an empty block marks the end. The term in
        // 129 documents comes as a block of 128 and then one of 1, so the pieces are joined before
        // comparing.
        for (; !blocks->docs().empty(); blocks->advance()) {
          docs.insert(docs.end(), blocks->docs().begin(), blocks->docs().end());
          freqs.insert(freqs.end(), blocks->freqs().begin(), blocks->freqs().end());
        }
        std::vector<DocId> model_docs;
        std::vector<std::uint32_t> model_freqs;
        for (const Posting& p : model) {
          model_docs.push_back(p.doc);
          // Unlike the per-document cursor, which falls back to 1, a block has no frequencies at
          // all unless they were both requested and recorded. The model list then stays empty as
          // well.
          if (has_freq(requested) && has_freq(field_option)) model_freqs.push_back(p.term_freq);
        }
        EXPECT_EQ(docs, model_docs);
        EXPECT_EQ(freqs, model_freqs);
      }
    }
    // No entry of doc_counts is 2, so "t2" was never written. An unknown term is an ordinary empty
    // answer, not an error.
    const Term absent = Term::from_field_text(field, "t2");
    auto info = inverted->get_term_info(absent);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->has_value());
    // The fallback of 1 differs from the expected 0, so a failed read cannot pass as a missing
    // term.
    EXPECT_EQ(inverted->doc_freq(absent).value_or(1), 0u);
    auto none = inverted->read_postings(absent, IndexRecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(SegmentReader, WithoutDeletesEveryDocumentIsAlive) {
  const SegmentFixture fx = build_segment(70, {3});
  const SegmentReader reader = open_reader(fx.segment);
  // With no delete file and no custom set there is no alive set at all; readers must treat its
  // absence as everything alive.
  EXPECT_FALSE(reader.alive_bitset().has_value());
  EXPECT_EQ(reader.max_doc(), 70u);
  EXPECT_EQ(reader.num_docs(), 70u);
  EXPECT_EQ(reader.num_deleted_docs(), 0u);
  EXPECT_FALSE(reader.has_deletes());
  EXPECT_FALSE(reader.delete_opstamp().has_value());
  EXPECT_EQ(reader.segment_id(), fx.segment.id());
  EXPECT_EQ(alive_ids(reader), all_but(70, {}));
  EXPECT_EQ(reader.schema().num_fields(), 6u);
}

TEST(SegmentReader, AliveDocumentsFromDeleteFilesAndCustomSets) {
  struct Case {
    std::string name;
    // An absent value means no delete file or no custom set, which is different from an empty
    // list: that one supplies a set that deletes nothing.
    std::optional<std::vector<DocId>> file_deletes;
    std::optional<std::vector<DocId>> custom_deletes;
    std::vector<DocId> deleted;
  };
  // Ids 0, 63, 64 and 129 sit at the edges: the first document, both sides of the boundary between
  // 64-bit words, and the last of 130. The overlapping row shares document 2, so 3 and 3 deletes
  // make 5, leaving 125 alive.
  const std::vector<Case> cases = {
      {"delete file", std::vector<DocId>{0, 63, 64, 129}, std::nullopt, {0, 63, 64, 129}},
      {"custom set", std::nullopt, std::vector<DocId>{5, 100}, {5, 100}},
      {"both, overlapping", std::vector<DocId>{1, 2, 64}, std::vector<DocId>{2, 3, 129}, {1, 2, 3, 64, 129}},
      {"every document deleted", std::vector<DocId>(), std::nullopt, {}},
      {"custom set deleting nothing", std::nullopt, std::vector<DocId>{}, {}},
  };
  constexpr std::uint32_t MAX_DOC = 130;
  // Taken by value because one case is completed below while the table stays const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // This row's lists are too long to write out, so they are filled in here. The name is the key:
    // renaming the row alone would leave it deleting nothing.
    if (c.name == "every document deleted") {
      c.file_deletes = all_but(MAX_DOC, {});
      c.deleted = *c.file_deletes;
    }
    const SegmentFixture fx = build_segment(MAX_DOC, {127});
    const Segment segment = c.file_deletes ? with_deletes(fx.segment, *c.file_deletes, 42) : fx.segment;
    std::optional<fastfield::AliveBitSet> custom;
    if (c.custom_deletes) custom = alive_set(MAX_DOC, *c.custom_deletes);
    auto reader = SegmentReader::open_with_custom_alive_set(segment, custom);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    const std::vector<DocId> alive = all_but(MAX_DOC, c.deleted);
    // Present even when the custom set deletes nothing. has_deletes goes by the number of deleted
    // documents instead, and is false for that case.
    ASSERT_TRUE(reader->alive_bitset().has_value());
    EXPECT_EQ(reader->num_docs(), alive.size());
    EXPECT_EQ(reader->num_deleted_docs(), c.deleted.size());
    EXPECT_EQ(reader->has_deletes(), !c.deleted.empty());
    EXPECT_EQ(alive_ids(*reader), alive);
    for (const DocId doc : c.deleted) EXPECT_TRUE(reader->alive_bitset()->is_deleted(doc)) << doc;
    // Only a delete file brings an opstamp; a custom set on its own leaves it empty.
    EXPECT_EQ(reader->delete_opstamp(), c.file_deletes ? std::optional<Opstamp>(42) : std::nullopt);
    // Postings still hold deleted documents; the alive set filters them.
    const auto inverted = field_reader(*reader, fx.fields.basic);
    EXPECT_EQ(inverted->doc_freq(Term::from_field_text(fx.fields.basic, "w")).value_or(0), MAX_DOC);
  }
}

TEST(SegmentReader, CustomSetOfAnotherSizeIsACallerBug) {
  const SegmentFixture fx = build_segment(10, {1});
  // The set covers 11 documents and the segment has 10. A mismatch from the caller throws, whereas
  // a delete file of the wrong size is reported as a returned DataCorruption error.
  EXPECT_THROW((void)SegmentReader::open_with_custom_alive_set(fx.segment, alive_set(11, {})),
               quorvex::InvariantViolation);
}

TEST(SegmentReader, FieldsWithoutPostingsGetUncachedEmptyReaders) {
  const SegmentFixture fx = build_segment(20, {2});
  const SegmentReader reader = open_reader(fx.segment);
  // The first field is stored but not indexed, and its empty reader reports Basic. The second is
  // indexed but no document has text for it, and it reports the option from its schema entry.
  const std::vector<std::pair<Field, IndexRecordOption>> cases = {
      {fx.fields.stored, IndexRecordOption::Basic},
      {fx.fields.unused, IndexRecordOption::WithFreqsAndPositions}};
  for (const auto& [field, option] : cases) {
    SCOPED_TRACE(field.field_id());
    const auto first = field_reader(reader, field);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->record_option(), option);
    EXPECT_EQ(first->total_num_tokens(), 0u);
    EXPECT_EQ(first->terms().num_terms(), 0u);
    const Term term = Term::from_field_text(field, "w");
    EXPECT_EQ(first->doc_freq(term).value_or(1), 0u);
    auto postings = first->read_postings(term, IndexRecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(postings.has_value());
    EXPECT_FALSE(postings->has_value());
    // `first` is still held here, so its address cannot be reused and unequal pointers do mean two
    // separate readers.
    EXPECT_NE(field_reader(reader, field), first);
  }
  // Indexed fields with postings are opened once.
  const auto cached = field_reader(reader, fx.fields.freqs);
  // Pointer equality shows that the second request returned the same reader rather than an equal
  // one.
  EXPECT_EQ(field_reader(reader, fx.fields.freqs), cached);
  EXPECT_NE(field_reader(reader, fx.fields.basic), cached);
}

TEST(SegmentReader, FieldNormsAndTheirAbsence) {
  const SegmentFixture fx = build_segment(50, {5, 20});
  const SegmentReader reader = open_reader(fx.segment);
  for (const Field field : {fx.fields.basic, fx.fields.positions}) {
    auto norms = reader.get_fieldnorms_reader(field);
    ASSERT_TRUE(norms.has_value());
    // Norms are compared as token counts. Document 0 holds "w" once and both "t5" and "t20" three
    // times, so its norm is 7.
    for (DocId doc = 0; doc < 50; ++doc) EXPECT_EQ(norms->fieldnorm(doc), fx.doc_lengths[doc]) << doc;
    // Kept after the first request: the same bytes every time.
    auto first = reader.fieldnorms_checked(field);
    auto again = reader.fieldnorms_checked(field);
    ASSERT_TRUE(first.has_value() && first->has_value() && again.has_value() && again->has_value());
    EXPECT_EQ((*first)->id_bytes(), norms->id_bytes());
    EXPECT_EQ((*again)->id_bytes(), norms->id_bytes());
  }
  // The message quotes the field name, so the expected text carries the quotes too. One field is
  // indexed with norms switched off, the other is not indexed at all.
  const std::vector<std::pair<Field, std::string>> without = {{fx.fields.no_norms, "\"no norms\""},
                                                               {fx.fields.stored, "\"stored\""}};
  for (const auto& [field, quoted] : without) {
    for (int request = 0; request < 2; ++request) {
      // Here missing norms are a successful but empty answer, while get_fieldnorms_reader below
      // turns the same absence into a SchemaError. The loop checks that a repeated request answers
      // like the first.
      auto checked = reader.fieldnorms_checked(field);
      ASSERT_TRUE(checked.has_value());
      EXPECT_FALSE(checked->has_value());
    }
    auto norms = reader.get_fieldnorms_reader(field);
    ASSERT_FALSE(norms.has_value());
    EXPECT_EQ(norms.error().kind(), TessaryError::Kind::SchemaError);
    EXPECT_EQ(*norms.error().text(),
              "Field norm not found for field " + quoted + ". Was the field set to record norm during indexing?");
  }
}

TEST(SegmentReader, FieldIdOutsideTheSchemaIsAnError) {
  const SegmentFixture fx = build_segment(5, {1});
  const SegmentReader reader = open_reader(fx.segment);
  // The fixture's six fields have ids 0 to 5, so 6 is the first id outside the schema.
  const Field beyond = Field::from_field_id(6);
  // Asked twice: a field without a cache slot is refused every time.
  for (int request = 0; request < 2; ++request) {
    auto inverted = reader.inverted_index(beyond);
    ASSERT_FALSE(inverted.has_value());
    EXPECT_EQ(inverted.error().kind(), TessaryError::Kind::SchemaError);
    auto norms = reader.get_fieldnorms_reader(beyond);
    ASSERT_FALSE(norms.has_value());
    EXPECT_EQ(norms.error().kind(), TessaryError::Kind::SchemaError);
    // Even for an unknown field this call reports no norms instead of an error, so callers cannot
    // use it to tell a bad id from a field without norms.
    auto checked = reader.fieldnorms_checked(beyond);
    ASSERT_TRUE(checked.has_value());
    EXPECT_FALSE(checked->has_value());
  }
}

TEST(SegmentReader, StoreReaderReadsStoredDocuments) {
  const SegmentFixture fx = build_segment(30, {1});
  const SegmentReader reader = open_reader(fx.segment);
  auto store = reader.get_store_reader(4);
  ASSERT_TRUE(store.has_value());
  // The first, an inner and the last document of 30.
  for (const DocId doc : {0u, 17u, 29u}) {
    auto stored = store->get(doc);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->get_first(fx.fields.stored)->as_value().as_str(), "doc " + std::to_string(doc));
  }
}

// Fast fields written by the segment writer are read through the segment
// reader: a typed column, a JSON path, and a column nobody wrote.
TEST(SegmentReader, FastFieldsWrittenBySegmentWritersReadBack) {
  SchemaBuilder b;
  const Field price = b.add_field(FieldEntry("price", FieldType::i64(NumericOptions().set_fast())));
  const Field attrs = b.add_field(
      FieldEntry("attrs", FieldType::json_object(JsonObjectOptions().set_fast(FastFieldTextOptions::IsEnabled{true}))));
  const Index index = Index::create_in_ram(std::move(b).build());
  const Segment fresh = index.new_segment();
  auto writer = indexer::SegmentWriter::for_segment(15'000'000, fresh);
  ASSERT_TRUE(writer.has_value());
  for (DocId doc = 0; doc < 4; ++doc) {
    document::CompactDoc d;
    // Document 2 gets no price, and the others get -1, 0 and 2. Widening to a signed 64-bit value
    // before subtracting keeps document 0 at -1 instead of wrapping around.
    if (doc != 2) d.add_field_value(price, document::OwnedValue(std::int64_t{doc} - 1));
    d.add_field_value(attrs, document::OwnedValue(document::OwnedObject{{"tag", doc % 2 == 0 ? "even" : "odd"}}));
    ASSERT_TRUE(writer->add_document(indexer::AddOperation{doc + 1, std::move(d)}).has_value());
  }
  ASSERT_TRUE(std::move(*writer).finalize().has_value());
  // `fresh` still has a document count of 0 after finalize, so the reader is opened on a meta
  // derived with the real count.
  const SegmentReader reader = open_reader(fresh.with_max_doc(4));
  const fastfield::FastFieldReaders& fast = reader.fast_fields();
  auto prices = fast.u64_lenient_for_type(std::nullopt, "price");
  ASSERT_TRUE(prices.has_value() && prices->has_value());
  // The column is handed out with u64 values whatever its type, so the type beside it is needed to
  // interpret them.
  EXPECT_EQ((*prices)->second, columnar::ColumnType::I64);
  std::vector<std::uint32_t> docs;
  // Values at least 0 in their order-preserving form: documents 1 and 3.
  (*prices)->first.get_docids_for_value_range({columnar::i64_to_u64(0), UINT64_MAX}, {0, 4}, docs);
  // Document 0 holds -1 and falls below the range, and document 2 has no value. Without the
  // order-preserving mapping, -1 would compare as a huge unsigned number and match.
  EXPECT_EQ(docs, (std::vector<std::uint32_t>{1, 3}));
  // A value inside a JSON field is addressed by the field name and its key, joined with a dot.
  auto tags = fast.str("attrs.tag");
  ASSERT_TRUE(tags.has_value() && tags->has_value());
  // "even" has ordinal 0, "odd" 1.
  for (DocId doc = 0; doc < 4; ++doc) {
    EXPECT_EQ((*tags)->bytes_column.term_ord_column.first(doc), std::uint64_t{doc % 2}) << doc;
  }
  // No document has this key. An unwritten path gives an empty answer, not an error.
  auto nothing = fast.str("attrs.size");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

// Damage found while opening: the error kind, and for data corruption the
// exact comment's start.
TEST(SegmentReaderDamage, OpeningDamagedSegmentsGivesErrors) {
  using Kind = TessaryError::Kind;
  // Below 256, so the count fits in the first byte of the delete bodies written by hand below;
  // above 64, so an alive set needs two 64-bit words.
  constexpr std::uint32_t MAX_DOC = 70;
  struct Case {
    std::string name;
    // Returns the segment to open, because damage to deletes works on a derived segment with its
    // own delete metadata.
    std::function<Segment(const SegmentFixture&)> damage;
    Kind kind;
  };
  // The returned lambdas outlive the call that makes them, so they capture the component, and
  // later the bytes, by value.
  const auto missing = [](SegmentComponent component) {
    return [component](const SegmentFixture& fx) {
      (void)fx.index.directory().delete_file(fx.segment.relative_path(component));
      return fx.segment;
    };
  };
  const auto replaced = [](SegmentComponent component, std::vector<std::uint8_t> payload) {
    return [component, payload](const SegmentFixture& fx) {
      replace_file(fx.index, fx.segment.relative_path(component), payload);
      return fx.segment;
    };
  };
  // with_deletes first writes a valid file and sets the metadata to one delete at opstamp 9.
  // Overwriting only the body then makes the body the sole thing wrong.
  const auto delete_file = [](std::vector<std::uint8_t> body) {
    return [body](const SegmentFixture& fx) {
      const Segment segment = with_deletes(fx.segment, {1}, 9);
      replace_file(fx.index, segment.relative_path(SegmentComponent::Delete), body);
      return segment;
    };
  };
  std::vector<std::uint8_t> high_bits = alive_body(MAX_DOC, {1});
  // Sets the highest bit of the second word, which stands for document 127, while the segment ends
  // at document 69.
  high_bits.back() |= 0x80;
  // A missing file gives OpenReadError, bytes that do not parse give IoError, and a well-formed
  // alive set that contradicts the segment gives DataCorruption. Replaced files get a new footer,
  // so the reader reaches the payload instead of stopping at the footer. The row with too few
  // words has 8 bytes, enough for only 64 of the 70 documents.
  const std::vector<Case> cases = {
      {"no term file", missing(SegmentComponent::Terms), Kind::OpenReadError},
      {"no store file", missing(SegmentComponent::Store), Kind::OpenReadError},
      {"no postings file", missing(SegmentComponent::Postings), Kind::OpenReadError},
      {"no fast field file", missing(SegmentComponent::FastFields), Kind::OpenReadError},
      {"no field norm file", missing(SegmentComponent::FieldNorms), Kind::OpenReadError},
      {"term file not a composite file", replaced(SegmentComponent::Terms, {1, 2}), Kind::IoError},
      {"postings file not a composite file", replaced(SegmentComponent::Postings, {0xFF, 0xFF, 0xFF, 0xFF}),
       Kind::IoError},
      {"positions file not a composite file", replaced(SegmentComponent::Positions, {7}), Kind::IoError},
      {"fast field file cut", replaced(SegmentComponent::FastFields, {1, 2, 3}), Kind::IoError},
      {"field norm file not a composite file", replaced(SegmentComponent::FieldNorms, {9}), Kind::IoError},
      {"delete file missing",
       [](const SegmentFixture& fx) { return fx.segment.with_delete_meta(1, 9); }, Kind::OpenReadError},
      {"delete body of 3 bytes", delete_file({MAX_DOC, 0, 0}), Kind::IoError},
      {"delete words not a multiple of 8", delete_file({MAX_DOC, 0, 0, 0, 0xFF, 0xFF}), Kind::IoError},
      {"delete words fewer than the documents",
       delete_file({MAX_DOC, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Kind::IoError},
      {"delete file of another document count", delete_file(alive_body(MAX_DOC + 1, {1})), Kind::DataCorruption},
      {"delete file marking documents past the end", delete_file(high_bits), Kind::DataCorruption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the damage changes the files in the index.
    const SegmentFixture fx = build_segment(MAX_DOC, {3});
    const Segment segment = c.damage(fx);
    auto reader = SegmentReader::open(segment);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind(), c.kind) << reader.error().to_string();
  }
}

// The schema records positions, so the segment was written with them: read
// as empty, phrase queries would quietly match nothing.
TEST(SegmentReaderDamage, MissingPositionsFileIsAnErrorNamingIt) {
  const SegmentFixture fx = build_segment(20, {4});
  const std::string path = fx.segment.relative_path(SegmentComponent::Positions);
  // Asserted, because a delete that failed would leave an intact segment and make the test
  // misleading.
  ASSERT_TRUE(fx.index.directory().delete_file(path).has_value());
  auto reader = SegmentReader::open(fx.segment);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), TessaryError::Kind::OpenReadError);
  // The kind alone would not tell which of the segment's files is missing, so the message has to
  // contain the path.
  EXPECT_NE(reader.error().to_string().find(path), std::string::npos) << reader.error().to_string();
}

// Damage found when a field is opened or read.
TEST(SegmentReaderDamage, OpeningDamagedFieldsGivesErrors) {
  constexpr std::uint32_t MAX_DOC = 200;
  struct Case {
    std::string name;
    // Returns void because the fatal assertions inside these lambdas need that. Such an assertion
    // leaves only the lambda, not the test that called it.
    std::function<void(const SegmentFixture&)> damage;
    TessaryError::Kind kind;
    std::string comment;  // for DataCorruption
    quorvex::IoErrorKind io_kind = quorvex::IoErrorKind::Other;  // for IoError
  };
  // The composite file with the field of `positions` left out.
  const auto without_field = [](SegmentComponent component) {
    return [component](const SegmentFixture& fx) {
      std::map<std::uint32_t, std::vector<std::uint8_t>> sections;
      auto file = fx.segment.open_read(component);
      ASSERT_TRUE(file.has_value());
      auto composite = composite::CompositeFile::open(*file);
      ASSERT_TRUE(composite.has_value());
      // Copies the sections of the other two indexed fields as they are, so the rewritten file is
      // a valid composite that merely lacks one field.
      for (const Field field : {fx.fields.basic, fx.fields.freqs}) {
        auto bytes = composite->open_read(field)->read_bytes();
        ASSERT_TRUE(bytes.has_value());
        sections[field.field_id()] = std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->len());
      }
      write_composite(fx.segment, component, sections);
    };
  };
  const auto postings_section = [](std::vector<std::uint8_t> bytes) {
    return [bytes](const SegmentFixture& fx) {
      // Leaves the positions field as the only section in the file, which is enough because the
      // test opens no other field.
      write_composite(fx.segment, SegmentComponent::Postings, {{fx.fields.positions.field_id(), bytes}});
    };
  };
  const std::vector<Case> cases = {
      {"term dictionary missing", without_field(SegmentComponent::Terms), TessaryError::Kind::DataCorruption,
       "Failed to open field \"positions\"'s term dictionary in the composite file. Has the schema been modified?"},
      {"positions section missing", without_field(SegmentComponent::Positions), TessaryError::Kind::DataCorruption,
       "Failed to open field \"positions\"'s positions in the composite file. Has the schema been modified?"},
      {"postings under 8 bytes", postings_section({1, 2, 3, 4, 5}), TessaryError::Kind::IoError, "",
       quorvex::IoErrorKind::UnexpectedEof},
      {"term dictionary not a dictionary",
       [](const SegmentFixture& fx) {
         write_composite(fx.segment, SegmentComponent::Terms, {{fx.fields.positions.field_id(), {1, 2, 3}}});
       },
       TessaryError::Kind::IoError, "", quorvex::IoErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SegmentFixture fx = build_segment(MAX_DOC, {129});
    c.damage(fx);
    // Opening the segment must still succeed: the composite files are well formed, and a section
    // is examined only when its field is requested.
    const SegmentReader reader = open_reader(fx.segment);
    auto inverted = reader.inverted_index(fx.fields.positions);
    ASSERT_FALSE(inverted.has_value());
    EXPECT_EQ(inverted.error().kind(), c.kind) << inverted.error().to_string();
    // DataCorruption is checked by its exact comment, which names the field and the missing part.
    // The other cases are told apart by the kind of the wrapped I/O error: a section too short for
    // its 8-byte token count ends early, while a broken dictionary is invalid data.
    if (c.kind == TessaryError::Kind::DataCorruption) {
      EXPECT_EQ(inverted.error().data_corruption()->comment(), c.comment);
    } else {
      EXPECT_EQ((*inverted.error().io_error())->kind(), c.io_kind) << inverted.error().to_string();
    }
  }
}

TEST(SegmentReaderDamage, TermRangesBeyondTheirSectionsAreInvalidData) {
  const SegmentFixture fx = build_segment(200, {129});
  // Keep the token count and a few postings bytes: "t129" and "w" point past them.
  auto postings = composite::CompositeFile::open(*fx.segment.open_read(SegmentComponent::Postings));
  ASSERT_TRUE(postings.has_value());
  auto section = postings->open_read(fx.fields.positions)->read_bytes();
  ASSERT_TRUE(section.has_value());
  // Twelve bytes are the 8-byte token count and 4 bytes of postings. The field can still be
  // opened, but the ranges its dictionary gives for the terms run past the end of the section.
  write_composite(fx.segment, SegmentComponent::Postings,
                  {{fx.fields.positions.field_id(), std::vector<std::uint8_t>(section->data(), section->data() + 12)}});
  const SegmentReader reader = open_reader(fx.segment);
  const auto inverted = field_reader(reader, fx.fields.positions);
  // Each option needs the postings bytes, so all three fail, including Basic.
  for (const IndexRecordOption option : ALL_OPTIONS) {
    auto read = inverted->read_postings(Term::from_field_text(fx.fields.positions, "t129"), option);
    ASSERT_FALSE(read.has_value());
    // Reads return an I/O error directly, without the TessaryError wrapper that inverted_index
    // uses.
    EXPECT_EQ(read.error().kind(), quorvex::IoErrorKind::InvalidData);
  }

  // Positions cut off: only reads that want positions fail.
  const SegmentFixture cut = build_segment(200, {129});
  auto positions = composite::CompositeFile::open(*cut.segment.open_read(SegmentComponent::Positions));
  ASSERT_TRUE(positions.has_value());
  std::map<std::uint32_t, std::vector<std::uint8_t>> sections;
  // Each section exists but is empty. Leaving one out would already fail with DataCorruption when
  // the field is opened, whereas this way the failure waits until positions are read.
  for (const Field field : {cut.fields.basic, cut.fields.freqs, cut.fields.positions}) sections[field.field_id()] = {};
  write_composite(cut.segment, SegmentComponent::Positions, sections);
  const SegmentReader cut_reader = open_reader(cut.segment);
  const auto cut_inverted = field_reader(cut_reader, cut.fields.positions);
  const Term term = Term::from_field_text(cut.fields.positions, "t129");
  // A request without positions does not look at the positions section, so its damage must not
  // affect this read.
  EXPECT_TRUE(cut_inverted->read_postings(term, IndexRecordOption::WithFreqs).has_value());
  auto with_positions = cut_inverted->read_postings(term, IndexRecordOption::WithFreqsAndPositions);
  ASSERT_FALSE(with_positions.has_value());
  EXPECT_EQ(with_positions.error().kind(), quorvex::IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace tessary
