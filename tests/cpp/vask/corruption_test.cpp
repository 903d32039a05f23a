// Flipped and truncated bytes in every file the storage layer reads. Each
// damaged store either opens with exactly the records of the undamaged one
// or fails with an error naming the damaged file; it never opens with other
// records (run under ASan and UBSan, so a crash fails too). The log is the
// one exception its format allows: a damaged tail reads as a torn append and
// a damaged entry as a dropped one, never as anything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/vask/vask_test_util.h"

namespace quorvex::vask {
namespace {

using store::BatchItem;
using store::Vector;
using store::VectorStore;
using testing::Bytes;
using testing::TempDir;

std::vector<float> vector_of(int i) { return {float(i), float(i % 7), -float(i) / 3, 1.5f}; }

// A database with every file: a full checkpoint (storage and vectors file),
// logged writes, a delete and a metadata update folded into a records file
// by the vectors-only checkpoint, then log entries of every kind after it.
void build_database(const std::filesystem::path& path) {
  store::VectorStoreOptions options;
  options.dimensions = 4;
  auto opened = VectorStore::open_with_options(path, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  VectorStore& db = **opened;
  std::vector<BatchItem> items;
  for (int i = 0; i < 12; ++i) items.push_back({fmt::format("r{}", i), Vector{vector_of(i)}, Json{{"i", i}}});
  ASSERT_TRUE(db.set_batch(items).has_value());
  ASSERT_TRUE(db.flush().has_value());
  db.set_checkpoint_threshold_for_testing(4);
  ASSERT_TRUE(db.set("s0", Vector{vector_of(20)}, Json{{"s", "zero"}}).has_value());
  ASSERT_TRUE(db.delete_batch(std::vector<std::string>{"r1"}).has_value());
  ASSERT_TRUE(db.update("r2", std::nullopt, Json{{"i", 200}}).has_value());
  ASSERT_TRUE(db.set("s1", Vector{vector_of(21)}, Json::object()).has_value());
  ASSERT_TRUE(std::filesystem::exists(VaskFile::compute_records_path(path)));
  db.set_checkpoint_threshold_for_testing(1000);
  ASSERT_TRUE(db.set("late", Vector{vector_of(30)}, Json{{"late", true}}).has_value());
  ASSERT_TRUE(db.delete_batch(std::vector<std::string>{"r3"}).has_value());
  ASSERT_TRUE(db.add_edge("r4", "r5", "rel", 0.5f, Json{{"w", 1}}).has_value());
  ASSERT_TRUE(db.set("r6", Vector{vector_of(60)}, Json{{"i", 600}}).has_value());
}

// What a reopen shows: every record in a canonical text, or the error.
struct Reading {
  bool ok = false;
  std::string error;
  std::map<std::string, std::string> records;

  friend bool operator==(const Reading& a, const Reading& b) {
    return a.ok == b.ok && a.records == b.records && (a.ok || a.error == b.error);
  }
};

Reading read_store(const std::filesystem::path& path) {
  Reading out;
  auto opened = VectorStore::open(path);
  if (!opened) {
    out.error = opened.error().message();
    return out;
  }
  out.ok = true;
  for (const auto& [id, vector, metadata] : (*opened)->items()) {
    out.records[id] = fmt::format("{} {}", fmt::join(vector, ","), metadata.dump());
  }
  return out;
}

std::string describe(const Reading& r) {
  if (!r.ok) return "error: " + r.error;
  std::string out;
  for (const auto& [id, text] : r.records) out += id + " ";
  return out;
}

// The damages of one file: each byte flipped and the file cut there, at the
// positions from `from` in steps of `step`.
struct Sweep {
  std::string suffix;
  std::size_t from = 0;
  std::size_t step = 1;
  bool error_names_the_file = true;
};

class DamagedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    build_database(db());
    pristine_ = read_store(db());
    ASSERT_TRUE(pristine_.ok) << pristine_.error;
    ASSERT_EQ(pristine_.records.count("late"), 1u);
    ASSERT_EQ(pristine_.records.count("r1"), 0u);
  }

  [[nodiscard]] std::filesystem::path db() const { return dir_ / "db"; }

  // Rewrites the file with each damage, reopens, and checks the reading
  // against the pristine one or against `also_allowed`.
  void sweep(const Sweep& s, const std::vector<Reading>& also_allowed = {}) {
    const auto target = dir_.path() / ("db" + s.suffix);
    const Bytes original = testing::read_file(target);
    ASSERT_FALSE(original.empty()) << s.suffix;
    const auto check = [&](const Bytes& damaged, const std::string& what) {
      testing::write_file(target, damaged);
      const Reading got = read_store(db());
      if (!got.ok) {
        if (s.error_names_the_file) {
          EXPECT_NE(got.error.find(target.string() + ": data corruption: "), std::string::npos)
              << s.suffix << " " << what << ": " << got.error;
        }
        return;
      }
      const bool allowed = got == pristine_ || std::ranges::find(also_allowed, got) != also_allowed.end();
      EXPECT_TRUE(allowed) << s.suffix << " " << what << " opened with other records: " << describe(got);
    };
    for (std::size_t i = std::min(s.from, original.size() - 1); i < original.size(); i += s.step) {
      Bytes flipped = original;
      flipped[i] ^= 0xFF;
      check(flipped, fmt::format("flip at {}", i));
      check(Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(i)), fmt::format("cut at {}", i));
    }
    testing::write_file(target, original);
    EXPECT_EQ(read_store(db()), pristine_) << s.suffix << " restored";
  }

  TempDir dir_;
  Reading pristine_;
};

TEST_F(DamagedDatabase, RecordsFile) { sweep({".records", 0, 3}); }

TEST_F(DamagedDatabase, LogMetaRecord) { sweep({".wal.meta", 0, 1}); }

TEST_F(DamagedDatabase, VectorsFile) { sweep({".vecs", 0, 3}); }

// The storage file's own texts ("Manifest CRC mismatch - data may be
// corrupted", the footer text) are fixed by its format and do not carry the
// path; any error is accepted, silently different records are not.
TEST_F(DamagedDatabase, StorageFile) {
  const Bytes file = testing::read_file(dir_.path() / "db.vask");
  const auto footer = VaskFooter::from_bytes(std::span(file).subspan(file.size() - 64));
  ASSERT_TRUE(footer.verify());
  const std::size_t manifest_len = file.size() - footer.manifest_offset;
  sweep({".vask", footer.manifest_offset, std::max<std::size_t>(1, manifest_len / 150), false});
  sweep({".vask", 0, 509, false});
}

// The log: a flipped or cut entry reads as an append that never completed
// (the log ends before it) or as one dropped entry; nothing else.
TEST_F(DamagedDatabase, LogReadsAsATornTailOrADroppedEntry) {
  const auto target = dir_.path() / "db.wal";
  const Bytes original = testing::read_file(target);
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + WAL_HEADER_SIZE <= original.size();
       at += WAL_HEADER_SIZE + testing::le32(original, at + 12)) {
    starts.push_back(at);
  }
  ASSERT_GE(starts.size(), 4u);
  std::vector<Reading> allowed;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : original.size();
    testing::write_file(target, Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(starts[k])));
    allowed.push_back(read_store(db()));
    Bytes without = original;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                  without.begin() + static_cast<std::ptrdiff_t>(end));
    testing::write_file(target, without);
    allowed.push_back(read_store(db()));
  }
  testing::write_file(target, original);
  sweep({".wal", 0, 2, false}, allowed);
}

TEST(Corruption, ManifestDecoderBehindAMatchingCrc) {
  TempDir dir;
  build_database(dir / "db");
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  auto encoded = vf->manifest().encode();
  ASSERT_OK(encoded);
  for (std::size_t i = 0; i < encoded->size(); ++i) {
    for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes flipped = *encoded;
      flipped[i] ^= mask;
      (void)VaskManifest::decode(flipped);
    }
    (void)VaskManifest::decode(std::span(*encoded).first(i));
  }
}

}  // namespace
}  // namespace quorvex::vask
