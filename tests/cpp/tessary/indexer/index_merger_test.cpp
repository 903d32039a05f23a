// The segment merger over real segments written by the segment writer: a
// merged segment must read back, term by term and document by document,
// like a segment written directly from the surviving documents.
#include "tessary/src/indexer/index_merger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tessary/src/composite/composite_file.h"
#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/delta_computer.h"
#include "tessary/src/indexer/fast_field_merge.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tests/cpp/tessary/indexer/merger_fixture.h"
#include "tests/cpp/tessary/indexer/segment_contents.h"

namespace tessary::indexer {
namespace {

using merger_testing::Doc;
using merger_testing::Fields;
using merger_testing::compressor_thread_running;
using merger_testing::make_docs;
using merger_testing::make_schema;
using merger_testing::merge;
using merger_testing::with_deletes;
using merger_testing::write_segment;

// Returns, in store order, the id just past the last document of each store block, so the last
// entry equals the document count. Comparing two such lists shows whether a merge kept block
// boundaries or built new blocks. The check uses EXPECT because gtest's ASSERT macros need a void
// function.
std::vector<std::uint32_t> block_doc_ends(const Segment& segment) {
  std::vector<std::uint32_t> ends;
  const store::StoreReader store = testing::open_store(segment);
  const auto checkpoints = store.block_checkpoints();
  EXPECT_TRUE(checkpoints.has_value());
  for (const auto& cp : *checkpoints) ends.push_back(cp.doc_end);
  return ends;
}

// Reads the count the segment's own inverted index reports, not a recount of postings, so it also
// shows what the merger stored as the token total.
std::uint64_t total_tokens(const Segment& segment, Field field) {
  auto reader = SegmentReader::open(segment);
  EXPECT_TRUE(reader.has_value());
  return (*reader->inverted_index(field))->total_num_tokens();
}

// Every field's terms, every norm section and every stored document equal.
void expect_same_segment(const Fields& f, const Segment& merged, const Segment& direct, const std::string& name) {
  // The direct segment sets the expected count. The ASSERT below ends this helper early on a
  // mismatch, so the loops never walk two segments of different sizes; it does not end the calling
  // test, which goes on to its next case.
  const std::uint32_t max_doc = direct.meta().max_doc();
  ASSERT_EQ(merged.meta().max_doc(), max_doc) << name;
  // The option decides how much of each posting is compared. Only the text field is compared down
  // to its positions.
  const std::vector<std::pair<Field, IndexRecordOption>> fields = {{f.id, IndexRecordOption::Basic},
                                                                   {f.text, IndexRecordOption::WithFreqsAndPositions},
                                                                   {f.tag, IndexRecordOption::WithFreqs},
                                                                   {f.num, IndexRecordOption::Basic}};
  for (const auto& [field, option] : fields) {
    EXPECT_EQ(testing::read_field_terms(merged, field, option), testing::read_field_terms(direct, field, option))
        << name << " field " << field.field_id();
    EXPECT_EQ(testing::read_norm_ids(merged, field, max_doc), testing::read_norm_ids(direct, field, max_doc))
        << name << " field " << field.field_id();
  }
  const store::StoreReader merged_store = testing::open_store(merged);
  const store::StoreReader direct_store = testing::open_store(direct);
  // Ids in a merged segment are dense and follow input order, so the same id must give the same
  // bytes in both stores. A document that is present but out of place therefore fails here too.
  for (DocId doc = 0; doc < max_doc; ++doc) {
    auto a = merged_store.get_document_bytes(doc);
    auto b = direct_store.get_document_bytes(doc);
    ASSERT_TRUE(a.has_value() && b.has_value()) << name << " doc " << doc;
    ASSERT_EQ(std::string(a->as_slice().begin(), a->as_slice().end()),
              std::string(b->as_slice().begin(), b->as_slice().end()))
        << name << " doc " << doc;
  }
  // The first id past the end must fail to read, which catches a store that holds more documents
  // than the meta claims.
  EXPECT_FALSE(merged_store.get_document_bytes(max_doc).has_value()) << name;
  // Norm lengths below 40 are exact, so even the estimate is exact here.
  EXPECT_EQ(total_tokens(merged, f.text), total_tokens(direct, f.text)) << name;
  // Only the row count is compared here. The fixture schema requires no fast columns, as the last
  // test of this file checks, so there are no required column values to compare.
  auto fast = merged.open_read(SegmentComponent::FastFields);
  ASSERT_TRUE(fast.has_value());
  auto columnar = columnar::ColumnarReader::open(*fast);
  ASSERT_TRUE(columnar.has_value());
  EXPECT_EQ(columnar->num_docs(), max_doc) << name;
}

// Each case writes its inputs, deletes some documents, merges, and compares the result with a
// segment written from the survivors alone. The survivors are gathered in input order and then by
// old id, which is the order the merger must give its new ids.
TEST(IndexMerger, MergedSegmentEqualsOneWrittenFromTheSurvivors) {
  const Fields f = make_schema();
  struct Input {
    std::size_t docs;
    // Ids are local to their own input and start at 0 in each one.
    std::vector<DocId> deleted;
  };
  struct Case {
    std::string name;
    std::vector<Input> inputs;
    std::size_t pad_len;
  };
  // In the case with deletes in one input, the second input loses its first document, a run of
  // three and its last one: 1,200 - 5 = 1,195 stay, and the merged segment must hold 1,500 + 1,195
  // + 400 = 3,095 documents.
  const std::vector<Case> cases = {
      {"small stores, no deletes", {{300, {}}, {500, {}}, {1, {}}}, 10},
      {"stacked stores", {{1'500, {}}, {1'200, {}}}, 100},
      {"deletes in one input", {{1'500, {}}, {1'200, {0, 5, 6, 7, 1'199}}, {400, {}}}, 100},
      {"deletes everywhere", {{700, {1, 2, 3}}, {600, {599}}}, 10},
      {"an all-deleted input", {{300, {}}, {3, {0, 1, 2}}, {200, {10}}}, 10},
      {"every input deleted", {{2, {0, 1}}, {1, {0}}}, 10},
      {"no input", {}, 10},
  };
  for (const Case& c : cases) {
    const Index index = Index::create_in_ram(f.schema);
    std::vector<Segment> inputs;
    std::vector<Doc> survivors;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      // The seed is the input's position plus one, so each input of a case is generated from its
      // own seed, and a repeated run builds the same documents.
      const std::vector<Doc> docs = make_docs(c.inputs[i].docs, static_cast<std::uint32_t>(i + 1), c.pad_len);
      Segment segment = write_segment(index, f, docs);
      // An input with an empty list is passed on as written, without a delete step, so the cases
      // also cover segments that have no deletes at all.
      if (!c.inputs[i].deleted.empty()) segment = with_deletes(segment, c.inputs[i].deleted);
      inputs.push_back(segment);
      for (DocId d = 0; d < docs.size(); ++d) {
        if (std::find(c.inputs[i].deleted.begin(), c.inputs[i].deleted.end(), d) == c.inputs[i].deleted.end()) {
          survivors.push_back(docs[d]);
        }
      }
    }
    auto merged = merge(index, inputs);
    // This ASSERT sits in the test body, so a failed merge ends the whole test. The streamed error
    // is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(merged.has_value()) << c.name << ": " << merged.error().to_string();
    // Where nothing survives, this writes a segment from an empty list, so the merge must also
    // succeed and yield a segment of zero documents.
    const Segment direct = write_segment(index, f, survivors);
    expect_same_segment(f, *merged, direct, c.name);
  }
}

// The merged postings hold the block-max pairs a direct write of the same
// documents holds (the merger gives the serializer the new segment's norms
// and token count): byte for byte, token count and skip entries included.
TEST(IndexMerger, MergedPostingsEqualTheDirectWritersBytes) {
  const Fields f = make_schema();
  const Index index = Index::create_in_ram(f.schema);
  const std::vector<Doc> first = make_docs(1'500, 1, 10);
  const std::vector<Doc> second = make_docs(1'200, 2, 10);
  auto merged = merge(index, {write_segment(index, f, first), write_segment(index, f, second)});
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  // The concatenation order must match the order of the merge inputs, since document ids are part
  // of the posting bytes.
  std::vector<Doc> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const Segment direct = write_segment(index, f, all);
  // Copies one field's section out of the postings composite. A failed read gives an empty vector,
  // which the size check in the loop below turns into a failure for the direct segment.
  const auto section = [](const Segment& segment, Field field) {
    auto bytes = testing::open_composite(segment, SegmentComponent::Postings).open_read(field)->read_bytes();
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end())
                 : std::vector<std::uint8_t>{};
  };
  for (const Field field : {f.text, f.tag}) {
    const std::vector<std::uint8_t> bytes = section(direct, field);
    // The lower bound keeps the comparison from passing on two empty or trivial sections.
    ASSERT_GT(bytes.size(), 1'000u) << field.field_id();
    EXPECT_EQ(section(*merged, field), bytes) << field.field_id();
  }
}

// The block boundaries reveal which path each store took: a stacked store brings its blocks over
// unchanged, while re-added documents are packed into new blocks.
TEST(IndexMerger, StoresWithoutDeletesAndEnoughBlocksAreStacked) {
  const Fields f = make_schema();
  const Index index = Index::create_in_ram(f.schema);
  // Input 0: many blocks, no deletes (stacked). Input 1: many blocks with a
  // delete (re-added). Input 2: one block (re-added).
  const Segment big = write_segment(index, f, make_docs(1'500, 1, 100));
  const Segment deleted = with_deletes(write_segment(index, f, make_docs(1'500, 2, 100)), {3});
  const Segment small = write_segment(index, f, make_docs(20, 3, 10));
  const std::vector<std::uint32_t> big_ends = block_doc_ends(big);
  // The test depends on the first input having many blocks. If the fixture's documents shrink,
  // this fails first and points at the setup, not at the merger.
  ASSERT_GE(big_ends.size(), 7u);
  auto merged = merge(index, {big, deleted, small});
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  const std::vector<std::uint32_t> ends = block_doc_ends(*merged);
  // The stacked blocks keep their boundaries; the re-added documents fill
  // new blocks after them.
  ASSERT_GT(ends.size(), big_ends.size());
  // The three-iterator form of std::equal reads as many entries from the second range as the first
  // has, so the size check before it must stay.
  EXPECT_TRUE(std::equal(big_ends.begin(), big_ends.end(), ends.begin()));
  // The end of the last block is the total of alive documents: 1,500 + 1,499 + 20 = 3,019.
  EXPECT_EQ(ends.back(), 1'500u + 1'499u + 20u);
  // Stacked after a re-added input, the blocks of `big` move but keep
  // their sizes.
  auto reversed = merge(index, {small, big});
  ASSERT_TRUE(reversed.has_value());
  const std::vector<std::uint32_t> reversed_ends = block_doc_ends(*reversed);
  // The small input's 20 documents make one block of their own. The stacked blocks follow it and
  // do not top it up, hence exactly one block more than the big segment has.
  ASSERT_EQ(reversed_ends.size(), big_ends.size() + 1);
  EXPECT_EQ(reversed_ends[0], 20u);
  // A block that ended at document n in the big segment ends at n + 20 here, because 20 documents
  // now come before it.
  for (std::size_t i = 0; i < big_ends.size(); ++i) EXPECT_EQ(reversed_ends[i + 1], big_ends[i] + 20u);
}

// Three documents with id 1 deleted, followed by two documents without deletes, give four new ids.
// The test follows them from the merger's readers through the mapping to the row order used for
// columns.
TEST(IndexMerger, DocIdMappingOfTheWorkedExample) {
  const Fields f = make_schema();
  const Index index = Index::create_in_ram(f.schema);
  const Segment a = with_deletes(write_segment(index, f, make_docs(3, 1, 1)), {1});
  const Segment b = write_segment(index, f, make_docs(2, 2, 1));
  auto merger = IndexMerger::open(f.schema, {a, b});
  ASSERT_TRUE(merger.has_value());
  EXPECT_EQ(merger->max_doc(), 4u);
  SegmentDocIdMapping mapping = get_doc_id_from_concatenated_data(merger->readers());
  // The position in the vector is the new id and the pair is the reader's ordinal with the old id.
  // New id 1 comes from document 2 of the first segment, since document 1 is deleted.
  EXPECT_EQ(mapping.new_doc_id_to_old_doc_addr, (std::vector<DocAddress>{{0, 0}, {0, 2}, {1, 0}, {1, 1}}));
  EXPECT_EQ(mapping.mapping_type, MappingType::StackedWithDeletes);
  // There is one slot per reader, and a segment without deletes keeps an empty slot, so that the
  // ordinals still index this vector.
  ASSERT_EQ(mapping.alive_bitsets.size(), 2u);
  EXPECT_TRUE(mapping.alive_bitsets[0].has_value());
  EXPECT_FALSE(mapping.alive_bitsets[1].has_value());

  std::vector<std::shared_ptr<const columnar::ColumnarReader>> columnars;
  // The columns are collected in reader order because the mapping names segments by their ordinal
  // among the readers.
  for (const SegmentReader& reader : merger->readers()) columnars.push_back(reader.fast_fields().columnar());
  const columnar::MergeRowOrder shuffled = convert_to_merge_order(columnars, mapping);
  ASSERT_NE(shuffled.shuffled(), nullptr);
  EXPECT_EQ(shuffled.shuffled()->new_row_id_to_old_row_id,
            (std::vector<columnar::RowAddr>{{0, 0}, {0, 2}, {1, 0}, {1, 1}}));
  EXPECT_EQ(shuffled.shuffled()->alive_bitsets.size(), 2u);

  // Changing only the type on the same mapping selects the other conversion. The expected sums are
  // 3 and 3 + 2 = 5: stacking counts whole rows, with the deleted document included, so this order
  // suits only inputs without deletes.
  mapping.mapping_type = MappingType::Stacked;
  const columnar::MergeRowOrder stacked = convert_to_merge_order(columnars, mapping);
  ASSERT_NE(stacked.stack(), nullptr);
  EXPECT_EQ(stacked.stack()->cumulated_row_ids(), (std::vector<std::uint32_t>{3, 5}));

  // An input without alive documents takes no ordinal.
  auto skipping = IndexMerger::open(f.schema, {with_deletes(b, {0, 1}), a});
  ASSERT_TRUE(skipping.has_value());
  // The fully deleted segment was passed first, yet the other one is the only reader and so has
  // ordinal 0. An ordinal refers to the kept readers, not to the list given to open.
  ASSERT_EQ(skipping->readers().size(), 1u);
  EXPECT_EQ(skipping->readers()[0].segment_id(), a.id());
}

TEST(IndexMerger, EstimatedTokenCounts) {
  const Fields f = make_schema();
  const Index index = Index::create_in_ram(f.schema);
  const Segment whole = write_segment(index, f, make_docs(400, 1, 1));
  // Ten of the 400 documents are deleted, so 390 stay alive. The undeleted segment is still used
  // below as an input of its own.
  const Segment quarter_deleted = with_deletes(whole, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto open = [&](const std::vector<Segment>& segments) {
    std::vector<SegmentReader> readers;
    for (const Segment& s : segments) readers.push_back(*SegmentReader::open(s));
    return readers;
  };
  const std::uint64_t tag_tokens = total_tokens(whole, f.tag);
  ASSERT_EQ(tag_tokens, 800u);  // two tags per document
  // Without deletes, the stored counts.
  EXPECT_EQ(*estimate_total_num_tokens(open({whole, whole}), f.tag), 2 * tag_tokens);
  // Without norms: scaled by the alive share, 800 * 390 / 400.
  EXPECT_EQ(*estimate_total_num_tokens(open({quarter_deleted}), f.tag), 780u);
  // With norms: the alive documents' lengths.
  const std::vector<Doc> docs = make_docs(400, 1, 1);
  // The expected count is rebuilt from the source texts: words are split by single spaces, so a
  // text with n spaces has n + 1 tokens. The loop starts at 10 because ids 0 to 9 are the deleted
  // ones.
  std::uint64_t alive_words = 0;
  for (std::size_t i = 10; i < docs.size(); ++i) {
    alive_words += static_cast<std::uint64_t>(std::count(docs[i].text.begin(), docs[i].text.end(), ' ') + 1);
  }
  // The estimate is made per segment and then summed: norm lengths for the input with deletes, the
  // stored count for the one without.
  EXPECT_EQ(*estimate_total_num_tokens(open({quarter_deleted, whole}), f.text),
            alive_words + total_tokens(whole, f.text));
}

// The limit itself is refused: a total of 2^31 fails and 2^31 - 1 is the largest that opens. The
// sum must be taken in more than 32 bits, or the last case would look like a merge of four
// documents.
TEST(IndexMerger, TooManyDocumentsAreRefusedWithoutWrapping) {
  const Fields f = make_schema();
  const Index index = Index::create_in_ram(f.schema);
  const Segment real = write_segment(index, f, make_docs(1, 1, 1));
  // Metas claiming more documents than the files hold: opening reads only
  // the directory data, so the count check is reached.
  const auto claiming = [&](std::uint32_t max_doc) { return index.segment(index.new_segment_meta(real.id(), max_doc)); };
  struct Case {
    std::vector<std::uint32_t> max_docs;
    std::string total;
  };
  // The second case has two segments that are each below the limit but sum to it: 2,000,000,000 +
  // 147,483,648 = 2,147,483,648. A check of single segments would let it through.
  const std::vector<Case> cases = {
      {{2'147'483'648u}, "2147483648"},
      {{2'000'000'000u, 147'483'648u}, "2147483648"},
      // 2^32 + 4 wraps to 4 in 32 bits.
      {{4'294'967'295u, 5u}, "4294967300"},
  };
  for (const Case& c : cases) {
    std::vector<Segment> segments;
    for (const std::uint32_t max_doc : c.max_docs) segments.push_back(claiming(max_doc));
    auto merger = IndexMerger::open(f.schema, segments);
    ASSERT_FALSE(merger.has_value()) << c.total;
    EXPECT_EQ(merger.error().kind(), TessaryError::Kind::InvalidArgument);
    // The whole message is compared, so any change to its wording or spacing has to be made here
    // as well.
    EXPECT_EQ(*merger.error().text(), "The segment resulting from this merge would have " + c.total +
                                          " docs,which exceeds the limit 2147483648.");
  }
  auto below = IndexMerger::open(f.schema, {claiming(2'147'483'647u)});
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(below->max_doc(), 2'147'483'647u);
}

// Swaps a component's file for the given bytes under the same path, so the segment's meta stays as
// it was. The old file is deleted first to free the path for the new one.
void replace_file(const Segment& segment, SegmentComponent component, const std::vector<std::uint8_t>& bytes) {
  const std::string path = segment.relative_path(component);
  (void)segment.index().directory().delete_file(path);
  auto writer = segment.index().directory().open_write(path);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write_all(bytes).has_value());
  // The writer is moved into terminate, which finishes the file; it must not be written to
  // afterwards.
  ASSERT_TRUE(TerminatingWrite::terminate(std::move(*writer)).has_value());
}

// Returns a copy of the component's whole file, so the result stays valid without the slice it
// came from.
std::vector<std::uint8_t> read_file(const Segment& segment, SegmentComponent component) {
  auto slice = segment.open_read(component);
  EXPECT_TRUE(slice.has_value());
  auto bytes = slice->read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end());
}

// A good segment comes first and a damaged one second, so each error arises with a healthy input
// in the same merge. The merge must return that error and not a segment built from the good input
// alone.
TEST(IndexMerger, BadInputsDropTheMerge) {
  const Fields f = make_schema();
  struct Case {
    std::string name;
    // Takes the segment and returns the one to merge, since a damage step may need to hand back a
    // changed segment and not just changed files.
    std::function<Segment(const Index&, Segment)> damage;
    TessaryError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"normed field without a section",
       [](const Index&, Segment s) {
         (void)s.index().directory().delete_file(s.relative_path(SegmentComponent::FieldNorms));
         auto out = s.index().directory().open_write(s.relative_path(SegmentComponent::FieldNorms));
         EXPECT_TRUE(out.has_value());
         EXPECT_TRUE(std::move(composite::CompositeWrite::wrap(std::move(*out))).close().has_value());
         return s;
       },
       TessaryError::Kind::SchemaError},
      {"missing postings file",
       [](const Index&, Segment s) {
         (void)s.index().directory().delete_file(s.relative_path(SegmentComponent::Postings));
         return s;
       },
       TessaryError::Kind::OpenReadError},
      {"store block that does not decompress",
       [](const Index&, Segment s) {
         std::vector<std::uint8_t> bytes = read_file(s, SegmentComponent::Store);
         // XOR with a nonzero value changes every byte it touches, so bytes 4 to 63 are sure to
         // differ from what was written. The first four bytes and the rest of the file keep their
         // values.
         for (std::size_t i = 4; i < 64; ++i) bytes[i] ^= 0x5A;
         replace_file(s, SegmentComponent::Store, bytes);
         // The delete rules out stacking. The merger has to decompress the damaged block to re-add
         // its documents, and that is where the error comes from.
         return with_deletes(s, {0});
       },
       TessaryError::Kind::IoError},
  };
  for (const Case& c : cases) {
    const Index index = Index::create_in_ram(f.schema);
    const Segment good = write_segment(index, f, make_docs(200, 1, 10));
    const Segment bad = c.damage(index, write_segment(index, f, make_docs(200, 2, 10)));
    auto merged = merge(index, {good, bad});
    ASSERT_FALSE(merged.has_value()) << c.name;
    EXPECT_EQ(merged.error().kind(), c.kind) << c.name << ": " << merged.error().to_string();
    // Only the schema error has its text checked; it must name the field concerned. The other two
    // cases are held to their error kind alone.
    if (c.kind == TessaryError::Kind::SchemaError) {
      EXPECT_EQ(*merged.error().text(),
                "Field norm not found for field \"id\". Was the field set to record norm during indexing?");
    }
  }
}

// Texts of short documents with a wide skewed vocabulary, so that most
// terms of a segment have a posting or two and a few have hundreds; `repeat`
// adds one word `repeat` times (a long position list in one document).
std::vector<Doc> rare_word_docs(std::size_t n, std::uint32_t seed, std::size_t repeat = 0) {
  // Only the text is replaced below; the other fields keep the values the fixture generated.
  std::vector<Doc> docs = make_docs(n, seed, 10);
  std::uint32_t x = seed * 40'503u + 7;
  const auto next = [&] {
    // A linear congruential step that relies on unsigned wrap-around at 2^32. The same seed gives
    // the same texts on every run. The shift drops the low bits, which repeat with short periods
    // in such a generator.
    x = x * 1'664'525u + 1'013'904'223u;
    return x >> 8;
  };
  for (Doc& d : docs) {
    d.text.clear();
    // The word count, 1 to 20, is drawn once when the loop starts, which keeps a text without
    // repeats well below 40 tokens.
    for (std::size_t w = 1 + next() % 20; w > 0; --w) {
      // Word k of 4,000 about as often as 1/k: a few common, most rare.
      const auto word = static_cast<std::uint32_t>(std::exp(std::log(4'000.0) * (next() % 10'000) / 10'000.0));
      // A draw of 0 gives exp(0) = 1, so r1; 5,000 gives the square root of 4,000, so r63; 9,999
      // gives r3996. About half of all draws thus land on the first 63 words.
      d.text += fmt::format("{}r{}", d.text.empty() ? "" : " ", word);
    }
    // The added word has no digits and does not start with r, so it never adds to the count of a
    // generated word.
    for (std::size_t r = 0; r < repeat; ++r) d.text += " echo";
  }
  return docs;
}

// A merge of one segment of many short documents with one-document segments
// (the merge a loop of single writes keeps running) writes the very bytes
// that one segment writer writes from the surviving documents: postings,
// positions, term dictionaries and norms of every field, whether a term's
// postings fit in their tail or not. Deleted documents stay under 40 tokens,
// where the token count of an input with deletes is exact.
TEST(IndexMerger, SegmentAndOneDocumentSegmentsMergeToTheDirectWritersBytes) {
  const Fields f = make_schema();
  // The documents are held here directly, not as a count, because the inputs of one case differ in
  // seed and in repeats.
  struct Input {
    std::vector<Doc> docs;
    std::vector<DocId> deleted;
  };
  struct Case {
    std::string name;
    std::vector<Input> inputs;
  };
  const auto one_doc = [](std::uint32_t seed, std::size_t repeat = 0) { return rare_word_docs(1, seed, repeat); };
  // The document totals are 2,007 without deletes, 1,993 + 6 = 1,999 with deletes, and 299 + 4 =
  // 303 for the long lists. Inputs with repeated words have no deletes, so their long documents
  // never go through the norm-based token estimate.
  const std::vector<Case> cases = {
      {"no deletes",
       {{rare_word_docs(2'000, 1), {}},
        {one_doc(2), {}},
        {one_doc(3), {}},
        {one_doc(4), {}},
        {one_doc(5), {}},
        {one_doc(6), {}},
        {one_doc(7), {}},
        {one_doc(8), {}}}},
      {"deletes in the large segment, a deleted one-document segment",
       {{rare_word_docs(2'000, 11), {0, 1, 17, 500, 501, 502, 1'999}},
        {one_doc(12), {}},
        {one_doc(13), {0}},
        {one_doc(14), {}},
        {one_doc(15), {}},
        {one_doc(16), {}},
        {one_doc(17), {}},
        {one_doc(18), {}}}},
      // 100 + 30 positions of one term in two inputs: 128 values or more
      // only once merged; 130 in one document: beyond a tail.
      {"long position lists",
       {{rare_word_docs(300, 21), {4}},
        {one_doc(22, 100), {}},
        {one_doc(23, 30), {}},
        {one_doc(24, 130), {}},
        {one_doc(25), {}}}},
  };
  for (const Case& c : cases) {
    const Index index = Index::create_in_ram(f.schema);
    std::vector<Segment> inputs;
    std::vector<Doc> survivors;
    for (const Input& input : c.inputs) {
      Segment segment = write_segment(index, f, input.docs);
      if (!input.deleted.empty()) segment = with_deletes(segment, input.deleted);
      inputs.push_back(segment);
      for (DocId d = 0; d < input.docs.size(); ++d) {
        if (std::find(input.deleted.begin(), input.deleted.end(), d) == input.deleted.end()) {
          survivors.push_back(input.docs[d]);
        }
      }
    }
    auto merged = merge(index, inputs);
    ASSERT_TRUE(merged.has_value()) << c.name << ": " << merged.error().to_string();
    const Segment direct = write_segment(index, f, survivors);
    // The store is not compared by bytes: a stacked input keeps its own block boundaries, so an
    // equal set of documents can still be laid out differently there.
    for (const SegmentComponent component : {SegmentComponent::Postings, SegmentComponent::Positions,
                                             SegmentComponent::Terms, SegmentComponent::FieldNorms}) {
      const std::vector<std::uint8_t> bytes = read_file(direct, component);
      EXPECT_EQ(read_file(*merged, component), bytes) << c.name << " component " << static_cast<int>(component);
    }
    // Makes sure the vocabulary is wide enough for the byte comparison to cover many terms, should
    // the generator above be changed.
    EXPECT_GT(testing::read_field_terms(direct, f.text, IndexRecordOption::WithFreqsAndPositions).size(), 300u)
        << c.name;
  }
}

// The flag is already set when the merge starts, so the outcome does not depend on timing. The
// thread check follows directly after the call, so the compressor thread must be gone by the time
// the merge returns its error.
TEST(IndexMerger, StopFlagEndsTheMergeAndJoinsTheCompressorThread) {
  const Fields f = make_schema();
  const Index index = Index::create_in_ram(f.schema);
  const Segment a = write_segment(index, f, make_docs(500, 1, 10));
  const Segment b = with_deletes(write_segment(index, f, make_docs(500, 2, 10)), {4});
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto stopped = merge(index, {a, b}, stop);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), TessaryError::Kind::SystemError);
  EXPECT_EQ(*stopped.error().text(), "Segment updater killed");
  EXPECT_FALSE(compressor_thread_running());
  // The same flag object and the same inputs are used again: a stopped merge must leave the source
  // segments fit for another try, which then yields 1,000 - 1 = 999 documents.
  stop->store(false);
  auto merged = merge(index, {a, b}, stop);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->meta().max_doc(), 999u);
}

// The first gap is taken from zero: 3 - 0 = 3, 3 - 3 = 0, 10 - 3 = 7. A repeated position is
// allowed and gives 0.
TEST(DeltaComputer, GapsFromZeroAndGrowth) {
  DeltaComputer deltas;
  const std::vector<std::uint32_t> positions = {3, 3, 10};
  const auto d = deltas.compute_delta(positions);
  EXPECT_EQ(std::vector<std::uint32_t>(d.begin(), d.end()), (std::vector<std::uint32_t>{3, 0, 7}));
  std::vector<std::uint32_t> many(600);
  // The values are the odd numbers 1 to 1,199, so the first gap is 1 and each later one is 2. The
  // same object has just handled three values and must now return all 600.
  for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = 2 * i + 1;
  const auto g = deltas.compute_delta(many);
  ASSERT_EQ(g.size(), 600u);
  EXPECT_EQ(g[0], 1u);
  EXPECT_EQ(g[599], 2u);
  // An empty input after a long one must give an empty result, with nothing left over from the
  // call before.
  EXPECT_TRUE(deltas.compute_delta({}).empty());
}

// A numeric, date or boolean field counts only when set fast, so the indexed-only one is skipped.
// The facet field appears without any such option and maps to a string column. The expected order
// is that of the add_field calls, not alphabetical.
TEST(ExtractFastFieldRequiredColumns, FastFieldsInSchemaOrder) {
  SchemaBuilder b;
  b.add_field(FieldEntry("price", FieldType::u64(NumericOptions().set_fast())));
  b.add_field(FieldEntry("slow", FieldType::u64(NumericOptions().set_indexed())));
  b.add_field(FieldEntry("delta", FieldType::i64(NumericOptions().set_fast())));
  b.add_field(FieldEntry("tag", FieldType::facet(FacetOptions())));
  b.add_field(FieldEntry("at", FieldType::date(DateOptions().set_fast())));
  b.add_field(FieldEntry("flag", FieldType::boolean(NumericOptions().set_fast())));
  const Schema schema = std::move(b).build();
  using columnar::ColumnType;
  EXPECT_EQ(extract_fast_field_required_columns(schema),
            (std::vector<std::pair<std::string, ColumnType>>{{"price", ColumnType::U64},
                                                             {"delta", ColumnType::I64},
                                                             {"tag", ColumnType::Str},
                                                             {"at", ColumnType::DateTime},
                                                             {"flag", ColumnType::Bool}}));
  // None of the fixture's fields needs a fast column, so the merges in the other tests run with an
  // empty list of required columns.
  EXPECT_TRUE(extract_fast_field_required_columns(make_schema().schema).empty());
}

}  // namespace
}  // namespace tessary::indexer
