/*
 * Checks the store writer by the exact bytes it leaves in an in-memory sink and by what a reader
 * gets back from them. Small stores are compared with layouts built by hand, larger ones through
 * their checkpoints and document lookups. Block size 0 is used to turn each document into a block
 * of its own, which gives a test control over the number of blocks. Several tests run with and
 * without the dedicated compressor thread, since both ways must give the same results, though an
 * error may surface at a later call with the thread.
 */
#include "tessary/src/store/store_writer.h"

#include <gtest/gtest.h>


#include <string>

#include "tests/cpp/support/thread_names.h"
#include "tests/cpp/tessary/store/store_test_util.h"

namespace tessary::store {
namespace {

using namespace testing;

// Builds the 28 bytes that end a store: a 4-byte 2, the offset of the skip index in 8 bytes, the
// compressor's code and 15 zero bytes.
Bytes footer_bytes(std::uint64_t offset, std::uint8_t compressor) {
  Bytes out{2, 0, 0, 0};
  // Lowest byte first: offset 16 becomes 0x10 followed by seven zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  out.push_back(compressor);
  out.insert(out.end(), 15, 0);
  return out;
}

// The number of skip-index layers of a store payload.
std::uint64_t num_layers(const Bytes& store) {
  std::uint64_t offset = 0;
  // The offset field starts 4 bytes into the 28-byte footer, hence 24 from the end. The highest
  // byte is shifted in first, because the field is little-endian.
  for (int i = 7; i >= 0; --i) offset = (offset << 8) | store[store.size() - 24 + static_cast<std::size_t>(i)];
  // The skip index fills the space between the offset and the footer, and its first number is the
  // layer count.
  std::span<const std::uint8_t> skip(store.data() + offset, store.size() - 28 - offset);
  return *VInt::deserialize_u64(skip);
}

TEST(StoreWriter, EmptyStoreIs29Bytes) {
  for (const bool dedicated : {false, true}) {
    const Bytes store = write_store({}, Compressor::Lz4, 16384, dedicated);
    // With no blocks the skip index is a single byte, the number 0: the high bit marks the last
    // byte of a variable-length number and the low seven bits hold its value. With the 28-byte
    // footer that makes 29.
    Bytes expected{0x80};
    // The index starts at offset 0, as no block comes before it.
    const Bytes footer = footer_bytes(0, 1);
    expected.insert(expected.end(), footer.begin(), footer.end());
    EXPECT_EQ(store, expected);
    const StoreReader reader = open_reader(store);
    const auto missing = reader.get_document_bytes(0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "An invalid argument was passed: 'Failed to lookup Doc #0.'");
    // The iterator ends at once: it yields no item at all, not an error.
    EXPECT_FALSE(reader.iter_raw(std::nullopt)->next().has_value());
  }
}

TEST(StoreWriter, OneDocumentGolden) {
  const Bytes doc{0x81, 0, 0, 0, 0, 0x00, 0x81, 'a'};  // k = 8
  const Bytes store = write_store({doc}, Compressor::None, 16384);
  Bytes expected = doc;
  // The block ends with the document's offset (0) and the document count (1), four bytes each,
  // which makes 8 + 4 + 4 = 16 bytes. Then come one layer (0x81) ending at byte 5 (0x85) and its
  // five bytes: one checkpoint, two zero starts, 1 document and 16 bytes.
  const Bytes rest{0, 0, 0, 0, 1, 0, 0, 0, 0x81, 0x85, 0x81, 0x80, 0x80, 0x81, 0x80 + 16};
  expected.insert(expected.end(), rest.begin(), rest.end());
  // The skip index starts right after the 16-byte block.
  const Bytes footer = footer_bytes(16, 0);
  expected.insert(expected.end(), footer.begin(), footer.end());
  EXPECT_EQ(store, expected);
  const StoreReader reader = open_reader(store);
  EXPECT_EQ(to_vec(*reader.get_document_bytes(0)), doc);
  // The ends are exclusive: documents 0 to 1 and bytes 0 to 16 describe one document in one block.
  EXPECT_EQ(*reader.block_checkpoint(0), (Checkpoint{0, 1, 0, 16}));
  EXPECT_EQ(reader.get(0)->get_first(Field(0))->as_value().as_str(), "a");
  EXPECT_EQ(reader.get_document_bytes(1).error().to_string(),
            "An invalid argument was passed: 'Failed to lookup Doc #1.'");
}

TEST(StoreWriter, BlockIsSentOnlyWhenStrictlyOverTheLimit) {
  // 16376 bytes + 8 for the document: exactly 16384 keeps the block open.
  const Bytes exact(16376, 'x');
  // The second document takes the block over the limit and is sent with it. The third opens a new
  // block, which goes out at close.
  auto checkpoints = open_reader(write_store({exact, {1}, {2}}, Compressor::None, 16384)).block_checkpoints();
  ASSERT_TRUE(checkpoints.has_value());
  ASSERT_EQ(checkpoints->size(), 2u);
  EXPECT_EQ((*checkpoints)[0].doc_end, 2u);  // the crossing document stays in the block

  // A document larger than the block size forms its own block when the
  // block is empty, and ends the block it joins otherwise.
  const Bytes big(20000, 'y');
  // Block 0 is the first big document alone, block 1 holds documents 1 and 2 as the second big one
  // joins the small one, and block 2 holds the last.
  checkpoints = open_reader(write_store({big, {1}, big, {2}}, Compressor::None, 16384)).block_checkpoints();
  ASSERT_EQ(checkpoints->size(), 3u);
  // 20000 bytes of document, 4 for its offset and 4 for the count.
  EXPECT_EQ((*checkpoints)[0], (Checkpoint{0, 1, 0, 20008}));
  EXPECT_EQ((*checkpoints)[1].doc_start, 1u);
  EXPECT_EQ((*checkpoints)[1].doc_end, 3u);
  EXPECT_EQ((*checkpoints)[2].doc_end, 4u);
}

TEST(StoreWriter, LayerCountsFollowTheBlockCount) {
  struct Case {
    std::size_t blocks;
    std::uint64_t layers;
  };
  // Eight checkpoints of one layer are summed up by one checkpoint in the layer above, so a layer
  // is added at each power of 8: 7 blocks need one layer, 8 need two, 64 three and 512 four.
  for (const Case c : {Case{1, 1}, Case{7, 1}, Case{8, 2}, Case{9, 2}, Case{64, 3}, Case{65, 3}, Case{512, 4}}) {
    std::vector<Bytes> docs;
    // The first byte tells neighbouring documents apart. It wraps after 255, so in the 512-block
    // case documents 0 and 256 are equal.
    for (std::size_t i = 0; i < c.blocks; ++i) docs.push_back({static_cast<std::uint8_t>(i), 1, 2});
    // Block size 0: every document is a block of its own.
    const Bytes store = write_store(docs, Compressor::Lz4, 0);
    EXPECT_EQ(num_layers(store), c.layers) << c.blocks << " blocks";
    const StoreReader reader = open_reader(store, 0);
    EXPECT_EQ(reader.block_checkpoints()->size(), c.blocks);
    // A bounded count reads at most the blocks it needs.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{100}}) {
      EXPECT_EQ(*reader.num_blocks_up_to(limit), std::min(limit, c.blocks)) << c.blocks << " up to " << limit;
    }
    for (std::size_t i = 0; i < c.blocks; ++i) {
      EXPECT_EQ(to_vec(*reader.get_document_bytes(static_cast<DocId>(i))), docs[i]) << i;
    }
    // Ids run from 0 to blocks - 1, so the first id past the end is refused.
    EXPECT_FALSE(reader.get_document_bytes(static_cast<DocId>(c.blocks)).has_value());
  }
}

TEST(StoreWriter, EightBlocksGiveOneUpperCheckpointOverLayerZero) {
  std::vector<Bytes> docs(8, Bytes{0x80});
  const Bytes store = write_store(docs, Compressor::None, 0);
  std::uint64_t skip_start = 0;
  // The offset of the skip index, read from the footer in the same way as in num_layers.
  for (int i = 7; i >= 0; --i) skip_start = (skip_start << 8) | store[store.size() - 24 + static_cast<std::size_t>(i)];
  std::span<const std::uint8_t> skip(store.data() + skip_start, store.size() - 28 - skip_start);
  ASSERT_EQ(*VInt::deserialize_u64(skip), 2u);
  // After the layer count come the layers' end offsets, top layer first. They are measured from
  // the start of the layer data.
  const std::uint64_t end1 = *VInt::deserialize_u64(skip);
  const std::uint64_t end0 = *VInt::deserialize_u64(skip);
  std::vector<Checkpoint> upper;
  // The three numbers are consumed by now, so `skip` starts at the layer data and its first `end1`
  // bytes are the top layer.
  std::span<const std::uint8_t> layer1 = skip.first(end1);
  ASSERT_TRUE(deserialize_checkpoint_block(layer1, upper).has_value());
  ASSERT_EQ(upper.size(), 1u);
  // The upper checkpoint covers all 8 documents. Its byte range is counted within layer 0, whose
  // size is the difference of the two ends.
  EXPECT_EQ(upper[0], (Checkpoint{0, 8, 0, end0 - end1}));
}

TEST(StoreWriter, StackingShiftsTheSourceCheckpoints) {
  for (const bool dedicated : {false, true}) {
    // Block size 0 gives the source three blocks of one document each.
    const Bytes source = write_store({{0x80}, {0x80}, {0x80}}, Compressor::Lz4, 0);
    auto state = std::make_shared<SinkState>();
    StoreWriter writer = make_writer(state, Compressor::Lz4, 16384, dedicated);
    ASSERT_TRUE(writer.store_bytes(Bytes{0x81, 0, 0, 0, 0, 0x0B}).has_value());
    // The document stored before is still in an open block. It has to go out as a block of its own
    // ahead of the stacked ones, or the ids would not follow the order of the calls.
    ASSERT_TRUE(writer.stack(open_reader(source, 1)).has_value());
    ASSERT_TRUE(writer.store_bytes(Bytes{0x80}).has_value());
    ASSERT_TRUE(std::move(writer).close().has_value());
    const StoreReader reader = open_reader(state->snapshot());
    const auto checkpoints = *reader.block_checkpoints();
    // One block for the first document, three stacked and one for the last.
    ASSERT_EQ(checkpoints.size(), 5u);
    EXPECT_EQ(checkpoints[1].doc_start, 1u);
    // The stacked blocks keep their contents, but their checkpoints are moved to continue the
    // documents and bytes already written.
    EXPECT_EQ(checkpoints[1].byte_start, checkpoints[0].byte_end);
    EXPECT_EQ(to_vec(*reader.get_document_bytes(0)), (Bytes{0x81, 0, 0, 0, 0, 0x0B}));
    for (DocId d = 1; d <= 4; ++d) EXPECT_EQ(to_vec(*reader.get_document_bytes(d)), Bytes{0x80}) << d;
  }
}

TEST(StoreWriter, StackingANonContiguousSourceIsDataCorruption) {
  // One uncompressed block of one document, whose checkpoint claims to
  // start at document 1.
  Bytes store{0x80, 0, 0, 0, 0, 1, 0, 0, 0};
  std::vector<std::uint8_t> layer;
  // Claims documents 1 to 2, although the store has nothing for document 0. The byte range 0 to 9
  // is right.
  const Checkpoint bad{1, 2, 0, 9};
  serialize_checkpoint_block(std::span<const Checkpoint>(&bad, 1), layer);
  // A skip index of one layer, followed by that layer's end. Adding 0x80 to the length is a valid
  // one-byte number only while the layer is shorter than 128 bytes.
  store.push_back(0x81);
  store.push_back(static_cast<std::uint8_t>(0x80 + layer.size()));
  store.insert(store.end(), layer.begin(), layer.end());
  const Bytes footer = footer_bytes(9, 0);
  store.insert(store.end(), footer.begin(), footer.end());
  // The reader opens this store and serves document 1, so the error expected below comes from
  // stacking it.
  ASSERT_EQ(to_vec(*open_reader(store).get_document_bytes(1)), Bytes{0x80});

  for (const bool dedicated : {false, true}) {
    auto state = std::make_shared<SinkState>();
    StoreWriter writer = make_writer(state, Compressor::None, 16384, dedicated);
    auto stacked = writer.stack(open_reader(store));
    // `stacked` takes over the result of close, so one check below serves both ways of reporting.
    if (stacked) stacked = std::move(writer).close();  // dedicated: reported at close
    ASSERT_FALSE(stacked.has_value());
    EXPECT_EQ(stacked.error().kind(), TessaryError::Kind::DataCorruption) << stacked.error().to_string();
  }
}

TEST(StoreWriter, FailingSinkReportsAtSendOrCloseWithoutHanging) {
  RandomDocs random(3);
  std::vector<Bytes> docs;
  for (int i = 0; i < 300; ++i) {
    // Documents of 1 to 3000 bytes with only four byte values, so that they compress. The
    // compressed store still has to exceed the largest `fail_at`, 200000 bytes, or that round
    // would close without an error.
    Bytes doc(random.next(3000) + 1, 0);
    for (auto& b : doc) b = static_cast<std::uint8_t>(random.next(4));
    docs.push_back(std::move(doc));
  }
  for (const bool dedicated : {false, true}) {
    for (const std::size_t fail_at : {0u, 1u, 100u, 8191u, 8192u, 50000u, 200000u}) {
      auto state = std::make_shared<SinkState>();
      // The sink takes this many bytes and then refuses each write. With 0 it refuses the first.
      state->fail_at = fail_at;
      StoreWriter writer = make_writer(state, Compressor::Lz4, 16384, dedicated);
      std::optional<TessaryError> error;
      for (const Bytes& doc : docs) {
        // Writes are buffered, so the error may come from a later call than the one whose bytes
        // did not fit.
        auto stored = writer.store_bytes(doc);
        if (!stored) {
          error = stored.error();
          break;
        }
      }
      // No call has reported the failure yet, so close must do so.
      if (!error) {
        auto closed = std::move(writer).close();
        ASSERT_FALSE(closed.has_value()) << fail_at;
        error = closed.error();
      }
      EXPECT_EQ(error->to_string(), "An IO error occurred: 'disk full'") << fail_at << " dedicated " << dedicated;
    }
  }
}

TEST(StoreWriter, DedicatedThreadErrorThenThreadAlreadyJoined) {
  auto state = std::make_shared<SinkState>();
  // Each block is the document, its offset and the count: the blocks the
  // caller compresses fit, the thread's first one does not.
  constexpr std::size_t BLOCK_BYTES = 10000 + 8;
  // The sink has room for exactly the caller's share of blocks, so the first byte written by the
  // thread is refused.
  state->fail_at = StoreWriter::BLOCKS_BEFORE_COMPRESSOR_THREAD * BLOCK_BYTES;
  StoreWriter writer = make_writer(state, Compressor::None, 0, true);
  const Bytes big(10000, 1);  // more than the file buffer: written at once
  std::vector<std::string> errors;
  // The thread fails on its own time, so it is not fixed which call reports it. The loop allows 16
  // calls and stops at the second error.
  for (int i = 0; i < 16 && errors.size() < 2; ++i) {
    auto stored = writer.store_bytes(big);
    if (!stored) errors.push_back(stored.error().to_string());
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "An IO error occurred: 'disk full'");
  // The first error was handed out when the thread was joined. Later calls find no thread and say
  // so.
  EXPECT_EQ(errors[1], "An IO error occurred: 'Thread already joined.'");
}

// Linux keeps 15 characters of a thread's name, and this is a name cut to that length. Threads are
// counted by name, so a second dedicated writer alive at the same time would be counted as well.
std::size_t count_compressor_threads() { return quorvex::test_support::count_threads_called("docstore-compre"); }

// The writer joins its compressor thread: once it is gone the file is
// complete and no thread writes to it any more.
TEST(StoreWriter, DroppedDedicatedWriterFinishesTheFileBeforeItIsGone) {
  for (const std::size_t block_size : {std::size_t{0}, std::size_t{16384}}) {
    auto state = std::make_shared<SinkState>();
    {
      // The inner scope destroys the writer without a close, which is the case under test.
      StoreWriter writer = make_writer(state, Compressor::Lz4, block_size, true);
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(writer.store_bytes(Bytes{0x80}).has_value());
      // Eight blocks start the thread; one open block does not.
      EXPECT_EQ(count_compressor_threads(), block_size == 0 ? 1 : 0);
    }
    // Counted right after the destructor, so this holds only if the destructor waits for the
    // thread.
    EXPECT_EQ(count_compressor_threads(), 0) << block_size;
    {
      // `terminated` is guarded by the sink's mutex.
      std::lock_guard<std::mutex> lock(state->mutex);
      EXPECT_TRUE(state->terminated) << block_size;
    }
    const StoreReader reader = open_reader(state->snapshot());
    // The open block is lost; the blocks already sent are all there.
    const auto checkpoints = reader.block_checkpoints();
    ASSERT_TRUE(checkpoints.has_value());
    EXPECT_EQ(checkpoints->size(), block_size == 0 ? 8u : 0u);
    if (block_size == 0) {
      EXPECT_EQ(to_vec(*reader.get_document_bytes(7)), Bytes{0x80});
    }
  }
}

// A store of a few blocks is compressed on the caller's thread; the named
// thread takes over with the block after the caller's share, or at the
// first stack. The bytes are those of a same-thread writer.
TEST(StoreWriter, CompressorThreadStartsOnceTheStoreOutgrowsTheCallersShare) {
  constexpr std::size_t SHARE = StoreWriter::BLOCKS_BEFORE_COMPRESSOR_THREAD;
  std::vector<Bytes> docs;
  // The last byte differs in each document, so blocks swapped or lost by the change of thread
  // would show in the bytes.
  for (std::uint8_t i = 0; i < SHARE + 3; ++i) docs.push_back(Bytes{0x81, 0, 0, 0, 0, i});
  auto state = std::make_shared<SinkState>();
  StoreWriter writer = make_writer(state, Compressor::Lz4, 0, true);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    ASSERT_TRUE(writer.store_bytes(docs[i]).has_value());
    // Index SHARE is the first block past the caller's share: the thread starts with it and stays
    // a single one.
    EXPECT_EQ(count_compressor_threads(), i < SHARE ? 0 : 1) << "after block " << i;
  }
  EXPECT_EQ(writer.compressor(), Compressor::Lz4);
  ASSERT_TRUE(std::move(writer).close().has_value());
  EXPECT_EQ(count_compressor_threads(), 0);
  EXPECT_EQ(state->snapshot(), write_store(docs, Compressor::Lz4, 0, false));

  const Bytes source = write_store({{0x80}, {0x80}}, Compressor::Lz4, 0);
  auto stacked_state = std::make_shared<SinkState>();
  StoreWriter stacking = make_writer(stacked_state, Compressor::Lz4, 16384, true);
  // One small document leaves the block open and the count far below the share, so the thread seen
  // after the stack is started by the stack.
  ASSERT_TRUE(stacking.store_bytes(Bytes{0x80}).has_value());
  EXPECT_EQ(count_compressor_threads(), 0);
  ASSERT_TRUE(stacking.stack(open_reader(source, 1)).has_value());
  EXPECT_EQ(count_compressor_threads(), 1);
  ASSERT_TRUE(std::move(stacking).close().has_value());
  EXPECT_EQ(count_compressor_threads(), 0);
}

TEST(StoreWriter, MemUsageCountsBufferCapacities) {
  auto state = std::make_shared<SinkState>();
  // A block size of 1 MiB keeps the document in the open block, where its buffers can be measured.
  StoreWriter writer = make_writer(state, Compressor::None, 1 << 20, false);
  EXPECT_EQ(writer.mem_usage(), 0u);
  ASSERT_TRUE(writer.store_bytes(Bytes(1000, 1)).has_value());
  // 1000 bytes of document and 4 for its offset are the least the buffers can hold. Capacities may
  // be larger than that.
  EXPECT_GE(writer.mem_usage(), 1000u + 4u);
  ASSERT_TRUE(std::move(writer).close().has_value());
}

}  // namespace
}  // namespace tessary::store
