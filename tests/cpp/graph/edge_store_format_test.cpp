/*
 * Pins the byte layout of a serialized edge store and how reading copes with odd or broken input.
 * Small helpers build blobs by hand, independently of the store's writer, so writer and reader are
 * each held to the same layout. Bad metadata text costs an edge only its metadata, whereas
 * structural damage fails the whole load with a fixed message prefix. Later tests cut and
 * overwrite real blobs byte by byte, and check that values which cannot be encoded fail at write
 * time.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/codec.h"
#include "src/vector/graph/edge_store.h"
#include "tests/cpp/graph/graph_test_util.h"

namespace quorvex::graph {
namespace {

using testing::edge;
using testing::Triple;
using testing::triples;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One edge as the blob holds it; `metadata` is the option byte and what follows.
Bytes wire_edge(std::string_view from, std::string_view to, std::string_view type, float weight, Bytes metadata) {
  Bytes out;
  for (std::string_view s : {from, to, type}) {
    // A single length byte agrees with the store's varint only up to 127, so strings passed here
    // must stay below 128 bytes.
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  std::uint32_t bits;
  std::memcpy(&bits, &weight, 4);
  // The weight goes out low byte first whatever the host order: 1.0f has the bits 0x3F800000 and
  // becomes 00 00 80 3F.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  out.insert(out.end(), metadata.begin(), metadata.end());
  return out;
}

Bytes json_metadata(std::string_view text) {
  // The leading 1 marks metadata as present, followed by a one-byte length, which again limits the
  // text to 127 bytes.
  return concat({Bytes{1, static_cast<std::uint8_t>(text.size())}, bytes_of(text)});
}

TEST(EdgeStoreBlob, LayoutIsTheCountThenEachEdge) {
  EdgeStore store;
  // The keys are given as z then a, but the expected text has a first, so the written JSON has its
  // keys in sorted order.
  store.add_edge(edge("a", "b", "t", 1.0f, Json{{"z", 1u}, {"a", "x"}}));
  store.add_edge(edge("a", "c", "", 0.5f));
  const auto blob = store.to_bytes();
  ASSERT_TRUE(blob) << blob.error().message();
  const Bytes expected = concat({Bytes{2}, wire_edge("a", "b", "t", 1.0f, json_metadata(R"({"a":"x","z":1})")),
                                 wire_edge("a", "c", "", 0.5f, Bytes{0})});
  EXPECT_EQ(*blob, expected);

  const auto empty = EdgeStore().to_bytes();
  ASSERT_TRUE(empty);
  // An empty store is still one byte, the zero count; a blob with no bytes at all is an error.
  EXPECT_EQ(*empty, Bytes{0});
}

TEST(EdgeStoreBlob, RoundTripKeepsEveryEdgeAndValue) {
  EdgeStore store;
  store.add_edge(edge("", "", "", -0.0f));
  store.add_edge(edge("ä→b", "c", "τ", 0.1f, Json::parse(R"({"n":-3,"f":2.5,"l":[1,null,true],"o":{}})")));
  store.add_edge(edge("c", "ä→b", "t", std::nanf(""), Json("text")));
  store.add_edge(edge("c", "d", "t", INFINITY, Json::array()));
  store.add_edge(edge("d", "c", "t", 3.0f));
  EXPECT_TRUE(store.remove_edge("d", "c", "t"));  // leaves keys the blob does not carry

  const auto blob = store.to_bytes();
  ASSERT_TRUE(blob) << blob.error().message();
  const auto loaded = EdgeStore::from_bytes(*blob);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const auto before = store.all_edges();
  const auto after = loaded->all_edges();
  // This compares order as well as content, and stops on a mismatch, so that index i below names
  // the same edge in both lists and stays in range.
  ASSERT_EQ(triples(after), triples(before));
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    // Weights are compared by their bits because NaN never equals itself and -0.0f equals 0.0f, so
    // a float comparison would reject the first and miss a lost sign on the second.
    EXPECT_EQ(std::memcmp(&before[i].weight, &after[i].weight, 4), 0);
    ASSERT_EQ(before[i].metadata.has_value(), after[i].metadata.has_value());
    if (before[i].metadata) {
      EXPECT_TRUE(strict_equal(*before[i].metadata, *after[i].metadata));
    }
  }
  EXPECT_EQ(loaded->edge_count(), 4u);
  EXPECT_EQ(loaded->edge_types(), store.edge_types());
  // Ids whose lists were emptied are not carried by the blob.
  EXPECT_EQ(testing::sorted(loaded->node_ids()), (std::vector<std::string>{"", "c", "d", "ä→b"}));
  // Writing the loaded store again gives the same bytes.
  EXPECT_EQ(loaded->to_bytes(), blob);
}

TEST(EdgeStoreBlob, ReadingToleratesRepeatsBadMetadataAndTrailingBytes) {
  // The count says six, but the first two tuples share from, to and type, so five edges remain.
  // The three bytes after the last edge are ignored.
  const Bytes blob = concat({Bytes{6}, wire_edge("a", "b", "t", 1.0f, json_metadata("[1]")),
                             wire_edge("a", "b", "t", 2.0f, json_metadata("{\"k\":")),
                             wire_edge("a", "c", "t", 1.0f, json_metadata("1 2")),
                             wire_edge("a", "d", "t", 1.0f, json_metadata("null")),
                             wire_edge("a", "e", "t", 1.0f, json_metadata(" 7 ")),
                             wire_edge("a", "f", "t", 1.0f, json_metadata("")), Bytes{0xFF, 0x00, 0x13}});
  const auto loaded = EdgeStore::from_bytes(blob);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->edge_count(), 5u);
  const auto ab = loaded->get_edge("a", "b", "t");
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->weight, 2.0f);  // the later tuple wins, metadata and all
  EXPECT_FALSE(ab->metadata);
  // Text with a second value after the first, a JSON null and empty text all load as an edge
  // without metadata. Only the padded 7 survives, since whitespace around a value is valid JSON.
  EXPECT_FALSE(loaded->get_edge("a", "c", "t")->metadata);
  EXPECT_FALSE(loaded->get_edge("a", "d", "t")->metadata);
  EXPECT_FALSE(loaded->get_edge("a", "f", "t")->metadata);
  const auto ae = loaded->get_edge("a", "e", "t");
  ASSERT_TRUE(ae->metadata);
  EXPECT_TRUE(strict_equal(*ae->metadata, Json(7u)));
  EXPECT_EQ(loaded->neighbors("a", EdgeDirection::Outgoing, std::nullopt),
            (std::vector<std::string>{"b", "c", "d", "e", "f"}));
}

TEST(EdgeStoreBlob, MetadataNestedBeyondTheCapIsDropped) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const auto metadata = [](const std::string& text) {
    // These texts are far longer than 127 bytes, so the real encoder writes the length instead of
    // the one-byte helper.
    codec::Encoder out;
    out.put_option_tag(true);
    out.put_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return *std::move(out).finish();
  };
  const Bytes blob = concat({Bytes{2}, wire_edge("a", "b", "t", 1.0f, metadata(nested(600))),
                             wire_edge("a", "c", "t", 1.0f, metadata(nested(200000)))});
  const auto loaded = EdgeStore::from_bytes(blob);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // A depth of 600 is kept and 200000 is dropped, so the cap lies between them. The edge with the
  // dropped metadata still loads, and the deep value that was kept can be written again.
  EXPECT_TRUE(loaded->get_edge("a", "b", "t")->metadata);
  EXPECT_FALSE(loaded->get_edge("a", "c", "t")->metadata);
  EXPECT_TRUE(loaded->to_bytes());
}

TEST(EdgeStoreBlob, CorruptBlobsFailWithTheDecodersText) {
  const std::string prefix = "Failed to deserialize EdgeStore: ";
  struct Case {
    const char* name;
    Bytes blob;
    const char* detail;
  };
  // Offsets count from the start of the blob. An edge with three one-letter strings takes 3 * 2 +
  // 4 + 1 = 11 bytes, so after the count byte its option byte sits at 1 + 6 + 4 = 11 and a
  // metadata length at 12. The minimum of 8 per edge is three empty strings, the weight and the
  // option byte, so a count of 2 needs 16 bytes and the 11 present are refused before any edge is
  // read.
  const Case cases[] = {
      {"empty input", {}, "unexpected end of input at offset 0: need 1 bytes, have 0"},
      {"count beyond the bytes", concat({Bytes{2}, wire_edge("a", "b", "t", 1.0f, Bytes{0})}),
       "count 2 at offset 0 of elements of at least 8 bytes exceeds the 11 bytes remaining"},
      {"huge count", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       "count 9223372036854775807 at offset 0 exceeds the limit of"},
      {"over-long varint", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "varint at offset 0 is longer than 10 bytes"},
      {"id length beyond the bytes", Bytes{1, 0x7F, 'a', 0, 0, 0, 0, 0, 0, 0},
       "length 127 at offset 1 exceeds the 8 bytes remaining"},
      {"id not UTF-8", Bytes{1, 1, 0xC3, 0, 0, 0, 0, 0, 0, 0}, "string at offset 1 is not valid UTF-8"},
      {"weight cut short", Bytes{1, 1, 'a', 1, 'b', 1, 'c', 0, 0}, "unexpected end of input at offset 7"},
      {"option byte 2", concat({Bytes{1}, wire_edge("a", "b", "t", 1.0f, Bytes{2})}),
       "invalid option tag byte 2 at offset 11, expected 0 or 1"},
      {"metadata length beyond the bytes", concat({Bytes{1}, wire_edge("a", "b", "t", 1.0f, Bytes{1, 9, '{', '}'})}),
       "length 9 at offset 12 exceeds the 2 bytes remaining"},
      {"metadata missing", concat({Bytes{1}, wire_edge("a", "b", "t", 1.0f, Bytes{1})}),
       "unexpected end of input at offset 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = EdgeStore::from_bytes(c.blob);
    ASSERT_FALSE(loaded);
    const std::string& message = loaded.error().message();
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

TEST(EdgeStoreBlob, EveryTruncationFailsAndNoDamageCrashes) {
  EdgeStore store;
  store.add_edge(edge("alpha", "beta", "knows", 0.25f, Json{{"since", 2020u}}));
  store.add_edge(edge("beta", "alpha", "", 1.0f));
  store.add_edge(edge("beta", "beta", "self", 2.0f, Json::array({1u, "two"})));
  const auto blob = store.to_bytes();
  ASSERT_TRUE(blob);
  // The loop stops short of the full size, so each input lacks at least one byte. Extra bytes at
  // the end are tolerated, but missing ones never are.
  for (std::size_t cut = 0; cut < blob->size(); ++cut) {
    const auto loaded = EdgeStore::from_bytes(std::span(*blob).first(cut));
    ASSERT_FALSE(loaded) << "cut at " << cut;
    EXPECT_EQ(loaded.error().message().rfind("Failed to deserialize EdgeStore: ", 0), 0u);
  }
  // Damaged bytes either fail with the reader's prefix or load a store that
  // answers and writes itself out again; the sanitizer build checks reads.
  for (std::size_t at = 0; at < blob->size(); ++at) {
    for (const std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      // Each trial starts from a fresh copy, so exactly one position is overwritten at a time.
      Bytes damaged = *blob;
      damaged[at] = value;
      const auto loaded = EdgeStore::from_bytes(damaged);
      if (!loaded) {
        EXPECT_EQ(loaded.error().message().rfind("Failed to deserialize EdgeStore: ", 0), 0u);
        continue;
      }
      // Damage may lower the number of edges, for instance when the count byte becomes 1 and the
      // rest turns into trailing bytes, but it must not raise it above the three written.
      EXPECT_LE(loaded->edge_count(), 3u);
      EXPECT_TRUE(loaded->to_bytes());
    }
  }
}

TEST(EdgeStoreBlob, UnwritableValuesFailTheWrite) {
  EdgeStore bad_metadata;
  // The byte 0xFF cannot occur in UTF-8, so the JSON text cannot be produced. Adding the edge
  // succeeds; the error appears only on writing, with a prefix of its own for metadata.
  bad_metadata.add_edge(edge("a", "b", "t", 1.0f, Json(std::string("\xFF"))));
  const auto metadata_result = bad_metadata.to_bytes();
  ASSERT_FALSE(metadata_result);
  EXPECT_EQ(metadata_result.error().message().rfind("Failed to serialize edge metadata: ", 0), 0u)
      << metadata_result.error().message();

  EdgeStore bad_id;
  // 0xC3 opens a two-byte UTF-8 sequence that is never finished, so the id itself is refused,
  // under the store's general prefix.
  bad_id.add_edge(edge("a\xC3", "b"));
  const auto id_result = bad_id.to_bytes();
  ASSERT_FALSE(id_result);
  EXPECT_EQ(id_result.error().message().rfind("Failed to serialize EdgeStore: ", 0), 0u)
      << id_result.error().message();
}

}  // namespace
}  // namespace quorvex::graph
