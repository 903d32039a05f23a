/*
 * Saves HNSW graphs to segment files, loads them back and checks that the loaded graph, its search
 * results and a second save match what was written. The failure tests start from a valid save,
 * compute where its sections lie and then patch, cut or rebuild the bytes before loading the
 * result. Those helpers measure positions with the version-3 layout, so they need the segment that
 * produced the bytes as well as the bytes themselves. Each test works in its own temporary
 * directory, and what the tests pass on is in-memory copies of file bytes rather than files shared
 * between them.
 */
#include "src/vector/hnsw/segment_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "src/common/invariant.h"
#include "src/vector/hnsw/layer_search.h"
#include "tests/cpp/hnsw/segment_file_test_util.h"

namespace quorvex::hnsw {
namespace {

using ::testing::HasSubstr;
using segment_persistence::load_mmap;
using segment_persistence::save;
using testing::expect_same_graph;
using testing::make_segment;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Vector length used outside the golden-header and damage tests, which use 4 to keep the bytes
// countable and the sweep short.
constexpr std::size_t FILE_DIM = 8;

// Appends the low byte first, so 0x01020304 becomes 04 03 02 01. Shifting, rather than copying
// memory, keeps the result the same whatever the byte order of the host.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes in place, low byte first, without changing the file length. The caller
// must make sure that at + 3 lies inside the buffer.
void set_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set_u64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Reads from the highest byte down, so each shift makes room for the next lower one: the bytes 2C
// 01 00 00 00 00 00 00 give 0x12C, which is 300. It is the inverse of put_u64 and set_u64.
std::uint64_t get_u64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[at + i];
  return v;
}

// Where the parts of a saved version-3 file lie.
struct Layout {
  // First byte of the node records, after the header and its zero padding.
  std::size_t data_offset = 0;
  // A length in bytes, not a position: node count times record size.
  std::size_t node_area = 0;
  // Position of the 8-byte length that precedes the auxiliary body. It is also the first byte
  // after the node records.
  std::size_t aux_len_at = 0;
  std::size_t aux_at = 0;
  std::size_t aux_len = 0;
  // Position of the 8-byte length that precedes the upper-neighbor region. The length is present
  // even when the region itself is empty.
  std::size_t region_len_at = 0;
  std::size_t region_at = 0;
  std::size_t region_len = 0;
};

// Walks the sections in file order, since each position depends on the length before it. The
// header and node sizes come from the segment, the two later lengths from the file, so the file
// must be an undamaged version-3 save of this same segment. Once bytes have been inserted or
// removed, the returned positions no longer apply.
Layout layout_of(const FrozenSegment& segment, const std::vector<std::uint8_t>& file) {
  Layout l;
  l.data_offset = segment_persistence::encode_header(segment.index(), segment.id()).size();
  l.node_area = segment.len() * segment.index().storage().node_size();
  l.aux_len_at = l.data_offset + l.node_area;
  l.aux_len = get_u64(file, l.aux_len_at);
  l.aux_at = l.aux_len_at + 8;
  l.region_len_at = l.aux_at + l.aux_len;
  l.region_len = get_u64(file, l.region_len_at);
  l.region_at = l.region_len_at + 8;
  return l;
}

// The same file with its auxiliary body replaced.
std::vector<std::uint8_t> with_body(const std::vector<std::uint8_t>& file, const Layout& l,
                                    const std::vector<std::uint8_t>& body) {
  // The old length field is dropped and written afresh for the new body. The tail copied below
  // starts at the region's own length field, so the region stays readable although it may move.
  std::vector<std::uint8_t> out(file.begin(), file.begin() + l.aux_len_at);
  put_u64(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), file.begin() + l.region_len_at, file.end());
  return out;
}

// An auxiliary body: full precision, untrained, no parameters, then the
// given counts (without values when `values` is false) and legacy zeros.
std::vector<std::uint8_t> body_with_counts(std::uint8_t mode, std::uint64_t norms,
                                           std::uint64_t sums, std::uint64_t codes,
                                           std::uint64_t meta, std::uint64_t originals) {
  // With no values behind the counts the body is 55 bytes: 3 + 8 + 8 for mode, two flags, norms
  // and sums, then 2 + 8 for the first legacy section, 2 + 8 + 8 for the second and 8 for the
  // originals. A count above zero therefore promises data that is not there.
  std::vector<std::uint8_t> b = {mode, 0, 0};
  put_u64(b, norms);
  put_u64(b, sums);
  b.insert(b.end(), {0, 0});
  put_u64(b, 0);
  b.insert(b.end(), {0, 0});
  put_u64(b, codes);
  put_u64(b, meta);
  put_u64(b, originals);
  return b;
}

// Searches every node's own vector; a damaged graph may answer badly but
// must never stop with a broken invariant.
void search_everything(const FrozenSegment& segment) {
  // The query length comes from the loaded index, so it matches whatever dimension that index
  // reports. The answers are discarded, and only an exception fails the test.
  const auto data = testing::clustered_vectors(6, segment.index().dimensions(), 99);
  for (const auto& q : data) {
    EXPECT_NO_THROW((void)segment.search(q, 5, 20));
    EXPECT_NO_THROW((void)segment.search_with_filter(q, 5, 20, [](std::uint32_t s) {
      return s % 3 == 0;
    }));
  }
}

// Spells the header out byte by byte, so a change of field order, width or padding shows up here
// even if saving and loading still agree with each other.
TEST(SegmentFile, GoldenHeaderBytes) {
  // 4 dimensions, m 16: vector_offset 132, metadata_offset 148, node_size 192.
  FrozenSegment segment = make_segment(3, 4, 5);
  // The entry point depends on how the levels were drawn, so it is read from the graph instead of
  // being written as a constant.
  const std::uint32_t ep = *segment.index().entry_point();
  // Eight bytes of magic, the version 3 in four, the segment id 5 in eight, and the flag 1 saying
  // that an entry point follows: 21 bytes.
  std::vector<std::uint8_t> expected = {'V', 'K', 'S', 'E', 'G', 0, 0, 0, 3, 0, 0, 0,
                                        5,   0,   0,   0,   0,   0, 0, 0, 1};
  put_u32(expected, ep);
  // The metric and the parameters are each stored behind a 4-byte length, here 1 and 9.
  put_u32(expected, 1);
  expected.push_back(0);  // L2
  put_u32(expected, 9);
  expected.insert(expected.end(), {16, 100, 0x3B, 0xAA, 0xB8, 0x3E, 42, 8, 0});
  // The fixed words close the header: 21 + 4 + 4 + 1 + 4 + 9 + 28 = 71 bytes.
  for (const std::uint32_t word : {3u, 192u, 4u, 132u, 148u, 4u, 32u}) put_u32(expected, word);
  ASSERT_EQ(expected.size(), 71u);
  // Zeros fill the header up to the next multiple of 64, so 71 becomes 128.
  expected.resize(128, 0);
  EXPECT_EQ(segment_persistence::encode_header(segment.index(), 5), expected);

  // Without an entry point the header is 4 bytes shorter and padded to 128
  // all the same.
  HNSWIndex empty = HNSWIndex::create(4, HNSWParams{}, Metric::L2).value();
  // 71 - 4 = 67 still rounds up to 128.
  EXPECT_EQ(segment_persistence::encode_header(empty, 0).size(), 128u);
}

TEST(SegmentFile, RoundTripsBitForBit) {
  struct Case {
    const char* name;
    std::size_t n;
    bool sq8;
    Metric metric;
    HNSWParams params;
  };
  HNSWParams flat;
  flat.ml = 1e-9f;  // every node on level 0
  const Case cases[] = {
      {"float L2", 300, false, Metric::L2, {}},
      {"float cosine", 200, false, Metric::Cosine, {}},
      {"float inner product", 200, false, Metric::InnerProduct, {}},
      {"trained SQ8", 600, true, Metric::L2, {}},
      {"all level 0", 100, false, Metric::L2, flat},
      {"empty", 0, false, Metric::L2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FrozenSegment segment = make_segment(c.n, FILE_DIM, 9, 3, c.sq8, c.metric, c.params);
    // Guards the case itself: with too few vectors to train, it would not exercise a trained file.
    if (c.sq8) {
      ASSERT_TRUE(segment.index().storage().sq8_trained());
    }
    ASSERT_TRUE(segment.save(dir / "segment_9.bin").has_value());
    // Saving goes through a temporary name and a rename, so after success only the final name may
    // remain.
    EXPECT_FALSE(std::filesystem::exists(dir / "segment_9.bin.tmp"));
    auto loaded = FrozenSegment::load_mmap(dir / "segment_9.bin");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->id(), 9u);
    // After loading, the generator stands at the seed, not at the state that building the graph
    // had advanced it to.
    EXPECT_EQ(loaded->index().rng_state(), c.params.seed);
    expect_same_graph(segment.index(), loaded->index());
    // An empty graph has no records to map, so the check is skipped for it.
    if (c.n > 0) {
      EXPECT_TRUE(loaded->index().storage().is_mmap());
    }

    // The sections must account for the whole file: starting from the header, the lengths found on
    // the way have to end exactly at the last byte.
    const auto file = read_file(dir / "segment_9.bin");
    const Layout l = layout_of(segment, file);
    EXPECT_EQ(l.data_offset % 64, 0u);
    // Without nodes above level 0 there are no upper links to store, so only the region's length
    // field remains.
    if (c.params.ml < 1e-3f || c.n == 0) {
      EXPECT_EQ(l.region_len, 0u);
    }
    EXPECT_EQ(file.size(), l.region_at + l.region_len);

    const auto queries = testing::clustered_vectors(8, FILE_DIM, 41);
    for (const auto& q : queries) {
      EXPECT_EQ(segment.search(q, 10, 40), loaded->search(q, 10, 40));
    }

    // Saving the mapped segment again gives the same bytes.
    ASSERT_TRUE(save(*loaded, dir / "again.bin").has_value());
    EXPECT_EQ(read_file(dir / "again.bin"), file);
  }
}

// Given the caller's rows, a loaded float graph reads them instead of the
// floats its file holds, keeping its own copy of a node whose row is
// missing or differs; an SQ8 graph stays mapped. Either way it searches and
// saves as the graph that was written.
TEST(SegmentFile, FloatGraphsLoadedWithRowsReadTheCallersRows) {
  struct Case {
    const char* name;
    std::size_t n;
    bool sq8;
    Metric metric;
  };
  const Case cases[] = {
      {"float L2", 300, false, Metric::L2},
      {"float cosine", 200, false, Metric::Cosine},
      {"float inner product", 200, false, Metric::InnerProduct},
      {"trained SQ8", 600, true, Metric::L2},
      {"empty", 0, false, Metric::L2},
  };
  // Some near the first node, some far into the graph.
  const std::set<std::uint32_t> missing = {3, 150};
  // Both sets have one index below 100 and one at or above 150, and the float cases have at least
  // 200 nodes, so each kind of exception occurs twice in them.
  const std::set<std::uint32_t> different = {5, 151};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const FrozenSegment segment = make_segment(c.n, FILE_DIM, 9, 3, c.sq8, c.metric);
    ASSERT_TRUE(segment.save(dir / "segment_9.bin").has_value());
    // Rows by slot (node i stands for slot 1000 + i), some missing and
    // some with another value.
    auto rows = std::make_shared<std::vector<std::vector<float>>>(testing::clustered_vectors(c.n, FILE_DIM, 3));
    // The rows are changed after the save, so graph and file still hold the first values. The
    // bound check lets the empty case through.
    for (const std::uint32_t i : different) {
      if (i < c.n) (*rows)[i][0] += 1.0f;
    }
    // Returning null reports a row as missing. A slot below 1000 would wrap to a huge unsigned
    // index and fail the size check, so it also yields null. The lambda holds a reference to the
    // vector, which must therefore outlive it.
    const segment_persistence::LoadRows source{rows, [&rows = *rows, &missing](std::uint32_t slot) -> const float* {
                                                 const std::uint32_t i = slot - 1000;
                                                 return i < rows.size() && !missing.contains(i) ? rows[i].data() : nullptr;
                                               }};
    auto loaded = load_mmap(dir / "segment_9.bin", &source);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    const NodeStorage& storage = loaded->index().storage();
    ASSERT_EQ(storage.len(), c.n);
    // Quantized records hold no floats that could be replaced by rows, so the source has no effect
    // there, and an empty graph has nothing to take from it.
    if (c.sq8 || c.n == 0) {
      EXPECT_EQ(storage.is_mmap(), c.n > 0);
      EXPECT_FALSE(storage.has_external_rows());
    } else {
      EXPECT_FALSE(storage.is_mmap());
      ASSERT_TRUE(storage.has_external_rows());
      for (std::uint32_t i = 0; i < c.n; ++i) {
        // The values must equal those saved for each node, including the four whose row is missing
        // or changed.
        const std::span<const float> kept = segment.index().storage().vector(i);
        ASSERT_TRUE(std::ranges::equal(storage.vector(i), kept)) << "node " << i;
        const bool own_copy = missing.contains(i) || different.contains(i);
        // Comparing addresses shows whose memory is read, which comparing values cannot: node 4
        // must point into the caller's row, while nodes 3 and 5 must point elsewhere.
        EXPECT_EQ(storage.vector(i).data() == (*rows)[i].data(), !own_copy) << "node " << i;
      }
      EXPECT_TRUE(std::ranges::equal(storage.norms(), segment.index().storage().norms()));
      for (std::uint32_t i = 0; i < c.n; ++i) {
        ASSERT_EQ(storage.slot(i), 1000 + i);
        ASSERT_EQ(storage.level(i), segment.index().storage().level(i));
        // Level 0 is included, so a node of level 2 has three lists compared.
        for (std::uint32_t l = 0; l <= storage.level(i); ++l) {
          ASSERT_TRUE(std::ranges::equal(storage.neighbors_at_level_cow(i, l).ids(),
                                         segment.index().storage().neighbors_at_level_cow(i, l).ids()))
              << "node " << i << " level " << l;
        }
      }
    }
    for (const auto& q : testing::clustered_vectors(8, FILE_DIM, 41)) {
      EXPECT_EQ(segment.search(q, 10, 40), loaded->search(q, 10, 40));
    }
    ASSERT_TRUE(save(*loaded, dir / "again.bin").has_value());
    // The changed rows must not leak into the new file, which has to carry the floats of the file
    // that was loaded.
    EXPECT_EQ(read_file(dir / "again.bin"), read_file(dir / "segment_9.bin"));
  }
}

// Builds the graph twice from equal inputs. Equal files need a repeatable build, down to level
// draws and link order, and a format that stores nothing that differs between runs.
TEST(SegmentFile, SameVectorsGiveIdenticalFiles) {
  TempDir dir;
  const FrozenSegment a = make_segment(512, FILE_DIM, 3, 11);
  const FrozenSegment b = make_segment(512, FILE_DIM, 3, 11);
  ASSERT_TRUE(save(a, dir / "a.bin").has_value());
  ASSERT_TRUE(save(b, dir / "b.bin").has_value());
  EXPECT_EQ(read_file(dir / "a.bin"), read_file(dir / "b.bin"));
}

TEST(SegmentFile, UntrainedSq8WithBufferedVectorsIsRefused) {
  TempDir dir;
  HNSWIndex index = HNSWIndex::new_with_sq8(FILE_DIM, HNSWParams{}, Metric::L2).value();
  const auto data = testing::clustered_vectors(10, FILE_DIM, 1);
  for (const auto& v : data) {
    // The vectors go straight into the storage, without being linked into the graph, because only
    // the waiting, not yet quantized vectors matter here.
    const std::uint32_t id = index.storage().allocate_node();
    ASSERT_TRUE(index.storage().set_vector(id, v).has_value());
  }
  // Ten vectors must be too few to trigger training, otherwise the refusal below would not be
  // reached.
  ASSERT_FALSE(index.storage().sq8_trained());
  const FrozenSegment segment(std::move(index), 1);
  const auto r = save(segment, dir / "segment_1.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<HNSWError::Storage>());
  // A refused save must leave neither the target nor a partial temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "segment_1.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "segment_1.bin.tmp"));
}

// The rename is the last step of a save, so this failure comes when the temporary file already
// exists and has to be removed again.
TEST(SegmentFile, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  std::filesystem::create_directories(dir / "segment_2.bin" / "keep");
  const FrozenSegment segment = make_segment(20, FILE_DIM, 2);
  const auto r = save(segment, dir / "segment_2.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().to_string(), HasSubstr("Storage error: Failed to rename segment file: "));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "segment_2.bin" / "keep"));
  EXPECT_FALSE(std::filesystem::exists(dir / "segment_2.bin.tmp"));
}

TEST(SegmentFile, FormatErrors) {
  TempDir dir;
  const FrozenSegment segment = make_segment(300, FILE_DIM, 4);
  ASSERT_TRUE(save(segment, dir / "good.bin").has_value());
  const auto good = read_file(dir / "good.bin");
  const Layout l = layout_of(segment, good);
  // The region cases below patch fields inside the region, so it must not be empty.
  ASSERT_GT(l.region_len, 0u);
  // Header positions with an entry point: n1 at 25, metric at 29, n2 at 30,
  // len 43, node_size 47, vector_offset 55, metadata_offset 59.

  struct Case {
    const char* name;
    // Called only when the case runs, so the damaged copies are not all held in memory at once.
    std::function<std::vector<std::uint8_t>()> make;
    std::string expected;  // the whole display text, or a prefix ending in "..."
  };
  // Each call patches a fresh copy, so no case sees the damage of another. The good bytes are
  // captured by reference and must outlive the table.
  const auto patched = [&](std::function<void(std::vector<std::uint8_t>&)> f) {
    return [&good, f] {
      auto b = good;
      f(b);
      return b;
    };
  };
  // Keeps the first n bytes and leaves the stored lengths as they were, so the loader finds less
  // data than the file announces.
  const auto cut = [&](std::size_t n) {
    return [&good, n] { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
  };
  // Header, records and region stay valid, so the error must come from reading the auxiliary body.
  const auto body = [&](std::vector<std::uint8_t> b) {
    return [&good, &l, b] { return with_body(good, l, b); };
  };
  const std::uint64_t cap = 1'000'000'000;
  // The end of the records equals the position of the auxiliary length. One byte less is the
  // longest file that still cuts into the node area.
  const std::size_t area_end = l.data_offset + l.node_area;
  const std::size_t need_region = l.region_at + l.region_len;
  // Many cases sit one past a limit: 4097 against 4096, entry point 300 when the ids run from 0 to
  // 299, 1 GiB + 1. The exact texts also show which check refused the file, so a case cannot pass
  // because of an unrelated error.
  const std::vector<Case> cases = {
      {"magic", patched([](auto& b) { b[0] = 'X'; }),
       "Storage error: Invalid segment magic: [88, 75, 83, 69, 71, 0, 0, 0]"},
      {"version 4", patched([](auto& b) { set_u32(b, 8, 4); }),
       "Storage error: Unsupported segment version: 4 (expected 1 or 3)"},
      {"version 0", patched([](auto& b) { set_u32(b, 8, 0); }),
       "Storage error: Unsupported segment version: 0 (expected 1 or 3)"},
      {"metric blob 4097", patched([](auto& b) { set_u32(b, 25, 4097); }),
       "Storage error: Distance function data too large: 4097 bytes (max 4096)"},
      {"params blob 4097", patched([](auto& b) { set_u32(b, 30, 4097); }),
       "Storage error: Params data too large: 4097 bytes (max 4096)"},
      {"metric index 3", patched([](auto& b) { b[29] = 3; }), "Serialization error: ..."},
      {"cut in header", cut(40), "IO error: failed to fill whole buffer"},
      {"cut in node area", cut(area_end - 1),
       fmt::format("Storage error: File too small: {} bytes, need {} bytes (data_offset={}, "
                   "data_size={})",
                   area_end - 1, area_end, l.data_offset, l.node_area)},
      {"cut in region", cut(need_region - 1),
       fmt::format("Storage error: File too small for upper-neighbor region: {} bytes, need {} "
                   "bytes",
                   need_region - 1, need_region)},
      {"storage mode 2", body({2, 0, 0}),
       "Storage error: Failed to deserialize auxiliary data: PQ storage mode is no longer "
       "supported"},
      {"storage mode 9", body({9, 0, 0}),
       "Storage error: Failed to deserialize auxiliary data: Invalid storage mode: 9"},
      {"body of one byte", body({0}),
       "Storage error: Failed to deserialize auxiliary data: Data too short: need 1 bytes at "
       "position 1, have 1"},
      {"norms cap + 1", body(body_with_counts(0, cap + 1, 0, 0, 0, 0)),
       "Storage error: Failed to deserialize auxiliary data: Norms length 1000000001 exceeds "
       "safety cap"},
      {"sums cap + 1", body(body_with_counts(0, 0, cap + 1, 0, 0, 0)),
       "Storage error: Failed to deserialize auxiliary data: SQ8 sums length 1000000001 exceeds "
       "safety cap"},
      {"codes cap + 1", body(body_with_counts(0, 0, 0, cap + 1, 0, 0)),
       "Storage error: Failed to deserialize auxiliary data: RaBitQ codes length 1000000001 "
       "exceeds safety cap"},
      {"metadata cap + 1", body(body_with_counts(0, 0, 0, 0, cap + 1, 0)),
       "Storage error: Failed to deserialize auxiliary data: RaBitQ metadata length 1000000001 "
       "exceeds safety cap"},
      {"originals cap + 1", body(body_with_counts(0, 0, 0, 0, 0, cap + 1)),
       "Storage error: Failed to deserialize auxiliary data: RaBitQ originals length 1000000001 "
       "exceeds safety cap"},
      {"partial norms", body(body_with_counts(0, 7, 0, 0, 0, 0)), "Storage error: ..."},
      {"auxiliary 1 GiB + 1", patched([&](auto& b) { set_u64(b, l.aux_len_at, (1ull << 30) + 1); }),
       "Storage error: Auxiliary data too large: 1073741825 bytes (max 1073741824)"},
      {"region 1 GiB + 1",
       patched([&](auto& b) { set_u64(b, l.region_len_at, (1ull << 30) + 1); }),
       "Storage error: Upper-neighbor region too large: 1073741825 bytes (max 1073741824)"},
      {"region version 2", patched([&](auto& b) { set_u32(b, l.region_at, 2); }),
       "Storage error: Failed to mmap upper-neighbor region: Unsupported upper-neighbor region "
       "version: 2"},
      {"region node count", patched([&](auto& b) { set_u64(b, l.region_at + 8, 299); }),
       "Storage error: Failed to mmap upper-neighbor region: Upper-neighbor node count mismatch: "
       "expected 300, got 299"},
      {"entry point out of range", patched([](auto& b) { set_u32(b, 21, 300); }),
       "Storage error: Invalid segment: entry point 300 out of range (len=300)"},
      {"metadata offset past record", patched([](auto& b) { set_u32(b, 59, 5000); }),
       "Storage error: Invalid segment: ..."},
      {"misaligned vector offset", patched([](auto& b) { set_u32(b, 55, 133); }),
       "Storage error: Invalid segment: ..."},
      {"huge node area", patched([](auto& b) {
         // The product of these two words is 0xFFFFFFFE00000001, which fits in 64 bits. In 32 bits
         // it would wrap to 1, and a file of this size would then appear large enough.
         set_u32(b, 43, 0xFFFFFFFF);
         set_u32(b, 47, 0xFFFFFFFF);
       }),
       "Storage error: File too small: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "bad.bin", c.make());
    const auto r = load_mmap(dir / "bad.bin");
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().to_string();
    // The three dots are removed and the rest must match the start of the text, so "Serialization
    // error: ..." leaves the detail after the colon open.
    if (c.expected.ends_with("...")) {
      EXPECT_THAT(text, ::testing::StartsWith(c.expected.substr(0, c.expected.size() - 3)));
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }

  // The largest accepted metric blob: the metric byte followed by padding.
  auto big = good;
  // The metric byte at 29 counts towards the blob, so 4095 bytes inserted at 30 make 4096.
  // Everything from the parameters on moves back by that amount.
  set_u32(big, 25, 4096);
  big.insert(big.begin() + 30, 4095, 0);
  // The header grew by 4095 bytes; restore the 64-byte padding.
  const std::size_t h = 71 + 4095;
  // Computed from the layout of the good file: the zeros between the end of its 71 header bytes
  // and its records.
  const std::size_t old_padding = l.data_offset - 71;
  big.erase(big.begin() + static_cast<std::ptrdiff_t>(h),
            big.begin() + static_cast<std::ptrdiff_t>(h + old_padding));
  // The header now ends at 4166, which is 6 past a multiple of 64, so 58 zeros bring the records
  // to 4224. The outer remainder gives 0 instead of 64 when the header already ends on a boundary.
  big.insert(big.begin() + static_cast<std::ptrdiff_t>(h), (64 - h % 64) % 64, 0);
  write_file(dir / "big.bin", big);
  const auto loaded = load_mmap(dir / "big.bin");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  expect_same_graph(segment.index(), loaded->index());

  EXPECT_TRUE(load_mmap(dir / "missing.bin").error().is<HNSWError::Io>());
}

TEST(SegmentFile, OptionalPartsThatOlderWritersLeftOut) {
  TempDir dir;
  const FrozenSegment segment = make_segment(300, FILE_DIM, 4);
  ASSERT_TRUE(save(segment, dir / "good.bin").has_value());
  const auto good = read_file(dir / "good.bin");
  const Layout l = layout_of(segment, good);

  // The saved body's common fields and first legacy section, without the
  // two later legacy sections (18 and 8 bytes as written): those are read
  // only when enough of the body remains.
  const std::vector<std::uint8_t> common(
      good.begin() + static_cast<std::ptrdiff_t>(l.aux_at),
      good.begin() + static_cast<std::ptrdiff_t>(l.aux_at + l.aux_len - 26));
  const auto plus = [&common](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> b = common;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // The second legacy section with nothing in it: 2 + 8 + 8 = 18 bytes.
  std::vector<std::uint8_t> rabitq = {0, 0};
  put_u64(rabitq, 0);
  put_u64(rabitq, 0);
  const struct {
    const char* name;
    std::vector<std::uint8_t> body;
  } cases[] = {
      {"first legacy section only", common},
      {"one stray byte", plus({7})},
      {"no originals", plus(rabitq)},
      {"seven stray bytes after the sections", [&] {
         auto b = plus(rabitq);
         // Seven bytes are one short of the 8-byte originals count, so they must be ignored rather
         // than reported as a truncated field.
         b.insert(b.end(), 7, 0);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "odd.bin", with_body(good, l, c.body));
    const auto loaded = load_mmap(dir / "odd.bin");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    expect_same_graph(segment.index(), loaded->index());
  }

  // Only a flag of exactly 1 announces an entry point.
  const FrozenSegment empty = make_segment(0, FILE_DIM, 2);
  ASSERT_TRUE(save(empty, dir / "empty.bin").has_value());
  auto bytes = read_file(dir / "empty.bin");
  // Byte 20 is the entry-point flag. If 2 were taken as "present", the four bytes of the metric
  // length would be read as a node id and each later field would be read from the wrong place.
  ASSERT_EQ(bytes[20], 0);
  bytes[20] = 2;
  write_file(dir / "flag.bin", bytes);
  const auto loaded = load_mmap(dir / "flag.bin");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->index().entry_point(), std::nullopt);
}

// Tests the accepted side of the limit. A length of exactly 1 GiB has to pass the cap and fail
// only at the next check, because the small file does not hold that much. The error text tells the
// two checks apart.
TEST(SegmentFile, UpperRegionOfExactlyOneGibIsNotRefusedByItsCap) {
  TempDir dir;
  const FrozenSegment segment = make_segment(300, FILE_DIM, 4);
  ASSERT_TRUE(save(segment, dir / "good.bin").has_value());
  auto bytes = read_file(dir / "good.bin");
  const Layout l = layout_of(segment, bytes);
  set_u64(bytes, l.region_len_at, 1ull << 30);
  write_file(dir / "bad.bin", bytes);
  const auto r = load_mmap(dir / "bad.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().to_string(), HasSubstr("File too small for upper-neighbor region"));
}

// Version-1 and version-2 files are built from a version-3 save: the same
// records, with the older header and body forms around them.
std::vector<std::uint8_t> older_version(const FrozenSegment& segment,
                                        const std::vector<std::uint8_t>& v3, std::uint32_t version) {
  // Needs a segment with an entry point, the L2 metric and default parameters, because the fixed
  // header length holds only for that combination.
  const Layout l = layout_of(segment, v3);
  const std::size_t header_len = 71;  // with an entry point, L2, default parameters
  std::vector<std::uint8_t> out(v3.begin(), v3.begin() + header_len);
  set_u32(out, 8, version);
  // Version 2 pads the header like version 3. Version 1 does not, so its records follow directly
  // at byte 71.
  if (version == 2) out.resize(l.data_offset, 0);
  out.insert(out.end(), v3.begin() + static_cast<std::ptrdiff_t>(l.data_offset),
             v3.begin() + static_cast<std::ptrdiff_t>(l.aux_len_at));
  // Version 1 ends with the records: no length field, no auxiliary body and no region.
  if (version == 1) return out;
  // Version 2: the common fields and legacy sections, then the upper links.
  std::vector<std::uint8_t> body(v3.begin() + static_cast<std::ptrdiff_t>(l.aux_at),
                                 v3.begin() + static_cast<std::ptrdiff_t>(l.aux_at + l.aux_len));
  const NodeStorage& s = segment.index().storage();
  // Nodes that exist only on level 0 are left out, and the list length becomes the entry count in
  // front of the links.
  std::vector<std::uint32_t> with_upper;
  for (std::uint32_t i = 0; i < s.len(); ++i) {
    if (s.upper_neighbors().upper_level_count(i) > 0) with_upper.push_back(i);
  }
  put_u64(body, with_upper.size());
  for (const std::uint32_t node : with_upper) {
    // One entry is the node id, its number of upper levels and, for each level from 1 up, two
    // bytes for the list length followed by the ids. A node with one upper level and two links
    // there takes 4 + 1 + 2 + 8 = 15 bytes.
    put_u32(body, node);
    const std::uint32_t levels = s.upper_neighbors().upper_level_count(node);
    body.push_back(static_cast<std::uint8_t>(levels));
    for (std::uint32_t level = 1; level <= levels; ++level) {
      const NeighborsCow list = s.neighbors_at_level_cow(node, level);
      body.push_back(static_cast<std::uint8_t>(list.size()));
      body.push_back(0);
      for (const std::uint32_t id : list) put_u32(body, id);
    }
  }
  // Written last because the length covers the upper links too. In this version they belong to the
  // auxiliary body and no separate region follows.
  put_u64(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(SegmentFile, ReadsVersionsOneAndTwo) {
  TempDir dir;
  const FrozenSegment segment = make_segment(300, FILE_DIM, 6);
  ASSERT_TRUE(save(segment, dir / "v3.bin").has_value());
  const auto v3 = read_file(dir / "v3.bin");

  write_file(dir / "v2.bin", older_version(segment, v3, 2));
  auto v2 = load_mmap(dir / "v2.bin");
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  expect_same_graph(segment.index(), v2->index());
  // The links come from entries of varying length inside the body, so they are held in memory and
  // not mapped.
  EXPECT_FALSE(v2->index().storage().upper_neighbors().is_mmap());

  // Version 1 has no padding: its records start at byte 71, which cannot be
  // mapped in place, and it carries no norms, SQ8 state or upper links.
  write_file(dir / "v1.bin", older_version(segment, v3, 1));
  auto v1 = load_mmap(dir / "v1.bin");
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  const NodeStorage& s = v1->index().storage();
  EXPECT_FALSE(s.is_mmap());
  EXPECT_FALSE(s.is_sq8());
  EXPECT_TRUE(s.norms().empty());
  EXPECT_EQ(s.upper_neighbors().nodes_with_upper(), 0u);
  // The records survive unchanged, including the level-0 links inside them, although they had to
  // be copied out of the file.
  EXPECT_TRUE(std::ranges::equal(s.record_bytes(), segment.index().storage().record_bytes()));
  EXPECT_EQ(v1->index().entry_point(), segment.index().entry_point());
  // Without upper links the answers may differ from those of the saved graph, so only the absence
  // of exceptions is required.
  search_everything(*v1);
}

TEST(SegmentFile, DamagedFilesLoadOrFailButNeverCrash) {
  // Thousands of rewrites: kept in memory where the system allows.
  TempDir dir("quorvex-segfiles", true);
  // Small graphs keep the sweep short: 40 nodes of 4 dimensions, with upper
  // levels, and a trained SQ8 graph.
  HNSWParams params;
  // Few links per node keep the records short, and the raised level factor gives even 30 or 40
  // nodes some upper levels, which the region check below relies on.
  params.m = 4;
  params.ef_construction = 16;
  params.ml = 0.9f;
  const FrozenSegment plain = make_segment(40, 4, 1, 5, false, Metric::L2, params);
  const FrozenSegment cosine = make_segment(30, 4, 1, 5, false, Metric::Cosine, params);
  const FrozenSegment quantized = make_segment(260, 4, 1, 5, true, Metric::L2, params);
  for (const FrozenSegment* segment : {&plain, &cosine, &quantized}) {
    ASSERT_TRUE(save(*segment, dir / "good.bin").has_value());
    const auto good = read_file(dir / "good.bin");
    ASSERT_GT(layout_of(*segment, good).region_len, 0u);
    // The quantized graph has far more nodes, so its bytes are sampled. A step of 11 shares no
    // factor with 8, so the samples still reach each byte position within 4-byte and 8-byte
    // fields.
    const std::size_t step = segment == &quantized ? 11 : 1;
    // Starts with an empty file and stops one byte short of the full one. A shortened file must be
    // refused at whatever point it was cut, since the stored lengths reach to its end.
    for (std::size_t n = 0; n < good.size(); n += step) {
      write_file(dir / "cut.bin", std::span(good).first(n));
      const auto r = load_mmap(dir / "cut.bin");
      ASSERT_FALSE(r.has_value()) << "cut at " << n;
    }
    for (std::size_t i = 0; i < good.size(); i += step) {
      // The first mask changes a value slightly, the second inverts the whole byte: 0x03 becomes
      // 0x02 and 0xFC. Small changes tend to slip past range checks, large ones tend to hit them.
      for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
        auto bad = good;
        bad[i] ^= mask;
        write_file(dir / "flip.bin", bad);
        const auto r = load_mmap(dir / "flip.bin");
        // Both outcomes are accepted. A flipped byte inside a vector, for example, still makes a
        // readable file, so a graph that loads is searched to show that its links and offsets can
        // be followed.
        if (r.has_value()) {
          SCOPED_TRACE(::testing::Message() << "byte " << i << " mask " << int(mask));
          search_everything(*r);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::hnsw
