// Random documents over every field type go through a segment writer; the
// finished segment, read back through the readers, must hold exactly the
// terms, documents, frequencies, positions, norms and stored values that a
// plain model built from the same documents predicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessary/src/document/owned_value.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tests/cpp/tessary/indexer/segment_contents.h"

namespace tessary::indexer {
namespace {

using document::CompactDoc;
using document::OwnedValue;
using testing::be64;
using testing::FieldTerms;
using testing::Posting;

// Top bit of a 64-bit word. Flipping it makes signed values sort as unsigned big-endian bytes: -3
// becomes 0x7FFFFFFFFFFFFFFD, below 0, which becomes 0x8000000000000000.
constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;

struct Fields {
  Field title, count, delta, ratio, when, tag, blob, addr, attrs;
};

// The norms of a field, titles and counts are indexed by document, so a document without values
// must still push an entry to each, or later documents would be compared with the wrong one.
struct Model {
  // Field id -> term bytes -> document -> positions (empty without them).
  std::map<std::uint32_t, std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>>> terms;
  std::map<std::uint32_t, std::vector<std::uint8_t>> norms;
  std::vector<std::vector<std::string>> titles;
  std::vector<std::vector<std::uint64_t>> counts;

  // operator[] creates the posting on first use and leaves it alone afterwards, so a value
  // repeated within a document still gives one posting.
  void add(Field f, const std::string& term, DocId doc) { terms[f.field_id()][term][doc]; }
};

// The list must not be empty, since size() - 1 would wrap round. The result refers into the list.
template <class T>
const T& pick(std::mt19937& rng, const std::vector<T>& items) {
  return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
}

int below(std::mt19937& rng, int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

// Each round draws one document, records what it should produce in the model and queues closures
// that add the same values to the real document. The finished segment is then compared with the
// model.
TEST(SegmentWriterModel, RandomDocumentsReadBackAsTheModelSays) {
  SchemaBuilder b;
  Fields f;
  f.title = b.add_text_field("title", TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_index_option(
                                                                          IndexRecordOption::WithFreqsAndPositions)));
  f.count = b.add_field(FieldEntry("count", FieldType::u64(NumericOptions().set_indexed().set_fieldnorms().set_stored())));
  f.delta = b.add_field(FieldEntry("delta", FieldType::i64(NumericOptions().set_indexed())));
  f.ratio = b.add_field(FieldEntry("ratio", FieldType::f64(NumericOptions().set_indexed())));
  f.when = b.add_field(FieldEntry("when", FieldType::date(DateOptions().set_indexed())));
  f.tag = b.add_field(FieldEntry("tag", FieldType::facet(FacetOptions())));
  f.blob = b.add_field(FieldEntry("blob", FieldType::bytes(BytesOptions().set_indexed())));
  f.addr = b.add_field(FieldEntry("addr", FieldType::ip_addr(IpAddrOptions().set_indexed())));
  f.attrs = b.add_field(FieldEntry("attrs", FieldType::json_object(JsonObjectOptions().set_indexing_options(
                                                TextFieldIndexing()))));
  const Index index = Index::create_in_ram(std::move(b).build());
  const Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(15'000'000, segment);
  ASSERT_TRUE(writer.has_value());

  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps", "zeta"};
  const std::vector<std::uint64_t> u64s = {0, 1, 2, SIGN + 5};
  const std::vector<std::int64_t> i64s = {-3, 0, 7, std::numeric_limits<std::int64_t>::min()};
  // The two zeros are different terms: -0.0 becomes 0x7FFFFFFFFFFFFFFF and 0.0 becomes
  // 0x8000000000000000.
  const std::vector<double> f64s = {-0.0, 0.0, 1.5, -2.25, std::numeric_limits<double>::infinity()};
  // The values 0, 123 and -7 all cut to second 0, so they share one term.
  const std::vector<std::int64_t> date_nanos = {-1'500'000'000, 2'900'000'000, 0, 123, -7};
  // A facet yields a term for the root and one for each prefix, with a zero byte between steps.
  // The explicit length 3 keeps "a\0b" whole; a plain literal would end at the zero byte.
  const std::vector<std::pair<std::string, std::vector<std::string>>> facets = {
      {"/a", {"", "a"}}, {"/a/b", {"", "a", std::string("a\0b", 3)}}, {"/c", {"", "c"}}};
  const std::vector<std::vector<std::uint8_t>> blobs = {{}, {0}, {1, 2, 3}};

  Model model;
  // The fixed seed makes a failure repeatable with the same standard library. One more draw
  // anywhere changes the data that follows it.
  std::mt19937 rng(20261212);
  constexpr DocId NUM_DOCS = 300;
  std::vector<Opstamp> opstamps;
  for (DocId doc = 0; doc < NUM_DOCS; ++doc) {
    CompactDoc d;
    // Values are added in a random field order; the writer groups them.
    std::vector<std::pair<std::uint32_t, std::function<void()>>> adds;
    std::uint32_t end_position = 0;
    std::uint32_t num_tokens = 0;
    model.titles.emplace_back();
    for (int v = below(rng, 3); v > 0; --v) {
      std::string text;
      // With n = 0 the empty text is still stored, and it still moves the next value on by one
      // position.
      const int n = below(rng, 5);
      for (int i = 0; i < n; ++i) {
        const std::string& w = pick(rng, words);
        text += (i ? " " : "") + w;
        model.terms[f.title.field_id()][w][doc].push_back(end_position + static_cast<std::uint32_t>(i));
      }
      // The extra 1 leaves a gap between values: after three words at positions 0 to 2, the next
      // value starts at 4.
      end_position += static_cast<std::uint32_t>(n) + 1;
      num_tokens += static_cast<std::uint32_t>(n);
      model.titles.back().push_back(text);
      adds.emplace_back(f.title.field_id(), [&d, &f, text] { d.add_field_value(f.title, OwnedValue(text)); });
    }
    // Gaps between values are not counted. Two values of four words make at most 8 tokens, so the
    // count fits the byte and is expected unchanged as the norm id.
    model.norms[f.title.field_id()].push_back(static_cast<std::uint8_t>(num_tokens));
    model.counts.emplace_back();
    const int num_counts = below(rng, 4);
    for (int v = 0; v < num_counts; ++v) {
      const std::uint64_t x = pick(rng, u64s);
      // Drawing 2 twice gives one posting, but a norm of 2 and two stored values.
      model.add(f.count, be64(x), doc);
      model.counts.back().push_back(x);
      adds.emplace_back(f.count.field_id(), [&d, &f, x] { d.add_field_value(f.count, OwnedValue(x)); });
    }
    model.norms[f.count.field_id()].push_back(static_cast<std::uint8_t>(num_counts));
    if (below(rng, 2)) {
      const std::int64_t x = pick(rng, i64s);
      model.add(f.delta, be64(static_cast<std::uint64_t>(x) ^ SIGN), doc);
      adds.emplace_back(f.delta.field_id(), [&d, &f, x] { d.add_field_value(f.delta, OwnedValue(x)); });
    }
    if (below(rng, 2)) {
      const double x = pick(rng, f64s);
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
      // Negative doubles have all their bits inverted and the others get the top bit set, which
      // puts the terms in numeric order: -2.25 goes from 0xC002000000000000 to 0x3FFDFFFFFFFFFFFF,
      // 1.5 from 0x3FF8000000000000 to 0xBFF8000000000000.
      model.add(f.ratio, be64((bits & SIGN) ? ~bits : bits | SIGN), doc);
      adds.emplace_back(f.ratio.field_id(), [&d, &f, x] { d.add_field_value(f.ratio, OwnedValue(x)); });
    }
    if (below(rng, 2)) {
      const std::int64_t nanos = pick(rng, date_nanos);
      // The integer division drops the fraction toward zero before the sign flip, so
      // -1'500'000'000 becomes -1'000'000'000 and not -2'000'000'000.
      model.add(f.when, be64(static_cast<std::uint64_t>(nanos / 1'000'000'000 * 1'000'000'000) ^ SIGN), doc);
      adds.emplace_back(f.when.field_id(), [&d, &f, nanos] { d.add_field_value(f.when, OwnedValue(DateTime::from_timestamp_nanos(nanos))); });
    }
    for (int v = below(rng, 3); v > 0; --v) {
      const auto& [path, tokens] = pick(rng, facets);
      for (const std::string& t : tokens) model.add(f.tag, t, doc);
      adds.emplace_back(f.tag.field_id(), [&d, &f, path] { d.add_field_value(f.tag, OwnedValue(*Facet::from_text(path))); });
    }
    if (below(rng, 2)) {
      const std::vector<std::uint8_t> x = pick(rng, blobs);
      model.add(f.blob, std::string(x.begin(), x.end()), doc);
      adds.emplace_back(f.blob.field_id(), [&d, &f, x] { d.add_field_value(f.blob, OwnedValue(x)); });
    }
    if (below(rng, 2)) {
      Ipv6Addr ip;
      ip.octets[15] = static_cast<std::uint8_t>(below(rng, 3));
      ip.octets[0] = 0x20;
      model.add(f.addr, std::string(ip.octets.begin(), ip.octets.end()), doc);
      adds.emplace_back(f.addr.field_id(), [&d, &f, ip] { d.add_field_value(f.addr, OwnedValue(ip)); });
    }
    if (below(rng, 2)) {
      // {"k": word, "n": {"m": small u64}}: text under "k", an 'i' term under "n\x01m".
      const std::string& w = pick(rng, words);
      const std::uint64_t m = static_cast<std::uint64_t>(below(rng, 3));
      // A JSON term is the key, a zero byte, a type letter and the value's bytes. The length 3
      // keeps the zero byte in the prefix.
      model.add(f.attrs, std::string("k\0s", 3) + w, doc);
      // The byte 0x01 joins the nested keys. The number is added as a u64 yet expected as an 'i'
      // term with its top bit flipped, so m = 2 becomes 0x8000000000000002.
      model.add(f.attrs, std::string("n\x01m\0i", 5) + be64(m ^ SIGN), doc);
      document::OwnedObject inner = {{"m", OwnedValue(m)}};
      document::OwnedObject object = {{"k", OwnedValue(w)}, {"n", OwnedValue(std::move(inner))}};
      adds.emplace_back(f.attrs.field_id(), [&d, &f, object] { d.add_field_value(f.attrs, OwnedValue(object)); });
    }
    // A random interleaving of the fields that keeps each field's values
    // in their order.
    std::vector<std::uint32_t> order;
    // These point into adds, which must not grow or move until the calls below have run.
    std::map<std::uint32_t, std::vector<std::function<void()>*>> per_field;
    for (auto& [field_id, add] : adds) {
      order.push_back(field_id);
      per_field[field_id].push_back(&add);
    }
    // Shuffling field ids rather than closures keeps each field's own order, on which the
    // predicted positions and stored lists depend: title, title, count may become title, count,
    // title, with the first title value still first.
    std::shuffle(order.begin(), order.end(), rng);
    std::map<std::uint32_t, std::size_t> next;
    // A counter in next starts at 0, and an id occurs in order as often as it has closures, so the
    // index stays in range.
    for (const std::uint32_t field_id : order) (*per_field[field_id][next[field_id]++])();
    opstamps.push_back(1000 + doc);
    // The closures hold references to d, so they must all have run before it is moved away.
    ASSERT_TRUE(writer->add_document(AddOperation{opstamps.back(), std::move(d)}).has_value());
  }
  auto finalized = std::move(*writer).finalize();
  ASSERT_TRUE(finalized.has_value());
  EXPECT_EQ(*finalized, opstamps);

  // With positions, the frequency is their number, so {0, 4} gives 2. Without them, the expected
  // posting has frequency 0 and no positions.
  const auto expected_terms = [&](Field field, bool with_positions) {
    FieldTerms out;
    for (const auto& [term, docs] : model.terms[field.field_id()]) {
      for (const auto& [doc, positions] : docs) {
        out[term].push_back(with_positions ? Posting{doc, static_cast<std::uint32_t>(positions.size()), positions}
                                           : Posting{doc, 0, {}});
      }
    }
    return out;
  };
  EXPECT_EQ(testing::read_field_terms(segment, f.title, IndexRecordOption::WithFreqsAndPositions),
            expected_terms(f.title, true));
  for (const Field field : {f.count, f.delta, f.ratio, f.when, f.tag, f.blob, f.addr, f.attrs}) {
    EXPECT_EQ(testing::read_field_terms(segment, field, IndexRecordOption::Basic), expected_terms(field, false))
        << index.schema().get_field_name(field);
  }
  for (const Field field : {f.title, f.count}) {
    EXPECT_EQ(testing::read_norm_ids(segment, field, NUM_DOCS), model.norms[field.field_id()]);
  }
  const store::StoreReader store = testing::open_store(segment);
  // Repeated and empty values must come back too, in the order they were added, whatever other
  // fields were added in between.
  for (DocId doc = 0; doc < NUM_DOCS; ++doc) {
    auto stored = store.get(doc);
    ASSERT_TRUE(stored.has_value());
    std::vector<std::string> titles;
    for (const auto& v : stored->get_all(f.title)) titles.emplace_back(*v.as_value().as_str());
    std::vector<std::uint64_t> counts;
    for (const auto& v : stored->get_all(f.count)) counts.push_back(*v.as_value().as_u64());
    EXPECT_EQ(titles, model.titles[doc]) << doc;
    EXPECT_EQ(counts, model.counts[doc]) << doc;
  }
}

}  // namespace
}  // namespace tessary::indexer
