// Deletions answered from the in-memory terms of a segment being written
// must clear exactly what the same deletions clear on the written segment,
// and leave the cursor where they leave it: ids replaced in the order a text
// index queues them, terms of every recorder and value kind, keys past the
// term map's length cut, runs of many deletions over several queue blocks.
// A deletion only the written segment can answer leaves the cursor alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/document/compact_doc.h"
#include "tessary/src/document/owned_value.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/delete_queue.h"
#include "tessary/src/indexer/indexing_worker.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/indexer/term_deletion.h"
#include "tessary/src/query/enable_scoring.h"
#include "tessary/src/query/term_query.h"

namespace tessary::indexer {
namespace {

using document::CompactDoc;
using document::OwnedValue;

struct Fields {
  Schema schema;
  Field id;
  Field text;
  Field freq;
  Field count;
  Field blob;
  Field attrs;
};

Fields make_fields() {
  SchemaBuilder b;
  Fields f;
  f.id = b.add_text_field("id", TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")));
  f.text = b.add_text_field("text", TextOptions().set_indexing_options(
                                        TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  f.freq = b.add_text_field(
      "freq", TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)));
  f.count = b.add_field(FieldEntry("count", FieldType::u64(NumericOptions().set_indexed())));
  f.blob = b.add_field(FieldEntry("blob", FieldType::bytes(BytesOptions().set_indexed())));
  f.attrs = b.add_field(FieldEntry("attrs", FieldType::json_object(JsonObjectOptions().set_indexing_options(
                                                TextFieldIndexing()))));
  f.schema = std::move(b).build();
  return f;
}

struct Doc {
  Doc(Opstamp opstamp_, std::string id_, std::string text_, std::uint64_t count_ = 0,
      std::vector<std::uint8_t> blob_ = {})
      : opstamp(opstamp_), id(std::move(id_)), text(std::move(text_)), count(count_), blob(std::move(blob_)) {}

  Opstamp opstamp;
  std::string id;
  std::string text;
  std::uint64_t count;
  std::vector<std::uint8_t> blob;
};

struct Deletion {
  Deletion(Opstamp opstamp_, Term term_, bool as_query_ = false)
      : opstamp(opstamp_), term(std::move(term_)), as_query(as_query_) {}

  Opstamp opstamp;
  Term term;
  // Queued as a compiled term query rather than as a term.
  bool as_query;
};

struct Outcome {
  // The alive documents, or none when no document was hit.
  std::optional<std::vector<DocId>> alive;
  // The opstamp of the operation the cursor ends at, or none at the end.
  std::optional<Opstamp> next;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::optional<std::vector<DocId>> alive_ids(const std::optional<BitSet>& alive, std::size_t max_doc) {
  if (!alive) return std::nullopt;
  std::vector<DocId> ids;
  for (DocId doc = 0; doc < max_doc; ++doc) {
    if (alive->contains(doc)) ids.push_back(doc);
  }
  return ids;
}

std::optional<Opstamp> next_opstamp(DeleteCursor& cursor) {
  const DeleteOperation* operation = cursor.get();
  return operation ? std::optional<Opstamp>(operation->opstamp) : std::nullopt;
}

void push(const DeleteQueue& queue, const Fields& f, const Deletion& deletion) {
  if (deletion.as_query) {
    auto weight = query::TermQuery(deletion.term, IndexRecordOption::Basic)
                      .weight(query::EnableScoring::disabled_from_schema(f.schema));
    ASSERT_TRUE(weight.has_value());
    queue.push(DeleteOperation(deletion.opstamp, std::shared_ptr<const query::Weight>(std::move(*weight))));
  } else {
    queue.push(DeleteOperation(deletion.opstamp, std::make_shared<const TermDeletion>(deletion.term, f.schema)));
  }
}

// Writes `docs` into a fresh segment with `deletions` queued, the queue cut
// into a new block every `block_every` deletions. Returns the in-memory
// answer (none when it declined) and the written segment's answer.
std::pair<std::optional<Outcome>, Outcome> both_ways(const Fields& f, const std::vector<Doc>& docs,
                                                     const std::vector<Deletion>& deletions,
                                                     std::size_t block_every = 1000) {
  const Index index = Index::create_in_ram(f.schema);
  const Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(15'000'000, segment);
  EXPECT_TRUE(writer.has_value());
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  for (std::size_t i = 0; i < deletions.size(); ++i) {
    push(queue, f, deletions[i]);
    if ((i + 1) % block_every == 0) {
      DeleteCursor flusher = cursor;
      while (flusher.get() != nullptr) flusher.advance();
    }
  }
  for (const Doc& doc : docs) {
    CompactDoc d;
    d.add_field_value(f.id, std::string_view(doc.id));
    d.add_field_value(f.text, std::string_view(doc.text));
    d.add_field_value(f.freq, std::string_view(doc.text));
    d.add_field_value(f.count, OwnedValue(doc.count));
    d.add_field_value(f.blob, OwnedValue(doc.blob));
    EXPECT_TRUE(writer->add_document(AddOperation{doc.opstamp, std::move(d)}).has_value());
  }
  DeleteCursor on_disk = cursor;
  std::optional<Outcome> in_memory;
  if (std::optional<std::optional<BitSet>> alive = apply_term_deletes_in_memory(*writer, cursor)) {
    in_memory = Outcome{alive_ids(*alive, docs.size()), next_opstamp(cursor)};
  } else {
    in_memory = std::nullopt;
    EXPECT_EQ(next_opstamp(cursor), next_opstamp(on_disk)) << "a declined run moved the cursor";
  }
  auto opstamps = std::move(*writer).finalize();
  EXPECT_TRUE(opstamps.has_value());
  const Segment written = segment.with_max_doc(static_cast<std::uint32_t>(docs.size()));
  auto alive = apply_deletes(written, on_disk, *opstamps);
  EXPECT_TRUE(alive.has_value());
  return {in_memory, Outcome{alive_ids(*alive, docs.size()), next_opstamp(on_disk)}};
}

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

TEST(InMemoryDeletes, ClearWhatTheWrittenSegmentClears) {
  const Fields f = make_fields();
  const auto id = [&](const std::string& s) { return Term::from_field_text(f.id, s); };
  const auto text = [&](const std::string& s) { return Term::from_field_text(f.text, s); };
  const auto freq = [&](const std::string& s) { return Term::from_field_text(f.freq, s); };
  const auto blob = [&](const std::vector<std::uint8_t>& b) { return Term::from_field_bytes(f.blob, b); };
  // A blob longer than the term map keeps: its key is cut, and only a term
  // of exactly the kept bytes finds it in the written segment.
  const std::vector<std::uint8_t> long_blob = bytes_of(70'000, 7);
  const std::vector<std::uint8_t> kept_blob = bytes_of(65'531, 7);

  struct Case {
    std::string name;
    std::vector<Doc> docs;
    std::vector<Deletion> deletions;
  };
  const std::vector<Case> cases = {
      {"ids replaced as a text index queues them",
       {{2, "a", "one"}, {4, "b", "two"}, {6, "a", "three"}, {8, "c", "four"}, {10, "b", "five"}},
       {{1, id("a")}, {3, id("b")}, {5, id("a")}, {7, id("c")}, {9, id("b")}, {11, id("c")}}},
      {"terms of every recorder and value kind",
       {{1, "a", "red blue red", 5, {1, 2}},
        {2, "b", "blue", 6, {3}},
        {3, "c", "red green", 5, long_blob},
        {10, "d", "red red red", 7, {}}},
       {{4, text("red")},
        {5, freq("blue")},
        {6, Term::from_field_u64(f.count, 5)},
        {7, blob({3})},
        {8, text("absent")},
        {9, blob(long_blob)},
        {11, freq("red")}}},
      {"the kept bytes of a cut key", {{1, "a", "x", 0, long_blob}, {2, "b", "y", 0, kept_blob}}, {{3, blob(kept_blob)}}},
      {"nothing queued up to the newest document", {{1, "a", "x"}, {2, "b", "y"}}, {{3, id("a")}}},
      {"a document added after its deletion", {{5, "a", "x"}}, {{4, id("a")}, {4, text("x")}}},
  };
  for (const Case& c : cases) {
    const auto [in_memory, written] = both_ways(f, c.docs, c.deletions);
    ASSERT_TRUE(in_memory.has_value()) << c.name;
    EXPECT_EQ(*in_memory, written) << c.name;
  }
  // The first case's alive set, spelled out: the first "a" and the first
  // "b" are replaced, the last "c" deletion comes after every document.
  const auto [in_memory, written] = both_ways(f, cases[0].docs, cases[0].deletions);
  EXPECT_EQ(written.alive, (std::vector<DocId>{2, 3, 4}));
  EXPECT_EQ(written.next, Opstamp{11});
}

TEST(InMemoryDeletes, ALongRunOverSeveralBlocks) {
  const Fields f = make_fields();
  std::vector<Doc> docs;
  std::vector<Deletion> deletions;
  Opstamp stamp = 1;
  // 300 documents over 40 ids and 7 words, each preceded by the deletion of
  // its id and every third one by a word's deletion: runs longer than one
  // look-up batch, cut into blocks of 50.
  for (int i = 0; i < 300; ++i) {
    const std::string id = "id" + std::to_string(i % 40);
    deletions.push_back({stamp++, Term::from_field_text(f.id, id)});
    if (i % 3 == 0) deletions.push_back({stamp++, Term::from_field_text(f.text, "w" + std::to_string(i % 7))});
    docs.push_back({stamp++, id, "w" + std::to_string(i % 7) + " w" + std::to_string(i % 5),
                    static_cast<std::uint64_t>(i % 4)});
  }
  deletions.push_back({stamp++, Term::from_field_text(f.id, "id0")});
  const auto [in_memory, written] = both_ways(f, docs, deletions, 50);
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ(*in_memory, written);
  ASSERT_TRUE(written.alive.has_value());
  EXPECT_LT(written.alive->size(), docs.size());
}

TEST(InMemoryDeletes, DeclineWhatOnlyTheWrittenSegmentAnswers) {
  const Fields f = make_fields();
  const std::vector<Doc> docs = {{1, "a", "x"}, {2, "b", "y"}, {5, "c", "z"}};
  struct Case {
    std::string name;
    std::vector<Deletion> deletions;
    std::vector<DocId> alive;
  };
  const std::vector<Case> cases = {
      {"a compiled query after a term",
       {{3, Term::from_field_text(f.id, "a")}, {4, Term::from_field_text(f.id, "b"), true}},
       {2}},
      {"a term of a JSON field",
       {{3, Term::from_field_text(f.id, "a")}, {4, Term::from_field_json_path(f.attrs, "k", false)}},
       {1, 2}},
  };
  for (const Case& c : cases) {
    const auto [in_memory, written] = both_ways(f, docs, c.deletions);
    EXPECT_FALSE(in_memory.has_value()) << c.name;
    EXPECT_EQ(written.alive, c.alive) << c.name;
  }
}

}  // namespace
}  // namespace tessary::indexer
