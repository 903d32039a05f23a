// One store reader shared by several threads beside a writer; kept apart
// from the other store reader tests so that the ThreadSanitizer build
// compiles only this one.
#include "tessary/src/store/store_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tests/cpp/tessary/store/store_test_util.h"

namespace tessary::store {
namespace {

using namespace testing;

// One reader shared by several threads while a dedicated writer fills
// another store (run under TSan).
TEST(StoreConcurrency, SharedReaderAndDedicatedWriter) {
  const Schema schema = test_schema();
  RandomDocs random(9);
  std::vector<Bytes> docs;
  for (int i = 0; i < 200; ++i) docs.push_back(encode(random.doc(4), schema));
  const Bytes store = write_store(docs, Compressor::Lz4, 256, true);
  const StoreReader reader = open_reader(store, 4);

  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 300; ++round) {
        const auto d = static_cast<DocId>((round * 7 + t * 13) % docs.size());
        const auto bytes = reader.get_document_bytes(d);
        if (!bytes || to_vec(*bytes) != docs[d] || !reader.get(d)) ++mismatches;
        // A batch of blocks beside the single reads, evicting and inserting
        // as they do.
        const DocId batch_docs[] = {d, static_cast<DocId>((d + 50) % docs.size()),
                                    static_cast<DocId>((d + 120) % docs.size())};
        std::vector<Checkpoint> checkpoints;
        for (const DocId doc : batch_docs) checkpoints.push_back(*reader.block_checkpoint(doc));
        std::vector<std::optional<OwnedBytes>> blocks(checkpoints.size());
        reader.read_blocks(checkpoints, blocks);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          if (!blocks[i]) {
            ++mismatches;
            continue;
          }
          const auto range = block_read_index(*blocks[i], batch_docs[i] - checkpoints[i].doc_start);
          if (!range || to_vec(blocks[i]->slice(range->first, range->second)) != docs[batch_docs[i]]) ++mismatches;
        }
      }
    });
  }
  auto state = std::make_shared<SinkState>();
  StoreWriter writer = make_writer(state, Compressor::Lz4, 128, true);
  for (const Bytes& doc : docs) ASSERT_TRUE(writer.store_bytes(doc).has_value());
  ASSERT_TRUE(writer.stack(open_reader(store, 1)).has_value());
  ASSERT_TRUE(std::move(writer).close().has_value());
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  const StoreReader written = open_reader(state->snapshot());
  EXPECT_EQ(collect(*written.iter_raw(std::nullopt)).size(), 2 * docs.size());
  EXPECT_EQ(reader.cache_hits() + reader.cache_misses(), 4u * 300u * (2u + 3u));
}

}  // namespace
}  // namespace tessary::store
