// The in-memory postings of a segment being written: recorder streams,
// text positions, token counts and the serialized order of terms.
#include <gtest/gtest.h>

#include <limits>
#include <tuple>
#include <type_traits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tessary/src/postings/postings_writer.h"
#include "tessary/tokenizer-api/token_stream.h"
#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::postings {
namespace {

using testing::Bytes;

// A token stream over fixed tokens.
class VecTokenStream final : public tokenizer_api::TokenStream {
 public:
  // The tokens are taken by value, so each stream owns its copy and one token list can feed
  // several writers.
  explicit VecTokenStream(std::vector<tokenizer_api::Token> tokens) : tokens_(std::move(tokens)) {}
  // Has to return true before token() or token_mut() is called. With no tokens the first call
  // compares 0 < 0 and returns false.
  bool advance() override { return ++i_ < tokens_.size(); }
  const tokenizer_api::Token& token() const override { return tokens_[i_]; }
  tokenizer_api::Token& token_mut() override { return tokens_[i_]; }

 private:
  std::vector<tokenizer_api::Token> tokens_;
  // The largest size_t stands for "before the first token": the first increment wraps to 0, which
  // is well defined for unsigned types.
  std::size_t i_ = static_cast<std::size_t>(-1);
};

// The position counts within one value; index_text adds the offset of the values before it.
tokenizer_api::Token token(std::string text, std::size_t position) {
  tokenizer_api::Token t;
  t.text = std::move(text);
  t.position = position;
  return t;
}

// Builds the key under which a writer records this text in this field, so the same term serves for
// subscribing and for finding the record again.
IndexingTerm term_of(Field field, std::string_view text) {
  IndexingTerm term;
  term.set_field(field);
  term.append_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return term;
}

// Finds a term's record by scanning the whole term index and returns its raw stream. R must be the
// recorder type the writer used, since the record is read back as that type. An absent term gives
// empty bytes, the same result as an empty stream; out is then left untouched.
template <class R>
Bytes stream_of(const IndexingContext& ctx, const IndexingTerm& term, R* out = nullptr) {
  for (const auto& [key, addr] : ctx.term_index.iter()) {
    // The four-iterator form of std::equal also compares lengths, so a key that merely starts with
    // the term does not match.
    if (!std::equal(key.begin(), key.end(), term.serialized_term().begin(), term.serialized_term().end())) continue;
    const R recorder = ctx.term_index.read<R>(addr);
    if (out) *out = recorder;
    Bytes bytes;
    recorder.stack.read_to_end(ctx.arena, bytes);
    return bytes;
  }
  return {};
}

TEST(Recorders, StreamsAsLaidOut) {
  IndexingContext ctx(1024);
  const IndexingTerm term = term_of(testing::POSITION, "a");
  SpecializedPostingsWriter<TfAndPositionRecorder> positions;
  for (const std::uint32_t p : {0u, 4u, 9u}) positions.subscribe(5, p, term, ctx);
  // Document 5 gives 0x85, then each position is stored plus one: 0, 4 and 9 become 1, 5 and 10.
  // The high bit marks the last byte of a VInt. Document 5 is still open, so no end marker follows
  // yet.
  EXPECT_EQ(stream_of<TfAndPositionRecorder>(ctx, term), (Bytes{0x85, 0x81, 0x85, 0x8A}));

  IndexingContext freq_ctx(1024);
  SpecializedPostingsWriter<TermFrequencyRecorder> freqs;
  const IndexingTerm t = term_of(testing::FREQ, "b");
  freqs.subscribe(3, 0, t, freq_ctx);
  freqs.subscribe(3, 1, t, freq_ctx);
  freqs.subscribe(7, 0, t, freq_ctx);
  TermFrequencyRecorder recorder;
  // Document 3 with frequency 2, then the gap 7 - 3 = 4. The frequency of document 7 is not in the
  // stream: it is still being counted in current_tf, because another token of that document could
  // follow.
  EXPECT_EQ(stream_of(freq_ctx, t, &recorder), (Bytes{0x83, 0x82, 0x84}));
  EXPECT_EQ(recorder.current_tf, 1u);
  EXPECT_EQ(recorder.term_doc_freq(), 2u);
  EXPECT_EQ(freqs.total_num_tokens(), 3u);

  IndexingContext doc_ctx(1024);
  SpecializedPostingsWriter<DocIdRecorder> docs;
  const IndexingTerm d = term_of(testing::BASIC, "c");
  docs.subscribe(0, 0, d, doc_ctx);
  // Repeating the current document adds nothing to the stream. The first document is still written
  // when its id is 0, as the leading 0x80 shows.
  docs.subscribe(0, 0, d, doc_ctx);
  docs.subscribe(6, 0, d, doc_ctx);
  DocIdRecorder doc_recorder;
  EXPECT_EQ(stream_of(doc_ctx, d, &doc_recorder), (Bytes{0x80, 0x86}));
  // This recorder keeps no document count, so whoever serializes it has to get the number by
  // reading the stream.
  EXPECT_FALSE(doc_recorder.term_doc_freq().has_value());
}

TEST(IndexText, ValuesOfOneFieldAreOnePositionApart) {
  IndexingContext ctx(1024);
  SpecializedPostingsWriter<TfAndPositionRecorder> writer;
  IndexingTerm term;
  term.set_field(testing::POSITION);
  // One IndexingPosition lives across all values of a field in a document; it carries the token
  // count and the offset for the next value.
  IndexingPosition position;
  VecTokenStream first({token("a", 0), token("b", 1), token("c", 2)});
  writer.index_text(0, first, term, ctx, position);
  // index_text takes its token text off the term again, so the same term, field included, can
  // serve the next value.
  EXPECT_EQ(term.len_bytes(), 0u);
  VecTokenStream second({token("d", 0), token("e", 1), token("a", 2)});
  writer.index_text(0, second, term, ctx, position);
  EXPECT_EQ(position.num_tokens, 6u);
  // The first value ends at position 2, plus one for the token and one for the gap, so the second
  // starts at 4. Its last token lands on 4 + 2 = 6, and 6 + 2 = 8.
  EXPECT_EQ(position.end_position, 8u);
  // "a" at 0 and 6: stream 80, VInt(1), VInt(7).
  EXPECT_EQ(stream_of<TfAndPositionRecorder>(ctx, term_of(testing::POSITION, "a")), (Bytes{0x80, 0x81, 0x87}));
  // "e" sits at 4 + 1 = 5 and is stored as 6.
  EXPECT_EQ(stream_of<TfAndPositionRecorder>(ctx, term_of(testing::POSITION, "e")), (Bytes{0x80, 0x86}));
  EXPECT_EQ(writer.total_num_tokens(), 6u);
}

TEST(IndexText, OverLongTokensAreSkipped) {
  IndexingContext ctx(1024);
  SpecializedPostingsWriter<TfAndPositionRecorder> writer;
  IndexingTerm term;
  term.set_field(testing::POSITION);
  IndexingPosition position;
  // The limit is inclusive: a token of exactly MAX_TOKEN_LEN bytes is kept, one byte more is
  // dropped.
  VecTokenStream tokens({token(std::string(MAX_TOKEN_LEN + 1, 'x'), 0), token(std::string(MAX_TOKEN_LEN, 'y'), 1)});
  writer.index_text(0, tokens, term, ctx, position);
  EXPECT_EQ(position.num_tokens, 1u);
  EXPECT_EQ(ctx.term_index.len(), 1u);
  // A dropped token counts neither for the value nor for the field's total, which is written in
  // front of the postings.
  EXPECT_EQ(writer.total_num_tokens(), 1u);
  EXPECT_EQ(position.end_position, 3u);
}

// Position 2^32 - 1 would be stored as 0, the end-of-document marker of the
// positions stream: such tokens are skipped and the end position saturates.
TEST(IndexText, TokensAtTheLastPositionAreSkipped) {
  IndexingContext ctx(1024);
  SpecializedPostingsWriter<TfAndPositionRecorder> writer;
  IndexingTerm term;
  term.set_field(testing::POSITION);
  IndexingPosition position;
  const std::size_t last = std::numeric_limits<std::uint32_t>::max();
  // Position last - 1 is the highest that can be stored, as 2^32 - 1 after adding one. The last
  // token lies beyond 32 bits, so a check made after narrowing to 32 bits would see a small
  // position and let it through.
  VecTokenStream tokens({token("a", 3), token("b", last - 1), token("c", last), token("d", last + 10)});
  writer.index_text(0, tokens, term, ctx, position);
  EXPECT_EQ(position.num_tokens, 2u);
  EXPECT_EQ(ctx.term_index.len(), 2u);
  // Adding the token and the gap to last - 1 would give 2^32, which does not fit, so the end stays
  // at the maximum.
  EXPECT_EQ(position.end_position, std::numeric_limits<std::uint32_t>::max());
  // 0x80 is document 0; the position is 32 one bits, four groups of seven and a last group of
  // four, 0x0F with the end bit.
  EXPECT_EQ(stream_of<TfAndPositionRecorder>(ctx, term_of(testing::POSITION, "b")),
            (Bytes{0x80, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F}));
  // A later value cannot go past the end either.
  VecTokenStream more({token("e", 0)});
  // The saturated end is the offset of this value, so even its position 0 falls on the last
  // position and is dropped.
  writer.index_text(0, more, term, ctx, position);
  EXPECT_EQ(position.num_tokens, 2u);
}

// Everything a writer recorded: per key, the recorder's fields (list
// header, current document, frequencies) and its stream.
using RecordFields = std::vector<std::uint64_t>;
using Recorded = std::map<Bytes, std::pair<RecordFields, Bytes>>;

// Snapshots all records of a context by key, so that two contexts can be compared whatever order
// their term indexes iterate in.
template <class R>
Recorded recorded(const IndexingContext& ctx) {
  Recorded out;
  for (const auto& [key, addr] : ctx.term_index.iter()) {
    const R r = ctx.term_index.read<R>(addr);
    // The list header is included on purpose: equal headers mean that the streams also lie at the
    // same arena addresses, not just that their bytes agree. An absent document frequency is
    // replaced by a fixed value.
    RecordFields fields = {r.stack.remaining_cap, r.stack.block_num, r.stack.head.raw(), r.stack.tail.raw(),
                           r.current_doc(), r.term_doc_freq().value_or(0xFFFFFFFFFFu)};
    // The open document's frequency is not in the stream yet, so a difference there would go
    // unseen without this field.
    if constexpr (std::is_same_v<R, TermFrequencyRecorder>) fields.push_back(r.current_tf);
    Bytes stream;
    r.stack.read_to_end(ctx.arena, stream);
    out[Bytes(key.begin(), key.end())] = {fields, stream};
  }
  return out;
}

// The batched text indexing records exactly what one subscribe per token
// records: values longer than a batch, a term repeated back to back,
// over-long tokens, positions running into the last one, and enough
// documents that streams cross block boundaries. So does queueing the
// tokens across documents and values, recorded only at the end.
template <class R>
void check_batched_equals_generic(std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Each of the three ways of recording gets its own context and writer, so that memory layout can
  // be compared as well as content.
  IndexingContext batched_ctx(64), generic_ctx(64), queued_ctx(64);
  SpecializedPostingsWriter<R> batched, generic, queued;
  const std::size_t last = std::numeric_limits<std::uint32_t>::max();
  for (DocId doc = 0; doc < 300; ++doc) {
    IndexingPosition batched_position, generic_position, queued_position;
    const int values = 1 + static_cast<int>(rng() % 3);
    for (int v = 0; v < values; ++v) {
      std::vector<tokenizer_api::Token> tokens;
      // About one value in five draws 150 to 249 tokens, the rest 0 to 19, including empty values.
      const std::size_t n = rng() % 5 == 0 ? 150 + rng() % 100 : rng() % 20;
      for (std::size_t i = 0; i < n; ++i) {
        // Only 40 different texts, so terms recur within and across documents and their streams
        // grow long.
        std::string text = "t" + std::to_string(rng() % 40);
        if (rng() % 500 == 0) text = std::string(MAX_TOKEN_LEN + 1, 'x');
        std::size_t position = i;
        // Applies to documents 5, 102, 199 and 296. With n = 10, i = 6 gives last - 2, i = 7 gives
        // last - 1, and i = 8 and 9 reach last and beyond, where tokens are dropped.
        if (doc % 97 == 5 && i > n / 2) position = last - 3 + i - n / 2;  // reaches 2^32 - 1
        tokens.push_back(token(text, position));
        if (rng() % 7 == 0) tokens.push_back(token(text, position));  // the same term again
      }
      IndexingTerm batched_term, generic_term, queued_term;
      batched_term.set_field(testing::POSITION);
      generic_term.set_field(testing::POSITION);
      queued_term.set_field(testing::POSITION);
      VecTokenStream batched_stream(tokens), generic_stream(tokens), queued_stream(tokens);
      batched.index_text(doc, batched_stream, batched_term, batched_ctx, batched_position);
      // The qualified name switches off virtual dispatch and runs the base class's index_text, the
      // one-subscribe-per-token reference, instead of the override called on the line above.
      generic.PostingsWriter::index_text(doc, generic_stream, generic_term, generic_ctx, generic_position);
      queued.queue_text(doc, queued_stream, queued_term, queued_ctx, queued_position);
      ASSERT_EQ(batched_term.len_bytes(), 0u);
      ASSERT_EQ(batched_position.num_tokens, generic_position.num_tokens);
      ASSERT_EQ(batched_position.end_position, generic_position.end_position);
      ASSERT_EQ(queued_position.num_tokens, generic_position.num_tokens);
      ASSERT_EQ(queued_position.end_position, generic_position.end_position);
      // A full queue is flushed inside queue_text, so on return there is always room for another
      // token.
      ASSERT_LT(queued_ctx.queued.size(), TokenBatch::CAPACITY);
    }
  }
  EXPECT_EQ(batched.total_num_tokens(), generic.total_num_tokens());
  // The same number of pages shows that batching did not change how much arena memory the streams
  // take.
  EXPECT_EQ(batched_ctx.arena.num_pages(), generic_ctx.arena.num_pages());
  EXPECT_TRUE(recorded<R>(batched_ctx) == recorded<R>(generic_ctx));
  // Tokens of the last documents may still be waiting; without this flush their records would be
  // missing from the comparison.
  flush_queued_tokens(queued_ctx);
  EXPECT_TRUE(queued_ctx.queued.empty());
  EXPECT_EQ(queued.total_num_tokens(), generic.total_num_tokens());
  EXPECT_TRUE(recorded<R>(queued_ctx) == recorded<R>(generic_ctx));
}

TEST(IndexText, BatchedRecordsWhatOneSubscribePerTokenRecords) {
  // Fixed seeds keep a failure reproducible, as std::mt19937 yields the same sequence on every
  // platform.
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    check_batched_equals_generic<TfAndPositionRecorder>(seed);
    check_batched_equals_generic<TermFrequencyRecorder>(seed);
    check_batched_equals_generic<DocIdRecorder>(seed);
  }
}

// Two fields queueing into one context reach the term map and the arenas
// in the order of one recording per value, so the memory a segment holds
// after any flush is what it was without queueing: every term's record at
// the same address, the same pages.
TEST(QueueText, FieldsSharingAContextRecordInTheOrderOfTheirValues) {
  std::mt19937 rng(9);
  IndexingContext direct_ctx(1024), queued_ctx(1024);
  SpecializedPostingsWriter<DocIdRecorder> direct_ids, queued_ids;
  SpecializedPostingsWriter<TfAndPositionRecorder> direct_words, queued_words;
  const Field ids_field(0);
  const Field words_field(1);
  // Long ids fill several pages of entries.
  for (DocId doc = 0; doc < 6000; ++doc) {
    // Each document brings a new id of over 300 bytes, so the term index gains an entry every time
    // and soon needs further pages.
    std::vector<tokenizer_api::Token> id = {token("id" + std::to_string(doc) + std::string(300, 'x'), 0)};
    std::vector<tokenizer_api::Token> words;
    for (std::size_t i = 0, n = rng() % 30; i < n; ++i) {
      // Even places draw from 5000 words and odd ones from 20, which mixes new terms with ones
      // whose streams keep growing.
      words.push_back(token("w" + std::to_string(rng() % (i % 2 == 0 ? 5000 : 20)), i));
    }
    // Runs one document through both fields, ids first, in the same order for both contexts.
    // Addresses can only agree if allocations happen in the same order.
    const auto index = [&](PostingsWriter& ids, PostingsWriter& text, IndexingContext& ctx, bool queue) {
      IndexingTerm term;
      IndexingPosition position;
      VecTokenStream id_stream(id), words_stream(words);
      term.set_field(ids_field);
      if (queue) ids.queue_text(doc, id_stream, term, ctx, position);
      else ids.index_text(doc, id_stream, term, ctx, position);
      term.set_field(words_field);
      // Positions belong to one field of one document, so the words start from 0 again and not
      // after the id.
      position = IndexingPosition{};
      if (queue) text.queue_text(doc, words_stream, term, ctx, position);
      else text.index_text(doc, words_stream, term, ctx, position);
    };
    index(direct_ids, direct_words, direct_ctx, false);
    index(queued_ids, queued_words, queued_ctx, true);
  }
  // One flush serves both fields, since their tokens wait in the queue of the shared context.
  flush_queued_tokens(queued_ctx);
  // Guards the test itself: with everything on a few pages, a different allocation order could go
  // unnoticed.
  ASSERT_GT(direct_ctx.arena.num_pages() + direct_ctx.term_index.memory_arena().num_pages(), 3u);
  EXPECT_EQ(queued_ctx.mem_usage(), direct_ctx.mem_usage());
  EXPECT_EQ(queued_ctx.arena.num_pages(), direct_ctx.arena.num_pages());
  EXPECT_EQ(queued_ctx.term_index.len(), direct_ctx.term_index.len());
  std::size_t mismatched = 0;
  for (const auto& [key, addr] : direct_ctx.term_index.iter()) {
    // A key missing from the queued context yields an empty optional and counts as a mismatch too.
    // Counting first gives one failure instead of thousands.
    if (queued_ctx.term_index.find_value_addr(key) != std::optional<Addr>(addr)) ++mismatched;
  }
  EXPECT_EQ(mismatched, 0u);
  EXPECT_EQ(queued_ids.total_num_tokens(), direct_ids.total_num_tokens());
  EXPECT_EQ(queued_words.total_num_tokens(), direct_words.total_num_tokens());
}

// Terms that share their first 8 bytes, or are zero-padded prefixes of each
// other, still sort by their whole bytes: a few terms, and as many as a
// segment has (sorted by their leading bytes), in a few (field, path) groups
// or in many, with hundreds of terms past a common 8-byte start.
TEST(SerializePostings, SortComparesWholeBytesPastTheFirstEight) {
  struct Case {
    int random_terms;
    std::uint32_t paths;
    int sharing_eight_bytes;
  };
  for (const Case c : {Case{200, 3, 0}, Case{6000, 3, 300}, Case{6000, 100, 300}}) {
    SCOPED_TRACE(::testing::Message() << c.random_terms << " terms, " << c.paths << " paths");
    const int random_terms = c.random_terms;
    // Strings with a zero byte are given an explicit length; built from the literal alone they
    // would end at the first zero and equal their shorter neighbour.
    std::vector<std::string> terms = {"abcdefgh", std::string("abcdefgh\0", 9), "abcdefghi", "abcdefg",
                                      std::string("abcdefg\0", 8), "abcdefgh\xff", "", std::string(1, '\0'),
                                      "abcdefghab", "abcdefghaa", "b", "abcdefgg\xff\xff"};
    std::mt19937 rng(11);
    for (int i = 0; i < random_terms; ++i) {
      std::string t;
      const std::size_t len = rng() % 12;
      // Lengths 0 to 11 fall on both sides of the eight-byte mark. Zero bytes imitate padding, and
      // 0xFF sorts last only when bytes are compared as unsigned.
      for (std::size_t j = 0; j < len; ++j) t.push_back(static_cast<char>("ab\0\xff"[rng() % 4]));
      terms.push_back(t);
    }
    // 7919 and 1000 share no factor, so the 300 suffixes are distinct, and they come unsorted: 0,
    // 919, 838 and so on.
    for (int i = 0; i < c.sharing_eight_bytes; ++i) terms.push_back("commonpr" + std::to_string(i * 7919 % 1000));
    std::vector<TermEntry> entries;
    // The spans below point into these strings, so terms must not grow or change from here on.
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(terms[i].data());
      // The shared-start terms all in one group, so that they stay together.
      const bool shared = terms[i].starts_with("commonpr");
      // With 3 paths, i % 2 and i % 3 form 6 groups; with 100 paths the path already fixes the
      // parity, which leaves 100. The address is the entry's index in terms, so its origin can be
      // traced after sorting.
      entries.emplace_back(Field(shared ? 0 : static_cast<std::uint32_t>(i % 2)),
                           shared ? 0 : static_cast<std::uint32_t>(i % c.paths),
                           std::span<const std::uint8_t>(data, terms[i].size()), Addr(static_cast<std::uint32_t>(i)));
    }
    std::vector<TermEntry> expected = entries;
    // The reference order compares field, path and the complete bytes, with no shortcut through a
    // prefix.
    std::stable_sort(expected.begin(), expected.end(), [](const TermEntry& a, const TermEntry& b) {
      const auto x = a.term_bytes();
      const auto y = b.term_bytes();
      return std::tuple(a.field.field_id(), a.ordered_path_id, Bytes(x.begin(), x.end())) <
             std::tuple(b.field.field_id(), b.ordered_path_id, Bytes(y.begin(), y.end()));
    });
    sort_term_entries(entries);
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto x = entries[i].term_bytes();
      const auto y = expected[i].term_bytes();
      EXPECT_EQ(entries[i].field, expected[i].field) << i;
      EXPECT_EQ(entries[i].ordered_path_id, expected[i].ordered_path_id) << i;
      EXPECT_EQ(Bytes(x.begin(), x.end()), Bytes(y.begin(), y.end())) << i;
      // Each entry keeps its own record.
      EXPECT_EQ(std::string(x.begin(), x.end()), terms[entries[i].recorder_addr.raw()]) << i;
    }
  }
}

TEST(SerializePostings, FieldsInIdOrderAndTermsSorted) {
  const Schema schema = testing::layouts_schema_without_json();
  IndexingContext ctx(1024);
  PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
  IndexingTerm term;
  // Seen first: the position field's terms, unsorted.
  term.set_field(testing::POSITION);
  IndexingPosition position;
  VecTokenStream text({token("pear", 0), token("apple", 1), token("pear", 2)});
  writers.get_for_field(testing::POSITION).index_text(2, text, term, ctx, position);
  for (const DocId doc : {1u, 4u}) {
    writers.get_for_field(testing::BASIC).subscribe(doc, 0, term_of(testing::BASIC, "z"), ctx);
  }
  // "y" is recorded after "z" but must be written before it. Document ids only have to ascend
  // within a term.
  writers.get_for_field(testing::BASIC).subscribe(4, 0, term_of(testing::BASIC, "y"), ctx);

  auto term_state = std::make_shared<tessary::testing::SinkState>();
  auto postings_state = std::make_shared<tessary::testing::SinkState>();
  auto positions_state = std::make_shared<tessary::testing::SinkState>();
  auto serializer = InvertedIndexSerializer::from_writers(schema, tessary::testing::buffered_sink(term_state),
                                                          tessary::testing::buffered_sink(postings_state),
                                                          tessary::testing::buffered_sink(positions_state));
  auto norms = fieldnorm::FieldNormReaders::open(FileSlice::from_bytes({0x80, 1, 0, 0, 0}));
  ASSERT_TRUE(norms.has_value());
  // Everything has to be recorded before this call, and the serializer closed after it, before the
  // sinks can be opened as composite files.
  ASSERT_TRUE(serialize_postings(ctx, schema, writers, *norms, serializer).has_value());
  ASSERT_TRUE(std::move(serializer).close().has_value());

  // The basic field's section comes first, then the position field's.
  const Bytes postings_file = postings_state->snapshot();
  const Bytes basic = testing::sub_file(postings_file, testing::BASIC);
  // The token count takes 8 bytes, lowest first. Documents are written as gaps, so the 4 of "z"
  // appears as 4 - 1 = 3.
  EXPECT_EQ(basic, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0x84, 0x81, 0x83}));  // 3 tokens; "y": 4; "z": 1, 4
  const Bytes text_section = testing::sub_file(postings_file, testing::POSITION);
  EXPECT_EQ(text_section, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0x82, 0x81, 0x82, 0x82}));  // "apple": 2 tf 1; "pear": 2 tf 2
  // Each term starts with its number of full position blocks, here 0x80 for none, followed by its
  // position gaps. Unlike in the recorder's stream, the gaps are not raised by one.
  EXPECT_EQ(testing::sub_file(positions_state->snapshot(), testing::POSITION),
            (Bytes{0x80, 0x81, 0x80, 0x80, 0x82}));  // "apple" at 1; "pear" at 0, 2
  auto offsets = composite::CompositeFile::open(FileSlice::from_bytes(postings_file));
  ASSERT_TRUE(offsets.has_value());
  EXPECT_FALSE(offsets->open_read(testing::FREQ).has_value());  // a field without terms has no section
}

}  // namespace
}  // namespace tessary::postings
