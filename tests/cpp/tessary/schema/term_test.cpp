/*
 * Pins down the exact bytes a term holds and how they are read back, since the sort order of terms
 * rests on them. A value is mapped to a payload, put behind a type code byte, and compared with
 * literal buffers; the field is checked apart from those bytes. The later tests take the same
 * layout the other way: reading views with wrong codes or lengths, splitting JSON values into path
 * and inner value, and printing terms as text. Random inputs come from generators with fixed
 * seeds, so a failure repeats on the next run.
 */
#include "tessary/src/schema/term.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/src/schema/schema.h"

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Spans have no equality operator, so the bytes are copied into a vector that the test macros can
// compare and print.
Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Puts the raw bytes of `tail` after `head`, which lets a row spell non-ASCII text as a string:
// "héllo" adds six bytes, because é takes two in UTF-8.
Bytes concat(std::initializer_list<std::uint8_t> head, std::string_view tail = {}) {
  Bytes out(head);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(TypeCode, EveryByteMapsToAtMostOneOfTheTenTypes) {
  // The two lists run in parallel: position i pairs a code with its type, from 's' with Str to 'p'
  // with IpAddr. Change both together and keep the order.
  const std::string codes = "suifodhbjp";
  const Type types[] = {Type::Str,  Type::U64,   Type::I64,   Type::F64,  Type::Bool,
                        Type::Date, Type::Facet, Type::Bytes, Type::Json, Type::IpAddr};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(to_code(types[i]), static_cast<std::uint8_t>(codes[i]));
    EXPECT_EQ(type_from_code(static_cast<std::uint8_t>(codes[i])), types[i]);
  }
  int known = 0;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    if (type_from_code(static_cast<std::uint8_t>(b))) ++known;
  }
  // The first loop found ten distinct codes that work, so a total of ten over all byte values
  // means that no other byte is accepted.
  EXPECT_EQ(known, 10);
  EXPECT_EQ(type_debug_name(Type::IpAddr), "IpAddr");
  EXPECT_EQ(type_debug_name(Type::Json), "Json");
}

TEST(OrderPreservingMapping, GoldensAndInverses) {
  // The mapping flips the sign bit. -1 is all ones and becomes 0x7FFF..., 0 becomes 0x8000..., so
  // negative numbers land in the lower half of the unsigned range and keep their order there.
  EXPECT_EQ(i64_to_u64(-1), 0x7FFF'FFFF'FFFF'FFFFull);
  EXPECT_EQ(i64_to_u64(0), 0x8000'0000'0000'0000ull);
  EXPECT_EQ(i64_to_u64(std::numeric_limits<std::int64_t>::min()), 0u);
  EXPECT_EQ(i64_to_u64(std::numeric_limits<std::int64_t>::max()), UINT64_MAX);
  // A non-negative double only gets its sign bit set: 1.0 has the bits 0x3FF0... and maps to
  // 0xBFF0....
  EXPECT_EQ(f64_to_u64(1.0), 0xBFF0'0000'0000'0000ull);
  // A negative double has all its bits inverted, 0xBFF0... to 0x400F FFFF..., because a larger
  // magnitude must give a smaller number.
  EXPECT_EQ(f64_to_u64(-1.0), 0x400F'FFFF'FFFF'FFFFull);
  EXPECT_EQ(f64_to_u64(0.0), 0x8000'0000'0000'0000ull);
  // The two zeros map to neighbouring but different values, so they make different terms even
  // though they compare equal as doubles.
  EXPECT_EQ(f64_to_u64(-0.0), 0x7FFF'FFFF'FFFF'FFFFull);

  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    const std::uint64_t bits = rng();
    // Checking both directions shows the mapping is one to one: no two inputs share an output, and
    // every 64-bit value drawn can be mapped back.
    EXPECT_EQ(i64_to_u64(u64_to_i64(bits)), bits);
    EXPECT_EQ(u64_to_i64(i64_to_u64(static_cast<std::int64_t>(bits))), static_cast<std::int64_t>(bits));
    // Every bit pattern, NaNs included, survives the round trip.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(u64_to_f64(f64_to_u64(std::bit_cast<double>(bits)))), bits);
    EXPECT_EQ(f64_to_u64(u64_to_f64(bits)), bits);
  }
}

TEST(Term, ValueBytesGoldens) {
  const Field f(3);
  const struct {
    const char* name;
    Term term;
    Bytes expected;  // the whole buffer, code byte first
  } rows[] = {
      {"i64 -1", Term::from_field_i64(f, -1), {'i', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"i64 0", Term::from_field_i64(f, 0), {'i', 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"i64 min", Term::from_field_i64(f, std::numeric_limits<std::int64_t>::min()), {'i', 0, 0, 0, 0, 0, 0, 0, 0}},
      {"u64 258", Term::from_field_u64(f, 258), {'u', 0, 0, 0, 0, 0, 0, 1, 2}},
      {"f64 1.0", Term::from_field_f64(f, 1.0), {'f', 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"f64 -1.0", Term::from_field_f64(f, -1.0), {'f', 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"f64 0.0", Term::from_field_f64(f, 0.0), {'f', 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"f64 -0.0", Term::from_field_f64(f, -0.0), {'f', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bool true", Term::from_field_bool(f, true), {'o', 0, 0, 0, 0, 0, 0, 0, 1}},
      {"bool false", Term::from_field_bool(f, false), {'o', 0, 0, 0, 0, 0, 0, 0, 0}},
      {"date epoch", Term::from_field_date(f, DateTime()), {'d', 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"text", Term::from_field_text(f, "héllo"), concat({'s'}, "héllo")},
      {"empty text", Term::from_field_text(f, ""), {'s'}},
      {"bytes", Term::from_field_bytes(f, Bytes{0, 255, 7}), {'b', 0, 255, 7}},
      {"facet", Term::from_facet(f, *Facet::from_text("/a/b")), {'h', 'a', 0, 'b'}},
      {"ipv4", Term::from_field_ip_addr(f, into_ipv6_addr(Ipv4Addr{{192, 168, 0, 1}})),
       {'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1}},
      {"json a.b x",
       [&] {
         // The path constructor already ends the path with a 0 byte, so the append adds only the
         // inner code 's' and the text. Byte 1 stands between path segments, which is why "a.b"
         // becomes 'a', 1, 'b', 0.
         Term t = Term::from_field_json_path(f, "a.b", false);
         t.append_type_and_str("x");
         return t;
       }(),
       {'j', 'a', 1, 'b', 0, 's', 'x'}},
      {"json escaped dot", Term::from_field_json_path(f, "a\\.b", false), {'j', 'a', '.', 'b', 0}},
      {"json escaped dot expanded", Term::from_field_json_path(f, "a\\.b", true), {'j', 'a', 1, 'b', 0}},
      {"json i64",
       [&] {
         Term t = Term::from_field_json_path(f, "n", false);
         // The explicit std::int64_t selects the signed form, seen as the inner code 'i'. The
         // eight bytes after it are the same as in the plain "i64 -1" row.
         t.append_type_and_fast_value(std::int64_t{-1});
         return t;
       }(),
       {'j', 'n', 0, 'i', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"json empty path", Term::from_field_json_path(f, "", false), {'j', 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The field is not part of this buffer, so it needs the separate check below.
    EXPECT_EQ(bytes_of(row.term.serialized_term()), row.expected);
    EXPECT_EQ(row.term.field(), f);
    // Dropping the first byte is valid because each row has at least its code byte; for the empty
    // text the result is an empty range.
    EXPECT_EQ(bytes_of(row.term.serialized_value_bytes()), Bytes(row.expected.begin() + 1, row.expected.end()));
  }
}

TEST(Term, DateForSearchTruncatesTowardZero) {
  const std::int64_t half = 500'000'000;
  const std::int64_t second = 1'000'000'000;
  const struct {
    std::int64_t nanos;
    // Rounding is toward zero, not down: -1.5 s becomes -1 s where a floor would give -2 s, and
    // -0.5 s becomes 0 rather than -1 s.
    std::int64_t indexed;
  } rows[] = {{second + half, second}, {-(second + half), -second}, {-half, 0}, {second, second}, {0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.nanos);
    const Term t = Term::from_field_date_for_search(Field(0), DateTime::from_timestamp_nanos(row.nanos));
    EXPECT_EQ(t.value().as_date()->into_timestamp_nanos(), row.indexed);
    // The plain constructor keeps the full nanoseconds; only the search form drops the part below
    // a second.
    EXPECT_EQ(Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(row.nanos))
                  .value()
                  .as_date()
                  ->into_timestamp_nanos(),
              row.nanos);
  }
}

// Byte order of the terms must be numeric order, for every sign and class of
// value; a wrong mapping would break range queries and the term dictionary.
TEST(Term, ByteOrderIsNumericOrder) {
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> ints = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                    std::numeric_limits<std::int64_t>::max()};
  for (int i = 0; i < 2000; ++i) ints.push_back(static_cast<std::int64_t>(rng()));
  std::vector<Term> terms;
  // All terms share one field, so the value bytes alone decide their order.
  for (const std::int64_t v : ints) terms.push_back(Term::from_field_i64(Field(1), v));
  std::sort(terms.begin(), terms.end());
  std::sort(ints.begin(), ints.end());
  // Terms and numbers were sorted independently, one by bytes and the other by value. They agree
  // at every position only if both orders are the same.
  for (std::size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(*terms[i].value().as_i64(), ints[i]);

  // The list covers both signs of zero, infinity, the smallest subnormal, the smallest normal and
  // the largest value. NaN must stay out: with it the comparison below would not be the strict
  // weak ordering that std::sort requires.
  std::vector<double> floats = {0.0,
                                -0.0,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                -std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                1.0,
                                -1.0};
  // Uniform draws over this range are nearly all huge, so the narrow range is needed to get values
  // between -1 and 1. The width, 2e300, still fits in a double, as the distribution requires.
  std::uniform_real_distribution<double> wide(-1e300, 1e300);
  std::uniform_real_distribution<double> narrow(-1.0, 1.0);
  for (int i = 0; i < 1000; ++i) {
    floats.push_back(wide(rng));
    floats.push_back(narrow(rng));
    floats.push_back(narrow(rng) * 1e-310);  // subnormals
  }
  std::vector<Term> float_terms;
  for (const double v : floats) float_terms.push_back(Term::from_field_f64(Field(1), v));
  std::sort(float_terms.begin(), float_terms.end());
  // Numeric order with -0.0 just below +0.0.
  std::sort(floats.begin(), floats.end(), [](double a, double b) {
    // Two values that compare equal can differ here only as -0.0 and +0.0. The result is true for
    // (-0.0, +0.0) alone, so the order stays strict; a plain a < b would leave the zeros in either
    // order.
    if (a == b) return std::signbit(a) && !std::signbit(b);
    return a < b;
  });
  for (std::size_t i = 0; i < floats.size(); ++i) {
    const double got = *float_terms[i].value().as_f64();
    // Compared as bits because == treats the two zeros as equal and would miss a swap between
    // them.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(floats[i])) << i;
  }
}

TEST(Term, OrderByFieldThenBytes) {
  const Term a1 = Term::from_field_text(Field(1), "b");
  const Term a2 = Term::from_field_text(Field(2), "a");
  // The field decides first: "b" in field 1 sorts before "a" in field 2.
  EXPECT_LT(a1, a2);
  // A prefix sorts before its extension, yet length itself does not count: in the next check "abc"
  // comes before the shorter "b".
  EXPECT_LT(Term::from_field_text(Field(1), "ab"), Term::from_field_text(Field(1), "abc"));
  EXPECT_LT(Term::from_field_text(Field(1), "abc"), Term::from_field_text(Field(1), "b"));
  // Unsigned byte order: 0xFF sorts after 0x01.
  EXPECT_LT(Term::from_field_bytes(Field(1), Bytes{1}), Term::from_field_bytes(Field(1), Bytes{0xFF}));
  EXPECT_EQ(Term::from_field_text(Field(1), "x"), Term::from_field_text(Field(1), "x"));
  EXPECT_NE(Term::from_field_text(Field(1), "x"), Term::from_field_text(Field(2), "x"));
  // The terms are built separately, so the hash must depend on content and not on where the buffer
  // lies; hashed containers need equal terms to hash alike.
  EXPECT_EQ(std::hash<Term>{}(Term::from_field_text(Field(1), "x")),
            std::hash<Term>{}(Term::from_field_text(Field(1), "x")));
}

TEST(Term, MutationKeepsTheCodeByte) {
  Term t = Term::with_capacity(4);
  EXPECT_TRUE(t.is_empty());
  // This call needs a term without value bytes and stops on a full one, as a later test shows.
  t.set_field_and_type(Field(9), Type::Str);
  const auto appended = t.append_bytes(Bytes{'a', 'b', 'c'});
  EXPECT_EQ(bytes_of(appended), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(t.value().as_str(), "abc");
  // The length counts value bytes only. Cutting to 1 keeps 's' and 'a' in the buffer.
  t.truncate_value_bytes(1);
  EXPECT_EQ(t.value().as_str(), "a");
  // A length beyond the current value changes nothing: the value is not padded.
  t.truncate_value_bytes(10);
  EXPECT_EQ(t.value().as_str(), "a");
  // Replaces the value rather than appending to it, and leaves the code byte as it was.
  t.set_bytes(Bytes{'z'});
  EXPECT_EQ(bytes_of(t.serialized_term()), (Bytes{'s', 'z'}));
  // Drops the value and writes a new code while the field stays 9. Being empty therefore means
  // having no value bytes, even when a type is set.
  t.clear_with_type(Type::Bytes);
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.typ(), Type::Bytes);
  EXPECT_EQ(t.field(), Field(9));
}

TEST(Term, BrokenInvariantsStopWithTheirTexts) {
  // A default-built term has no valid code yet, so a type must be set before it is asked for.
  Term fresh;
  try {
    (void)fresh.typ();
    FAIL() << "typ of a fresh term must stop";
  } catch (const quorvex::InvariantViolation& e) {
    // The exception is caught by hand so that its exact text can be compared as well as its type.
    EXPECT_STREQ(e.what(), "The term has an invalid type code");
  }
  Term full = Term::from_field_text(Field(0), "x");
  try {
    full.set_field_and_type(Field(1), Type::U64);
    FAIL() << "set_field_and_type on a full term must stop";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "assertion failed: self.is_empty()");
  }
}

TEST(ValueBytes, AccessorsRefuseMismatchedCodesAndLengths) {
  // The view takes over the bytes, so it does not refer to a temporary vector that is gone by the
  // time an accessor runs.
  const auto view = [](Bytes b) { return ValueBytes::owned(std::move(b)); };
  EXPECT_FALSE(view({'u', 0, 0, 0, 0, 0, 0, 1}).as_u64());         // 7 value bytes
  EXPECT_FALSE(view({'u', 0, 0, 0, 0, 0, 0, 0, 1, 2}).as_u64());   // 9 value bytes
  EXPECT_EQ(view({'u', 0, 0, 0, 0, 0, 0, 0, 1}).as_u64(), 1u);
  EXPECT_FALSE(view({'i', 0, 0, 0, 0, 0, 0, 0, 1}).as_u64());      // wrong code
  EXPECT_FALSE(view({'s', 0xFF}).as_str());                        // not UTF-8
  EXPECT_FALSE(view({'p', 1, 2, 3}).as_ip_addr());
  EXPECT_FALSE(view({'j', 'a', 'b'}).as_json());                   // no end of path
  EXPECT_FALSE(view({'s', 'a'}).as_json());
  // With no code, or with an unknown one, a view answers with an empty result, whereas Term::typ
  // throws.
  EXPECT_FALSE(view({}).typ());
  EXPECT_FALSE(view({'Z', 1}).typ());
  // A bool payload is not limited to 0 and 1: the number 2 reads as true.
  EXPECT_EQ(view({'o', 0, 0, 0, 0, 0, 0, 0, 2}).as_bool(), true);

  const ValueBytes json = view({'j', 'a', 1, 'b', 0, 's', 'x', 'y'});
  // The split falls at the 0 byte: the path is 'a', 1, 'b', and what follows is a value of its own
  // with the code 's' and the text "xy".
  const auto split = json.as_json();
  ASSERT_TRUE(split);
  // The literal is broken in two because \x takes as many hex digits as follow; "\x01b" would be
  // the single character 0x1B.
  EXPECT_EQ(split->first, std::string_view("a\x01"
                                           "b"));
  EXPECT_EQ(split->second.as_str(), "xy");
  EXPECT_EQ(json.json_path_type(), Type::Str);
  // For JSON the payload starts after the path, its end byte and the inner code. With a path alone
  // it is empty and there is no inner type, as the next two checks show.
  EXPECT_EQ(bytes_of(json.value_bytes_payload()), (Bytes{'x', 'y'}));
  EXPECT_EQ(bytes_of(view({'j', 'a', 0}).value_bytes_payload()), Bytes{});
  EXPECT_FALSE(view({'j', 'a', 0}).json_path_type());

  // An owned copy stays valid after the original is gone, and so do its copies.
  ValueBytes copy = [] {
    Term t = Term::from_field_text(Field(0), "owned");
    // The term dies when the lambda returns, so the view must be turned into an owned copy before
    // it leaves.
    return t.value().to_owned();
  }();
  ValueBytes copy2 = copy;
  // Taken after copy2, which must keep its own bytes; `copy` is not read again after the move.
  ValueBytes moved = std::move(copy);
  EXPECT_EQ(copy2.as_str(), "owned");
  EXPECT_EQ(moved.as_str(), "owned");
}

TEST(Term, JsonPathAndFullPath) {
  SchemaBuilder builder;
  // The first field added gets number 0, which Field(0) below relies on; adding another field
  // before it would break the last check.
  builder.add_text_field("title", TextOptions());
  const Field attrs = builder.add_field(FieldEntry("attrs", FieldType::json_object(JsonObjectOptions())));
  const Schema schema = std::move(builder).build();

  Term json = Term::from_field_json_path(attrs, "color.name", false);
  json.append_type_and_str("red");
  EXPECT_EQ(json.get_json_path(), std::string("color\x01name"));
  // Only the field name is joined with a dot. The JSON path keeps its raw separator byte 1 between
  // segments.
  EXPECT_EQ(json.get_full_path(schema), std::string("attrs.color\x01name"));
  const Term text = Term::from_field_text(Field(0), "x");
  // A term that is not JSON has no path, and its full path is just the field name.
  EXPECT_FALSE(text.get_json_path());
  EXPECT_EQ(text.get_full_path(schema), "title");
}

TEST(Term, DebugForms) {
  const auto json_term = [] {
    Term t = Term::from_field_json_path(Field(2), "a.b", false);
    t.append_type_and_fast_value(std::uint64_t{5});
    return t;
  };
  Term short_u64 = Term::from_field_u64(Field(1), 1);
  // Seven bytes cannot be read as a u64, so the debug text keeps the field and type but leaves the
  // value blank. The invalid UTF-8 row ends the same way.
  short_u64.truncate_value_bytes(7);
  const struct {
    Term term;
    const char* expected;
  } rows[] = {
      {Term::from_field_text(Field(0), "a\"b"), R"(Term(field=0, type=Str, "a\"b"))"},
      {Term::from_field_u64(Field(1), 42), "Term(field=1, type=U64, 42)"},
      {Term::from_field_i64(Field(1), -42), "Term(field=1, type=I64, -42)"},
      {Term::from_field_f64(Field(1), 1.5), "Term(field=1, type=F64, 1.5)"},
      {Term::from_field_bool(Field(1), true), "Term(field=1, type=Bool, true)"},
      {Term::from_field_date(Field(1), DateTime::from_timestamp_nanos(1'500'000'000)),
       "Term(field=1, type=Date, 1970-01-01T00:00:01.5Z)"},
      {Term::from_facet(Field(1), *Facet::from_text("/a\\/b/c")), "Term(field=1, type=Facet, Facet(/a\\/b/c))"},
      {Term::from_field_bytes(Field(1), Bytes{1, 200}), "Term(field=1, type=Bytes, [1, 200])"},
      {Term::from_field_ip_addr(Field(1), into_ipv6_addr(Ipv4Addr{{10, 0, 0, 1}})),
       "Term(field=1, type=IpAddr, ::ffff:10.0.0.1)"},
      {json_term(), "Term(field=2, type=Json, path=a.b, type=U64, 5)"},
      {short_u64, "Term(field=1, type=U64, )"},
      {Term::from_field_text(Field(0), "\xff"), "Term(field=0, type=Str, )"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.term.debug_string(), row.expected);
}

TEST(Ipv6Addr, TextForm) {
  const auto addr = [](std::initializer_list<std::uint8_t> octets) {
    Ipv6Addr a;
    // std::copy does not check the room in the target, so a list must not hold more octets than
    // the address; the calls below pass all 16.
    std::copy(octets.begin(), octets.end(), a.octets.begin());
    return a;
  };
  EXPECT_EQ(Ipv6Addr().to_string(), "::");
  EXPECT_EQ(addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).to_string(), "::1");
  EXPECT_EQ(addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).to_string(), "2001:db8::1");
  // Only the longest run of zero groups is shortened to "::", so the single zero group before it
  // is written out as 0.
  EXPECT_EQ(addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}).to_string(), "2001:db8:0:1::1");
  EXPECT_EQ(addr({0x20, 0x01, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}).to_string(), "2001:1:1:1:1:1:1:1");
  // The run may also reach the end of the address, which then ends in "::".
  EXPECT_EQ(addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).to_string(), "fe80::");
}

}  // namespace
}  // namespace tessary
