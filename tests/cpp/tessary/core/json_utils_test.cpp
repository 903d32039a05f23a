/*
 * Checks how JSON values become index terms and how user text becomes typed query terms. Indexer
 * drives index_json_value on one JSON field and reads the term map back with path ids replaced by
 * path text, so expected keys can be written out by hand. The same shape, path, zero byte, type
 * letter and value, is expected from convert_to_fast_value_and_append_to_json_term, which is what
 * lets a query term meet an indexed one. Further tests cover token positions, nesting on a small
 * stack, caller contracts and the limits of dates.
 */
#include "tessary/src/core/json_utils.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <limits>

#include "src/common/invariant.h"
#include "tessary/src/document/owned_value.h"
#include "tessary/src/schema/json_object_options.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/tokenizer/tokenizer_manager.h"

namespace tessary::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using document::OwnedArray;
using document::OwnedObject;
using document::OwnedValue;

constexpr Field JSON{0};

// Indexes values of one JSON field (with positions) of one document and
// collects what reached the term map.
struct Indexer {
  // The context holds the term map, the arena behind the streams and the path ids, so each Indexer
  // starts from nothing and its ids count from 0.
  IndexingContext ctx{1024};
  postings::JsonPostingsWriter writer{
      std::make_unique<postings::SpecializedPostingsWriter<postings::TfAndPositionRecorder>>()};
  tokenizer::TextAnalyzer analyzer = *tokenizer::TokenizerManager::default_manager().get("default");
  IndexingTerm term;
  JsonPathWriter path;
  IndexingPositionsPerPath positions;

  explicit Indexer(bool expand_dots = false) {
    term.set_field(JSON);
    path.set_expand_dots(expand_dots);
  }

  // The path is cleared before each value, but the positions are not: they carry over for as long
  // as the Indexer lives.
  void index(const OwnedValue& value, DocId doc = 0) {
    path.clear();
    index_json_value(doc, value, analyzer, term, path, writer, ctx, positions);
  }

  // Every key, with its path spelled out instead of its id, and its stream.
  std::vector<std::pair<Bytes, Bytes>> terms() const {
    const auto paths = ctx.path_to_unordered_id.ordered_id_to_path();
    const auto ordered = ctx.path_to_unordered_id.unordered_id_to_ordered_id();
    std::vector<std::pair<Bytes, Bytes>> out;
    for (const auto& [key, addr] : ctx.term_index.iter()) {
      // Bytes 4 to 7 of a key are the path id, big-endian, after four bytes of field id. It is the
      // unordered id given during indexing, so it goes through `ordered` before it can select a
      // path. The type letter and value start at byte 8 and are copied unchanged.
      const std::uint32_t id = (std::uint32_t{key[4]} << 24) | (std::uint32_t{key[5]} << 16) |
                               (std::uint32_t{key[6]} << 8) | key[7];
      Bytes spelled(paths[ordered[id]].begin(), paths[ordered[id]].end());
      spelled.push_back(0);
      spelled.insert(spelled.end(), key.begin() + 8, key.end());
      Bytes stream;
      ctx.term_index.read<postings::DocIdRecorder>(addr).stack.read_to_end(ctx.arena, stream);
      out.emplace_back(std::move(spelled), std::move(stream));
    }
    // Sorting by key bytes keeps the result independent of the order in which the term map is
    // walked.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
    });
    return out;
  }
};

// The stream of `k` (empty when absent) and whether it is there.
Bytes stream_at(const std::vector<std::pair<Bytes, Bytes>>& terms, const Bytes& k) {
  for (const auto& [key, stream] : terms) {
    if (std::equal(key.begin(), key.end(), k.begin(), k.end())) return stream;
  }
  // ADD_FAILURE marks the test as failed but lets it go on, so a missing term cannot pass for one
  // with an empty stream.
  ADD_FAILURE() << "no such term";
  return {};
}
bool has_term(const std::vector<std::pair<Bytes, Bytes>>& terms, const Bytes& k) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](const auto& t) { return std::equal(t.first.begin(), t.first.end(), k.begin(), k.end()); });
}

// Fixed-size values are passed as eight big-endian bytes. Signed integers and dates have the sign
// bit flipped so that byte order is number order: 5 becomes 80 .. 05 and -1 becomes 7F FF .. FF,
// which sorts before it.
Bytes key(std::string_view path, char type, Bytes value) {
  Bytes out(path.begin(), path.end());
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes text_key(std::string_view path, std::string_view token) {
  return key(path, 's', Bytes(token.begin(), token.end()));
}

// Numbers take the narrowest fitting type, signed before unsigned before float, so 5 and 5.0 share
// one term and a small unsigned value becomes 'i'. 2^63 as a float is one above the signed maximum
// yet is stored as that maximum, and 2^64 likewise as the unsigned one. Each case has at most one
// leaf, so its key count is also its path count.
TEST(IndexJsonValue, LeavesAndTheirTypedTerms) {
  struct Case {
    const char* name;
    OwnedValue value;
    std::vector<Bytes> keys;
  };
  const Case cases[] = {
      {"integer", OwnedValue(std::int64_t{5}), {key("k", 'i', {0x80, 0, 0, 0, 0, 0, 0, 5})}},
      {"integral float", OwnedValue(5.0), {key("k", 'i', {0x80, 0, 0, 0, 0, 0, 0, 5})}},
      {"fractional float", OwnedValue(5.5), {key("k", 'f', {0xC0, 0x16, 0, 0, 0, 0, 0, 0})}},
      {"u64 max", OwnedValue(std::uint64_t{18446744073709551615ull}),
       {key("k", 'u', {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}},
      {"small u64", OwnedValue(std::uint64_t{7}), {key("k", 'i', {0x80, 0, 0, 0, 0, 0, 0, 7})}},
      {"minus one", OwnedValue(std::int64_t{-1}), {key("k", 'i', {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}},
      {"2^63 as float saturates", OwnedValue(9223372036854775808.0),
       {key("k", 'i', {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}},
      {"2^64 as float saturates", OwnedValue(18446744073709551616.0),
       {key("k", 'u', {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}},
      {"true", OwnedValue(true), {key("k", 'o', {0, 0, 0, 0, 0, 0, 0, 1})}},
      {"date cut to seconds", OwnedValue(DateTime::from_timestamp_nanos(1'500'000'000)),
       {key("k", 'd', {0x80, 0, 0, 0, 0x3B, 0x9A, 0xCA, 0x00})}},
      {"null", OwnedValue(nullptr), {}},
      {"infinity", OwnedValue(std::numeric_limits<double>::infinity()), {}},
      {"bytes are skipped", OwnedValue(Bytes{1, 2}), {}},
  };
  for (const Case& c : cases) {
    Indexer indexer;
    indexer.index(OwnedValue(OwnedObject{{"k", c.value}}));
    std::vector<Bytes> keys;
    for (const auto& [k, stream] : indexer.terms()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
    // A leaf that gives nothing allocates no path id either.
    EXPECT_EQ(indexer.ctx.path_to_unordered_id.len(), c.keys.size()) << c.name;
  }
}

// A stream here is the document id followed by each position plus one, as variable-length
// integers: 0x80 is document 0, 0x81 position 0 and 0x82 position 1. After two tokens the end
// position is 3, not 2, because the gap is already added. In the array, "y" sits at 1 and "z" at
// 3, hence 0x84.
TEST(IndexJsonValue, TextPositionsRunPerPath) {
  Indexer indexer;
  indexer.index(OwnedValue(OwnedObject{{"a", OwnedValue(OwnedObject{{"b", OwnedValue("hello world")}})}}));
  auto terms = indexer.terms();
  // The literal is split because "\x01b" would be read as the single hex escape 0x1B instead of a
  // separator followed by the letter b.
  EXPECT_EQ(stream_at(terms, text_key("a\x01" "b", "hello")), (Bytes{0x80, 0x81}));
  EXPECT_EQ(stream_at(terms, text_key("a\x01" "b", "world")), (Bytes{0x80, 0x82}));
  EXPECT_EQ(indexer.positions.get_position_from_id(0).end_position, 3u);

  // An array of texts: one position of gap between its elements.
  Indexer array;
  array.index(OwnedValue(OwnedObject{{"a", OwnedValue(OwnedArray{OwnedValue("x y"), OwnedValue("z")})}}));
  terms = array.terms();
  EXPECT_EQ(stream_at(terms, text_key("a", "y")), (Bytes{0x80, 0x82}));
  EXPECT_EQ(stream_at(terms, text_key("a", "z")), (Bytes{0x80, 0x84}));
}

TEST(IndexJsonValue, DotsAndZeroBytesInKeys) {
  // With dots expanded, "a.b" gives the same path as object b inside a; otherwise the dot stays
  // part of one segment. The zero byte ends the path inside a term, so a key cannot contain it.
  // The std::string needs its explicit length 3, or it would stop at that byte.
  const OwnedValue value(OwnedObject{{"a.b", OwnedValue(true)},
                                     {std::string("c\0d", 3), OwnedValue(OwnedObject{{"e", OwnedValue(true)}})}});
  Indexer expanded(true);
  expanded.index(value);
  Indexer kept(false);
  kept.index(value);
  const Bytes t{0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(has_term(expanded.terms(), key("a\x01" "b", 'o', t)));
  EXPECT_TRUE(has_term(kept.terms(), key("a.b", 'o', t)));
  EXPECT_EQ(kept.terms().size(), 1u);  // the key with 0x00 is skipped with its subtree
}

// A value nested `depth` objects deep ({"a": {"a": ... "leaf"}}), made on
// the fly so that neither building nor dropping it recurses.
struct DeepValue;
// Never yields anything; it is here because ReferenceValue needs an array iterator type.
struct DeepArrayIter {
  std::optional<DeepValue> next();
};
// Yields a single entry, the key "a" with a value one level shallower, and then ends. Its next()
// is defined only after DeepValue, because building the optional needs the complete type.
struct DeepObjectIter {
  int depth;
  bool done = false;
  std::optional<std::pair<std::string_view, DeepValue>> next();
};
struct DeepValue {
  int depth;
  [[nodiscard]] document::ReferenceValue<DeepArrayIter, DeepObjectIter> as_value() const {
    if (depth == 0) return document::ReferenceValueLeaf(std::string_view("leaf"));
    return DeepObjectIter{depth};
  }
};
std::optional<DeepValue> DeepArrayIter::next() { return std::nullopt; }
std::optional<std::pair<std::string_view, DeepValue>> DeepObjectIter::next() {
  if (done) return std::nullopt;
  done = true;
  return std::pair<std::string_view, DeepValue>("a", DeepValue{depth - 1});
}

// Nesting costs no stack: 100,000 levels on a thread with 256 KiB.
TEST(IndexJsonValue, DeepNestingOnASmallStack) {
  // 256 KiB over 100,000 levels is under three bytes a level, so one call frame per level would
  // overflow the stack.
  constexpr int DEPTH = 100000;
  Indexer indexer;
  struct Args {
    Indexer* indexer;
  } args{&indexer};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // A raw pthread is used because std::thread has no way to set the stack size. The lambda
  // captures nothing, so it converts to a function pointer, and the Indexer travels through
  // `args`. Both live in this test's frame, so the join must come before they are read or
  // destroyed.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  Indexer& indexer = *static_cast<Args*>(p)->indexer;
                  indexer.path.clear();
                  index_json_value(0, DeepValue{DEPTH}, indexer.analyzer, indexer.term, indexer.path, indexer.writer,
                                   indexer.ctx, indexer.positions);
                  return nullptr;
                },
                &args),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(indexer.ctx.term_index.len(), 1u);
  // 100,000 one-letter segments and the 99,999 separators between them give 199,999 bytes. The
  // empty path afterwards shows that each segment pushed on the way down was removed again.
  EXPECT_EQ(indexer.ctx.path_to_unordered_id.ordered_id_to_path()[0].size(), 2u * DEPTH - 1);
  EXPECT_TRUE(indexer.path.as_str().empty());
}

Term json_term(std::string_view path) { return Term::from_field_json_path(JSON, path, false); }

TEST(ConvertToFastValue, TypedValuesOfUserText) {
  struct Case {
    const char* text;
    std::optional<std::pair<char, Bytes>> expected;
  };
  // "1e3" is not an integer literal but has a whole value, so it ends as signed 1000 (0x03E8).
  // "inf" does give a float term here, although an infinite float in a document gives none. A
  // single plus sign is accepted; leading spaces and a capitalised "True" are not.
  const Case cases[] = {
      // 1,577,836,801 s in nanoseconds, sign bit flipped.
      {"2020-01-01T00:00:01.5Z", std::pair('d', Bytes{0x95, 0xE5, 0x9A, 0x35, 0xF5, 0x24, 0xCA, 0x00})},
      {"+7", std::pair('i', Bytes{0x80, 0, 0, 0, 0, 0, 0, 7})},
      {"-1", std::pair('i', Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"18446744073709551615", std::pair('u', Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"1e3", std::pair('i', Bytes{0x80, 0, 0, 0, 0, 0, 0x03, 0xE8})},
      {"5.5", std::pair('f', Bytes{0xC0, 0x16, 0, 0, 0, 0, 0, 0})},
      {"inf", std::pair('f', Bytes{0xFF, 0xF0, 0, 0, 0, 0, 0, 0})},
      {"true", std::pair('o', Bytes{0, 0, 0, 0, 0, 0, 0, 1})},
      {"false", std::pair('o', Bytes{0, 0, 0, 0, 0, 0, 0, 0})},
      {"True", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto term = convert_to_fast_value_and_append_to_json_term(json_term("a"), c.text, true);
    ASSERT_EQ(term.has_value(), c.expected.has_value()) << c.text;
    if (!term) continue;
    // The expected bytes start at the path, as serialized_value_bytes leaves out the field id.
    Bytes expected{'a', 0, static_cast<std::uint8_t>(c.expected->first)};
    expected.insert(expected.end(), c.expected->second.begin(), c.expected->second.end());
    const auto bytes = term->serialized_value_bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected) << c.text;
  }
}

TEST(ConvertToFastValue, CallerContractsAreInvariants) {
  // FAIL returns from this lambda only, so a contract that does not throw is recorded and the
  // remaining ones still run.
  const auto expect_invariant = [](const Term& term, const char* message) {
    try {
      (void)convert_to_fast_value_and_append_to_json_term(term, "1", false);
      FAIL() << message;
    } catch (const quorvex::InvariantViolation& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  // The terms break the contract in three ways: a text term instead of a JSON one, a JSON term
  // that already carries a value, and a default Term without a type code.
  expect_invariant(Term::from_field_text(JSON, "a"), "expecting a Term with a json type and json path");
  Term with_value = json_term("a");
  with_value.append_type_and_fast_value(std::int64_t{1});
  expect_invariant(with_value, "JSON value bytes should be empty");
  expect_invariant(Term(), "The term has an invalid type code");
}

// Dates: offsets move to UTC, truncation cuts toward zero (also before
// 1970), and a date beyond the nanosecond span of the date type gives no
// term rather than a wrapped one.
TEST(ConvertToFastValue, DateEdgeCases) {
  struct Case {
    const char* text;
    bool truncate;
    std::optional<std::int64_t> nanos;
  };
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // 23:59:58.5 on the last day of 1969 is -1.5 s and is cut to -1 s; rounding down would give -2
  // s. The range is checked before the cut: a fraction of .854775808 is one nanosecond too many
  // and gives no term even with truncation, although its whole seconds would fit.
  const Case cases[] = {
      {"2020-01-01T00:00:01.5Z", false, 1'577'836'801'500'000'000},
      {"2020-01-01T01:00:01.5+01:00", true, 1'577'836'801'000'000'000},
      {"2019-12-31T23:00:01.5-01:00", true, 1'577'836'801'000'000'000},
      {"1969-12-31T23:59:58.5Z", true, -1'000'000'000},
      {"1969-12-31T23:59:58.5Z", false, -1'500'000'000},
      {"2262-04-11T23:47:16.854775807Z", false, MAX},
      {"2262-04-11T23:47:16.854775807Z", true, MAX / 1'000'000'000 * 1'000'000'000},
      {"2262-04-11T23:47:16.854775808Z", true, std::nullopt},
      {"1677-09-21T00:00:00Z", true, std::nullopt},
      {"2020-02-30T00:00:00Z", true, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto term = convert_to_fast_value_and_append_to_json_term(json_term("a"), c.text, c.truncate);
    ASSERT_EQ(term.has_value(), c.nanos.has_value()) << c.text;
    if (!term) continue;
    Bytes expected{'a', 0, 'd'};
    // The encoding is rebuilt independently of the code under test: flip the sign bit, then write
    // the highest byte first. For -1,000,000,000 this gives 7F FF FF FF C4 65 36 00.
    const std::uint64_t bits = static_cast<std::uint64_t>(*c.nanos) ^ (std::uint64_t{1} << 63);
    for (int i = 7; i >= 0; --i) expected.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    const auto bytes = term->serialized_value_bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected) << c.text << " truncate " << c.truncate;
  }
}

}  // namespace
}  // namespace tessary::core
