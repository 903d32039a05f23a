/*
 * Checks the document store reader against sound stores and against damaged ones. Sound stores
 * come from the store writer through the test helpers; damaged ones are patched copies or are
 * assembled byte by byte as blocks, skip index and footer. The footer is checked when the store is
 * opened, whereas faults in blocks and checkpoints surface when a document is read or iterated.
 * Further tests follow the block cache through its hit and miss counts, compare batched with
 * single reads, and iterate with deleted documents left out. The last two run random documents
 * through the writer configurations and sweep over truncated and flipped bytes.
 */
#include "tessary/src/store/store_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tessary/common/bitset.h"
#include "tests/cpp/tessary/store/store_test_util.h"

namespace tessary::store {
namespace {

using namespace testing;

// The footer is 28 bytes: a 4-byte version, an 8-byte skip index offset, both little-endian, one
// compressor id and 15 zero bytes. Counted from the end of a store, the version is at 28, the
// offset at 24 and the compressor at 16; the tests patch those places.
Bytes footer_bytes(std::uint32_t version, std::uint64_t offset, std::uint8_t compressor) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  out.push_back(compressor);
  out.insert(out.end(), 15, 0);
  return out;
}

// A store of one block of stored bytes `block` (compressor id `compressor`)
// whose single checkpoint says `checkpoint`.
Bytes hand_made_store(const Bytes& block, Checkpoint checkpoint, std::uint8_t compressor = 0) {
  // The layout is block, skip index, footer. The skip index holds a layer count, the end of each
  // layer and the layer bytes. Its numbers carry 7 bits per byte and the high bit marks the last
  // byte, so 0x81 is a count of one.
  Bytes store = block;
  Bytes layer;
  serialize_checkpoint_block(std::span<const Checkpoint>(&checkpoint, 1), layer);
  store.push_back(0x81);
  vint_serialize_into_vec(layer.size(), store);
  store.insert(store.end(), layer.begin(), layer.end());
  // The skip index begins right behind the block, so the block's size is its offset.
  const Bytes footer = footer_bytes(2, block.size(), compressor);
  store.insert(store.end(), footer.begin(), footer.end());
  return store;
}

// Starts with every document alive and removes the deleted ones, then serializes and reopens the
// bits, because the alive set is built on the read-only form. Ids in `deleted` should be below
// `max_doc`.
std::optional<fastfield::AliveBitSet> alive_set(std::uint32_t max_doc, const std::vector<DocId>& deleted) {
  BitSet bits = BitSet::with_max_value_and_full(max_doc);
  for (const DocId d : deleted) bits.remove(d);
  VecSink sink;
  EXPECT_TRUE(bits.serialize(sink).has_value());
  return fastfield::AliveBitSet(*ReadOnlyBitSet::open(OwnedBytes(sink.take())));
}

TEST(StoreReader, OpenRefusesDamagedFooters) {
  // One document of one byte makes a 9-byte block: the byte, a 4-byte offset and a 4-byte count.
  // Byte 9 is then the layer count, byte 10 the layer end, and 5 bytes of layer follow, 16 in all
  // before the footer.
  const Bytes good = write_store({{0x80}}, Compressor::None, 16384);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  Bytes v3 = good;
  v3[good.size() - 28] = 3;
  Bytes comp2 = good;
  comp2[good.size() - 16] = 2;
  Bytes far_offset = good;
  // Changes the low byte of the offset, which was 9, so the skip index would start at 200 of 16
  // bytes.
  far_offset[good.size() - 24] = 200;
  Bytes layers_past = good;
  layers_past[10] = 0x8F;  // the layer end: 15 bytes, past the skip index
  Bytes many_layers = good;
  // Without the high bit the count runs on into the next byte, 0x85: 127 + 5 * 128 = 767.
  many_layers[9] = 0x7F;  // a layer count of 767
  const Case cases[] = {
      {"27 bytes", Bytes(27, 0), "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."},
      {"version 3", v3, "Invalid doc store version 3"},
      {"compressor 2", comp2, "unknown compressor id 2"},
      {"offset beyond payload", far_offset, "doc store skip index offset 200 is beyond the 16 bytes before the footer"},
      {"layer end past skip index", layers_past, "doc store skip index layer ends at 15, outside its 5 bytes"},
      {"layer count beyond skip index", many_layers, "doc store skip index lists 767 layers in 5 bytes"},
  };
  for (const Case& c : cases) {
    const auto reader = StoreReader::open(FileSlice::from_bytes(c.bytes), 1);
    ASSERT_FALSE(reader.has_value()) << c.name;
    EXPECT_EQ(reader.error().message(), c.message) << c.name;
  }
  // Version 1 is still accepted; the reader reports it instead of refusing the store.
  Bytes v1 = good;
  v1[good.size() - 28] = 1;
  EXPECT_EQ(open_reader(v1).doc_store_version(), DocStoreVersion::V1);
}

TEST(StoreReader, DamagedBlocksAndCheckpointsAreErrors) {
  // An uncompressed block with one document: its byte 0x80, then the offset 0, then the count 1,
  // the last two as 4-byte little-endian numbers.
  const Bytes one_doc{0x80, 0, 0, 0, 0, 1, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes store;
    std::string error;
  };
  Bytes short_block_store = hand_made_store({1, 2}, Checkpoint{0, 1, 0, 2});
  Bytes empty_checkpoint_block{0x81, 0x81, 0x80};  // layer count 1, end 1, block of 0 checkpoints
  Bytes long_vint_block{0x81, 0x87, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81};  // 6-byte doc start
  // One layer of 2 bytes that announces 3 checkpoints but holds a single number.
  Bytes short_block{0x81, 0x82, 0x83, 0x80};
  // Builds a store without blocks: the skip index starts at offset 0 and the footer follows it
  // directly.
  auto with_skip = [](Bytes skip) {
    const Bytes footer = footer_bytes(2, 0, 0);
    skip.insert(skip.end(), footer.begin(), footer.end());
    return skip;
  };
  // Each store breaks one step of reading a document. A block of 8 bytes that claims 9 documents
  // would need 36 bytes of offsets but has 4 left beside its count. In the next case the one
  // offset is 7, while no document bytes precede the offsets. For LZ4 the first 4 bytes are the
  // decoded length, so four 0xFF bytes claim 4294967295 from one compressed byte.
  const Case cases[] = {
      {"range outside the blocks", hand_made_store(one_doc, Checkpoint{0, 1, 0, 50}),
       "An IO error occurred: 'doc store block 0..50 lies outside the 9 bytes of blocks'"},
      {"block under 4 bytes", short_block_store,
       "Data corrupted: 'Data corruption: doc store block of 2 bytes has no document count.'"},
      {"offset list longer than block", hand_made_store({0, 0, 0, 0, 9, 0, 0, 0}, Checkpoint{0, 1, 0, 8}),
       "Data corrupted: 'Data corruption: doc store block of 8 bytes cannot list 9 documents.'"},
      {"document offsets outside block", hand_made_store({7, 0, 0, 0, 1, 0, 0, 0}, Checkpoint{0, 1, 0, 8}),
       "Data corrupted: 'Data corruption: doc store document 7..0 lies outside its block of 0 bytes.'"},
      {"lz4 block under 4 bytes", hand_made_store({1, 2, 3}, Checkpoint{0, 1, 0, 3}, 1),
       "An IO error occurred: 'doc store LZ4 block of 3 bytes has no length prefix'"},
      {"lz4 length beyond what it can decode", hand_made_store({0xFF, 0xFF, 0xFF, 0xFF, 0x10}, Checkpoint{0, 1, 0, 5}, 1),
       "An IO error occurred: 'doc store block claims 4294967295 bytes, more than its 1 compressed bytes can hold'"},
      {"empty checkpoint block", with_skip(empty_checkpoint_block),
       "An IO error occurred: 'doc store checkpoint block declares no checkpoint'"},
      {"checkpoint number over 5 bytes", with_skip(long_vint_block),
       "An IO error occurred: 'Corrupted data. Invalid VInt 32'"},
      {"checkpoint block ends early", with_skip(short_block),
       "An IO error occurred: 'doc store checkpoint block of 3 checkpoints ends early'"},
  };
  for (const Case& c : cases) {
    // Opening succeeds for all of these stores; the fault appears only once a document is asked
    // for.
    const StoreReader reader = open_reader(c.store);
    const auto got = reader.get(0);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.error) << c.name;
  }
}

TEST(StoreReader, Lz4LengthMismatchIsReported) {
  Bytes raw{0x80, 0, 0, 0, 0, 1, 0, 0, 0};
  Bytes stored;
  ASSERT_TRUE(compress_block(Compressor::Lz4, raw, stored).has_value());
  // The length prefix is little-endian and the raw block has 9 bytes, so changing its first byte
  // is enough to claim 8 here and 10 below.
  stored[0] = static_cast<std::uint8_t>(raw.size() - 1);  // decoding overruns the buffer
  const auto overrun = decompress_block(Decompressor::Lz4, stored);
  ASSERT_FALSE(overrun.has_value());
  // Checks the kind of error, not its text, for the overrun.
  EXPECT_EQ(overrun.error().kind(), IoErrorKind::InvalidData);
  stored[0] = static_cast<std::uint8_t>(raw.size() + 1);  // decodes short
  const auto short_result = decompress_block(Decompressor::Lz4, stored);
  ASSERT_FALSE(short_result.has_value());
  EXPECT_EQ(short_result.error().message(), "doc store block not completely decompressed, data corruption");
}

TEST(StoreReader, BlockCacheCountsHitsAndMisses) {
  // With a block size of 0 each document closes its own block, so document ids and block numbers
  // agree.
  const Bytes store = write_store({{0x80}, {0x80}}, Compressor::Lz4, 0);  // two blocks
  const StoreReader none = open_reader(store, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(none.get_document_bytes(0).has_value());
  EXPECT_EQ(none.cache_hits(), 0u);
  // With no room in the cache, repeated reads of the same block are all misses, and they are still
  // counted.
  EXPECT_EQ(none.cache_misses(), 3u);

  const StoreReader one = open_reader(store, 1);
  // Reads 0, 1, 0, 1 with room for one block: each read pushes out the block that the next one
  // needs.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(one.get_document_bytes(static_cast<DocId>(i % 2)).has_value());
  EXPECT_EQ(one.cache_hits(), 0u);
  EXPECT_EQ(one.cache_misses(), 4u);
  // Document 1 was read last in the loop, so its block is the one still held.
  ASSERT_TRUE(one.get_document_bytes(1).has_value());
  EXPECT_EQ(one.cache_hits(), 1u);
  // A cached block is shared, not copied.
  const auto a = one.get_document_bytes(1);
  const auto b = one.get_document_bytes(1);
  EXPECT_EQ(a->data(), b->data());
}

// The block replaced is the least recently used one: a hit counts as a
// use, and so does the insertion of a block read anew. One letter per read,
// 'h' a hit and 'm' a miss, with room for two of the three blocks. The same
// reads as one `read_blocks` leave the cache and its counts as the reads
// one by one do: the same reads afterwards hit and miss alike.
TEST(StoreReader, BlockCacheReplacesTheLeastRecentlyUsedBlock) {
  const Bytes store = write_store({{0x80}, {0x80}, {0x80}}, Compressor::Lz4, 0);  // three blocks
  struct Case {
    const char* name;
    std::vector<DocId> reads;
    std::string outcomes;
  };
  // In the second case, 0 and 1 miss and 0 hits, which leaves 1 as the older block. Reading 2
  // drops 1, so 0 hits again and the final 1 misses: mmhmhm.
  const Case cases[] = {
      {"the oldest insertion goes", {0, 1, 2, 0}, "mmmm"},
      {"a hit keeps its block", {0, 1, 0, 2, 0, 1}, "mmhmhm"},
      {"a block read anew is new", {0, 1, 2, 1, 0, 2}, "mmmhmm"},
      {"repeated hits", {0, 0, 1, 1, 0, 2, 1}, "mhmhhmm"},
  };
  for (const Case& c : cases) {
    const auto read_one_by_one = [&](const StoreReader& reader) {
      std::string outcomes;
      for (const DocId doc : c.reads) {
        // The outcome is taken from the change in the hit count, so earlier reads on the same
        // reader do not disturb it.
        const std::uint64_t hits = reader.cache_hits();
        EXPECT_TRUE(reader.get_document_bytes(doc).has_value()) << c.name;
        outcomes += reader.cache_hits() > hits ? 'h' : 'm';
      }
      return outcomes;
    };
    const StoreReader reader = open_reader(store, 2);
    EXPECT_EQ(read_one_by_one(reader), c.outcomes) << c.name;

    const StoreReader batched = open_reader(store, 2);
    std::vector<Checkpoint> checkpoints;
    // Looks up a checkpoint for each read, repeats included, so that the batch asks for the same
    // blocks in the same order.
    for (const DocId doc : c.reads) checkpoints.push_back(*batched.block_checkpoint(doc));
    std::vector<std::optional<OwnedBytes>> blocks(checkpoints.size());
    batched.read_blocks(checkpoints, blocks);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_TRUE(blocks[i].has_value()) << c.name;
      // The expected bytes come from the other reader, which keeps the counts and cache of
      // `batched` untouched for the checks below.
      EXPECT_EQ(to_vec(*blocks[i]), to_vec(*reader.read_block(checkpoints[i]))) << c.name;
    }
    const std::size_t hits = static_cast<std::size_t>(std::count(c.outcomes.begin(), c.outcomes.end(), 'h'));
    EXPECT_EQ(batched.cache_hits(), hits) << c.name;
    EXPECT_EQ(batched.cache_misses(), c.reads.size() - hits) << c.name;
    const StoreReader again = open_reader(store, 2);
    // The first pass only brings this cache to the state that the batch should have left; the
    // second pass is the one compared.
    static_cast<void>(read_one_by_one(again));
    EXPECT_EQ(read_one_by_one(batched), read_one_by_one(again)) << c.name;
  }
}

// A block of a batch that cannot be read is left empty and counted as a
// miss; the blocks around it are read and cached as usual.
TEST(StoreReader, ReadBlocksLeavesAnUnreadableBlockEmpty) {
  const Bytes store = write_store({{0x80}, {0x80}}, Compressor::Lz4, 0);  // two blocks
  const StoreReader reader = open_reader(store, 4);
  const Checkpoint first = *reader.block_checkpoint(0);
  const Checkpoint second = *reader.block_checkpoint(1);
  // Starts where the reader's data ends, so its one byte lies outside.
  const Checkpoint outside{0, 1, reader.data().len(), reader.data().len() + 1};
  // `first` comes twice, with a failing block in between, to show that the failure does not stop
  // later entries or lose what was cached.
  const std::vector<Checkpoint> checkpoints{first, outside, second, first};
  std::vector<std::optional<OwnedBytes>> blocks(checkpoints.size());
  reader.read_blocks(checkpoints, blocks);
  EXPECT_TRUE(blocks[0].has_value());
  EXPECT_FALSE(blocks[1].has_value());
  EXPECT_TRUE(blocks[2].has_value());
  ASSERT_TRUE(blocks[3].has_value());
  // The same address shows that the repeated block came from the cache.
  EXPECT_EQ(blocks[3]->data(), blocks[0]->data());
  EXPECT_EQ(reader.cache_hits(), 1u);
  // The two sound blocks and the unreadable one count as misses, the repeated one as the single
  // hit.
  EXPECT_EQ(reader.cache_misses(), 3u);
}

TEST(StoreReader, IterRawSkipsDeletedDocumentsButCountsTheirPositions) {
  std::vector<Bytes> docs;
  for (std::uint8_t i = 0; i < 20; ++i) docs.push_back({i, i, i});
  const Bytes store = write_store(docs, Compressor::Lz4, 40);  // several documents per block
  const StoreReader reader = open_reader(store, 1);
  // Guards the setup: with at least three blocks, iteration has to cross block boundaries.
  ASSERT_GT(reader.block_checkpoints()->size(), 2u);
  EXPECT_EQ(collect(*reader.iter_raw(std::nullopt)), docs);
  // Covers the first and the last document, a single one in the middle and a run of three. If a
  // skipped document did not advance the position, the documents after it would come back with
  // wrong bytes.
  const std::vector<DocId> deleted{0, 3, 4, 5, 11, 19};
  std::vector<Bytes> expected;
  for (DocId d = 0; d < 20; ++d) {
    if (std::find(deleted.begin(), deleted.end(), d) == deleted.end()) expected.push_back(docs[d]);
  }
  EXPECT_EQ(collect(*reader.iter_raw(alive_set(20, deleted))), expected);

  // A bitset smaller than the store is reported, not read past.
  auto it = *reader.iter_raw(alive_set(5, {}));
  std::size_t ok = 0;
  std::optional<TessaryError> error;
  // `next` has two levels: an empty optional ends the iteration, while a present item holds either
  // bytes or an error.
  while (auto item = it.next()) {
    if (*item) {
      ++ok;
    } else {
      error = item->error();
      break;
    }
  }
  // The bitset covers documents 0 to 4; these come back, and document 5 gives the error.
  EXPECT_EQ(ok, 5u);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), TessaryError::Kind::DataCorruption);
}

TEST(StoreReader, IterRawReportsEachDocumentOfAnUnreadableBlock) {
  const Bytes raw{0x80, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};  // two documents
  // The prefix 0, 0, 0, 0x7F claims 2130706432 bytes from one compressed byte, so the block cannot
  // be decoded. The checkpoint still says that it holds documents 0 and 1.
  const Bytes store = hand_made_store({0, 0, 0, 0x7F, 1}, Checkpoint{0, 2, 0, 5}, 1);
  (void)raw;
  const StoreReader reader = open_reader(store);
  auto it = *reader.iter_raw(std::nullopt);
  // The document count comes from the checkpoint, so the unreadable block gives one error for each
  // of its two documents and the iteration then ends.
  for (int i = 0; i < 2; ++i) {
    auto item = it.next();
    ASSERT_TRUE(item.has_value());
    ASSERT_FALSE(item->has_value());
    EXPECT_EQ(item->error().to_string(), "An IO error occurred: 'error when reading block in doc store'");
  }
  EXPECT_FALSE(it.next().has_value());
}

// Random documents through every writer configuration, with a stacked
// store in the middle, read back with `get`, `get_document_bytes` and
// `iter_raw`.
TEST(StoreRoundTrip, RandomDocumentsMatchTheSource) {
  const Schema schema = test_schema();
  RandomDocs random(42);
  // Sixteen configurations: two compressors, four block sizes and two writer modes. A block size
  // of 0 or 1 gives very small blocks, while 16384 leaves room for many documents in one.
  for (const Compressor compressor : {Compressor::None, Compressor::Lz4}) {
    for (const std::size_t block_size : {0u, 1u, 100u, 16384u}) {
      for (const bool dedicated : {false, true}) {
        std::vector<Bytes> expected;
        // The source store to stack.
        auto source_state = std::make_shared<SinkState>();
        // The source is written in the opposite mode to the main writer, so stacking also mixes
        // the two.
        StoreWriter source = make_writer(source_state, compressor, block_size, !dedicated);
        std::vector<Bytes> stacked;
        for (int i = 0; i < 30; ++i) {
          const CompactDoc doc = random.doc(4);
          // The encoded form is the reference that stored bytes are compared with later on.
          stacked.push_back(encode(doc, schema));
          ASSERT_TRUE(source.store(doc, schema).has_value());
        }
        // Closing consumes the writer and must come before the snapshot, which would otherwise
        // lack the end of the store.
        ASSERT_TRUE(std::move(source).close().has_value());

        auto state = std::make_shared<SinkState>();
        StoreWriter writer = make_writer(state, compressor, block_size, dedicated);
        for (int i = 0; i < 40; ++i) {
          const CompactDoc doc = random.doc(4);
          expected.push_back(encode(doc, schema));
          ASSERT_TRUE(writer.store(doc, schema).has_value());
        }
        ASSERT_TRUE(writer.stack(open_reader(source_state->snapshot(), 1)).has_value());
        // Stacked documents take the next ids in their own order: 0 to 39 come from `store`, 40 to
        // 69 from the stacked store and 70 to 109 from `store_bytes`.
        expected.insert(expected.end(), stacked.begin(), stacked.end());
        for (int i = 0; i < 40; ++i) {
          const Bytes bytes = encode(random.doc(4), schema);
          expected.push_back(bytes);
          ASSERT_TRUE(writer.store_bytes(bytes).has_value());
        }
        ASSERT_TRUE(std::move(writer).close().has_value());

        const StoreReader reader = open_reader(state->snapshot(), 3);
        // The cast relies on both enums giving the same compressor the same number.
        EXPECT_EQ(reader.decompressor(), static_cast<Decompressor>(compressor));
        for (std::size_t d = 0; d < expected.size(); ++d) {
          const auto bytes = reader.get_document_bytes(static_cast<DocId>(d));
          ASSERT_TRUE(bytes.has_value()) << d;
          ASSERT_EQ(to_vec(*bytes), expected[d]) << d;
          const auto doc = reader.get(static_cast<DocId>(d));
          ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
          // Stored pre-tokenized values come back as text, which encodes
          // exactly as they were stored.
          ASSERT_EQ(encode(*doc, schema), expected[d]) << d;
        }
        // The expected size, 110, is the first id past the end, and it must give an error.
        EXPECT_FALSE(reader.get_document_bytes(static_cast<DocId>(expected.size())).has_value());
        EXPECT_EQ(collect(*reader.iter_raw(std::nullopt)), expected);
        std::vector<DocId> deleted;
        std::vector<Bytes> alive;
        for (std::size_t d = 0; d < expected.size(); ++d) {
          // Draws a fresh deletion set for each configuration and builds the surviving documents
          // in id order, the order in which iteration must return them.
          if (random.next(3) == 0) {
            deleted.push_back(static_cast<DocId>(d));
          } else {
            alive.push_back(expected[d]);
          }
        }
        EXPECT_EQ(collect(*reader.iter_raw(alive_set(static_cast<std::uint32_t>(expected.size()), deleted))), alive);
      }
    }
  }
}

// Truncations and byte flips of a store give errors, never a crash or a
// read outside the bytes (run under ASan and UBSan).
TEST(StoreReader, CorruptionSweep) {
  const Schema schema = test_schema();
  RandomDocs random(5);
  for (const Compressor compressor : {Compressor::None, Compressor::Lz4}) {
    auto state = std::make_shared<SinkState>();
    // Small blocks spread the 12 documents out, so that damage can strike several blocks and
    // checkpoints.
    StoreWriter writer = make_writer(state, compressor, 60, false);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(writer.store(random.doc(4), schema).has_value());
    ASSERT_TRUE(std::move(writer).close().has_value());
    const Bytes good = state->snapshot();
    // Has no expectations on results: a flip may leave a readable store with other contents. What
    // counts is that each call returns.
    auto exercise = [](const Bytes& bytes) {
      auto reader = StoreReader::open(FileSlice::from_bytes(bytes), 2);
      if (!reader) return;
      // Ids 12 and 13 lie past the end of the undamaged store.
      for (DocId d = 0; d < 14; ++d) (void)reader->get(d);
      if (auto it = reader->iter_raw(std::nullopt)) {
        // Bounds the loop, since a damaged checkpoint may claim far more documents than there are,
        // each giving one item.
        for (int guard = 0; guard < 100; ++guard) {
          if (!it->next()) break;
        }
      }
    };
    // Cuts the store to each length from 0 to one byte short of whole, and flips the byte at the
    // same position.
    for (std::size_t i = 0; i < good.size(); ++i) {
      exercise(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(i)));
      // Flips the lowest bit, one in the middle, the highest and then all eight. In the
      // variable-length numbers the highest bit marks the last byte, so flipping it changes where
      // a number ends.
      for (const std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
        Bytes flipped = good;
        flipped[i] ^= mask;
        exercise(flipped);
      }
    }
  }
}

}  // namespace
}  // namespace tessary::store
