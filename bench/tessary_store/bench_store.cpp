// Document store throughput. Documents are 1M stored documents of 50 to 500
// bytes (one text field of words from a small vocabulary, so blocks
// compress like real text), written in 16 KiB LZ4 blocks. BM_StoreWrite's
// arguments: dedicated thread (0/1), LZ4 (1) or no compression (0); the
// uncompressed runs show the cost of handing blocks to the thread.
#include <benchmark/benchmark.h>

#include <lz4.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessary/src/document/stored_document.h"
#include "tessary/src/store/store_reader.h"
#include "tessary/src/store/store_writer.h"

namespace tessary::store {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t NUM_DOCS = 1'000'000;
// Passed to the store writer and also used as the cut-off for raw LZ4 blocks, which keeps the two
// comparable.
constexpr std::size_t BLOCK_SIZE = 16384;

// Discards what it is given.
class NullSink final : public TerminatingWrite {
 public:
  // Reports the full length as written, so the caller sees no short write and has nothing to
  // retry.
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref(AntiCallToken) override { return {}; }
};

// Keeps what it is given in a shared vector.
class VecTerminatingSink final : public TerminatingWrite {
 public:
  // The sink itself is handed over to the writer, so the shared pointer is what lets the creator
  // still reach the bytes after the writer has closed.
  explicit VecTerminatingSink(std::shared_ptr<Bytes> out) : out_(std::move(out)) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref(AntiCallToken) override { return {}; }

 private:
  std::shared_ptr<Bytes> out_;
};

// `store` holds the same documents in the same order as `docs`, so total_bytes serves as the byte
// count for both the write and the read benchmarks.
struct Corpus {
  std::vector<Bytes> docs;
  std::size_t total_bytes = 0;
  Bytes store;  // the docs written with LZ4 and the dedicated thread

  Corpus() {
    static const char* const WORDS[] = {"store", "block", "vector", "search", "index", "quorvex", "segment",
                                        "the",   "of",    "and",    "query",  "text",  "merge",   "field"};
    std::mt19937 rng(1);
    docs.reserve(NUM_DOCS);
    for (std::size_t i = 0; i < NUM_DOCS; ++i) {
      // The remainder is 0 to 450, which gives a target of 50 to 500.
      const std::size_t target = 50 + rng() % 451;
      std::string text;
      // The longest word plus its space is 8 bytes, so the text stays below the target until the
      // number is added. For a target of 50 the loop ends with 42 to 49 bytes, and an index of up
      // to six digits brings the text to at most 55.
      while (text.size() + 8 < target) {
        // 14 is the number of entries in WORDS and must change with it; a larger divisor would
        // index past the array.
        text += WORDS[rng() % 14];
        text += ' ';
      }
      text += std::to_string(i);
      // A document is assembled by hand as six fixed bytes, the text length as a variable-length
      // integer, then the text. BM_DecompressAndDecode passes these bytes to
      // deserialize_compact_doc, so the layout has to stay one that it reads.
      Bytes doc{0x81, 0, 0, 0, 0, 0x00};
      vint_serialize_into_vec(text.size(), doc);
      doc.insert(doc.end(), text.begin(), text.end());
      // Counts serialized bytes before compression, so throughput is comparable between LZ4 and
      // uncompressed runs.
      total_bytes += doc.size();
      docs.push_back(std::move(doc));
    }
    auto out = std::make_shared<Bytes>();
    auto writer = StoreWriter::create(BufferedWriter(std::make_unique<VecTerminatingSink>(out)), Compressor::Lz4,
                                      BLOCK_SIZE, true);
    for (const Bytes& doc : docs) (void)writer->store_bytes(doc);
    (void)std::move(*writer).close();
    // Taken only after close, because until then the buffered writer or the thread may still hold
    // part of the output.
    store = std::move(*out);
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

void BM_StoreWrite(benchmark::State& state) {
  const Corpus& c = corpus();
  const bool dedicated = state.range(0) != 0;
  for (auto _ : state) {
    // Closing consumes the writer, so each pass needs a new one.
    auto writer = StoreWriter::create(BufferedWriter(std::make_unique<NullSink>()), state.range(1) ? Compressor::Lz4 : Compressor::None, BLOCK_SIZE,
                                      dedicated);
    for (const Bytes& doc : c.docs) benchmark::DoNotOptimize(writer->store_bytes(doc));
    // Closing is part of the timed work, since the last block can only be completed once no more
    // documents follow.
    benchmark::DoNotOptimize(std::move(*writer).close());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.total_bytes));
  state.SetLabel(std::string(dedicated ? "dedicated thread" : "same thread") + (state.range(1) ? ", lz4" : ", none"));
}
// Wall-clock time is needed here because CPU time covers only the benchmark's own thread and would
// leave out work done on the dedicated one.
BENCHMARK(BM_StoreWrite)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw LZ4 over the same document bytes, in blocks of the same size.
void BM_RawLz4Compress(benchmark::State& state) {
  const Corpus& c = corpus();
  Bytes block;
  // A block passes BLOCK_SIZE by at most one document, about 513 bytes, so it stays near 16,900
  // bytes and well under the 32,768 this bound allows for.
  Bytes out(static_cast<std::size_t>(LZ4_compressBound(2 * BLOCK_SIZE)));
  for (auto _ : state) {
    block.clear();
    for (const Bytes& doc : c.docs) {
      block.insert(block.end(), doc.begin(), doc.end());
      if (block.size() > BLOCK_SIZE) {
        benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                                      reinterpret_cast<char*>(out.data()),
                                                      static_cast<int>(block.size()), static_cast<int>(out.size())));
        block.clear();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.total_bytes));
}
BENCHMARK(BM_RawLz4Compress)->Unit(benchmark::kMillisecond)->UseRealTime();

// `get` with no cache: every call decompresses its block.
void BM_GetCold(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto reader = StoreReader::open(FileSlice::from_bytes(c.store), 0);
  std::mt19937 rng(2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader->get(static_cast<DocId>(rng() % NUM_DOCS)));
  }
}
BENCHMARK(BM_GetCold);

// `get` of documents whose block is cached.
void BM_GetWarm(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto reader = StoreReader::open(FileSlice::from_bytes(c.store), 100);
  std::mt19937 rng(3);
  for (auto _ : state) {
    // 500 documents of at most 513 bytes make about 256,500 bytes, or some 16 blocks, far below
    // the 100 given to the reader. Only the first touch of each block has to decompress it.
    benchmark::DoNotOptimize(reader->get(static_cast<DocId>(rng() % 500)));
  }
}
BENCHMARK(BM_GetWarm);

// The baseline of a cold `get`: one block decompression plus decoding one
// document, without the skip-index walk or the cache.
void BM_DecompressAndDecode(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto reader = StoreReader::open(FileSlice::from_bytes(c.store), 0);
  const auto checkpoints = *reader->block_checkpoints();
  // The compressed blocks are copied out before timing starts, so the loop has no checkpoints to
  // look up.
  std::vector<Bytes> stored;
  for (const Checkpoint& cp : checkpoints) {
    stored.emplace_back(c.store.begin() + static_cast<std::ptrdiff_t>(cp.byte_start),
                        c.store.begin() + static_cast<std::ptrdiff_t>(cp.byte_end));
  }
  std::mt19937 rng(2);
  for (auto _ : state) {
    const Bytes& block = stored[rng() % stored.size()];
    // A block starts with its uncompressed length as four little-endian bytes: 0x10, 0x40, 0, 0
    // gives 0x4010 = 16,400. The cast on the last byte keeps the shift by 24 out of the sign bit
    // of int.
    const std::uint32_t raw_len = block[0] | (block[1] << 8) | (block[2] << 16) | (static_cast<std::uint32_t>(block[3]) << 24);
    Bytes raw(raw_len);
    // The LZ4 data begins after the four length bytes, hence the offset and the shorter size.
    LZ4_decompress_safe(reinterpret_cast<const char*>(block.data() + 4), reinterpret_cast<char*>(raw.data()),
                        static_cast<int>(block.size() - 4), static_cast<int>(raw_len));
    const OwnedBytes owned(std::move(raw));
    // Document 0 is used since every block has one. The pair is the start and end offset of its
    // bytes in the block.
    const auto range = *block_read_index(owned, 0);
    benchmark::DoNotOptimize(document::deserialize_compact_doc(
        owned.as_slice().subspan(range.first, range.second - range.first), document::DocStoreVersion::V2));
  }
}
BENCHMARK(BM_DecompressAndDecode);

void BM_IterRaw(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto reader = StoreReader::open(FileSlice::from_bytes(c.store), 1);
  for (auto _ : state) {
    // One pass exhausts the iterator, so each pass creates its own; an empty item ends the loop.
    auto it = *reader->iter_raw(std::nullopt);
    while (auto item = it.next()) benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.total_bytes));
}
BENCHMARK(BM_IterRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw LZ4 decompression of every block of the same store.
void BM_RawLz4Decompress(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto reader = StoreReader::open(FileSlice::from_bytes(c.store), 0);
  const auto checkpoints = *reader->block_checkpoints();
  // Reused across blocks: resize keeps the capacity, so allocation stops once the largest block
  // has been seen.
  Bytes raw;
  for (auto _ : state) {
    for (const Checkpoint& cp : checkpoints) {
      // Points straight into the store without copying; cp.byte_start is the offset of the block's
      // length prefix.
      const std::uint8_t* block = c.store.data() + cp.byte_start;
      const std::uint32_t raw_len = block[0] | (block[1] << 8) | (block[2] << 16) | (static_cast<std::uint32_t>(block[3]) << 24);
      raw.resize(raw_len);
      benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(block + 4),
                                                   reinterpret_cast<char*>(raw.data()),
                                                   static_cast<int>(cp.byte_end - cp.byte_start - 4),
                                                   static_cast<int>(raw_len)));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.total_bytes));
}
BENCHMARK(BM_RawLz4Decompress)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessary::store

BENCHMARK_MAIN();
