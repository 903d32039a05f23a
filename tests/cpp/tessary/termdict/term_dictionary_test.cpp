/*
 * Tests term dictionaries from building to merging, on small inputs whose results can be written
 * out by hand. Entries are built into a term file, the file is opened, and lookups, ranges and
 * automaton searches are compared with the entries, where the index of an entry is the ordinal of
 * its term. The error tests change single words of a file, cut it short, or let the sink run full.
 * The last tests merge several dictionaries and check which segments hold each term, and in which
 * order.
 */
#include "tessary/src/termdict/term_dictionary.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/cpp/tessary/termdict/termdict_test_util.h"

namespace tessary::termdict {
namespace {

using testing::build_term_file;
using testing::Entry;
using testing::key_string;
using testing::open_term_file;

// Five sorted terms, among them the empty one and two that are prefixes of others ("a" of "ab",
// "b" of "ba"). Each info is a document count and two ranges, and each range starts where the one
// before it ended. The second range of "ab" is empty (4 to 4).
std::vector<Entry> small_entries() {
  return {
      {"", {3, {0, 2}, {0, 1}}},
      {"a", {5, {2, 12}, {1, 4}}},
      {"ab", {2, {12, 14}, {4, 4}}},
      {"b", {1, {14, 17}, {4, 9}}},
      {"ba", {7, {17, 30}, {9, 12}}},
  };
}

// Takes the stream over and reads it to its end, returning the keys in stream order.
std::vector<std::string> stream_keys(TermStreamer<fst::AlwaysMatch> s) {
  std::vector<std::string> out;
  while (true) {
    auto more = s.advance();
    // An ASSERT would need a function returning void, so the failure is recorded here and the
    // check below leaves the loop.
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) break;
    out.push_back(key_string(s.key()));
  }
  return out;
}

void put_u32(std::vector<std::uint8_t>& b, std::size_t pos, std::uint32_t v) {
  // Overwrites four bytes in place, lowest first. `pos` + 4 must not pass the end of `b`.
  for (std::size_t i = 0; i < 4; ++i) b[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(TermDictionary, EmptyTermDictFileGolden) {
  const OwnedBytes& bytes = EMPTY_TERM_DICT_FILE.get();
  // The FST without keys (header, non-final node without transitions at 18,
  // key count 0, root 18), then u64 0, u64 0, u64 16, u32 1.
  std::vector<std::uint8_t> expected = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0};
  // The first two words are the head of an empty term-info store, and the third is that store's
  // length, 16 bytes.
  for (const std::uint64_t word : {0u, 0u, 16u}) {
    for (std::size_t i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  // The version word ends the file: 35 bytes of FST, 24 for the three words and 4 here make 63.
  expected.insert(expected.end(), {1, 0, 0, 0});
  ASSERT_EQ(expected.size(), 63u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.as_slice().begin(), bytes.as_slice().end()), expected);
  // Equal addresses show that a second get() returns the same buffer.
  EXPECT_EQ(bytes.data(), EMPTY_TERM_DICT_FILE.get().data()) << "built once and shared";

  const TermDictionary dict = TermDictionary::empty();
  EXPECT_EQ(dict.num_terms(), 0u);
  for (const char* key : {"", "a", "\xff"}) {
    auto got = dict.get(key);
    ASSERT_TRUE(got.has_value());
    // Absence is an empty optional inside a successful result, not an error. The empty key is
    // absent here like the others.
    EXPECT_FALSE(got->has_value()) << key;
  }
  auto s = dict.stream();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(stream_keys(std::move(*s)).empty());

  // The same bytes with the type word appended open as a term file.
  std::vector<std::uint8_t> file(bytes.as_slice().begin(), bytes.as_slice().end());
  // A term file is these bytes plus the dictionary type, so building from no entries must give
  // exactly this.
  file.insert(file.end(), {1, 0, 0, 0});
  EXPECT_EQ(build_term_file({}), file);
  EXPECT_EQ(open_term_file(file).num_terms(), 0u);
}

TEST(TermDictionary, LookupsAndOrdinals) {
  const auto entries = small_entries();
  const TermDictionary dict = open_term_file(build_term_file(entries));
  EXPECT_EQ(dict.num_terms(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, info] = entries[i];
    auto ord = dict.term_ord(key);
    ASSERT_TRUE(ord.has_value());
    // The outer result stands for read errors, the inner optional for a missing key.
    EXPECT_EQ(*ord, std::optional<std::uint64_t>(i)) << key;
    auto got = dict.get(key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::optional<TermInfo>(info)) << key;
    auto by_ord = dict.term_info_from_ord(i);
    ASSERT_TRUE(by_ord.has_value());
    EXPECT_EQ(*by_ord, info);
  }
  // The absent keys fall into different gaps: "aa" between "a" and "ab", "abc" past a stored key,
  // "c" after the last and "\x01" between the empty key and "a".
  for (const char* absent : {"aa", "abc", "c", "\x01"}) {
    auto got = dict.get(absent);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value()) << absent;
  }
  // Ordinals run from 0 to 4. Unlike an unknown key, an ordinal out of range is an error.
  EXPECT_FALSE(dict.term_info_from_ord(entries.size()).has_value());
}

TEST(TermDictionary, RangesAndStreamValues) {
  const auto entries = small_entries();
  const TermDictionary dict = open_term_file(build_term_file(entries));
  // `narrow` takes the full range by value and returns it with its bounds set, so a case can chain
  // several of them.
  struct Case {
    const char* name;
    std::function<TermStreamerBuilder<fst::AlwaysMatch>(TermStreamerBuilder<fst::AlwaysMatch>)> narrow;
    std::vector<std::string> expected;
  };
  using B = TermStreamerBuilder<fst::AlwaysMatch>;
  // A bound need not be a stored key: "ge aa" starts at "ab", the next one. "gt empty" drops just
  // the empty key, and "ge c" lies behind the last key and gives an empty stream without an error.
  const std::vector<Case> cases = {
      {"all", [](B b) { return b; }, {"", "a", "ab", "b", "ba"}},
      {"ge b", [](B b) { return std::move(b).ge("b"); }, {"b", "ba"}},
      {"gt a", [](B b) { return std::move(b).gt("a"); }, {"ab", "b", "ba"}},
      {"lt b", [](B b) { return std::move(b).lt("b"); }, {"", "a", "ab"}},
      {"le ab", [](B b) { return std::move(b).le("ab"); }, {"", "a", "ab"}},
      {"gt empty", [](B b) { return std::move(b).gt(""); }, {"a", "ab", "b", "ba"}},
      {"ge aa lt ba", [](B b) { return std::move(b).ge("aa").lt("ba"); }, {"ab", "b"}},
      {"ge c", [](B b) { return std::move(b).ge("c"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.narrow(dict.range()).into_stream();
    ASSERT_TRUE(s.has_value());
    std::vector<std::string> keys;
    while (true) {
      auto more = s->advance();
      ASSERT_TRUE(more.has_value());
      if (!*more) break;
      keys.push_back(key_string(s->key()));
      // term_ord is the ordinal in the whole dictionary, not the position in the range: the first
      // term of "ge b" has ordinal 3. It can therefore index `entries` directly.
      const auto& expected = entries[s->term_ord()];
      EXPECT_EQ(expected.first, keys.back());
      EXPECT_EQ(s->value(), expected.second);
    }
    EXPECT_EQ(keys, c.expected);
  }
}

// Accepts the keys that start with a given byte.
struct FirstByte {
  std::uint8_t byte;
  using State = int;  // 0 start, 1 matched, 2 dead
  // An empty key ends in state 0 and is not a match.
  [[nodiscard]] State start() const { return 0; }
  [[nodiscard]] bool is_match(State s) const { return s == 1; }
  // The first byte decides and later bytes keep the state. With 'b', the key "ba" goes 0, 1, 1 and
  // matches, while "ab" goes 0, 2, 2 and does not.
  [[nodiscard]] State accept(State s, std::uint8_t b) const {
    if (s == 0) return b == byte ? 1 : 2;
    return s;
  }
  // State 2 is never left, so a search can give up on the keys that share this prefix.
  [[nodiscard]] bool is_dead(State s) const { return s == 2; }
};

TEST(TermDictionary, SearchWithAutomaton) {
  const auto entries = small_entries();
  const TermDictionary dict = open_term_file(build_term_file(entries));
  auto s = dict.search(FirstByte{'b'}).into_stream();
  ASSERT_TRUE(s.has_value());
  std::vector<std::pair<std::string, TermInfo>> got;
  while (true) {
    auto more = s->advance();
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    got.emplace_back(key_string(s->key()), s->value());
  }
  // Entries 3 and 4 are "b" and "ba", delivered with their own infos.
  EXPECT_EQ(got, (std::vector<Entry>{entries[3], entries[4]}));
}

TEST(TermDictionary, OpenErrorTexts) {
  const auto file = build_term_file(small_entries());
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    IoErrorKind kind;
    std::string message;
  };
  // The last 16 bytes of a file are the store length (8), the FST version (4) and the dictionary
  // type (4), which gives the positions n - 16, n - 8 and n - 4 used below.
  const std::size_t n = file.size();
  // Each case changes one field and leaves the rest intact, so the error can be traced to that
  // field.
  const std::vector<Case> cases = {
      {"type 2", [n](auto& b) { put_u32(b, n - 4, 2); }, IoErrorKind::Other,
       "Unsupported dictionary type, compiled tessary with Fst, but got SSTable"},
      {"type 3", [n](auto& b) { put_u32(b, n - 4, 3); }, IoErrorKind::Other, "Unsupported dictionary type, found 3"},
      {"type 0", [n](auto& b) { put_u32(b, n - 4, 0); }, IoErrorKind::Other, "Unsupported dictionary type, found 0"},
      {"fst version 2", [n](auto& b) { put_u32(b, n - 8, 2); }, IoErrorKind::Other,
       "Unsupported fst version, expected 1, found 2"},
      {"fst format", [](auto& b) { b[0] = 0; }, IoErrorKind::InvalidData,
       "Fst data is corrupted: Fst(Error opening FST: expected API version 2, got API version 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = file;
    c.damage(bytes);
    auto r = TermDictionary::open(FileSlice::from_bytes(bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    // Only the start of the text is compared, as the FST message goes on after the part given in
    // its case.
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message);
  }

  // A store length that leaves fewer than 32 bytes of FST: the Format text.
  auto bytes = file;
  // The FST gets what the footer and the store leave over: n - 16 - store_len, here exactly 20
  // bytes.
  const std::uint64_t store_len = n - 16 - 20;
  for (std::size_t i = 0; i < 8; ++i) bytes[n - 16 + i] = static_cast<std::uint8_t>(store_len >> (8 * i));
  auto r = TermDictionary::open(FileSlice::from_bytes(bytes));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(),
            "Fst data is corrupted: Fst(Error opening FST: An unknown error occurred. This usually means you're "
            "trying\nto read data that isn't actually an encoded FST.)");
}

TEST(TermDictionary, ShortFilesAreInvalidData) {
  const auto file = build_term_file(small_entries());
  // Every tail of the file keeps the type word and footer words as long as
  // it can: too short for the type word, the footer, the store or the FST,
  // each is corrupted data.
  for (std::size_t len = 0; len < file.size(); ++len) {
    SCOPED_TRACE(len);
    // Takes the last `len` bytes, so the cut is at the front. The whole file is not among the
    // lengths tried.
    std::vector<std::uint8_t> tail(file.end() - static_cast<std::ptrdiff_t>(len), file.end());
    auto r = TermDictionary::open(FileSlice::from_bytes(tail));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData) << r.error().message();
  }
  // A store length beyond the bytes before the footer.
  auto bytes = file;
  // The length is little-endian, so this is its highest byte. The length grows to more than 2^63,
  // far beyond the file.
  bytes[file.size() - 16 + 7] = 0x80;
  auto r = TermDictionary::open(FileSlice::from_bytes(bytes));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
}

TEST(TermDictionaryBuilder, ErrorsCarryTheFstText) {
  auto builder = TermDictionaryBuilder<VecSink>::create(VecSink());
  ASSERT_TRUE(builder.has_value());
  ASSERT_TRUE(builder->insert_key("b").has_value());
  // Each accepted key is followed by its value before the next key is inserted.
  ASSERT_TRUE(builder->insert_value({1, {0, 1}, {0, 0}}).has_value());
  // "a" sorts before the previous key "b". The refusal is an error of this call only, and the
  // builder goes on working.
  auto out_of_order = builder->insert_key("a");
  ASSERT_FALSE(out_of_order.has_value());
  EXPECT_EQ(out_of_order.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(out_of_order.error().message(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\ninserted in lexicographic order.");
  // The refused "a" did not replace the previous key, so "b" is still recognised as a duplicate.
  auto duplicate = builder->insert_key("b");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(), "Error inserting duplicate key: b.");
  // The refused keys took no ordinal.
  ASSERT_TRUE(builder->insert_key("c").has_value());
  ASSERT_TRUE(builder->insert_value({2, {1, 5}, {0, 0}}).has_value());
  auto sink = std::move(*builder).finish();
  ASSERT_TRUE(sink.has_value());
  // finish() gives the sink back, and the file is taken out of it.
  const TermDictionary dict = open_term_file(sink->take());
  auto c = dict.get("c");
  ASSERT_TRUE(c.has_value());
  // "c" is the second term accepted. Had a refused key used up an ordinal, the lookup would not
  // lead to this info.
  EXPECT_EQ(*c, std::optional<TermInfo>(TermInfo{2, {1, 5}, {0, 0}}));
}

// A sink that fails once it has taken `budget` bytes.
class FailingSink final : public Write {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    // A write is taken whole or not at all. A refused one leaves the budget as it was, so a
    // smaller write could still go through.
    if (bytes.size() > budget_) return quorvex::make_error(IoError(IoErrorKind::Other, "disk full"));
    budget_ -= bytes.size();
    return bytes.size();
  }
  [[nodiscard]] IoResult<void> flush() override { return {}; }

 private:
  // The bytes that may still be taken.
  std::size_t budget_;
};

TEST(TermDictionaryBuilder, SinkFailuresAreReported) {
  const auto entries = small_entries();
  const std::size_t full = build_term_file(entries).size();
  // Each budget is at least one byte short of the whole file, so each round has to fail at some
  // step.
  for (std::size_t budget = 0; budget < full; ++budget) {
    SCOPED_TRACE(budget);
    FailingSink sink(budget);
    // The builder writes through a reference, so `sink` is declared first and outlives it.
    auto builder = TermDictionaryBuilder<fst::SinkRef<FailingSink>>::create(fst::SinkRef<FailingSink>(sink));
    std::optional<IoError> error;
    // Creating the builder may already write, so with a small budget the first error can come from
    // here.
    if (!builder) {
      error = builder.error();
    } else {
      for (const auto& [key, info] : entries) {
        if (auto r = builder->insert_key(key); !r) {
          error = r.error();
          break;
        }
        if (auto r = builder->insert_value(info); !r) {
          error = r.error();
          break;
        }
      }
      // The key and value calls all succeeded, so what does not fit must be reported by finish().
      if (!error) {
        auto done = std::move(*builder).finish();
        if (!done) error = done.error();
      }
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), IoErrorKind::Other);
    // The sink's own text must arrive unchanged, whichever step met the failure.
    EXPECT_EQ(error->message(), "disk full");
  }
}

TEST(TermMerger, TwoSegmentsGolden) {
  const TermDictionary seg0 = open_term_file(build_term_file({{"a", {1, {0, 1}, {0, 0}}}, {"c", {2, {1, 3}, {0, 0}}}}));
  const TermDictionary seg1 = open_term_file(build_term_file({{"a", {3, {0, 4}, {0, 0}}}, {"b", {4, {4, 9}, {0, 0}}}}));
  std::vector<TermStreamer<fst::AlwaysMatch>> streams;
  // Segment 0 is the first stream added and segment 1 the second.
  streams.push_back(*seg0.stream());
  streams.push_back(*seg1.stream());
  fst_termdict::TermMerger merger(std::move(streams));

  using Item = std::pair<std::string, std::vector<std::pair<std::size_t, std::uint64_t>>>;
  std::vector<Item> got;
  std::vector<std::vector<std::pair<std::size_t, TermInfo>>> infos;
  while (true) {
    auto more = merger.advance();
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    Item item{key_string(merger.key()), {}};
    // Each item pairs the segment number with the term's ordinal in that segment.
    for (const auto& iv : merger.current_segment_and_term_ordinals()) item.second.emplace_back(iv.index, iv.value);
    got.push_back(item);
    auto ti = merger.current_segment_ords_and_term_infos();
    ASSERT_TRUE(ti.has_value());
    infos.push_back(*ti);
  }
  // "a" is term 0 of both segments, "b" is term 1 of segment 1 and "c" is term 1 of segment 0.
  EXPECT_EQ(got, (std::vector<Item>{{"a", {{0, 0}, {1, 0}}}, {"b", {{1, 1}}}, {"c", {{0, 1}}}}));
  ASSERT_EQ(infos.size(), 3u);
  // The infos follow the segment order of the ordinals above and come unchanged from each segment.
  EXPECT_EQ(infos[0], (std::vector<std::pair<std::size_t, TermInfo>>{{0, {1, {0, 1}, {0, 0}}}, {1, {3, {0, 4}, {0, 0}}}}));
  EXPECT_EQ(infos[1], (std::vector<std::pair<std::size_t, TermInfo>>{{1, {4, {4, 9}, {0, 0}}}}));
  EXPECT_EQ(infos[2], (std::vector<std::pair<std::size_t, TermInfo>>{{0, {2, {1, 3}, {0, 0}}}}));
}

// A term's segments come in ascending order whatever their number, also
// when the term's ordinal falls from segment to segment (the term streams'
// union yields them by ordinal): few are ordered one way, many another.
TEST(TermMerger, ATermsSegmentsComeInOrderHoweverMany) {
  for (const std::size_t count : {std::size_t{3}, std::size_t{16}, std::size_t{17}, std::size_t{40}}) {
    std::vector<TermDictionary> segments;
    // Segment s holds "a", then count - s filler terms, then "z".
    std::map<std::string, std::vector<std::size_t>> holders;
    // With 3 segments, "z" has ordinal 4 in segment 0, 3 in segment 1 and 2 in segment 2. Ordering
    // by ordinal would give the segments backwards.
    for (std::size_t s = 0; s < count; ++s) {
      // The document count is the segment number plus one, so an info tells which segment it came
      // from.
      const std::uint32_t docs = static_cast<std::uint32_t>(s + 1);
      std::vector<std::string> terms = {"a"};
      // Three digits keep the terms sorted as text as well as by number, with "a" before them and
      // "z" after.
      for (std::size_t j = 0; j < count - s; ++j) terms.push_back(fmt::format("f{:03}", j));
      terms.push_back("z");
      std::vector<std::pair<std::string, TermInfo>> entries;
      for (std::uint64_t k = 0; k < terms.size(); ++k) entries.push_back({terms[k], {docs, {k, k + 1}, {0, 0}}});
      // Segments are visited in ascending order, so each term's list of holders is the order
      // expected from the merger.
      for (const auto& [term, info] : entries) holders[term].push_back(s);
      segments.push_back(open_term_file(build_term_file(entries)));
    }
    std::vector<TermStreamer<fst::AlwaysMatch>> streams;
    for (const TermDictionary& segment : segments) streams.push_back(*segment.stream());
    fst_termdict::TermMerger merger(std::move(streams));
    std::map<std::string, std::vector<std::size_t>> got;
    std::vector<std::pair<std::size_t, TermInfo>> infos;
    while (true) {
      auto more = merger.advance();
      ASSERT_TRUE(more.has_value());
      if (!*more) break;
      // This overload fills a vector of the caller. It is reused from term to term and must then
      // hold the current term's infos only.
      ASSERT_TRUE(merger.current_segment_ords_and_term_infos(infos).has_value());
      std::vector<std::size_t>& order = got[key_string(merger.key())];
      for (const auto& [s, info] : infos) {
        order.push_back(s);
        // Checks that the info was not swapped with that of another segment.
        EXPECT_EQ(info.doc_freq, s + 1) << count;
      }
    }
    // Compares the terms, the segments that hold them and the order of those segments in one step.
    EXPECT_EQ(got, holders) << count;
  }
}

TEST(TermMerger, NoStreams) {
  // With no streams the first advance() reports the end, not an error.
  fst_termdict::TermMerger merger({});
  auto more = merger.advance();
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(*more);
}

}  // namespace
}  // namespace tessary::termdict
