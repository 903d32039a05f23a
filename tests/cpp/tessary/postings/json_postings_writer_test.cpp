// JSON fields in memory: path ids, and terms written with their paths.
#include <gtest/gtest.h>

#include "src/common/invariant.h"
#include "tessary/src/postings/postings_writer.h"
#include "tessary/src/termdict/term_dictionary.h"
#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::postings {
namespace {

using testing::Bytes;

TEST(PathToUnorderedId, IdsByFirstUseAndRanksByBytes) {
  PathToUnorderedId paths;
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b"), 0u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a"), 1u);
  // The literal is split because c is a hex digit and would otherwise become part of the escape.
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a\x01" "c"), 2u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a"), 1u);
  // Indexed by the first-use id: "b" came first but sorts last, so entry 0 is 2. The list of paths
  // below is in rank order, so looking up a path by the mapped rank gives back the path of that
  // id.
  EXPECT_EQ(paths.unordered_id_to_ordered_id(), (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(paths.ordered_id_to_path(), (std::vector<std::string>{"a", "a\x01" "c", "b"}));
}

class OneToken final : public tokenizer_api::TokenStream {
 public:
  explicit OneToken(std::string text) { token_.text = std::move(text), token_.position = 0; }
  // The first call sets done_ and returns true through the assignment; later calls stop at the
  // first operand and return false. The stream thus yields its token once.
  bool advance() override { return !done_ && (done_ = true); }
  const tokenizer_api::Token& token() const override { return token_; }
  tokenizer_api::Token& token_mut() override { return token_; }

 private:
  tokenizer_api::Token token_;
  bool done_ = false;
};

// Writes the highest byte first, so comparing the bytes gives the same order as comparing the
// numbers: 1 becomes 0, 0, 0, 1.
void append_be32(IndexingTerm& term, std::uint32_t v) {
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  term.append_bytes(bytes);
}

struct Written {
  Bytes terms;
  Bytes postings;
  Bytes positions;
};

// The sink states are shared, so they can still be read after the serializer that wrote to them is
// gone. Snapshots are taken after close(), when buffered output has been handed on. An exception
// from serialize_postings passes through to the caller.
Written serialize(const Schema& schema, IndexingContext& ctx, PerFieldPostingsWriter& writers) {
  auto term_state = std::make_shared<tessary::testing::SinkState>();
  auto postings_state = std::make_shared<tessary::testing::SinkState>();
  auto positions_state = std::make_shared<tessary::testing::SinkState>();
  auto serializer = InvertedIndexSerializer::from_writers(schema, tessary::testing::buffered_sink(term_state),
                                                          tessary::testing::buffered_sink(postings_state),
                                                          tessary::testing::buffered_sink(positions_state));
  auto norms = fieldnorm::FieldNormReaders::open(FileSlice::from_bytes({0x80, 1, 0, 0, 0}));
  EXPECT_TRUE(serialize_postings(ctx, schema, writers, *norms, serializer).has_value());
  EXPECT_TRUE(std::move(serializer).close().has_value());
  return {term_state->snapshot(), postings_state->snapshot(), positions_state->snapshot()};
}

TEST(JsonPostingsWriter, TermsAreWrittenWithTheirPaths) {
  const Schema schema = testing::layouts_schema();
  IndexingContext ctx(1024);
  PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
  PostingsWriter& writer = writers.get_for_field(testing::JSON);

  // "b": text "hi" in document 1; "a": the integer 5 in documents 0 and 2.
  const std::uint32_t b = ctx.path_to_unordered_id.get_or_allocate_unordered_id("b");
  // "b" is registered first and so gets the smaller first-use id, yet "a" must come first in the
  // dictionary. The test therefore fails if terms are written in order of these ids instead of by
  // path.
  const std::uint32_t a = ctx.path_to_unordered_id.get_or_allocate_unordered_id("a");
  IndexingTerm term;
  term.set_field(testing::JSON);
  append_be32(term, b);
  // The term holds the path id and the type code 's'; index_text adds the token text, which gives
  // the key ending in "shi".
  term.append_bytes(Bytes{'s'});
  IndexingPosition position;
  OneToken hi("hi");
  writer.index_text(1, hi, term, ctx, position);
  for (const DocId doc : {0u, 2u}) {
    // The term object is reused, and set_field starts it over, so nothing of the text term ends up
    // in the integer keys.
    term.set_field(testing::JSON);
    append_be32(term, a);
    // After the type code come eight bytes, highest first, with the sign bit flipped: 5 is stored
    // as 2^63 + 5. This makes negative integers sort before positive ones as bytes; -1 would start
    // with 7F.
    term.append_bytes(Bytes{'i', 0x80, 0, 0, 0, 0, 0, 0, 5});
    writer.subscribe(doc, 0, term, ctx);
  }
  // One token from the text and one from each of the two subscribe calls.
  EXPECT_EQ(writer.total_num_tokens(), 3u);

  const Written written = serialize(schema, ctx, writers);
  auto dict = termdict::TermDictionary::open(FileSlice::from_bytes(testing::sub_file(written.terms, testing::JSON)));
  ASSERT_TRUE(dict.has_value());
  EXPECT_EQ(dict->num_terms(), 2u);
  // In the written key the four id bytes have become the path and a zero byte. The length is
  // passed explicitly because the key contains zeros that would otherwise end the string: 1 + 1 +
  // 1 + 8 = 11 bytes.
  const std::string int_key("a\0i\x80\0\0\0\0\0\0\x05", 11);
  const std::string text_key("b\0shi", 5);
  auto int_info = dict->get(int_key);
  auto text_info = dict->get(text_key);
  // The outer result tells whether the lookup failed, the inner one whether the term exists, so
  // both are tested before use.
  ASSERT_TRUE(int_info.has_value() && int_info->has_value());
  ASSERT_TRUE(text_info.has_value() && text_info->has_value());
  EXPECT_EQ((*int_info)->doc_freq, 2u);
  // In the lists below the high bit marks the last byte of a number. The integer term comes first,
  // as 0x80 for document 0 and 0x82 for the step of 2; the two 0x81 bytes are the text term's
  // document and its frequency.
  const Bytes postings = testing::sub_file(written.postings, testing::JSON);
  // Token count 3; the integer term: documents 0 and 2, no frequencies;
  // the text term: document 1, frequency 1.
  EXPECT_EQ(postings, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x82, 0x81, 0x81}));
  // The integer term has no positions: the single byte 80; the text term's
  // position 0.
  EXPECT_EQ(testing::sub_file(written.positions, testing::JSON), (Bytes{0x80, 0x80, 0x80}));
}

TEST(JsonPostingsWriter, UnknownTypeCodeIsABrokenInvariant) {
  const Schema schema = testing::layouts_schema();
  IndexingContext ctx(1024);
  PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
  IndexingTerm term;
  term.set_field(testing::JSON);
  append_be32(term, ctx.path_to_unordered_id.get_or_allocate_unordered_id("a"));
  term.append_bytes(Bytes{'?', 1});
  // Subscribing accepts the unknown code '?'; it is refused when the terms are serialized.
  writers.get_for_field(testing::JSON).subscribe(0, 0, term, ctx);
  try {
    (void)serialize(schema, ctx, writers);
    FAIL();
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "Invalid type code in JSON term");
  }
}

}  // namespace
}  // namespace tessary::postings
