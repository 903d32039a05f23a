/*
 * Tests that a storage file's manifest survives encoding, decoding, rewriting and reopening, and
 * that damaged bytes are refused. The codec tests work on byte vectors alone and hold the deferred
 * decode, which needs a later fill to complete its maps, against the plain one. The rewrite tests
 * use a real file in a temporary directory: they pass a record source to write_vask_manifest, then
 * check the raw bytes, the manifest in memory or what a fresh open reads. An open VaskFile keeps
 * its file locked, so a test ends the earlier one, by scope or by assigning an error over it,
 * before it reopens the path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/codec.h"
#include "src/common/utf8.h"
#include "tests/cpp/vask/vask_test_util.h"

namespace quorvex::vask {
namespace {

using testing::Bytes;
using testing::Records;
using testing::TempDir;

// The second node fixes the last position checked below: its offset takes bytes 5 to 7, its length
// 3 is byte 8 and its type is byte 9.
TEST(ManifestCodec, RoundTripAndSegmentTypePositions) {
  VaskManifest m;
  m.nodes = {{8192, 10, SegmentType::IndexMetadata}, {16384, 3, SegmentType::MultiVectors}};
  m.max_node_id = 4;
  m.deleted = RoaringBitmap{1, 3};
  m.id_to_index = {{"a", 0}, {"b", 4}};
  m.index_to_id = {{0, "a"}, {4, "b"}};
  m.metadata = {{0, Bytes{'{', '}'}}};
  m.metadata_index = Bytes{1, 2};
  m.config = {{"count", 2}, {"dimensions", 300}};
  // Present but empty differs from absent: this field must come back as an empty byte string,
  // while multivec_offsets, which is not set here, must come back without a value.
  m.edge_store_bytes = Bytes{};
  auto bytes = m.encode();
  ASSERT_OK(bytes);
  // nodes: count 1 byte, then offset varint (8192 = 80 40), length, type position.
  EXPECT_EQ((*bytes)[0], 2);
  EXPECT_EQ((*bytes)[1], 0x80);
  EXPECT_EQ((*bytes)[2], 0x40);
  EXPECT_EQ((*bytes)[3], 10);
  EXPECT_EQ((*bytes)[4], 4);  // IndexMetadata
  EXPECT_EQ((*bytes)[9], 6);  // MultiVectors (16384 takes three varint bytes)
  auto back = VaskManifest::decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nodes, m.nodes);
  EXPECT_EQ(back->max_node_id, 4u);
  EXPECT_EQ(back->deleted, m.deleted);
  EXPECT_EQ(back->id_to_index, m.id_to_index);
  EXPECT_EQ(back->index_to_id, m.index_to_id);
  EXPECT_EQ(back->metadata, m.metadata);
  EXPECT_EQ(back->metadata_index, m.metadata_index);
  EXPECT_EQ(back->config, m.config);
  EXPECT_FALSE(back->multivec_offsets);
  EXPECT_EQ(back->edge_store_bytes, Bytes{});
  // Equal manifests encode to equal bytes.
  auto again = back->encode();
  ASSERT_OK(again);
  EXPECT_EQ(*again, *bytes);
  // Trailing bytes are ignored.
  Bytes longer = *bytes;
  longer.push_back(0xAB);
  EXPECT_TRUE(VaskManifest::decode(longer));
}

// Three of the cases damage the encoding of an empty manifest, in which byte 0 is the node count,
// byte 1 the prev_manifest tag, byte 2 max_node_id, byte 3 the bitmap's length and byte 4 the
// first byte of the bitmap.
TEST(ManifestCodec, DecodeErrors) {
  auto good = VaskManifest::new_manifest().encode();
  ASSERT_OK(good);
  struct Case {
    std::string name;
    Bytes bytes;
  };
  Bytes bad_option = *good;
  bad_option[1] = 2;  // prev_manifest tag
  // One node with offset 0 and length 0, then type position 8, which is one past the last variant.
  Bytes bad_type = {1, 0, 0, 8};
  // Ten bytes with the continuation bit set ask for an eleventh, but a 64-bit value needs at most
  // ten groups of seven bits.
  Bytes long_varint = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  VaskManifest with_id;
  with_id.id_to_index = {{"ab", 1}};
  auto id_bytes = with_id.encode();
  ASSERT_OK(id_bytes);
  Bytes bad_utf8 = *id_bytes;
  const auto pos = std::search(bad_utf8.begin(), bad_utf8.end(), std::begin("ab"), std::end("ab") - 1);
  ASSERT_NE(pos, bad_utf8.end());
  *pos = 0xFF;
  Bytes bad_bitmap = *good;
  bad_bitmap[4] = 0x77;  // inside the bitmap cookie
  std::vector<Case> cases = {
      {"empty", {}},
      {"truncated", Bytes(good->begin(), good->end() - 1)},
      {"option byte 2", bad_option},
      {"type index 8", bad_type},
      {"over-long varint", long_varint},
      {"not utf8", bad_utf8},
      {"bad bitmap", bad_bitmap},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(VaskManifest::decode(c.bytes)) << c.name;
  }
  // Index 7, the last variant, is accepted.
  Bytes last_type = {1, 0, 0, 7};
  // Drops the empty manifest's node count, since the one-node list above replaces it. What follows
  // is intact, so only the type position can decide the outcome.
  last_type.insert(last_type.end(), good->begin() + 1, good->end());
  auto decoded = VaskManifest::decode(last_type);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->nodes[0].segment_type, SegmentType::SparseVectors);
}

// The record sections of a manifest written by hand: ids, reverse ids and
// metadata, each with a key written twice, followed by the empty tail.
Bytes record_sections(const std::string& second_id, std::uint32_t metadata_count) {
  // A decode reads the fields by position, so these calls must keep the order of the format. Each
  // number and string length here takes one byte; the bitmap has its length at offset 3 and eight
  // bytes of content, so the id section starts at offset 12.
  codec::Encoder enc;
  enc.put_len(0);             // nodes
  enc.put_option_tag(false);  // prev_manifest
  enc.put_u32(0);             // max_node_id
  enc.put_bytes(RoaringBitmap().to_portable_bytes());
  enc.put_len(3);
  enc.put_str("a");
  enc.put_u32(0);
  // Written as bytes: a string would be refused here when it is not UTF-8.
  enc.put_bytes(Bytes(second_id.begin(), second_id.end()));
  enc.put_u32(1);
  enc.put_str("a");
  enc.put_u32(2);
  enc.put_len(2);
  enc.put_u32(0);
  enc.put_str("a");
  enc.put_u32(0);
  enc.put_str("z");
  // The count is written as given, but two entries follow in either case, so a count of 3 claims
  // one entry more than the section holds.
  enc.put_len(metadata_count);
  enc.put_u32(5);
  enc.put_bytes(Bytes{'1'});
  enc.put_u32(5);
  enc.put_bytes(Bytes{'2'});
  enc.put_option_tag(false);  // metadata index
  enc.put_len(0);             // config
  enc.put_option_tag(false);
  enc.put_option_tag(false);
  enc.put_option_tag(false);
  auto bytes = std::move(enc).finish();
  // GoogleTest's ASSERT macros return without a value, which a function returning Bytes cannot do.
  // The failure is recorded with EXPECT and the caller gets empty bytes.
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

TEST(ManifestCodec, RecordSectionsKeepTheLastEntryOfAKeyAndTheFirstError) {
  auto decoded = VaskManifest::decode(record_sections("b", 2));
  ASSERT_TRUE(decoded);
  // Later entries replace earlier ones: "a" goes from 0 to 2, slot 0 from "a" to "z", and the
  // metadata of slot 5 from '1' to '2'.
  const absl::flat_hash_map<std::string, std::uint32_t> ids = {{"a", 2}, {"b", 1}};
  const absl::flat_hash_map<std::uint32_t, std::string> reverse = {{0, "z"}};
  const absl::flat_hash_map<std::uint32_t, Bytes> metadata = {{5, Bytes{'2'}}};
  EXPECT_EQ(decoded->id_to_index, ids);
  EXPECT_EQ(decoded->index_to_id, reverse);
  EXPECT_EQ(decoded->metadata, metadata);

  // A damaged id before a short metadata section: the id's error, with its
  // offset in the whole manifest, as a front-to-back decode reports it.
  const std::string bad_id("\xFF", 1);
  // Offset 16 is the length byte of the second id: the id count is at 12, and the first entry
  // takes 13 to 15 for its length, its letter and its slot. The count of 3 adds a second fault
  // further on, so this also fixes which of the two is reported.
  const auto bad = VaskManifest::decode(record_sections(bad_id, 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "string at offset 16 is not valid UTF-8: " +
                                       find_utf8_error(bad_id)->to_string());
  // A metadata count above the entries written: the third entry is read
  // from the tail, and the tail then runs out at its end.
  const auto short_metadata = VaskManifest::decode(record_sections("b", 3));
  ASSERT_FALSE(short_metadata);
  EXPECT_EQ(short_metadata.error().message(), "unexpected end of input at offset 41: need 1 bytes, have 0");
}

// A store's open leaves the reverse ids and the metadata texts in the file's
// bytes: the deferred decode must accept and refuse exactly what the plain
// one does, with the same texts, and describe sections that fill the same
// maps.
TEST(ManifestCodec, DeferredRecordSectionsMatchThePlainDecode) {
  VaskManifest written;
  written.id_to_index = {{"a", 0}, {"b", 9}};
  written.index_to_id = {{0, "a"}, {9, "b"}};
  written.metadata = {{0, Bytes{'1'}}, {9, Bytes{'{', '}'}}};
  auto encoded = written.encode();
  ASSERT_OK(encoded);
  struct Case {
    std::string name;
    Bytes bytes;
    std::uint64_t reverse_slot_bound;
  };
  // The expected bound is the highest slot among the reverse ids plus one: slots 0 and 9 give 10,
  // slot 0 written twice gives 1, and no entries give 0. The last three cases fail to decode, so
  // their bound is not compared.
  const std::vector<Case> cases = {
      {"empty manifest", *VaskManifest::new_manifest().encode(), 0},
      {"two records", *encoded, 10},
      {"keys written twice", record_sections("b", 2), 1},
      {"damaged id", record_sections(std::string("\xFF", 1), 3), 0},
      {"short metadata section", record_sections("b", 3), 0},
      {"truncated", Bytes(encoded->begin(), encoded->end() - 1), 0},
  };
  for (const Case& c : cases) {
    const auto plain = VaskManifest::decode(c.bytes);
    DeferredRecordSections deferred;
    auto lazy = VaskManifest::decode_deferring_records(c.bytes, deferred);
    ASSERT_EQ(lazy.has_value(), plain.has_value()) << c.name;
    // When both decodes refuse the bytes, equal messages also mean equal offsets. There are no
    // maps to compare after that.
    if (!plain) {
      EXPECT_EQ(lazy.error().message(), plain.error().message()) << c.name;
      continue;
    }
    EXPECT_TRUE(lazy->index_to_id.empty()) << c.name;
    EXPECT_TRUE(lazy->metadata.empty()) << c.name;
    EXPECT_EQ(deferred.reverse_slot_bound, c.reverse_slot_bound) << c.name;
    // Until this call the two maps stay empty and their contents exist only in c.bytes, which must
    // therefore still be alive and unchanged. For keys written twice, the fill has to let the last
    // entry win just as the plain decode does.
    deferred.fill(*lazy);
    EXPECT_EQ(lazy->id_to_index, plain->id_to_index) << c.name;
    EXPECT_EQ(lazy->index_to_id, plain->index_to_id) << c.name;
    EXPECT_EQ(lazy->metadata, plain->metadata) << c.name;
    EXPECT_EQ(lazy->encode(), plain->encode()) << c.name;
  }
}

// The footer has 64 bytes, and the checksum in its last four covers the 60 before them, which is
// why the loop ends at 60.
TEST(ManifestFooter, EveryCoveredByteMatters) {
  const auto footer = VaskFooter::new_footer(8192, 9000);
  ASSERT_TRUE(footer.verify());
  const auto bytes = footer.to_bytes();
  for (std::size_t i = 0; i < 60; ++i) {
    auto flipped = bytes;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(VaskFooter::from_bytes(flipped).verify()) << i;
  }
  const Bytes manifest = {1, 2, 3, 4};
  const auto mh = ManifestHeader::new_header(manifest);
  EXPECT_TRUE(ManifestHeader::from_bytes(mh.to_bytes()).verify(manifest));
  // A flipped bit leaves the manifest's length as it was, so only the checksum in the manifest
  // header can reveal the change.
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    Bytes flipped = manifest;
    flipped[i] ^= 0x80;
    EXPECT_FALSE(mh.verify(flipped)) << i;
  }
}

// Blobs start at 8192, and each is padded to a multiple of 8192. An index of 8192 bytes ends at
// 16384 and the manifest starts there, while one more byte moves the manifest to 24576. Sizes 8192
// and 1 put the second blob at 16384 and the manifest again at 24576.
TEST(ManifestRewrite, LayoutWithoutAndWithBlobs) {
  struct Case {
    std::size_t hnsw;
    std::optional<std::size_t> multivec;
    std::uint64_t manifest_offset;
  };
  const std::vector<Case> cases = {{0, std::nullopt, 8192}, {8192, std::nullopt, 16384}, {8193, std::nullopt, 24576},
                                   {8192, 1, 24576}};
  for (const auto& c : cases) {
    TempDir dir;
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    Records records(2);
    records.set("a", {1, 2}, Json{{"x", 1}});
    const Bytes hnsw(c.hnsw, 0xAA);
    const Bytes multivec(c.multivec.value_or(0), 0xBB);
    CheckpointOptions options;
    if (c.hnsw > 0) options.hnsw_bytes = hnsw;
    if (c.multivec) options.multivec_bytes = multivec;
    ASSERT_OK(vf->write_vask_manifest(records.source, options));
    const Bytes file = testing::read_file(dir / "db.vask");
    const auto footer = VaskFooter::from_bytes(std::span(file).subspan(file.size() - 64));
    ASSERT_TRUE(footer.verify());
    EXPECT_EQ(footer.manifest_offset, c.manifest_offset) << c.hnsw;
    const std::uint32_t len = testing::le32(file, footer.manifest_offset);
    // The manifest is followed at once by the footer: 8 bytes for its header, its own length, then
    // 64 bytes. The total_len in the footer leaves out the footer itself.
    EXPECT_EQ(file.size(), footer.manifest_offset + 8 + len + 64);
    EXPECT_EQ(footer.total_len, file.size() - 64);
    // After a rewrite the page behind the header page is all zeros, whereas a newly created file
    // has its manifest there, at 4096.
    EXPECT_TRUE(std::all_of(file.begin() + 4096, file.begin() + 8192, [](auto b) { return b == 0; }));
    if (c.hnsw > 0) {
      EXPECT_EQ(file[8192], 0xAA);
      ASSERT_TRUE(vf->manifest().nodes.size() >= 1);
      EXPECT_EQ(vf->manifest().nodes[0], (NodeLocation{8192, static_cast<std::uint32_t>(c.hnsw), SegmentType::IndexMetadata}));
    }
    if (c.multivec) {
      EXPECT_EQ(vf->manifest().nodes[1].offset, 16384u);
      EXPECT_EQ(vf->manifest().nodes[1].segment_type, SegmentType::MultiVectors);
    }
    // The header page carries the count from before the rewrite.
    EXPECT_EQ(testing::le64(file, 12), 0u);
    // The count in memory is already 1 while the page on disk says 0, so the reopen below can get
    // its 1 only from the manifest.
    EXPECT_EQ(vf->header().count, 1u);

    // The comma operator runs the assignment first. Replacing the VaskFile with an error destroys
    // it and releases the lock; otherwise the open would be refused.
    auto reopened = (vf = make_error(IoError::unexpected_eof()), VaskFile::open(dir / "db"));
    ASSERT_OK(reopened);
    EXPECT_EQ(reopened->header().count, 1u);
    EXPECT_EQ(reopened->hnsw_index_bytes().has_value(), c.hnsw > 0);
    if (c.hnsw > 0) {
      EXPECT_EQ(*reopened->hnsw_index_bytes(), hnsw);
    }
  }
}

TEST(ManifestRewrite, ContentsAndConfiguration) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  Records records(2);
  // Each set takes the next slot: the first "a" gets 0, "b" gets 1 and the second "a" gets 2. That
  // is why "a" maps to 2 and max_node_id is 2, and why slot 0 is marked deleted with its metadata
  // left out of the manifest.
  records.set("a", {1, 2}, Json{{"k", 1}});
  records.set("b", {3, 4}, Json{{"k", 2}});
  records.set("a", {5, 6}, Json{{"k", 3}});  // slot 0 tombstoned, still has metadata
  ASSERT_OK(vf->put_config("segments_generation", 7));
  ASSERT_OK(vf->set_hnsw_params(16, 200, 64));
  ASSERT_OK(vf->set_metric(distance::Metric::Cosine));
  // The two entries get the timestamps 0 and 1, which makes the highest covered timestamp 1 below.
  ASSERT_OK(vf->log_delete("zzz"));
  ASSERT_OK(vf->log_delete("zzz"));
  const Bytes sparse = {9, 9};
  CheckpointOptions options;
  options.sparse_index_bytes = sparse;
  options.multivec_config = PersistedMuveraConfig{3, 4, 99, 16, std::nullopt, 2, std::nullopt};
  ASSERT_OK(vf->write_vask_manifest(records.source, options));

  const VaskManifest& m = vf->manifest();
  EXPECT_EQ(m.id_to_index.size(), 2u);
  EXPECT_EQ(m.id_to_index.at("a"), 2u);
  EXPECT_EQ(m.index_to_id.at(1), "b");
  EXPECT_EQ(m.max_node_id, 2u);
  EXPECT_TRUE(m.deleted.contains(0));
  EXPECT_FALSE(m.metadata.contains(0));
  EXPECT_EQ(m.metadata.at(2), (Bytes{'{', '"', 'k', '"', ':', '3', '}'}));
  EXPECT_EQ(m.sparse_index_bytes, sparse);
  EXPECT_EQ(m.config.at("count"), 2u);
  EXPECT_EQ(m.config.at("hnsw_ef_construction"), 200u);
  EXPECT_EQ(m.config.at("metric"), 1u);
  // The manifest names the log entries it covers by their epoch, 0, and their highest timestamp,
  // 1. The rewrite then empties the log and moves the epoch on to 1, which sets later entries
  // apart from the covered ones.
  EXPECT_EQ(m.config.at("manifest_wal_epoch"), 0u);
  EXPECT_EQ(m.config.at("manifest_wal_max_ts"), 1u);
  EXPECT_EQ(m.config.at("muvera_seed"), 99u);
  EXPECT_EQ(m.config.at("muvera_pool_factor"), 2u);
  // An optional setting without a value is stored as a missing key, and the reopened snapshot
  // below reads that back as unset.
  EXPECT_FALSE(m.config.contains("muvera_d_proj"));
  EXPECT_EQ(vf->wal_len(), 0u);
  EXPECT_EQ(vf->wal_truncation_epoch(), 1u);

  // A second rewrite with the log now empty drops "manifest_wal_max_ts".
  ASSERT_OK(vf->write_vask_manifest(records.source, {}));
  EXPECT_FALSE(vf->manifest().config.contains("manifest_wal_max_ts"));
  EXPECT_EQ(vf->manifest_wal_replay_cutoff(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{1, std::nullopt}));

  vf = make_error(IoError::unexpected_eof());
  auto reopened = VaskFile::open(dir / "db");
  ASSERT_OK(reopened);
  EXPECT_EQ(reopened->get_config("segments_generation"), 7u);
  EXPECT_EQ(reopened->header().hnsw_m, 16u);
  EXPECT_EQ(reopened->header().hnsw_ef_construction, 200u);
  EXPECT_EQ(reopened->header().hnsw_ef_search, 64u);
  EXPECT_EQ(reopened->metric(), distance::Metric::Cosine);
  const VaskSnapshot snap = reopened->load_persisted_snapshot_with_live_slots(std::nullopt);
  ASSERT_TRUE(snap.multivec_config);
  // The second rewrite was given no multivec_config, so these settings were carried over from the
  // configuration the first rewrite stored.
  EXPECT_EQ(*snap.multivec_config, (PersistedMuveraConfig{3, 4, 99, 16, std::nullopt, 2, std::nullopt}));
  EXPECT_EQ(snap.metadata.size(), 2u);
  EXPECT_TRUE(strict_equal(snap.metadata.at(1), Json{{"k", 2u}}));
}

TEST(ManifestRewrite, TooLargeManifestFailsBeforeTheFileIsTouched) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  const Bytes before = testing::read_file(dir / "db.vask");
  Records records(2);
  records.set("a", {1, 2});
  // Even an empty manifest is longer than 10 bytes, so this limit fails with one record and the
  // size check can be tested without building a manifest of 4 GiB. The message is the same as for
  // the real limit.
  vf->set_manifest_limit_for_testing(10);
  auto r = vf->write_vask_manifest(records.source, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Manifest data exceeds u32::MAX bytes");
  EXPECT_EQ(testing::read_file(dir / "db.vask"), before);
  EXPECT_TRUE(vf->has_storage_file());
}

TEST(ManifestRewrite, SettingsSurviveReopen) {
  TempDir dir;
  {
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    // 4294967296 is one more than 32 bits can hold. The refusal must leave the old dimensions in
    // place.
    auto overflow = vf->put_config("dimensions", 4294967296ull);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message, "dimensions overflow u32");
    EXPECT_EQ(vf->dimensions(), 2u);
    // The header takes its code from the low byte. 261 is 256 + 5, which is no known code and
    // falls back to F32; 257 is 256 + 1, which is Sq8. The full number is kept as well, so the
    // mode still reads 257, even after a reopen.
    ASSERT_OK(vf->put_config("quantization", 261));
    EXPECT_EQ(vf->header().quantization, QuantizationCode::F32);
    ASSERT_OK(vf->put_config("quantization", 257));
    EXPECT_EQ(vf->header().quantization, QuantizationCode::Sq8);
    EXPECT_EQ(vf->get_quantization_mode(), 257u);
    // Values beyond 32 bits are capped here, not refused as for the dimensions: 1 << 40 becomes
    // 0xFFFFFFFF, while 70000 fits and stays as it is.
    ASSERT_OK(vf->set_hnsw_params(70000, 1ull << 40, 5));
    EXPECT_EQ(vf->header().hnsw_m, 70000u);
    EXPECT_EQ(vf->header().hnsw_ef_construction, 0xFFFFFFFFu);
    auto checkpoint = vf->checkpoint();
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(checkpoint.error().message, "VaskFile::checkpoint requires a snapshot (use checkpoint_from_snapshot)");
    Records records(2);
    // A rewrite without any records is enough to store the settings. The end of the scope then
    // releases the lock for the open below.
    ASSERT_OK(vf->write_vask_manifest(records.source, {}));
  }
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  EXPECT_EQ(vf->header().hnsw_m, 70000u);
  EXPECT_EQ(vf->header().hnsw_ef_search, 5u);
  EXPECT_EQ(vf->get_quantization_mode(), 257u);
}

// An opened file reads its metadata in place from the mapped manifest; a
// rewrite unmaps it, so the texts must survive the rewrite that follows an
// open (and a second open after it) unchanged.
TEST(ManifestRewrite, MetadataReadInPlaceSurvivesARewriteAfterOpen) {
  TempDir dir;
  Records records(2);
  records.set("a", {1, 2}, Json{{"k", 1}});
  records.set("b", {3, 4}, std::nullopt);
  records.set("c", {5, 6}, Json{{"k", "x"}});
  {
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    ASSERT_OK(vf->write_vask_manifest(records.source, {}));
  }
  // Only slots 0 and 2 have metadata, as "b" was set without any. A failed ASSERT in here leaves
  // the lambda, not the test that calls it.
  const auto expect_metadata = [](const VaskFile& vf) {
    const VaskSnapshot snap = vf.load_persisted_snapshot_with_live_slots(std::nullopt);
    ASSERT_EQ(snap.metadata.size(), 2u);
    EXPECT_TRUE(strict_equal(snap.metadata.at(0), Json{{"k", 1u}}));
    EXPECT_TRUE(strict_equal(snap.metadata.at(2), Json{{"k", "x"}}));
  };
  {
    auto vf = VaskFile::open(dir / "db");
    ASSERT_OK(vf);
    // The bound counts slots and not texts: the highest slot is 2, so it is 3 although only two
    // records have metadata.
    EXPECT_EQ(vf->manifest_reverse_slot_bound(), 3u);
    expect_metadata(*vf);
    ASSERT_OK(vf->write_vask_manifest(records.source, {}));
    EXPECT_EQ(vf->manifest().metadata.size(), 2u);
    EXPECT_EQ(vf->manifest_reverse_slot_bound(), 3u);
    expect_metadata(*vf);
  }
  auto reopened = VaskFile::open(dir / "db");
  ASSERT_OK(reopened);
  expect_metadata(*reopened);
}

}  // namespace
}  // namespace quorvex::vask
