// Builder order checks, error texts, sink failures and the node registry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/common/io_error.h"
#include "tessary/fst/builder.h"
#include "tessary/fst/fst.h"
#include "tests/cpp/tessary/fst/fst_test_util.h"

namespace tessary::fst {
namespace {

using testing::Bytes;
using testing::Pairs;

// Drives the FST builder through inserts and checks what comes out: accepted keys are read back
// through a Map, refused ones are compared with the expected error value. Most tests follow one
// path: create a builder, insert in byte order, consume it with into_inner, take the bytes from
// the sink and reopen them. Inserts must come before into_inner, which also reports sink failures
// that inserts have not shown. FailingWriter replaces the memory sink to provoke such failures,
// and the last test recomputes the registry's node hash by hand.
std::vector<std::uint8_t> b(const std::string& s) { return {s.begin(), s.end()}; }

std::string wrapped(const std::string& name, const std::string& inner) {
  std::string out = name;
  out.push_back('(');
  out.append(inner);
  out.push_back(')');
  return out;
}

TEST(FstBuilder, RefusesKeysOutOfOrderAndStaysUsable) {
  struct Step {
    std::string key;
    // Empty means the insert must succeed; otherwise the returned error must equal this one,
    // including the keys it carries.
    std::optional<raw::Error> error;
  };
  const std::vector<Step> steps = {
      {"b", std::nullopt},
      {"a", raw::Error::out_of_order(b("b"), b("a"))},
      {"b", raw::Error::duplicate_key(b("b"))},
      {"bc", std::nullopt},
      {"b", raw::Error::out_of_order(b("bc"), b("b"))},  // a prefix after its extension
      {"", raw::Error::out_of_order(b("bc"), b(""))},
      {"bc", raw::Error::duplicate_key(b("bc"))},
      {"c", std::nullopt},
  };
  auto builder = MapBuilder<VecSink>::memory();
  ASSERT_TRUE(builder.has_value());
  std::uint64_t v = 10;
  for (const auto& s : steps) {
    // v advances on refused inserts too, so the outputs show which attempt was stored: "b" keeps
    // 10 from step one, "bc" gets 13 and "c" gets 17. A refused insert that overwrote an output
    // would show up as 11, 12 or 14 to 16.
    auto r = builder->insert(s.key, v++);
    if (s.error) {
      ASSERT_FALSE(r.has_value()) << s.key;
      ASSERT_EQ(r.error().kind(), Error::Kind::Fst);
      // The expected errors name the last accepted key as the previous one. After "a" is refused,
      // the second "b" is still a duplicate of "b", so a refusal must not replace the remembered
      // key.
      EXPECT_EQ(*r.error().fst_error(), *s.error) << s.key;
    } else {
      EXPECT_TRUE(r.has_value()) << s.key;
    }
  }
  EXPECT_EQ(builder->len(), 3U);
  auto w = std::move(*builder).into_inner();
  ASSERT_TRUE(w.has_value());
  auto map = Map::from_bytes(w->take());
  ASSERT_TRUE(map.has_value());
  auto s = map->stream();
  EXPECT_EQ(testing::collect(s), (Pairs{{"b", 10}, {"bc", 13}, {"c", 17}}));
}

TEST(FstBuilder, EmptyKeyOnlyFirstAndCountsOnce) {
  auto builder = MapBuilder<VecSink>::memory();
  ASSERT_TRUE(builder.has_value());
  ASSERT_TRUE(builder->insert("", 4).has_value());
  EXPECT_EQ(builder->len(), 1U);
  // The second "" must be refused as a duplicate although no bytes distinguish it from having no
  // previous key; the length of 2 after "x" confirms that it was not counted again.
  EXPECT_EQ(*builder->insert("", 4).error().fst_error(), raw::Error::duplicate_key(b("")));
  ASSERT_TRUE(builder->insert("x", 1).has_value());
  EXPECT_EQ(builder->len(), 2U);
  auto w = std::move(*builder).into_inner();
  ASSERT_TRUE(w.has_value());
  auto map = Map::from_bytes(w->take());
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->len(), 2U);
  EXPECT_EQ(map->get("").value(), std::optional<std::uint64_t>(4));
  EXPECT_EQ(map->get("x").value(), std::optional<std::uint64_t>(1));
}

TEST(FstErrors, Texts) {
  const std::string order_text =
      "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\ninserted in lexicographic order.";
  struct Case {
    const char* name;
    raw::Error error;
    std::string text;
  };
  // Keys that are valid UTF-8 are printed as text, others as a list of decimal bytes: 1, 2, 255
  // becomes [1, 2, 255] because 255 cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"duplicate", raw::Error::duplicate_key(b("abc")), "Error inserting duplicate key: abc."},
      {"out of order", raw::Error::out_of_order(b("b"), b("a")), order_text},
      {"not utf-8", raw::Error::duplicate_key(std::vector<std::uint8_t>{1, 2, 255}),
       "Error inserting duplicate key: [1, 2, 255]."},
      {"utf-8 text", raw::Error::duplicate_key(b("caf\xc3\xa9")), "Error inserting duplicate key: caf\xc3\xa9."},
      {"format", raw::Error::format(),
       "Error opening FST: An unknown error occurred. This usually means you're trying\n"
       "to read data that isn't actually an encoded FST."},
      {"wrong type", raw::Error::wrong_type(1, 2), "Error opening FST: expected type 1, got type 2."},
      {"from utf8", raw::Error::from_utf8("invalid utf-8 sequence of 1 bytes from index 0"),
       "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text) << c.name;
    EXPECT_EQ(c.error.debug_string(), c.text) << c.name;
    EXPECT_EQ(Error::fst(c.error).to_string(), c.text) << c.name;
    // Only the debug form of the outer error shows its kind, as in Fst(...); its plain text passes
    // the inner text through unchanged.
    EXPECT_EQ(Error::fst(c.error).debug_string(), wrapped("Fst", c.text)) << c.name;
  }
  const std::string version = raw::Error::version(2, 3).to_string();
  const std::string first = "Error opening FST: expected API version 2, got API version 3.\n";
  // Only the first line is compared exactly. The size check then requires some further explanation
  // after it without fixing the wording.
  EXPECT_EQ(version.substr(0, first.size()), first);
  EXPECT_GT(version.size(), first.size());
}

// Accepts `budget` bytes, then fails every write.
class FailingWriter {
 public:
  explicit FailingWriter(std::size_t budget) : budget_(budget) {}
  quorvex::Result<void, std::shared_ptr<const quorvex::IoError>> write_all(std::span<const std::uint8_t> bytes) {
    // A write that does not fit is refused whole and leaves the budget as it was; one that uses
    // exactly the remaining bytes succeeds.
    if (bytes.size() > budget_) return quorvex::make_error(error());
    budget_ -= bytes.size();
    return {};
  }
  quorvex::Result<void, std::shared_ptr<const quorvex::IoError>> flush() { return {}; }
  static std::shared_ptr<const quorvex::IoError> error() {
    // One shared object serves all calls, so a test can check that an error was passed on rather
    // than rebuilt.
    static const auto e = std::make_shared<const quorvex::IoError>(quorvex::IoErrorKind::Other, "disk full");
    return e;
  }

 private:
  std::size_t budget_;
};

TEST(FstBuilder, SinkErrorsBecomeIoAndStick) {
  // The header alone does not fit.
  auto none = Builder<FailingWriter>::new_type(FailingWriter(8), 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Error::Kind::Io);
  // Comparing shared pointers compares addresses, so the builder's error must hold the very object
  // the writer returned.
  EXPECT_EQ(none.error().io_error(), FailingWriter::error());
  EXPECT_EQ(none.error().to_string(), FailingWriter::error()->to_string());
  EXPECT_EQ(none.error().debug_string(), wrapped("Io", FailingWriter::error()->debug_string()));

  // Room for the header and one node: the insert that writes the second
  // node fails, and so does everything after it.
  auto builder = Builder<FailingWriter>::new_type(FailingWriter(16 + 3), 0);
  ASSERT_TRUE(builder.has_value());
  ASSERT_TRUE(builder->insert("ab", 0).has_value());
  ASSERT_TRUE(builder->insert("b", 0).has_value());  // writes the node after 'a'
  auto r = builder->insert("c", 0);                  // writes nothing yet
  ASSERT_TRUE(r.has_value());
  // All three inserts had to report success, so the full sink comes to light only here. A caller
  // that ignores the result of into_inner would miss the failure.
  auto done = std::move(*builder).into_inner();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), Error::Kind::Io);

  // Nodes reach the sink in chunks: the insert that hands over the first
  // chunk fails, and so does everything after it.
  auto b2 = Builder<FailingWriter>::new_type(FailingWriter(16), 0);
  ASSERT_TRUE(b2.has_value());
  std::optional<Error> failure;
  for (int i = 0; i < 1000000 && !failure; ++i) {
    // The eight zero-padded digits keep the keys in ascending order, since text order then equals
    // numeric order. The hex tail, a product that wraps at 64 bits, varies from key to key, so few
    // endings can be shared and the output grows quickly. For i = 1 the key is
    // 000000019e3779b97f4a7c15.
    auto r = b2->insert(fmt::format("{:08}{:x}", i, static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL), 0);
    if (!r) failure = r.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), Error::Kind::Io);
  // This key sorts after all the digit keys, so the order check has no reason to refuse it and the
  // Io error must come from the earlier failure.
  auto later = b2->insert("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 0);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind(), Error::Kind::Io);
  auto finish = std::move(*b2).into_inner();
  ASSERT_FALSE(finish.has_value());
  EXPECT_EQ(finish.error().kind(), Error::Kind::Io);
}

TEST(FstBuilder, WritesThroughABorrowedEngineSinkWithAddressesFromItsOwnStart) {
  // A file that already holds other bytes, written through the engine's
  // writer interface: the FST's addresses do not see the earlier bytes.
  VecSink file(std::vector<std::uint8_t>(1000, 0xAB));
  tessary::Write& sink = file;
  {
    auto builder = MapBuilder<SinkRef<tessary::Write>>::create(SinkRef<tessary::Write>(sink));
    ASSERT_TRUE(builder.has_value());
    ASSERT_TRUE(builder->insert("ab", 1).has_value());
    ASSERT_TRUE(builder->insert("cb", 2).has_value());
    ASSERT_TRUE(std::move(*builder).into_inner().has_value());
  }
  const Bytes all = file.take();
  ASSERT_GT(all.size(), 1000U);
  // Dropping the 1000 earlier bytes must leave exactly what a build in memory gives. Addresses
  // counted from the start of the file would be 1000 too high, and the root address stored at the
  // end would already differ.
  const Bytes fst_bytes(all.begin() + 1000, all.end());
  EXPECT_EQ(fst_bytes, testing::build_bytes({{"ab", 1}, {"cb", 2}}));
}

TEST(FstBuilder, RegistryMissesOnlyCostSize) {
  Pairs pairs;
  for (int i = 0; i < 3000; ++i) {
    // The numbers run from 100000 to 120993, so they stay six digits wide and the keys ascend. The
    // endings "ing" and "ed" recur throughout, which gives the default registry much to share.
    pairs.emplace_back(fmt::format("k{}{}", 100000 + i * 7, i % 3 == 0 ? "ing" : "ed"), static_cast<std::uint64_t>(i));
  }
  const Bytes shared = testing::build_bytes(pairs);
  // With a registry this small, earlier nodes are soon forgotten and equal endings are written
  // again. The file must grow, but its answers must not change.
  auto small = Builder<VecSink>::new_with_registry(VecSink(), 0, 1, 1);
  ASSERT_TRUE(small.has_value());
  for (const auto& [k, v] : pairs) ASSERT_TRUE(small->insert(k, v).has_value());
  auto w = std::move(*small).into_inner();
  ASSERT_TRUE(w.has_value());
  Bytes unshared = w->take();
  EXPECT_GT(unshared.size(), shared.size());
  auto map = Map::from_bytes(unshared);
  ASSERT_TRUE(map.has_value());
  for (const auto& [k, v] : pairs) {
    EXPECT_EQ(map->get(k).value(), std::optional<std::uint64_t>(v)) << k;
    // No key extends another by "x", so a hit here would mean that nodes were merged wrongly.
    EXPECT_EQ(map->get(fmt::format("{}x", k)).value(), std::nullopt) << k;
  }
  auto s = map->stream();
  EXPECT_EQ(testing::collect(s), pairs);
}

TEST(FstRegistry, HashIsFnv1aOverWholeWords) {
  BuilderNode node;
  // No transitions, not final, output 0: two rounds over 0.
  std::uint64_t h = 14695981039346656037ULL;
  // XOR with 0 changes nothing, but the multiplication still does, so a zero field counts as a
  // round of its own.
  h = (h ^ 0) * 1099511628211ULL;
  h = (h ^ 0) * 1099511628211ULL;
  EXPECT_EQ(Registry::hash(node), h);
  node.is_final = true;
  node.final_output = Output(5);
  node.trans.push_back(Transition{'a', Output(3), 300});
  h = 14695981039346656037ULL;
  // The words are the final flag, the final output, then input, output and target address of the
  // transition; 'a' is 97. The values all differ, so hashing the fields in another order would
  // give another result.
  for (const std::uint64_t v : {1ULL, 5ULL, 97ULL, 3ULL, 300ULL}) h = (h ^ v) * 1099511628211ULL;
  EXPECT_EQ(Registry::hash(node), h);
}

}  // namespace
}  // namespace tessary::fst
