// Shared helpers of the document store tests: writing stores into memory
// and building random documents.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessary/src/document/compact_doc.h"
#include "tessary/src/document/stored_document.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/schema/text_options.h"
#include "tessary/src/store/store_reader.h"
#include "tessary/src/store/store_writer.h"
#include "tests/cpp/tessary/store/test_sink.h"

namespace tessary::store::testing {

using Bytes = std::vector<std::uint8_t>;
using document::CompactDoc;
using document::OwnedArray;
using document::OwnedObject;
using document::OwnedValue;
using tessary::testing::SinkState;

// The caller keeps its share of `state`, so a test can set `fail_at` on it before writing and read
// the bytes once the writer is gone.
inline StoreWriter make_writer(const std::shared_ptr<SinkState>& state, Compressor compressor, std::size_t block_size,
                               bool dedicated) {
  auto writer = StoreWriter::create(tessary::testing::buffered_sink(state), compressor, block_size, dedicated);
  EXPECT_TRUE(writer.has_value());
  return std::move(*writer);
}

// A store holding `docs` (already encoded), written with store_bytes.
inline Bytes write_store(const std::vector<Bytes>& docs, Compressor compressor, std::size_t block_size,
                         bool dedicated = false) {
  auto state = std::make_shared<SinkState>();
  StoreWriter writer = make_writer(state, compressor, block_size, dedicated);
  // Documents are stored in vector order, so the index in `docs` is the document's id in the
  // store.
  for (const Bytes& doc : docs) EXPECT_TRUE(writer.store_bytes(doc).has_value());
  // Closing comes before the snapshot: the sink is behind a buffered writer, and the skip index
  // and footer are part of the bytes wanted here.
  EXPECT_TRUE(std::move(writer).close().has_value());
  return state->snapshot();
}

inline StoreReader open_reader(const Bytes& bytes, std::size_t cache_blocks = 10) {
  auto reader = StoreReader::open(FileSlice::from_bytes(bytes), cache_blocks);
  // The error text is only asked for when the open failed, as there is no error to read otherwise.
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().message());
  return std::move(*reader);
}

// Copies the bytes out of the view, so they can be compared with == and kept after the reader is
// gone.
inline Bytes to_vec(const OwnedBytes& bytes) { return Bytes(bytes.as_slice().begin(), bytes.as_slice().end()); }

// Every document an iterator yields, in order, failing the test on an error.
inline std::vector<Bytes> collect(RawDocIter it) {
  std::vector<Bytes> out;
  // Two layers are unwrapped here: an empty optional ends the loop, while an item may itself hold
  // an error. An error fails the test and is left out of the result, and the loop goes on.
  while (auto item = it.next()) {
    EXPECT_TRUE(item->has_value()) << item->error().to_string();
    if (*item) out.push_back(to_vec(**item));
  }
  return out;
}

// Random values of every kind, nested up to `depth`; strings are mostly
// short, now and then up to 40 KB.
class RandomDocs {
 public:
  // `rng_` is the single source of randomness, so the same seed followed by the same calls repeats
  // the same values. Each draw advances it, so an added call changes what later calls return.
  explicit RandomDocs(std::uint32_t seed) : rng_(seed) {}

  // A number in [0, n). `n` must not be 0, as the remainder would be undefined.
  std::uint32_t next(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

  std::string text() {
    // About one text in 50 draws its length from 0 to 39999, the others from 0 to 19. Empty
    // strings are possible.
    const std::size_t len = next(50) == 0 ? next(40000) : next(20);
    std::string s(len, 'a');
    for (char& c : s) c = static_cast<char>('a' + next(26));
    return s;
  }

  OwnedValue value(int depth) {
    // At depth 0 the draw stops at 11, which leaves out the array (12) and the object (13, the
    // default case). This is what ends the recursion.
    switch (next(depth > 0 ? 14 : 12)) {
      case 0: return OwnedValue();
      case 1: return OwnedValue(text());
      case 2: {
        document::PreTokenizedString pre{text(), {}};
        // A single token that carries the whole text, also when the text is empty.
        pre.tokens.push_back({0, pre.text.size(), 0, pre.text, 1});
        return OwnedValue(pre);
      }
      case 3: return OwnedValue(static_cast<std::uint64_t>(rng_()));
      case 4: return OwnedValue(static_cast<std::int64_t>(rng_()));
      // An integer divided by 7 is finite and not NaN, so a value read back can be compared with
      // ==.
      case 5: return OwnedValue(static_cast<double>(static_cast<std::int64_t>(rng_())) / 7.0);
      case 6: return OwnedValue(next(2) == 1);
      case 7: return OwnedValue(DateTime::from_timestamp_nanos(static_cast<std::int64_t>(rng_())));
      case 8: return OwnedValue(Facet::from_encoded(text()));
      case 9: {
        Bytes b(next(30));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return OwnedValue(std::move(b));
      }
      case 10: {
        Ipv6Addr ip;
        for (auto& o : ip.octets) o = static_cast<std::uint8_t>(rng_());
        return OwnedValue(ip);
      }
      case 11: return OwnedValue(std::int64_t{1});
      case 12: {
        OwnedArray items;
        // Zero to three items, each one level shallower, so empty arrays occur too. From depth 2
        // at most two containers are nested in each other.
        for (std::uint32_t i = next(4); i > 0; --i) items.push_back(value(depth - 1));
        return OwnedValue(std::move(items));
      }
      default: {
        OwnedObject entries;
        // Keys come from text(), so a key may be empty, and two entries may share one.
        for (std::uint32_t i = next(4); i > 0; --i) entries.emplace_back(text(), value(depth - 1));
        return OwnedValue(std::move(entries));
      }
    }
  }

  CompactDoc doc(std::uint32_t num_fields) {
    CompactDoc d;
    // Zero to three values. A field may be drawn more than once, and the kind of the value does
    // not depend on the field. `num_fields` must be at least 1.
    for (std::uint32_t i = next(4); i > 0; --i) d.add_field_value(Field(next(num_fields)), value(2));
    return d;
  }

 private:
  std::mt19937_64 rng_;
};

// Three stored text fields and one that is not stored.
inline Schema test_schema() {
  SchemaBuilder builder;
  builder.add_text_field("a", TextOptions().set_stored());
  builder.add_text_field("b", TextOptions().set_stored());
  builder.add_text_field("c", TextOptions().set_stored());
  builder.add_text_field("d", TextOptions());
  return std::move(builder).build();
}

inline Bytes encode(const CompactDoc& doc, const Schema& schema) {
  Bytes out;
  // The serializer writes into `out` through a reference and is gone at the end of this statement,
  // before `out` is returned.
  EXPECT_TRUE(document::BinaryDocumentSerializer(out, schema).serialize_doc(doc).has_value());
  return out;
}

}  // namespace tessary::store::testing
