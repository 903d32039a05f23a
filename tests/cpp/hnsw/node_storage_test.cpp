/*
 * Checks how graph nodes are kept as fixed-size, 64-byte-aligned records, each with a neighbor
 * count, links, a vector, a slot and a level, along with the side data for norms, SQ8 codes and
 * upper-level links. Most cases build a storage, allocate nodes before writing to them, and read
 * the results back through the public accessors. The mapped cases first fill an owned storage,
 * write its bytes to a temporary file, and open them again read-only. Two kinds of failure are
 * told apart: broken invariants throw with an exact message, while bad input such as a wrong
 * dimension or segment layout comes back as an error value.
 */
#include "src/vector/hnsw/node_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::hnsw {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Ids = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

// Runs the statement in a lambda and passes only if it throws InvariantViolation with exactly this
// text, so changing a message means changing its test. The lambda captures by reference, so a test
// can inspect the same storage afterwards and see what the stopped call left behind.
#define EXPECT_STOPS_WITH(statement, text)                  \
  EXPECT_THAT([&] { statement; },                          \
              ::testing::ThrowsMessage<InvariantViolation>(::testing::StrEq(text)))

// Each element differs from its neighbors, so a shifted or swapped read shows up. For example,
// vec(3, 2.0f) gives about 2, 2.37 and 2.74.
std::vector<float> vec(std::size_t d, float base) {
  std::vector<float> v(d);
  for (std::size_t i = 0; i < d; ++i) v[i] = base + 0.37f * static_cast<float>(i);
  return v;
}

// A file in a fresh temporary folder, removed with the object.
class TempFile {
 public:
  // The stream is local, so it is flushed and closed when the constructor ends, before a caller
  // can map the path.
  explicit TempFile(const Bytes& content) : path_(dir_.file("nodes")) {
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_, whose initializer calls dir_.file(); members are initialized
  // in declaration order.
  test_support::TempDir dir_{"quorvex-node-storage"};
  std::string path_;
};

// A failed mapping is recorded as a test failure but does not end the test: the caller goes on
// with a default-constructed mapping.
ReadOnlyMapping map_bytes(const TempFile& file, std::uint64_t offset, std::size_t length) {
  auto mapped = ReadOnlyMapping::map_path(file.path(), offset, length);
  EXPECT_TRUE(mapped.has_value());
  return mapped ? std::move(*mapped) : ReadOnlyMapping();
}

// The offsets follow from the field sizes: 4 bytes of count, then 2 * m links of 4 bytes, then the
// vector at 4 bytes per dimension, or 1 with SQ8, then 5 bytes for slot and level. For m=16, d=128
// in floats: 4 + 128 = 132, 132 + 512 = 644, and 649 rounds up to 704. With m=2, d=11 in SQ8 the
// metadata starts at 31, so its offset need not be a multiple of 4.
TEST(NodeStorage, RecordLayout) {
  const struct {
    std::size_t m, d;
    bool sq8;
    std::size_t vector_offset, metadata_offset, node_size;
  } cases[] = {
      {16, 128, false, 132, 644, 704},
      {16, 128, true, 132, 260, 320},
      {16, 3, false, 132, 144, 192},
      {1, 1, false, 12, 16, 64},      // 16 + 5 rounds up to 64
      {2, 10, false, 20, 60, 128},    // 60 + 5 = 65 rounds up to 128
      {2, 11, true, 20, 31, 64},
  };
  for (const auto& c : cases) {
    const NodeStorage s = NodeStorage::create(c.d, c.m, 8, c.sq8);
    EXPECT_EQ(s.neighbors_offset(), 4u);
    EXPECT_EQ(s.vector_offset(), c.vector_offset);
    EXPECT_EQ(s.metadata_offset(), c.metadata_offset);
    EXPECT_EQ(s.node_size(), c.node_size);
    EXPECT_EQ(s.max_neighbors(), 2 * c.m);
    EXPECT_EQ(s.max_neighbors_upper(), c.m);
    EXPECT_EQ(s.capacity(), 0u);
    EXPECT_TRUE(s.is_empty());
  }
  // Four bytes per dimension already overflow a size_t here, so create itself stops, before a node
  // is requested.
  EXPECT_STOPS_WITH((void)NodeStorage::create(SIZE_MAX / 2, 16, 8), "Node storage layout overflow");
}

// The first allocation makes room for 64 records and the 65th node doubles that to 128. Filling
// exactly 64 puts the growth on one known call.
TEST(NodeStorage, GrowthKeepsRecordsByteForByte) {
  NodeStorage s = NodeStorage::create(3, 2, 8);
  for (std::uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(s.allocate_node(), i);
    s.set_slot(i, 1000 + i);
    s.set_level(i, static_cast<std::uint8_t>(i % 5));
    ASSERT_TRUE(s.set_vector(i, vec(3, static_cast<float>(i))).has_value());
    s.set_neighbors(i, Ids{i, i + 1, i + 2});
  }
  EXPECT_EQ(s.capacity(), 64u);
  const auto before = s.record_bytes();
  // A real copy, because growing may move the records and leave the earlier view pointing at freed
  // memory.
  const Bytes copy(before.begin(), before.end());
  EXPECT_EQ(s.allocate_node(), 64u);
  EXPECT_EQ(s.capacity(), 128u);
  const auto after = s.record_bytes();
  // The three-argument form compares just the 64 old records; the new view is one record longer.
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), after.begin()));
  // Checked after the growth, so the larger block must be 64-byte aligned as well.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.node_ptr(0)) % 64, 0u);
  // The new record is zero: no links, slot 0, level 0.
  EXPECT_EQ(s.neighbor_count(64), 0);
  EXPECT_TRUE(s.neighbors(64).empty());
  EXPECT_EQ(s.slot(64), 0u);
  EXPECT_EQ(s.level(64), 0);
  // Node 17 was written with slot 1000 + 17 and level 17 % 5 = 2.
  EXPECT_EQ(s.slot(17), 1017u);
  EXPECT_EQ(s.level(17), 2);
  EXPECT_THAT(s.vector(17), ElementsAreArray(vec(3, 17.0f)));
}

// A reserve grows to exactly the asked count, keeps every record, and
// leaves later allocations within it alone; asking for less changes nothing.
TEST(NodeStorage, ReserveGrowsToTheExactCount) {
  NodeStorage s = NodeStorage::create(3, 2, 8);
  for (std::uint32_t i = 0; i < 5; ++i) {
    s.allocate_node();
    ASSERT_TRUE(s.set_vector(i, vec(3, static_cast<float>(i))).has_value());
    s.set_neighbors(i, Ids{i + 1});
  }
  const auto before = s.record_bytes();
  const Bytes copy(before.begin(), before.end());
  // Asking for 10 or again for 1000 leaves the capacity at 1000, and 1001 adds exactly one record
  // instead of doubling.
  const struct {
    std::size_t asked, capacity;
  } steps[] = {{1000, 1000}, {10, 1000}, {1000, 1000}, {1001, 1001}};
  for (const auto& step : steps) {
    s.reserve(step.asked);
    EXPECT_EQ(s.capacity(), step.capacity) << step.asked;
    const auto after = s.record_bytes();
    // Comparing both ends also shows that record_bytes covers the five allocated nodes and not the
    // reserved capacity.
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), after.begin(), after.end()));
  }
  while (s.len() < 1001) s.allocate_node();
  EXPECT_EQ(s.capacity(), 1001u);
  EXPECT_EQ(s.neighbor_count(1000), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.node_ptr(0)) % 64, 0u);
  // Node number 1002 no longer fits, so ordinary growth takes over and doubles 1001 to 2002.
  s.allocate_node();
  EXPECT_EQ(s.capacity(), 2002u);
  // The size check comes before any change, so the refused reserve leaves the capacity at 2002.
  EXPECT_STOPS_WITH(s.reserve(SIZE_MAX / 4), "Node storage layout overflow");
  EXPECT_EQ(s.capacity(), 2002u);
}

// Records of a large reservation (zeroed by the pool in stretches) read as
// zero everywhere, up to the last byte of the last record.
TEST(NodeStorage, LargeReservationStartsZeroed) {
  NodeStorage s = NodeStorage::create(128, 16, 8);
  // Gives 41943 + 7 = 41950 nodes. At 704 bytes each that is about 29.5 million bytes, well above
  // the 16 MiB the test insists on below.
  const std::size_t nodes = (std::size_t{40} << 20) / 1000 + 7;
  s.reserve(nodes);
  while (s.len() < nodes) s.allocate_node();
  const auto bytes = s.record_bytes();
  ASSERT_GE(bytes.size(), std::size_t{16} << 20);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(bytes.size()));
}

// The first growth of storage with enormous records is refused before any
// allocation is attempted: 64 records either overflow a size_t or exceed
// what the allocator accepts.
TEST(NodeStorage, GrowthChecksTheByteSizeBeforeAllocating) {
  // Both sizes are fine for a single record, so create succeeds. With 2^58 dimensions a record
  // takes over 2^60 bytes and 64 of them overflow a size_t. With 2^55 the total is just over 2^63,
  // which fits a size_t but exceeds the largest ptrdiff_t.
  for (std::size_t d : {std::size_t{1} << 58, std::size_t{1} << 55}) {
    NodeStorage s = NodeStorage::create(d, 2, 8);
    EXPECT_STOPS_WITH(s.allocate_node(), "Node storage layout overflow");
    // The refused growth must not count the node, or later id checks would accept a record that
    // has no memory.
    EXPECT_EQ(s.len(), 0u);
    EXPECT_EQ(s.capacity(), 0u);
  }
}

// With m=16 a record holds 32 links. A full list fits, and one of 33 is refused before the stored
// list is touched.
TEST(NodeStorage, NeighborLists) {
  NodeStorage s = NodeStorage::create(4, 16, 8);
  s.allocate_node();
  Ids full(32);
  std::iota(full.begin(), full.end(), 100);
  s.set_neighbors(0, full);
  EXPECT_THAT(s.neighbors(0), ElementsAreArray(full));
  EXPECT_STOPS_WITH(s.set_neighbors(0, Ids(33, 1)), "Too many neighbors: 33 > 32");
  EXPECT_THAT(s.neighbors(0), ElementsAreArray(full));  // unchanged
  s.set_neighbors(0, Ids{7, 8});
  EXPECT_THAT(s.neighbors(0), ElementsAre(7, 8));
  // Ids beyond the new count keep their old bytes.
  std::uint32_t third = 0;
  // Reads the third id straight from the record: links are 4 bytes each, so it sits 8 bytes in.
  // The first list began 100, 101, 102, and the shorter write replaced just the first two ids.
  std::memcpy(&third, s.node_ptr(0) + s.neighbors_offset() + 8, 4);
  EXPECT_EQ(third, 102u);
  s.set_neighbors(0, Ids{});
  EXPECT_TRUE(s.neighbors_at_level_cow(0, 0).empty());
}

// A kept count tells how many ids of a node's list were selected, and 0 means unknown. It is tied
// to both the list and the vectors, so changing either must drop it.
TEST(NodeStorage, KeptCountsLastUntilTheListOrAVectorChanges) {
  NodeStorage s = NodeStorage::create(2, 4, 8);
  for (int i = 0; i < 4; ++i) {
    s.allocate_node();
    ASSERT_TRUE(s.set_vector(static_cast<std::uint32_t>(i), std::vector<float>{1.0f * i, 0.0f}).has_value());
  }
  const Ids list{1, 2, 3};
  // Remembered only for a count of 1 … the list's length.
  for (const std::size_t kept : {std::size_t{0}, std::size_t{4}}) {
    // The list has three ids, so 0 and 4 fall just outside the accepted range. Both are stored as
    // unknown and neither stops the program.
    s.set_selected_neighbors(0, list, kept);
    EXPECT_EQ(s.selection_kept(0), 0) << kept;
  }
  // Unlike the record accessors, this one answers 0 for an id past the end; the storage has just
  // four nodes.
  EXPECT_EQ(s.selection_kept(99), 0);
  s.set_selected_neighbors(0, list, 2);
  EXPECT_THAT(s.neighbors(0), ElementsAreArray(list));
  EXPECT_EQ(s.selection_kept(0), 2);

  // Each of these makes the count unknown; none changes the list's ids.
  struct Step {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; each gets the
    // storage as its argument.
    void (*forget)(NodeStorage&);
  };
  // The list writes repeat the same ids, and the vector write gives node 1 the value {1, 0} it
  // already has. The count is dropped because a write happened, with no comparison of old and new
  // content.
  const Step steps[] = {
      {"plain write of the list", [](NodeStorage& st) { st.set_neighbors(0, Ids{1, 2, 3}); }},
      {"write through the level form",
       [](NodeStorage& st) { st.set_neighbors_at_level(0, 0, Ids{1, 2, 3}); }},
      {"another vector for a linked node",
       [](NodeStorage& st) { ASSERT_TRUE(st.set_vector(1, std::vector<float>{1.0f, 0.0f}).has_value()); }},
      {"kept Cosine norms switched on", [](NodeStorage& st) { st.ensure_cosine_norms(); }},
      {"reorder", [](NodeStorage& st) { ASSERT_TRUE(st.reorder_bfs(0).has_value()); }},
      {"forget", [](NodeStorage& st) { st.forget_selections(); }},
  };
  for (const Step& step : steps) {
    // Set again for each step, since the previous one has just cleared it.
    s.set_selected_neighbors(0, list, 2);
    step.forget(s);
    EXPECT_EQ(s.selection_kept(0), 0) << step.name;
  }
  // The last node removed takes its count along; the others keep theirs.
  s.set_selected_neighbors(0, list, 1);
  // Node 3 is the last node, so the removal takes its count. When id 3 is handed out again it must
  // start as unknown and not inherit the old count of 1.
  s.set_selected_neighbors(3, Ids{0}, 1);
  s.remove_last_node();
  s.allocate_node();
  EXPECT_EQ(s.selection_kept(3), 0);
  EXPECT_EQ(s.selection_kept(0), 1);
}

// Level 0 lives in the node's record and the higher levels in a separate store. The level-based
// accessors choose between them, so the list written by set_neighbors is read back here as level
// 0.
TEST(NodeStorage, UpperLevels) {
  NodeStorage s = NodeStorage::create(2, 4, 8);
  s.allocate_node();
  s.allocate_node();
  s.set_neighbors(1, Ids{0});
  EXPECT_THAT(s.neighbors_at_level_cow(1, 0).ids(), ElementsAre(0));
  EXPECT_TRUE(s.neighbors_at_level_cow(1, 1).empty());

  // Writing level 2 first creates both levels 1 and 2, leaving level 1 empty. Id 5 is stored
  // although there are just two nodes: link targets are not checked here.
  s.set_neighbors_at_level(1, 2, Ids{0, 5});
  EXPECT_EQ(s.upper_neighbors().upper_level_count(1), 2u);
  EXPECT_TRUE(s.neighbors_at_level_cow(1, 1).empty());
  EXPECT_THAT(s.neighbors_at_level_cow(1, 2).ids(), ElementsAre(0, 5));
  EXPECT_TRUE(s.neighbors_at_level_cow(1, 3).empty());
  EXPECT_TRUE(s.neighbors_at_level_cow(1, 2).is_borrowed());

  s.allocate_upper_levels(1, 1);  // never shrinks
  EXPECT_EQ(s.upper_neighbors().upper_level_count(1), 2u);
  // Raising the node from two levels to three must keep the list already stored at level 2.
  s.allocate_upper_levels(1, 3);
  EXPECT_EQ(s.upper_neighbors().upper_level_count(1), 3u);
  EXPECT_THAT(s.neighbors_at_level_cow(1, 2).ids(), ElementsAre(0, 5));

  // Without an entry, or above the node's lists, the storage ignores writes.
  s.upper_neighbors().set_neighbors_at_level(0, 1, Ids{1});
  s.upper_neighbors().set_neighbors_at_level(1, 9, Ids{1});
  EXPECT_EQ(s.upper_neighbors().upper_level_count(0), 0u);
  EXPECT_EQ(s.upper_neighbors().nodes_with_upper(), 1u);

  // Taking the map leaves the store empty but usable, and putting it back restores the lists, so a
  // caller can rework them outside the storage.
  UpperNeighborMap taken = s.upper_neighbors().take_owned();
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(s.upper_neighbors().nodes_with_upper(), 0u);
  s.upper_neighbors().replace_owned(std::move(taken));
  EXPECT_THAT(s.neighbors_at_level_cow(1, 2).ids(), ElementsAre(0, 5));
}

// A node's floats read the same from its record and from an external row,
// and an id past the end stops the same way from either.
TEST(NodeStorage, VectorReadsEitherPlaceAndStopsPastTheEnd) {
  const auto row = std::make_shared<std::vector<float>>(vec(3, 2.0f));
  NodeStorage in_record = NodeStorage::create(3, 2, 8);
  NodeStorage external = NodeStorage::create(3, 2, 8);
  // Set before the first node is allocated, so that node's vector is read from the shared row from
  // the start.
  external.use_external_rows(row);
  for (auto [name, s] : {std::pair{"in record", &in_record}, std::pair{"external row", &external}}) {
    const std::uint32_t id = s->allocate_node();
    ASSERT_TRUE(s->set_vector(id, *row).has_value()) << name;
    EXPECT_THAT(s->vector(id), ElementsAreArray(*row)) << name;
    EXPECT_STOPS_WITH((void)s->vector(1), "Node ID 1 out of bounds (len=1)");
  }
  // Same address, not just equal values: the external storage hands out the shared row itself and
  // makes no copy.
  EXPECT_EQ(external.vector(0).data(), row->data());
}

// Id 2 is the first invalid one with two nodes, and 5 and 9 lie further out; reads and writes stop
// with the same wording. Calls that need SQ8 codes stop on a float storage even for the valid id
// 0.
TEST(NodeStorage, BrokenInvariantsStop) {
  NodeStorage s = NodeStorage::create(3, 2, 8);
  s.allocate_node();
  s.allocate_node();
  EXPECT_STOPS_WITH((void)s.node_ptr(5), "Node ID 5 out of bounds (len=2)");
  EXPECT_STOPS_WITH(s.set_slot(2, 1), "Node ID 2 out of bounds (len=2)");
  EXPECT_STOPS_WITH((void)s.neighbors(9), "Node ID 9 out of bounds (len=2)");
  EXPECT_STOPS_WITH((void)s.quantized_vector(0), "quantized_vector() only available in SQ8 mode");
  compression::QueryPrep prep;
  EXPECT_STOPS_WITH((void)s.distance_sq8(prep, 0), "quantized_vector() only available in SQ8 mode");

  // The reverse case: an SQ8 storage refuses to hand out a float view, even before training.
  // Callers must use get_dequantized, which returns its own values.
  NodeStorage q = NodeStorage::new_sq8(3, 2, 8);
  q.allocate_node();
  EXPECT_STOPS_WITH((void)q.get_vector_ref(0),
                    "get_vector_ref not supported for SQ8, use get_dequantized()");
  EXPECT_STOPS_WITH((void)q.vector(0), "get_vector_ref not supported for SQ8, use get_dequantized()");
}

TEST(NodeStorage, FloatVectorsAndNorms) {
  NodeStorage s = NodeStorage::create(3, 2, 8);
  for (int i = 0; i < 4; ++i) s.allocate_node();
  // A wrong dimension is reported as an error value and writes no norm, as the next check shows.
  EXPECT_EQ(s.set_vector(0, vec(4, 1.0f)).error(), "Vector dimension mismatch");
  EXPECT_TRUE(s.norms().empty());
  const std::vector<float> v = {1.5f, -2.0f, 0.1f};
  ASSERT_TRUE(s.set_vector(3, v).has_value());
  // Norms are extended with zeros up to the id.
  EXPECT_THAT(s.norms(), ElementsAre(0.0f, 0.0f, 0.0f, ::testing::_));
  // The norm must match to the last bit, so the expected value fixes the arithmetic: each square
  // is rounded to float before it is added, and the sum is rounded after each step, in element
  // order. Fusing or reordering these operations could change the last digit. For this vector the
  // result is about 6.26.
  float want = -0.0f;
  for (float x : v) want = static_cast<float>(static_cast<double>(want) + static_cast<float>(static_cast<double>(x) * x));
  EXPECT_EQ(s.get_norm(3), want);
  EXPECT_EQ(s.get_norm(4), std::nullopt);
  EXPECT_THAT(s.vector(3), ElementsAreArray(v));
  EXPECT_EQ(s.get_dequantized(3), v);
  // Prepared queries belong to SQ8, so a float storage returns none.
  EXPECT_EQ(s.prepare_query(v), std::nullopt);
}

// Until 256 vectors have arrived the floats wait in a training buffer. The 256th write learns the
// parameters, encodes the buffered vectors, fills norms and sums, and empties the buffer.
TEST(NodeStorage, Sq8TrainsOnThe256thVector) {
  const std::size_t d = 8;
  NodeStorage s = NodeStorage::new_sq8(d, 4, 8);
  // The fixed seed makes the generator deliver the same sequence on each run.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  std::vector<std::vector<float>> vectors(256, std::vector<float>(d));
  for (auto& v : vectors) {
    for (float& x : v) x = noise(rng);
  }
  for (std::uint32_t i = 0; i < 255; ++i) {
    ASSERT_EQ(s.allocate_node(), i);
    ASSERT_TRUE(s.set_vector(i, vectors[i]).has_value());
  }
  EXPECT_FALSE(s.sq8_trained());
  EXPECT_EQ(s.training_buffer().size(), 255 * d);
  EXPECT_EQ(s.get_dequantized(7), vectors[7]);  // exact before training
  // Node 255 has not been allocated or written yet, so there is nothing to return; this is an
  // empty result, not a stop.
  EXPECT_EQ(s.get_dequantized(255), std::nullopt);
  // The record's code area exists before training but is still zero, so it cannot be used for
  // distances yet.
  for (std::uint8_t code : s.quantized_vector(7)) EXPECT_EQ(code, 0);
  EXPECT_EQ(s.prepare_query(vectors[0]), std::nullopt);

  s.allocate_node();
  // This one call does the training, so the checks below cover nodes written long before it.
  ASSERT_TRUE(s.set_vector(255, vectors[255]).has_value());
  EXPECT_TRUE(s.sq8_trained());
  ASSERT_TRUE(s.sq8_params().has_value());
  EXPECT_TRUE(s.training_buffer().empty());
  EXPECT_EQ(s.norms().size(), 256u);
  EXPECT_EQ(s.sq8_sums().size(), 256u);
  const ScalarParams& params = *s.sq8_params();
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Encodes each original vector again with the learned parameters. The codes, norm and sum
    // stored during training must equal this result exactly.
    const auto q = params.quantize(vectors[i]);
    EXPECT_THAT(s.quantized_vector(i), ElementsAreArray(q.data));
    EXPECT_EQ(s.norms()[i], q.norm_sq);
    EXPECT_EQ(s.sq8_sums()[i], q.sum);
    EXPECT_EQ(s.get_dequantized(i), params.dequantize(q.data));
  }
  const auto prep = s.prepare_query(vectors[9]);
  ASSERT_TRUE(prep.has_value());
  const auto self = s.distance_sq8(*prep, 9);
  ASSERT_TRUE(self.has_value());
  // Encoding loses precision, so the distance of a vector to itself is merely close to zero. The
  // tolerance grows with the squared norm of the query.
  EXPECT_NEAR(*self, 0.0f, 0.05f * prep->norm_sq + 0.1f);
  EXPECT_EQ(s.distance_sq8(*prep, 256), std::nullopt);

  std::vector<float> out(3, -1.0f);
  // Results are written by position. Id 999 does not exist, so its entry keeps the -1 set
  // beforehand; callers must fill the output with a value they can recognize.
  s.distance_sq8_batch(*prep, Ids{9, 999, 10}, out);
  EXPECT_EQ(out[0], *self);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_EQ(out[2], s.distance_sq8(*prep, 10));

  // After training, set_vector quantizes directly.
  s.allocate_node();
  // The same values as node 3, so both records must get the same codes and sum: the parameters
  // stay fixed after training.
  ASSERT_TRUE(s.set_vector(256, vectors[3]).has_value());
  EXPECT_THAT(s.quantized_vector(256), ElementsAreArray(s.quantized_vector(3)));
  EXPECT_EQ(s.sq8_sums()[256], s.sq8_sums()[3]);
}

TEST(NodeStorage, FlushTrainsOnWhatIsBuffered) {
  NodeStorage s = NodeStorage::new_sq8(4, 4, 8);
  s.flush_sq8_training();  // empty buffer: nothing happens
  EXPECT_FALSE(s.sq8_trained());
  for (std::uint32_t i = 0; i < 10; ++i) {
    s.allocate_node();
    ASSERT_TRUE(s.set_vector(i, vec(4, static_cast<float>(i))).has_value());
  }
  // Ten vectors are far below the automatic threshold; flushing trains on them anyway, so a small
  // index can use SQ8 too.
  s.flush_sq8_training();
  EXPECT_TRUE(s.sq8_trained());
  EXPECT_EQ(s.norms().size(), 10u);
  EXPECT_TRUE(s.training_buffer().empty());
}

// A training failure changes nothing: the storage stays untrained and keeps
// its exact float vectors.
TEST(NodeStorage, Sq8TrainingFailureChangesNothing) {
  // One more than the 65,535 dimensions SQ8 accepts. Storing vectors still works, and the limit is
  // met only when the 256th write starts the training.
  const std::size_t d = 65536;
  NodeStorage s = NodeStorage::new_sq8(d, 2, 8);
  const std::vector<float> v(d, 0.5f);
  for (std::uint32_t i = 0; i < 255; ++i) {
    s.allocate_node();
    ASSERT_TRUE(s.set_vector(i, v).has_value());
  }
  s.allocate_node();
  auto result = s.set_vector(255, v);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "SQ8 quantization supports at most 65,535 dimensions");
  EXPECT_FALSE(s.sq8_trained());
  // 256 and not 255 vectors: the one whose write reported the error stays in the buffer and can
  // still be read.
  EXPECT_EQ(s.training_buffer().size(), 256 * d);
  EXPECT_TRUE(s.norms().empty());
  // Flushing retries the training and hits the same limit, but gives no error; sq8_trained is how
  // a caller can tell.
  s.flush_sq8_training();
  EXPECT_FALSE(s.sq8_trained());
  EXPECT_EQ(s.get_dequantized(255), v);
}

// Removal must clear everything held under the id, since the next allocation hands out the same
// one: the record, the upper lists and the buffered floats.
TEST(NodeStorage, RemoveLastNodeUndoesTheAllocation) {
  NodeStorage s = NodeStorage::new_sq8(2, 2, 8);
  for (std::uint32_t i = 0; i < 3; ++i) {
    s.allocate_node();
    ASSERT_TRUE(s.set_vector(i, vec(2, static_cast<float>(i))).has_value());
  }
  s.set_slot(2, 77);
  s.set_neighbors_at_level(2, 1, Ids{0});
  s.remove_last_node();
  EXPECT_EQ(s.len(), 2u);
  // Three vectors of two floats made six buffered values; dropping the last vector leaves four.
  EXPECT_EQ(s.training_buffer().size(), 4u);
  EXPECT_EQ(s.upper_neighbors().upper_level_count(2), 0u);
  EXPECT_EQ(s.allocate_node(), 2u);
  EXPECT_EQ(s.slot(2), 0u);
  ASSERT_TRUE(s.set_vector(2, vec(2, 9.0f)).has_value());
  EXPECT_EQ(s.get_dequantized(2), vec(2, 9.0f));
}

// Mapped storage

struct MappedFixture {
  NodeStorage owned = NodeStorage::create(3, 2, 8);
  // Held by pointer because the file can be written only after the constructor body has filled the
  // records.
  std::unique_ptr<TempFile> file;

  MappedFixture() {
    for (std::uint32_t i = 0; i < 5; ++i) {
      owned.allocate_node();
      owned.set_slot(i, 10 * i);
      owned.set_level(i, static_cast<std::uint8_t>(i));
      EXPECT_TRUE(owned.set_vector(i, vec(3, static_cast<float>(i))).has_value());
      // A ring in which each node links to the next two, so node 4 links to 0 and 1.
      owned.set_neighbors(i, Ids{(i + 1) % 5, (i + 2) % 5});
    }
    // The node area at a 64-byte offset, as in a segment file.
    Bytes content(64, 0xEE);
    const auto records = owned.record_bytes();
    content.insert(content.end(), records.begin(), records.end());
    file = std::make_unique<TempFile>(content);
  }

  // Passes on the layout of the owned storage, so the mapped one reads the records with the same
  // offsets. Each call makes its own mapping.
  Result<NodeStorage, std::string> load(std::size_t len) {
    return NodeStorage::from_mmap(map_bytes(*file, 64, owned.record_bytes().size()), len,
                                  owned.node_size(), owned.neighbors_offset(),
                                  owned.vector_offset(), owned.metadata_offset(), 3,
                                  owned.max_neighbors());
  }
};

TEST(NodeStorage, MappedRecordsReadInPlaceAndRefuseWrites) {
  MappedFixture f;
  auto loaded = f.load(5);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  NodeStorage& s = *loaded;
  EXPECT_TRUE(s.is_mmap());
  // The loader is given just the level 0 limit of 4 and takes half of it for the upper levels.
  EXPECT_EQ(s.max_neighbors_upper(), 2u);
  EXPECT_EQ(s.max_level(), 8);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.slot(i), 10 * i);
    EXPECT_EQ(s.level(i), i);
    EXPECT_THAT(s.vector(i), ElementsAreArray(vec(3, static_cast<float>(i))));
    EXPECT_THAT(s.neighbors(i), ElementsAre((i + 1) % 5, (i + 2) % 5));
  }
  EXPECT_TRUE(s.norms().empty());
  // Counts the mapped records alone: 5 * 64 = 320 bytes.
  EXPECT_EQ(s.memory_usage(), 5 * s.node_size());
  // Writing to read-only pages would crash the process, so each of these calls must stop with a
  // message before touching the memory.
  EXPECT_STOPS_WITH(s.allocate_node(), "Cannot grow mmap-backed storage");
  EXPECT_STOPS_WITH(s.set_slot(0, 1), "Cannot mutate mmap-backed storage");
  EXPECT_STOPS_WITH(s.set_neighbors(0, Ids{1}), "Cannot mutate mmap-backed storage");
  EXPECT_STOPS_WITH((void)s.set_vector(0, vec(3, 0.0f)), "Cannot mutate mmap-backed storage");
  EXPECT_STOPS_WITH(s.remove_last_node(), "Cannot mutate mmap-backed storage");
  EXPECT_STOPS_WITH((void)s.node_ptr(5), "Node ID 5 out of bounds (len=5)");
}

// The offsets come from a segment and decide where reads land, so the loader checks them against
// the record size and the mapping. The valid layout is node size 64 with links at 4, vector at 20
// and metadata at 32; each refused case changes one part of it.
TEST(NodeStorage, FromMmapChecksTheLayout) {
  MappedFixture f;
  const std::size_t size = f.owned.record_bytes().size();
  const std::size_t ns = f.owned.node_size();
  // Maps the file anew for each call, because from_mmap takes over the mapping it is given.
  auto try_load = [&](std::size_t len, std::size_t node_size, std::size_t nb, std::size_t vo,
                      std::size_t mo, std::size_t d, std::size_t max_nb) {
    return NodeStorage::from_mmap(map_bytes(*f.file, 64, size), len, node_size, nb, vo, mo, d,
                                  max_nb);
  };
  EXPECT_EQ(try_load(6, ns, 4, 20, 32, 3, 4).error(),
            "Invalid segment: len=6 * node_size=64 exceeds mmap.len()=320");
  EXPECT_EQ(try_load(SIZE_MAX, ns, 4, 20, 32, 3, 4).error(),
            "Invalid segment: len=18446744073709551615 * node_size=64 exceeds mmap.len()=320");
  EXPECT_EQ(try_load(5, ns, 64, 20, 32, 3, 4).error(),
            "Invalid segment: neighbors_offset 64 >= node_size 64");
  EXPECT_EQ(try_load(5, ns, 4, 64, 32, 3, 4).error(),
            "Invalid segment: vector_offset 64 >= node_size 64");
  // Fields that would leave the record, or be misaligned, are refused too.
  EXPECT_FALSE(try_load(5, ns, 4, 20, 60, 3, 4).has_value());   // slot and level past the end
  // Eight floats from offset 60 would end at 92, beyond the 64-byte record.
  EXPECT_FALSE(try_load(5, ns, 4, 60, 40, 8, 4).has_value());   // vector past the end
  // Twenty links from offset 4 would end at 84. The links are checked at their full capacity, not
  // at the count a record happens to hold.
  EXPECT_FALSE(try_load(5, ns, 4, 20, 32, 3, 20).has_value());  // links past the end
  // Links are read in place as 4-byte integers, so their offset must be a multiple of 4.
  EXPECT_FALSE(try_load(5, ns, 6, 20, 32, 3, 4).has_value());   // misaligned links
  EXPECT_TRUE(try_load(5, ns, 4, 20, 32, 3, 4).has_value());
  // With no records there is nothing to read, so zero sizes and offsets are accepted, although an
  // offset equal to the node size is refused above.
  EXPECT_TRUE(try_load(0, 0, 0, 0, 0, 3, 4).has_value());       // an empty node area
}

TEST(NodeStorage, MappedUpperRegion) {
  NodeStorage owned = NodeStorage::create(2, 3, 8);
  for (int i = 0; i < 4; ++i) owned.allocate_node();
  owned.set_neighbors_at_level(1, 1, Ids{0, 2});
  owned.set_neighbors_at_level(1, 2, Ids{3});
  owned.set_neighbors_at_level(3, 1, Ids{1, 2, 0});
  // The argument is the number of nodes to write entries for. Nodes 0 and 2 have no upper lists
  // but still get an entry, so an entry is found by id alone.
  const Bytes region = owned.upper_neighbors().serialize_region(4);
  // Header, four entries, then node 1's two lists and node 3's one list.
  ASSERT_EQ(region.size(), 16u + 4 * 16 + (4 + 8) + (4 + 4) + (4 + 12));
  // Zero nodes give no bytes at all, not even a header.
  EXPECT_EQ(NodeStorage::create(2, 3, 8).upper_neighbors().serialize_region(0), Bytes{});

  // Mapped at an aligned and at an odd address: lists are borrowed from the
  // map when aligned and copied otherwise, with the same content.
  Bytes content(1, 0);
  content.insert(content.end(), region.begin(), region.end());
  // The region is 116 bytes and starts at offset 1, so these three bytes move the second copy to
  // 120, a multiple of 4.
  content.insert(content.end(), 3, 0);
  content.insert(content.end(), region.begin(), region.end());
  TempFile file(content);
  for (std::uint64_t offset : {std::uint64_t{1}, std::uint64_t{4 + region.size()}}) {
    // Besides the mapping this takes the node count, the start of the lists (16 + 16 * 4 = 80),
    // the number of nodes with upper lists, and the longest list allowed.
    UpperNeighborsStorage mapped(UpperNeighborsMmap{map_bytes(file, offset, region.size()), 4,
                                                    16 + 16 * 4, 2, 3});
    EXPECT_TRUE(mapped.is_mmap());
    EXPECT_THAT(mapped.neighbors_at_level_cow(1, 1).ids(), ElementsAre(0, 2));
    EXPECT_THAT(mapped.neighbors_at_level_cow(1, 2).ids(), ElementsAre(3));
    EXPECT_THAT(mapped.neighbors_at_level_cow(3, 1).ids(), ElementsAre(1, 2, 0));
    EXPECT_EQ(mapped.neighbors_at_level_cow(1, 1).is_borrowed(), offset != 1);
    EXPECT_TRUE(mapped.neighbors_at_level_cow(1, 3).empty());
    EXPECT_TRUE(mapped.neighbors_at_level_cow(1, 0).empty());
    EXPECT_TRUE(mapped.neighbors_at_level_cow(0, 1).empty());
    EXPECT_EQ(mapped.upper_level_count(1), 2u);
    EXPECT_EQ(mapped.upper_level_count(4), 0u);
    EXPECT_EQ(mapped.nodes_with_upper(), 2u);
    // Writing a mapped store out again gives the same bytes, so a loaded region can be saved
    // unchanged.
    EXPECT_EQ(mapped.serialize_region(4), region);
    EXPECT_STOPS_WITH(mapped.allocate_upper_levels(0, 1), "Cannot mutate mmap-backed upper neighbors");
    EXPECT_STOPS_WITH(mapped.set_neighbors_at_level(1, 1, Ids{}), "Cannot mutate mmap-backed upper neighbors");
    EXPECT_STOPS_WITH((void)mapped.take_owned(), "Cannot take ownership of mmap-backed upper neighbors");
  }
}

// Malformed mapped regions read as empty lists, never as an error or a
// read outside the map.
TEST(NodeStorage, MalformedUpperRegionReadsEmpty) {
  NodeStorage owned = NodeStorage::create(2, 2, 8);
  for (int i = 0; i < 3; ++i) owned.allocate_node();
  // Creates an empty level 1 and a level 2 with two ids. The region is then 16 + 48 + 4 + 12 = 80
  // bytes.
  owned.set_neighbors_at_level(2, 2, Ids{0, 1});
  const Bytes region = owned.upper_neighbors().serialize_region(3);
  const std::size_t payload = 16 + 16 * 3;

  auto read = [&](const Bytes& bytes, std::size_t node_count, std::size_t max_upper,
                  std::uint32_t id, std::size_t level) {
    TempFile file(bytes);
    UpperNeighborsStorage mapped(
        UpperNeighborsMmap{map_bytes(file, 0, bytes.size()), node_count, payload, 1, max_upper});
    // The begin and end iterators come from two separate calls. They fit together because the
    // region is mapped at offset 0 with aligned lists, so both calls borrow the same bytes; a
    // copied list would give iterators into two different buffers. The ids are copied out before
    // the mapping is gone.
    return std::make_pair(Ids(mapped.neighbors_at_level_cow(id, level).ids().begin(),
                              mapped.neighbors_at_level_cow(id, level).ids().end()),
                          mapped.upper_level_count(id));
  };
  EXPECT_EQ(read(region, 3, 2, 2, 2).first, (Ids{0, 1}));
  // The entry of node 2 lies past the end of a cut region.
  const Bytes cut(region.begin(), region.begin() + 16 + 16 * 2 + 8);
  // The cut leaves 56 bytes, while node 2's entry covers bytes 48 to 63. An entry that is only
  // partly there counts as no levels.
  EXPECT_EQ(read(cut, 3, 2, 2, 2), std::make_pair(Ids{}, 0u));
  // Ids running past the end of the region.
  const Bytes short_payload(region.begin(), region.end() - 2);
  // Two bytes of the last id are gone. The whole list reads as empty, although its first id is
  // still complete.
  EXPECT_TRUE(read(short_payload, 3, 2, 2, 2).first.empty());
  // A count above the list capacity.
  EXPECT_TRUE(read(region, 3, 1, 2, 2).first.empty());
  // A payload offset far outside the region.
  Bytes far = region;
  // Changes the last of the eight offset bytes at the start of node 2's entry, which is the
  // highest one in little-endian order.
  far[16 + 16 * 2 + 7] = 0x7F;
  EXPECT_TRUE(read(far, 3, 2, 2, 1).first.empty());
  // An id whose entry offset would overflow.
  EXPECT_EQ(read(region, 3, 2, 0xFFFFFFFF, 1), std::make_pair(Ids{}, 0u));
}

TEST(ReadOnlyMapping, RangesAreChecked) {
  TempFile file(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Offset 3 is not a page boundary, which the system's mapping call requires, so the class has to
  // hide the difference and show exactly the four bytes asked for.
  auto inner = ReadOnlyMapping::map_path(file.path(), 3, 4);
  ASSERT_TRUE(inner.has_value());
  EXPECT_THAT(inner->bytes(), ElementsAre(4, 5, 6, 7));
  EXPECT_TRUE(inner->advise_random().has_value());
  EXPECT_TRUE(inner->advise_will_need().has_value());
  inner->advise_huge_pages();
  ReadOnlyMapping moved = std::move(*inner);
  // A moved-from mapping must report itself empty, so that just one object still refers to the
  // pages.
  EXPECT_EQ(inner->size(), 0u);
  EXPECT_THAT(moved.bytes(), ElementsAre(4, 5, 6, 7));

  // Bytes 6 to 9 would be needed, but the file has nine bytes and ends at index 8.
  EXPECT_FALSE(ReadOnlyMapping::map_path(file.path(), 6, 4).has_value());
  // Offset plus length wraps around to 1 here, so a plain comparison of the sum with the file size
  // would let it pass.
  EXPECT_FALSE(ReadOnlyMapping::map_path(file.path(), UINT64_MAX, 2).has_value());
  // A zero length gives an empty mapping even far past the end of the file, so empty sections need
  // no special case in callers.
  auto empty = ReadOnlyMapping::map_path(file.path(), 100, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto missing = ReadOnlyMapping::map_path(file.path() + ".missing", 0, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace quorvex::hnsw
