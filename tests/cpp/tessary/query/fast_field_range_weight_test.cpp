// The fast-field range weight over small segments: the all-documents and
// empty shortcuts, each field type, JSON conversions between numeric types,
// the refusals, explain, and a field missing from one segment.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/src/query/enable_scoring.h"
#include "tessary/src/query/fast_field_range_weight.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/query/fast_field_range_test_util.h"

namespace tessary::query::fast_field_range_weight_test {
namespace {

using document::OwnedObject;
using document::OwnedValue;
using testing::FieldValues;
using testing::json_number;
using testing::json_str;
using testing::walk;
using TermBound = Bound<Term>;

// The largest u64 has no successor, so excluding it as a lower bound leaves nothing to match. The
// "excluded top as lower" case needs exactly this value: with one less, U64_MAX itself would still
// lie inside the range.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Members are initialised in declaration order, and building the index calls fast_field_schema(f),
// which writes the field handles into f. So f has to stay declared before index; swapped, the
// handles would be written into an object whose lifetime has not begun.
struct Fixture {
  testing::FastFields f;
  Index index;
  Fixture() : index(Index::create_in_ram(testing::fast_field_schema(f))) {}
};

// The weight gets no separate field argument: the field comes from the bound terms, so a range
// with two open bounds names no field at all.
FastFieldRangeWeight range(TermBound lower, TermBound upper) {
  return FastFieldRangeWeight(BoundsRange<Term>(std::move(lower), std::move(upper)));
}

// A failed walk is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function
// that returns a value. The empty list returned after a failure lets the caller go on, and a case
// that expects no documents still fails through the recorded error.
std::vector<DocId> docs_of(const Weight& weight, const SegmentReader& reader) {
  auto w = walk(weight, reader);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().to_string());
  return w ? w->docs : std::vector<DocId>{};
}

// Only octet 15, the last of the sixteen, is set, so these addresses compare in the order of
// `last`. This relies on the default-constructed Ipv6Addr giving the other octets the same value
// each time.
Ipv6Addr address(std::uint8_t last) {
  Ipv6Addr a;
  a.octets[15] = last;
  return a;
}

// With no bound there is no column to consult, so documents without a single value match too. The
// boost of 3 must not reach the scores here, unlike a bounded range that happens to cover its
// whole column, which scores the boost.
TEST(FastFieldRangeWeight, BothBoundsOpenMatchEveryDocumentWithScoreOne) {
  Fixture fx;
  // Three documents with no field values at all; a range that asked for a value would return none
  // of them.
  const SegmentReader reader = testing::write_segment(fx.index, std::vector<FieldValues>(3));
  const FastFieldRangeWeight weight = range(TermBound::unbounded(), TermBound::unbounded());
  auto scorer = weight.scorer(reader, 3.0f);
  ASSERT_TRUE(scorer.has_value());
  EXPECT_EQ((*scorer)->kind(), ScorerKind::All);
  auto w = walk(weight, reader, 3.0f);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->docs, (std::vector<DocId>{0, 1, 2}));
  EXPECT_EQ(w->scores, (std::vector<Score>{1.0f, 1.0f, 1.0f}));
}

// u64 values 5 to 10 on a Full column.
TEST(FastFieldRangeWeight, U64BoundsAndTheFullColumnShortcut) {
  Fixture fx;
  std::vector<FieldValues> docs;
  // Document k holds k + 5, and each document has exactly one value. That is what lets a range
  // covering 5 to 10 stand for all documents without looking at single values.
  for (std::uint64_t v = 5; v <= 10; ++v) docs.push_back({{fx.f.u64, OwnedValue(v)}});
  const SegmentReader reader = testing::write_segment(fx.index, docs);
  const auto u = [&](std::uint64_t v) { return Term::from_field_u64(fx.f.u64, v); };
  // The kind tells a shortcut from a real column scan, which the documents alone could not.
  // Excluding 5 and 8 leaves 6 and 7, so documents 1 and 2 come from a Const scorer. A range that
  // misses the column, such as 11 upwards or 0 to 4, must give an Empty scorer rather than a scan
  // that finds nothing.
  const struct Case {
    const char* name;
    TermBound lower, upper;
    std::vector<DocId> docs;
    ScorerKind kind;
  } cases[] = {
      {"covers the column", TermBound::included(u(0)), TermBound::included(u(100)), {0, 1, 2, 3, 4, 5},
       ScorerKind::All},
      {"exactly the column", TermBound::included(u(5)), TermBound::included(u(10)), {0, 1, 2, 3, 4, 5},
       ScorerKind::All},
      {"inside", TermBound::excluded(u(5)), TermBound::excluded(u(8)), {1, 2}, ScorerKind::Const},
      {"upper only", TermBound::unbounded(), TermBound::included(u(6)), {0, 1}, ScorerKind::Const},
      {"excluded top as lower", TermBound::excluded(u(U64_MAX)), TermBound::unbounded(), {}, ScorerKind::Empty},
      {"excluded zero as upper", TermBound::unbounded(), TermBound::excluded(u(0)), {}, ScorerKind::Empty},
      {"start above end", TermBound::included(u(8)), TermBound::included(u(7)), {}, ScorerKind::Empty},
      {"above the column", TermBound::included(u(11)), TermBound::unbounded(), {}, ScorerKind::Empty},
      {"below the column", TermBound::included(u(0)), TermBound::included(u(4)), {}, ScorerKind::Empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FastFieldRangeWeight weight = range(c.lower, c.upper);
    // This scorer is only asked for its kind; docs_of makes a second one from the same weight, so
    // one weight has to serve several scorers. Both use a boost of 1, the only boost for which the
    // full-column case reports All.
    auto scorer = weight.scorer(reader, 1.0f);
    ASSERT_TRUE(scorer.has_value());
    EXPECT_EQ((*scorer)->kind(), c.kind);
    EXPECT_EQ(docs_of(weight, reader), c.docs);
  }
  // Another boost wraps the all-documents scorer and scores the boost.
  const FastFieldRangeWeight all = range(TermBound::included(u(0)), TermBound::included(u(100)));
  auto boosted = walk(all, reader, 2.0f);
  ASSERT_TRUE(boosted.has_value());
  EXPECT_EQ(boosted->docs.size(), 6u);
  EXPECT_EQ(boosted->scores, std::vector<Score>(6, 2.0f));
  // The same range and segment gave kind All at boost 1, so the kind depends on the boost as well
  // as on the bounds.
  auto scorer = all.scorer(reader, 2.0f);
  ASSERT_TRUE(scorer.has_value());
  EXPECT_EQ((*scorer)->kind(), ScorerKind::Const);
}

TEST(FastFieldRangeWeight, TypedFields) {
  Fixture fx;
  std::vector<FieldValues> docs;
  const char* texts[] = {"a", "b", "c", "d"};
  // Document k holds v = k - 5, so v = -5 is document 0 and v = 5 is document 10. The f64 value is
  // half of v and the date is v seconds from the epoch, which puts values on both sides of zero in
  // all three columns.
  for (std::int64_t v = -5; v <= 5; ++v) {
    FieldValues doc{{fx.f.i64, OwnedValue(v)},
                    {fx.f.f64, OwnedValue(static_cast<double>(v) / 2)},
                    {fx.f.date, OwnedValue(DateTime::from_timestamp_nanos(v * 1'000'000'000))}};
    // Only documents 5 to 8 get a string, bytes and an address; the check also keeps v a valid
    // index into texts. The other seven have no value in those columns, so an open-ended range
    // there must leave them out: "ip from zero" gives 5 to 8, not all eleven.
    if (v >= 0 && v < 4) {
      doc.emplace_back(fx.f.str, OwnedValue(texts[v]));
      // Documents 5 to 8 hold the two-byte values 00 07, 01 07, 02 07 and 03 07. The shared second
      // byte makes a one-byte bound such as 01 a proper prefix of a stored value.
      doc.emplace_back(fx.f.bytes, OwnedValue(std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), 7}));
      doc.emplace_back(fx.f.ip, OwnedValue(address(static_cast<std::uint8_t>(10 * v))));
    }
    docs.push_back(std::move(doc));
  }
  const SegmentReader reader = testing::write_segment(fx.index, docs);
  const auto i = [&](std::int64_t v) { return Term::from_field_i64(fx.f.i64, v); };
  const auto f = [&](double v) { return Term::from_field_f64(fx.f.f64, v); };
  const auto d = [&](std::int64_t s) {
    return Term::from_field_date(fx.f.date, DateTime::from_timestamp_nanos(s * 1'000'000'000));
  };
  const auto s = [&](std::string_view v) { return Term::from_field_text(fx.f.str, v); };
  const auto b = [&](std::vector<std::uint8_t> v) { return Term::from_field_bytes(fx.f.bytes, v); };
  const auto ip = [&](std::uint8_t last) { return Term::from_field_ip_addr(fx.f.ip, address(last)); };
  // The highest possible address: excluding it as a lower bound leaves no address above it, so the
  // result must be empty rather than wrap round to zero.
  Ipv6Addr top;
  top.octets.fill(0xFF);
  // Bounds need not occur in the column: [bb, cc] contains only "c", document 7. Bytes compare
  // lexicographically, so 01 sorts before 01 07 and document 6 is inside. For f64 (-1, 1.5], (k -
  // 5) / 2 > -1 starts at k = 4 and 1.5 is reached at k = 8. The range from -0.0 to 0.0 must still
  // find the 0.0 of document 5.
  const struct Case {
    const char* name;
    TermBound lower, upper;
    std::vector<DocId> docs;  // document k holds i64 k - 5
  } cases[] = {
      {"i64 [-3, 2)", TermBound::included(i(-3)), TermBound::excluded(i(2)), {2, 3, 4, 5, 6}},
      {"f64 (-1, 1.5]", TermBound::excluded(f(-1.0)), TermBound::included(f(1.5)), {4, 5, 6, 7, 8}},
      {"f64 from -0.0 keeps 0.0", TermBound::included(f(-0.0)), TermBound::included(f(0.0)), {5}},
      {"date [-1s, 1s)", TermBound::included(d(-1)), TermBound::excluded(d(1)), {4, 5}},
      {"string [b, d)", TermBound::included(s("b")), TermBound::excluded(s("d")), {6, 7}},
      {"string [bb, cc]", TermBound::included(s("bb")), TermBound::included(s("cc")), {7}},
      {"string above every key", TermBound::included(s("e")), TermBound::unbounded(), {}},
      {"bytes [01, 02 07]", TermBound::included(b({1})), TermBound::included(b({2, 7})), {6, 7}},
      {"ip (0, 20]", TermBound::excluded(ip(0)), TermBound::included(ip(20)), {6, 7}},
      {"ip from zero", TermBound::included(ip(0)), TermBound::unbounded(), {5, 6, 7, 8}},
      {"ip excluded top address", TermBound::excluded(Term::from_field_ip_addr(fx.f.ip, top)), TermBound::unbounded(),
       {}},
      {"ip excluded zero as upper", TermBound::unbounded(), TermBound::excluded(ip(0)), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docs_of(range(c.lower, c.upper), reader), c.docs);
  }
}

TEST(FastFieldRangeWeight, MultiValuedDocumentComesOnce) {
  Fixture fx;
  // Document 1 has both values inside [3, 4] and must still be returned once. Document 3 has 9
  // outside and 4 inside, and one matching value is enough. Document 2 has no value and never
  // matches.
  const std::vector<FieldValues> docs = {
      {{fx.f.u64, OwnedValue(std::uint64_t{1})}},
      {{fx.f.u64, OwnedValue(std::uint64_t{3})}, {fx.f.u64, OwnedValue(std::uint64_t{4})}},
      {},
      {{fx.f.u64, OwnedValue(std::uint64_t{9})}, {fx.f.u64, OwnedValue(std::uint64_t{4})}},
  };
  const SegmentReader reader = testing::write_segment(fx.index, docs);
  const FastFieldRangeWeight weight = range(TermBound::included(Term::from_field_u64(fx.f.u64, 3)),
                                            TermBound::included(Term::from_field_u64(fx.f.u64, 4)));
  EXPECT_EQ(docs_of(weight, reader), (std::vector<DocId>{1, 3}));
}

TEST(FastFieldRangeWeight, JsonNumbersConvertBetweenTypes) {
  Fixture fx;
  std::vector<FieldValues> docs;
  // Document k holds v = k - 10 under several keys. The "u" key exists only from document 10 on,
  // where v is not negative, so a range on that path can never return documents 0 to 9.
  for (std::int64_t v = -10; v <= 10; ++v) {
    OwnedObject object{{"i", OwnedValue(v)}};
    if (v >= 0) object.emplace_back("u", OwnedValue(static_cast<std::uint64_t>(v)));
    object.emplace_back("f", OwnedValue(static_cast<double>(v)));
    // For a negative odd v, v % 2 is -1, so the test compares with 0 rather than 1. Even document
    // numbers get "even" and odd ones "odd".
    object.emplace_back("s", OwnedValue(v % 2 == 0 ? "even" : "odd"));
    object.emplace_back("d", OwnedValue(DateTime::from_timestamp_nanos(v * 1'000'000'000)));
    docs.push_back({{fx.f.json, OwnedValue(std::move(object))}});
  }
  const SegmentReader reader = testing::write_segment(fx.index, docs);
  const Field j = fx.f.json;
  // One more than the largest i64, so it cannot be converted to that type: as a lower bound it
  // excludes every i64, and as an upper bound it excludes none.
  const std::uint64_t two_63 = std::uint64_t{1} << 63;
  std::vector<DocId> every;
  for (DocId d = 0; d <= 20; ++d) every.push_back(d);
  // Fractional bounds must tighten towards the inside of the range. Over integers, 2.5 to 7.5
  // means 3 to 7, documents 13 to 17, and -7.5 to -2.5 means -7 to -3, documents 3 to 7. Plain
  // truncation would let in 2 in the first case and -2 in the second. A bound beyond the target
  // type's range either drops out or empties the result: -5 under unsigned values acts as no lower
  // limit, while an upper bound of -1.5 matches nothing.
  const struct Case {
    const char* name;
    TermBound lower, upper;
    std::vector<DocId> docs;  // document k holds k - 10
  } cases[] = {
      {"i64 over u64", TermBound::included(json_number(j, "u", std::int64_t{-5})),
       TermBound::included(json_number(j, "u", std::int64_t{7})), {10, 11, 12, 13, 14, 15, 16, 17}},
      {"f64 over i64", TermBound::included(json_number(j, "i", 2.5)), TermBound::included(json_number(j, "i", 7.5)),
       {13, 14, 15, 16, 17}},
      {"negative f64 over i64", TermBound::included(json_number(j, "i", -7.5)),
       TermBound::included(json_number(j, "i", -2.5)), {3, 4, 5, 6, 7}},
      {"u64 2^63 as lower over i64", TermBound::included(json_number(j, "i", two_63)), TermBound::unbounded(), {}},
      {"u64 2^63 as upper over i64", TermBound::unbounded(), TermBound::included(json_number(j, "i", two_63)), every},
      {"f64 -1.5 as upper over u64", TermBound::unbounded(), TermBound::included(json_number(j, "u", -1.5)), {}},
      {"u64 over f64", TermBound::excluded(json_number(j, "f", std::uint64_t{8})), TermBound::unbounded(),
       {19, 20}},
      {"NaN over i64", TermBound::included(json_number(j, "i", std::numeric_limits<double>::quiet_NaN())),
       TermBound::unbounded(), {}},
      {"f64 2^63 excluded as upper over i64", TermBound::unbounded(),
       TermBound::excluded(json_number(j, "i", 9223372036854775808.0)), every},
      {"string", TermBound::included(json_str(j, "s", "e")), TermBound::included(json_str(j, "s", "even")),
       {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20}},
      {"date", TermBound::excluded(json_number(j, "d", DateTime::from_timestamp_nanos(-1'000'000'000))),
       TermBound::included(json_number(j, "d", DateTime::from_timestamp_nanos(1'000'000'000))), {10, 11}},
      {"date over a number path", TermBound::unbounded(),
       TermBound::included(json_number(j, "i", DateTime::from_timestamp_nanos(0))), {}},
      {"missing path", TermBound::included(json_number(j, "x", std::uint64_t{0})), TermBound::unbounded(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docs_of(range(c.lower, c.upper), reader), c.docs);
  }
}

TEST(FastFieldRangeWeight, RefusedBounds) {
  Fixture fx;
  // The one document has no JSON value, so the JSON cases name paths that do not exist in this
  // segment. They must still be refused, not answered with an empty result as a valid bound on a
  // missing path is.
  const SegmentReader reader = testing::write_segment(fx.index, {{{fx.f.flag, OwnedValue(true)}}});
  const Field j = fx.f.json;
  Term json_bool = testing::json_term(j, "b");
  json_bool.append_type_and_fast_value(true);
  // The expected messages contain field numbers, which follow the order of the add_field calls in
  // fast_field_schema: counting from 0, flag is 7 and json is 8. Inserting a field before them
  // changes these texts.
  const struct Case {
    const char* name;
    TermBound lower, upper;
    const char* text;
  } cases[] = {
      {"bool field", TermBound::included(Term::from_field_bool(fx.f.flag, false)), TermBound::unbounded(),
       "Expected term with u64, i64, f64 or date, but got Term(field=7, type=Bool, false)"},
      {"json bool", TermBound::unbounded(), TermBound::included(json_bool),
       "unsupported value bytes type in json term value_bytes Json"},
      {"json number and string", TermBound::included(json_number(j, "a", std::uint64_t{1})),
       TermBound::included(json_str(j, "a", "z")),
       "Json range bounds hold values of two types: Term(field=8, type=Json, path=a, type=U64, 1) and "
       "Term(field=8, type=Json, path=a, type=Str, \"z\")"},
      {"json without a value", TermBound::included(testing::json_term(j, "a")), TermBound::unbounded(),
       "Expected json term with a path and a typed value, but got Term(field=8, type=Json, path=a, )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scorer = range(c.lower, c.upper).scorer(reader, 1.0f);
    ASSERT_FALSE(scorer.has_value());
    EXPECT_EQ(scorer.error().kind(), TessaryError::Kind::InvalidArgument);
    // text() returns a pointer, so this has to be an ASSERT: the next line dereferences it.
    ASSERT_NE(scorer.error().text(), nullptr);
    EXPECT_EQ(*scorer.error().text(), c.text);
  }
  // A bound of another type than its field is the caller's bug.
  EXPECT_THROW((void)range(TermBound::included(Term::from_field_u64(fx.f.i64, 1)), TermBound::unbounded())
                   .scorer(reader, 1.0f),
               quorvex::InvariantViolation);
}

TEST(FastFieldRangeWeight, ExplainConstOrDoesNotMatch) {
  Fixture fx;
  const SegmentReader reader = testing::write_segment(
      fx.index, {{{fx.f.u64, OwnedValue(std::uint64_t{1})}}, {{fx.f.u64, OwnedValue(std::uint64_t{5})}}});
  const FastFieldRangeWeight weight =
      range(TermBound::included(Term::from_field_u64(fx.f.u64, 4)), TermBound::unbounded());
  // Document 1 holds 5, which is at least 4, so it is explained with the constant 1. Document 0
  // holds 1, and explaining a document outside the range gives an error that names it, not an
  // explanation with value 0.
  auto explained = weight.explain(reader, 1);
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->description(), "Const");
  EXPECT_EQ(explained->value(), 1.0f);
  auto refused = weight.explain(reader, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(*refused.error().text(), "Document #(0) does not match");
}

TEST(FastFieldRangeWeight, FieldMissingInOneSegmentContributesNothing) {
  Fixture fx;
  const auto json = [&](const char* key, std::uint64_t v) {
    return FieldValues{{fx.f.json, OwnedValue(OwnedObject{{key, OwnedValue(v)}})}};
  };
  const SegmentReader with = testing::write_segment(fx.index, {json("a", 1), json("a", 2)});
  const SegmentReader without = testing::write_segment(fx.index, {json("b", 1)});
  // One weight is used on both segments, so the path has to be looked up for each reader. In the
  // second segment the JSON field exists but the path "a" does not, and that must count as no
  // match, not as an error.
  const FastFieldRangeWeight weight = range(TermBound::included(json_number(fx.f.json, "a", std::uint64_t{2})),
                                            TermBound::unbounded());
  EXPECT_EQ(docs_of(weight, with), (std::vector<DocId>{1}));
  EXPECT_EQ(docs_of(weight, without), (std::vector<DocId>{}));
  // Counting is checked on its own because docs_of only goes through the scorer.
  auto count = weight.count(without);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0u);
}

// Without postings and without scores, a term is the range holding only it.
TEST(FastFieldRangeWeight, TermQueryOnAFieldWithoutPostingsIsTheRangeOfItsTerm) {
  Fixture fx;
  std::vector<FieldValues> docs;
  // Each term picks a different set: u64 value 1 is in documents 1 and 4, "x" in 0, 2 and 4, and k
  // = 1 in 1, 3 and 5.
  for (std::uint64_t v = 0; v < 6; ++v) {
    docs.push_back({{fx.f.u64, OwnedValue(v % 3)},
                    {fx.f.str, OwnedValue(v % 2 == 0 ? "x" : "y")},
                    {fx.f.json, OwnedValue(OwnedObject{{"k", OwnedValue(v % 2)}})}});
  }
  const SegmentReader reader = testing::write_segment(fx.index, docs);
  const Schema schema = fx.index.schema();
  const EnableScoring off = EnableScoring::disabled_from_schema(schema);
  for (const Term& term : {Term::from_field_u64(fx.f.u64, 1), Term::from_field_text(fx.f.str, "x"),
                           json_number(fx.f.json, "k", std::uint64_t{1})}) {
    SCOPED_TRACE(term.debug_string());
    auto weight = TermQuery(term, IndexRecordOption::Basic).weight(off);
    ASSERT_TRUE(weight.has_value()) << weight.error().to_string();
    // Equal documents alone would not show which weight ran, so the cast checks that the term
    // query really chose the range weight.
    ASSERT_NE(dynamic_cast<const FastFieldRangeWeight*>(weight->get()), nullptr);
    const std::vector<DocId> by_term = docs_of(**weight, reader);
    // Without this, two empty lists would agree and the comparison below would pass with nothing
    // matched.
    EXPECT_FALSE(by_term.empty());
    EXPECT_EQ(by_term, docs_of(range(TermBound::included(term), TermBound::included(term)), reader));
  }
}

}  // namespace
}  // namespace tessary::query::fast_field_range_weight_test
