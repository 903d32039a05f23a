/*
 * Tests the storage file from its path rules and byte layouts up to creating, opening and locking
 * it. The format tests hold the checksum, the header page and a new file against values worked out
 * independently or by hand. Several open tests assemble a file with build_file, vary one field and
 * compare the error or the settings that VaskFile::open gives. The end of a VaskFile releases its
 * lock, so a test closes a scope or overwrites the holder before it uses the path again, unless
 * the refusal itself is being tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include "tests/cpp/vask/vask_test_util.h"

namespace quorvex::vask {
namespace {

using testing::Bytes;
using testing::Records;
using testing::TempDir;

// The suffix is added unless the last component already has exactly the extension ".vask". Case
// counts, so "data.VASK" gets another one; a name whose only dot is its first character has no
// extension, so ".vask" does too; and a directory's suffix does not count for the file in it.
TEST(VaskPaths, StorageFileNameRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data.vask", "data.vask"},      {"data", "data.vask"},          {"data.txt", "data.txt.vask"},
      {"data.VASK", "data.VASK.vask"}, {".vask", ".vask.vask"},        {"dir/x.vask", "dir/x.vask"},
      {"..", "...vask"},               {"a.b.vask", "a.b.vask"},       {"vask", "vask.vask"},
      {"dir.vask/x", "dir.vask/x.vask"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(VaskFile::compute_vask_path(in).string(), want) << in;
  }
}

// The suffixes go onto the path as the caller wrote it. "data" and "data.vask" name the same
// storage file but different logs, so a database must be opened under the spelling it was created
// with to find its log.
TEST(VaskPaths, SideFilesAreNamedFromTheCallersPath) {
  EXPECT_EQ(VaskFile::compute_wal_path("data.vask").string(), "data.vask.wal");
  EXPECT_EQ(VaskFile::compute_wal_path("data").string(), "data.wal");
  EXPECT_EQ(wal::meta_path(VaskFile::compute_wal_path("db")).string(), "db.wal.meta");
  EXPECT_EQ(VaskFile::compute_vecs_path("db.vask").string(), "db.vask.vecs");
  EXPECT_EQ(VaskFile::compute_records_path("db").string(), "db.records");
}

// The checksum bit by bit, as zlib defines it.
std::uint32_t bitwise_crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(Crc32, MatchesTheBitwiseDefinitionAtEveryLengthOffsetAndSplit) {
  // Large enough for the longest input at the highest offset: 3 + 4096 = 4099 bytes.
  std::vector<std::uint8_t> bytes(4'100);
  std::uint32_t state = 12345;
  for (std::uint8_t& b : bytes) {
    // A fixed seed gives the same bytes in each run, so a failure can be repeated. The top byte of
    // the state is used because the low bits of such a generator repeat after short periods.
    state = state * 1'103'515'245u + 12'345u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  // Around the 16- and 64-byte blocks that are folded at once, at offsets
  // that leave the input unaligned.
  for (const std::size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 191, 1'000, 4'096}) {
    for (const std::size_t offset : {0, 1, 3}) {
      const auto input = std::span<const std::uint8_t>(bytes).subspan(offset, length);
      const std::uint32_t expected = bitwise_crc32(input);
      EXPECT_EQ(crc32_of(input), expected) << length << " at " << offset;
      // Extending a finished checksum must equal one pass over the whole input. Splits at 0 and at
      // the full length make one of the two parts empty, which must change nothing.
      for (const std::size_t split : {std::size_t{0}, length / 3, length}) {
        EXPECT_EQ(crc32_extend(crc32_of(input.first(split)), input.subspan(split)), expected)
            << length << " at " << offset << " split " << split;
      }
    }
  }
}

TEST(VaskHeaderBytes, LayoutAndByteReadings) {
  VaskHeader h;
  // Four different bytes make a wrong byte order visible; on disk the lowest, 0x04, comes first.
  h.dimensions = 0x01020304;
  h.count = 5;
  h.entry_point = 9;
  h.quantization = QuantizationCode::Sq8;
  h.metric = distance::Metric::InnerProduct;
  h.hnsw_m = 7;
  const auto page = h.to_bytes();
  EXPECT_EQ(std::string(page.begin(), page.begin() + 4), "VASK");
  EXPECT_EQ(get_le16(page.data() + 4), 1);
  EXPECT_EQ(get_le32(page.data() + 8), 0x01020304u);
  EXPECT_EQ(get_le64(page.data() + 12), 5u);
  EXPECT_EQ(page[20], 1);
  EXPECT_EQ(page[21], 2);
  EXPECT_EQ(get_le32(page.data() + 24), 7u);
  EXPECT_EQ(get_le64(page.data() + 40), 9u);
  for (std::size_t i = 48; i < page.size(); ++i) ASSERT_EQ(page[i], 0) << i;
  auto back = VaskHeader::from_bytes(page);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);

  // Codes that name no known quantization or metric are not errors: 7 is read as F32 and 9 as L2.
  // Only the damaged magic further down makes the same page fail.
  auto odd = page;
  odd[20] = 7;
  odd[21] = 9;
  back = VaskHeader::from_bytes(odd);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->quantization, QuantizationCode::F32);
  EXPECT_EQ(back->metric, distance::Metric::L2);

  odd[0] = 'X';
  back = VaskHeader::from_bytes(odd);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "Invalid magic bytes");
  EXPECT_EQ(back.error().kind(), IoErrorKind::InvalidData);
}

TEST(VaskCreate, NewFileGolden) {
  TempDir dir;
  const auto path = dir / "db";
  {
    auto vf = VaskFile::create(path, 3);
    ASSERT_OK(vf);
    EXPECT_EQ(vf->config().size(), 1u);
    EXPECT_EQ(vf->get_config("dimensions"), 3u);
    EXPECT_FALSE(vf->is_mapped());
  }
  const Bytes file = testing::read_file(dir / "db.vask");
  // A new file stores the plain empty manifest, without the "dimensions" entry that config() shows
  // in memory. The 3 seen after reopening therefore comes from the header page.
  auto manifest = VaskManifest::new_manifest().encode();
  ASSERT_TRUE(manifest);
  // Header page, 8 bytes for the manifest's length and checksum, the 20 bytes of an empty manifest
  // and the footer: 4096 + 8 + 20 + 64 = 4188.
  const std::size_t expected = 4096 + 8 + manifest->size() + 64;
  EXPECT_EQ(expected, 4188u);
  ASSERT_EQ(file.size(), expected);

  VaskHeader header;
  header.dimensions = 3;
  const auto page = header.to_bytes();
  EXPECT_TRUE(std::equal(page.begin(), page.end(), file.begin()));
  EXPECT_EQ(testing::le32(file, 4096), manifest->size());
  EXPECT_EQ(testing::le32(file, 4100), crc32_of(*manifest));
  EXPECT_TRUE(std::equal(manifest->begin(), manifest->end(), file.begin() + 4104));
  const auto footer = VaskFooter::from_bytes(std::span(file).subspan(file.size() - 64));
  EXPECT_TRUE(footer.verify());
  EXPECT_EQ(footer.magic, 0x0DEDB002u);
  EXPECT_EQ(footer.version, 1u);
  EXPECT_EQ(footer.manifest_offset, 4096u);
  EXPECT_EQ(footer.total_len, file.size() - 64);
  // The footer starts with its magic, lowest byte first, so 0x0DEDB002 appears as 02 B0 ED 0D.
  EXPECT_EQ(file[file.size() - 64], 0x02);
  EXPECT_EQ(file[file.size() - 63], 0xB0);
  EXPECT_EQ(file[file.size() - 62], 0xED);
  EXPECT_EQ(file[file.size() - 61], 0x0D);
  EXPECT_TRUE(std::filesystem::exists(dir / "db.wal"));
  EXPECT_TRUE(std::filesystem::exists(dir / "db.wal.meta"));

  auto reopened = VaskFile::open(path);
  ASSERT_OK(reopened);
  EXPECT_EQ(reopened->dimensions(), 3u);
  EXPECT_EQ(reopened->header().hnsw_m, 16u);
  EXPECT_EQ(reopened->header().hnsw_ef_construction, 100u);
  EXPECT_TRUE(reopened->is_mapped());
}

// A log left beside a lost storage file holds acknowledged writes.
TEST(VaskCreate, KeepsTheLogsEntries) {
  TempDir dir;
  {
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    ASSERT_OK(vf->log_delete("x"));
  }
  std::filesystem::remove(dir / "db.vask");
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  EXPECT_EQ(vf->wal_len(), 1u);
}

// Two processes that both saw no database at a path: the later creation
// finds the earlier one's complete file under the lock and leaves it, and
// its log, as they are. A file shorter than a new one is what a creation
// stopped by a crash left, and is made anew.
TEST(VaskCreate, LeavesADatabaseCreatedMeanwhile) {
  TempDir dir;
  {
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    ASSERT_OK(vf->log_delete("x"));
  }
  const Bytes before = testing::read_file(dir / "db.vask");
  // Asks for 3 dimensions so that an overwritten file would show: the reopen below must still find
  // 2, along with the one log entry.
  const auto again = VaskFile::create(dir / "db", 3);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), CREATED_MEANWHILE_MESSAGE);
  EXPECT_EQ(testing::read_file(dir / "db.vask"), before);
  {
    auto reopened = VaskFile::open(dir / "db");
    ASSERT_OK(reopened);
    EXPECT_EQ(reopened->dimensions(), 2u);
    EXPECT_EQ(reopened->wal_len(), 1u);
  }

  // One byte short of a new file is enough to count as an unfinished creation, so this create
  // succeeds and its 3 dimensions take effect.
  std::filesystem::resize_file(dir / "db.vask", VaskFile::new_file_size() - 1);
  auto remade = VaskFile::create(dir / "db", 3);
  ASSERT_OK(remade);
  EXPECT_EQ(remade->dimensions(), 3u);
}

// A storage file with the manifest right after the header page, for the
// open checks.
Bytes build_file(const Bytes& manifest, std::optional<std::uint32_t> length_override = {},
                 std::optional<std::uint64_t> offset_override = {}) {
  Bytes file(4096);
  const auto page = VaskHeader{}.to_bytes();
  std::copy(page.begin(), page.end(), file.begin());
  ManifestHeader mh = ManifestHeader::new_header(manifest);
  // Only the length is replaced and the checksum stays that of the real manifest. An open checks
  // the length against the file first, so that is the error it reports.
  if (length_override) mh.length = *length_override;
  const auto mhb = mh.to_bytes();
  file.insert(file.end(), mhb.begin(), mhb.end());
  file.insert(file.end(), manifest.begin(), manifest.end());
  // The footer is computed after the offset is chosen, so its own checksum is right even for a bad
  // offset. Without that an open would stop at the footer and not reach the manifest checks.
  const auto footer = VaskFooter::new_footer(offset_override.value_or(4096), file.size()).to_bytes();
  file.insert(file.end(), footer.begin(), footer.end());
  return file;
}

Bytes encoded(const VaskManifest& m) {
  auto bytes = m.encode();
  // Records a failure without ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

TEST(VaskOpen, FailureTexts) {
  const Bytes good = build_file(encoded(VaskManifest::new_manifest()));
  struct Case {
    std::string name;
    Bytes file;
    std::string message;
  };
  std::vector<Case> cases;
  // The smallest size that can hold the header page and a footer is 4096 + 64 = 4160, and this is
  // one byte less.
  cases.push_back({"4159 bytes", Bytes(4159, 0), "Invalid or missing VaskFooter. Legacy V1 files are no longer supported."});
  {
    Bytes f = good;
    // Ten bytes from the end is byte 54 of the footer, inside the 60 bytes its checksum covers.
    f[f.size() - 10] ^= 1;
    cases.push_back({"footer crc", f, "Invalid or missing VaskFooter. Legacy V1 files are no longer supported."});
  }
  {
    Bytes f = good;
    f[0] = 'W';
    cases.push_back({"magic", f, "Invalid magic bytes"});
  }
  // The offset is 2^64 - 4, so adding the 8 bytes of the manifest header wraps around to 4. The
  // next case, 1 << 20, does not wrap and merely lies beyond the end of the file.
  cases.push_back({"offset overflow", build_file(encoded(VaskManifest::new_manifest()), {}, ~0ull - 3),
                   "Manifest offset overflow"});
  cases.push_back({"header out of bounds", build_file(encoded(VaskManifest::new_manifest()), {}, 1u << 20),
                   "Manifest header out of bounds"});
  cases.push_back({"length out of bounds", build_file(encoded(VaskManifest::new_manifest()), 1u << 20),
                   "Manifest data out of bounds"});
  {
    Bytes f = good;
    // The manifest starts at 4104, behind the header page and its own 8-byte header. Changing its
    // third byte leaves its length and the footer valid, so only the manifest's checksum fails.
    f[4104 + 2] ^= 0x40;
    cases.push_back({"manifest crc", f, "Manifest CRC mismatch - data may be corrupted"});
  }
  // The single byte announces five nodes and none follow. Length and checksum are right for it, so
  // the failure comes from the decode; the detail behind the prefix is not compared.
  cases.push_back({"decode", build_file(Bytes{5}),
                   "Failed to decode manifest: "});
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_file(dir / "db.vask", c.file);
    auto vf = VaskFile::open(dir / "db");
    ASSERT_FALSE(vf) << c.name;
    EXPECT_EQ(vf.error().kind(), IoErrorKind::InvalidData) << c.name;
    if (c.name == "decode") {
      EXPECT_THAT(vf.error().message(), ::testing::StartsWith(c.message)) << c.name;
    } else {
      EXPECT_EQ(vf.error().message(), c.message) << c.name;
    }
    // Nothing changed on disk (no log files left behind either), and the
    // lock was released.
    EXPECT_EQ(testing::read_file(dir / "db.vask"), c.file) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "db.wal")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "db.wal.meta")) << c.name;
    // The file is still bad, so this open fails as well. What counts is that it does not fail for
    // the lock, which the first attempt must have given up.
    auto again = VaskFile::open(dir / "db");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message(), LOCKED_MESSAGE) << c.name;
  }
}

TEST(VaskOpen, TornLogTailIsCutOnlyByASuccessfulOpen) {
  TempDir dir;
  Bytes log;
  {
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    ASSERT_OK(vf->log_delete("kept"));
    log = testing::read_file(dir / "db.wal");
  }
  Bytes torn = log;
  torn.insert(torn.end(), log.begin(), log.end() - 2);  // a second entry cut short
  testing::write_file(dir / "db.wal", torn);
  const Bytes meta = testing::read_file(dir / "db.wal.meta");
  const Bytes good = testing::read_file(dir / "db.vask");
  Bytes damaged = good;
  // Damages the first byte of the manifest, so the open fails while the log has a torn tail. The
  // log and its meta file must then stay byte for byte as they were.
  damaged[4096 + 8] ^= 0x01;
  testing::write_file(dir / "db.vask", damaged);

  auto failed = VaskFile::open(dir / "db");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Manifest CRC mismatch - data may be corrupted");
  EXPECT_EQ(testing::read_file(dir / "db.wal"), torn);
  EXPECT_EQ(testing::read_file(dir / "db.wal.meta"), meta);

  testing::write_file(dir / "db.vask", good);
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  EXPECT_EQ(vf->wal_len(), 1u);
  EXPECT_EQ(testing::read_file(dir / "db.wal"), log);
  // Appending after the repair shows that the tail is really gone: the new entry must be read back
  // as the second one, directly behind "kept".
  ASSERT_OK(vf->log_delete("next"));
  auto entries = vf->pending_wal_entries();
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(wal::parse_wal_delete((*entries)[1].data)->id, "next");
}

TEST(VaskOpen, MissingFileIsTheOsError) {
  TempDir dir;
  auto vf = VaskFile::open(dir / "nothing");
  ASSERT_FALSE(vf);
  EXPECT_EQ(vf.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(vf.error().os_code(), ENOENT);
}

TEST(VaskOpen, SmallestFileAndUncheckedFooterVersion) {
  TempDir dir;
  // 4160 bytes: the header page and a footer, whose manifest offset then
  // points at the footer itself; the size and footer checks pass.
  Bytes f(4096);
  const auto page = VaskHeader{}.to_bytes();
  std::copy(page.begin(), page.end(), f.begin());
  VaskFooter footer = VaskFooter::new_footer(4096, 4096);
  footer.version = 9;
  auto fb = footer.to_bytes();
  // The version lies in the part the checksum covers, so the checksum has to be renewed after the
  // change. Otherwise the footer would be refused for that and not show that version 9 is
  // accepted.
  put_le32(fb.data() + 60, crc32_of(std::span(fb).first(60)));
  f.insert(f.end(), fb.begin(), fb.end());
  testing::write_file(dir / "db.vask", f);
  auto vf = VaskFile::open(dir / "db");
  ASSERT_FALSE(vf);
  EXPECT_NE(vf.error().message(), "Invalid or missing VaskFooter. Legacy V1 files are no longer supported.");
  // The prefix takes any of the manifest checks as the cause, as long as the failure comes after
  // the footer has been accepted.
  EXPECT_THAT(vf.error().message(), ::testing::StartsWith("Manifest"));
}

TEST(VaskOpen, ConfigurationOverridesTheHeader) {
  struct Case {
    std::vector<std::pair<std::string, std::uint64_t>> config;
    std::uint32_t dimensions;
    distance::Metric metric;
    std::uint64_t count;
  };
  // The header page built here has 0 dimensions, metric L2 and count 0. Without a "count" entry
  // the count is the number of ids, 2. Dimensions of 2^32 do not fit and leave the header's 0 in
  // place. The metric is taken from the low byte: 258 is 256 + 2, InnerProduct, and 257 is 256 +
  // 1, Cosine.
  const std::vector<Case> cases = {
      {{}, 0, distance::Metric::L2, 2},
      {{{"dimensions", 4294967296ull}}, 0, distance::Metric::L2, 2},
      {{{"dimensions", 12}, {"count", 9}}, 12, distance::Metric::L2, 9},
      {{{"metric", 258}}, 0, distance::Metric::InnerProduct, 2},
      {{{"metric", 257}}, 0, distance::Metric::Cosine, 2},
  };
  for (const auto& c : cases) {
    VaskManifest m;
    m.id_to_index = {{"a", 0}, {"b", 1}};
    for (const auto& [k, v] : c.config) m.config[k] = v;
    TempDir dir;
    testing::write_file(dir / "db.vask", build_file(encoded(m)));
    auto vf = VaskFile::open(dir / "db");
    ASSERT_OK(vf);
    EXPECT_EQ(vf->dimensions(), c.dimensions);
    EXPECT_EQ(vf->metric(), c.metric);
    EXPECT_EQ(vf->header().count, c.count);
  }
}

TEST(VaskOpen, VectorsFileFlag) {
  VaskManifest m;
  m.config["vec_file"] = 1;
  m.config["dimensions"] = 2;
  TempDir dir;
  testing::write_file(dir / "db.vask", build_file(encoded(m)));
  {
    // The flag promises a vectors file that does not exist yet. The open still succeeds and
    // reports that there is none.
    auto vf = VaskFile::open(dir / "db");
    ASSERT_OK(vf);
    EXPECT_FALSE(vf->has_vec_file());
  }
  testing::write_file(dir / "db.vecs", {});
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  EXPECT_FALSE(vf->has_vec_file());
  Records records(2);
  records.set("a", {1, 2});
  // The empty vectors file is open without a mapping; a patch grows and maps it.
  ASSERT_OK(vf->checkpoint_vectors_only(records.source, RoaringBitmap{0}));
  EXPECT_TRUE(vf->has_vec_file());
}

TEST(VaskLock, SecondOpenInTheSameProcessIsRefused) {
  TempDir dir;
  auto first = VaskFile::create(dir / "db", 2);
  ASSERT_OK(first);
  ASSERT_OK(first->log_delete("kept"));
  // The first round tries an open and the second a create with other dimensions; both must meet
  // the lock before they touch the file or its log.
  for (int i = 0; i < 2; ++i) {
    auto second = i == 0 ? VaskFile::open(dir / "db") : VaskFile::create(dir / "db", 5);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), IoErrorKind::WouldBlock);
    EXPECT_EQ(second.error().message(), "Database is locked by another process");
  }
  // The refused create truncated nothing.
  EXPECT_EQ(std::filesystem::file_size(dir / "db.vask"), 4188u);
  EXPECT_EQ(first->wal_len(), 1u);
  // Assigning an error destroys the holder and so releases its lock, which lets the next open
  // succeed. It finds 2 dimensions, not the 5 of the refused create.
  first = make_error(IoError::unexpected_eof());
  auto third = VaskFile::open(dir / "db");
  ASSERT_OK(third);
  EXPECT_EQ(third->dimensions(), 2u);
}

}  // namespace
}  // namespace quorvex::vask
