/*
 * Checks that a manager's segments survive the way to disk and back. Saving freezes the mutable
 * segment, writes segment files and replaces the manifest; loading reads the manifest, maps the
 * listed files and replays the record of a merge that had finished but was not yet adopted. The
 * tests fill a manager, save it into a temporary directory, often damage or add files there, and
 * load it again to compare ids, generation and search results. Slots equal positions in the data,
 * which lets a loaded set be checked by searching for its own vectors. Ids and generations must
 * keep rising across saves, rebuilds and loads.
 */
#include "src/vector/hnsw/segment_persistence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/segment_file.h"
#include "src/vector/hnsw/segment_manager.h"
#include "tests/cpp/hnsw/segment_file_test_util.h"

namespace quorvex::hnsw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using Json = nlohmann::json;

constexpr std::size_t PERSISTENCE_DIM = 8;

// A manager whose merges never start on their own, so frozen lists stay as
// the test builds them.
SegmentManager make_manager(std::size_t dimensions = PERSISTENCE_DIM) {
  // With merging enabled, a background merge could replace segments between two steps and make the
  // expected id lists depend on timing.
  MergePolicy policy;
  policy.enabled = false;
  return SegmentManager::with_merge_policy(SegmentConfig::create(dimensions), policy).value();
}

// Each call publishes one frozen segment under the next id, so the sequence of calls in a test
// decides the ids it expects.
void insert_batch(SegmentManager& m, const std::vector<std::vector<float>>& data,
                  std::size_t first, std::size_t count) {
  std::vector<std::span<const float>> refs;
  std::vector<std::uint32_t> slots;
  for (std::size_t i = first; i < first + count; ++i) {
    refs.emplace_back(data[i]);
    slots.push_back(static_cast<std::uint32_t>(i));
  }
  ASSERT_TRUE(m.insert_batch_parallel_from_refs(refs, slots).has_value());
}

// These vectors go to the mutable segment and stay there until something freezes it, so separate
// calls can end up in the same frozen segment.
void insert_singles(SegmentManager& m, const std::vector<std::vector<float>>& data,
                    std::size_t first, std::size_t count) {
  for (std::size_t i = first; i < first + count; ++i) {
    ASSERT_TRUE(m.insert_with_slot(data[i], static_cast<std::uint32_t>(i)).has_value());
  }
}

std::vector<std::uint64_t> frozen_ids(const SegmentManager& m) {
  return m.published_frozen_snapshot().segment_ids;
}

// Every vector of `data` finds its own slot first.
void expect_each_vector_finds_itself(const SegmentManager& m,
                                     const std::vector<std::vector<float>>& data) {
  // One view serves all searches, so they see the same set of segments. The check needs data to
  // have been inserted from position 0 with slot = position.
  const ViewPtr view = m.read_view();
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto hits = view->search(data[i], 1, 64);
    ASSERT_TRUE(hits.has_value());
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].slot, i) << "vector " << i;
  }
}

// A file that is replaced by renaming another over it gets a different inode. Equal numbers before
// and after a save therefore show that the file was not replaced.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(SegmentManifest, GoldenText) {
  TempDir dir;
  // Uses the plain create and not the helper above, because the expected text contains the default
  // merge policy with merging enabled.
  SegmentManager m = SegmentManager::create(SegmentConfig::create(4)).value();
  const auto data = testing::clustered_vectors(5, 4, 1);
  insert_singles(m, data, 0, 5);
  ASSERT_TRUE(m.save(dir.path()).has_value());
  // The comparison covers the key order, the indentation and the lack of a final newline.
  // Generation 3 is made up of 2 for freezing the five vectors and 1 for the save itself.
  EXPECT_EQ(read_text(dir / "manifest.json"), R"({
  "dimensions": 4,
  "distance_fn": "L2",
  "generation": 3,
  "merge_policy": {
    "enabled": true,
    "max_segments": 8,
    "min_segments": 2,
    "min_vectors": 1000,
    "size_ratio_threshold": 4.0
  },
  "next_segment_id": 1,
  "params": {
    "ef_construction": 100,
    "m": 16,
    "max_level": 8
  },
  "quantization_mode": "none",
  "segment_capacity": 100000,
  "segment_ids": [
    0
  ],
  "use_quantization": false,
  "version": 1
})");

  // JSON has no NaN. The check looks at the value in memory, where nlohmann's library would still
  // hold a float and only print it as null, so build_manifest has to put the null there itself.
  MergePolicy odd;
  odd.size_ratio_threshold = std::nanf("");
  const Json manifest = build_manifest(SegmentConfig::create(4).with_quantization(true), odd, 0, 0, {});
  EXPECT_TRUE(manifest["merge_policy"]["size_ratio_threshold"].is_null());
  EXPECT_EQ(manifest["quantization_mode"], "sq8");
  EXPECT_EQ(manifest["use_quantization"], true);
}

// Reading is lenient field by field: a missing key, a wrong type or an unknown name leaves that
// one setting at its default and does not reject the manifest or its neighbours.
TEST(SegmentManifest, ReadDefaults) {
  struct Case {
    const char* manifest;
    SegmentConfig config;
    MergePolicy policy;
  };
  // What an empty manifest must produce: 128 dimensions and otherwise the normal defaults. Each
  // row below states its expectation as a change to this.
  const SegmentConfig base = SegmentConfig::create(128);
  HNSWParams high;
  high.max_level = 8;  // 264 keeps its low byte
  MergePolicy fractional;
  fractional.size_ratio_threshold = 2.5f;
  fractional.enabled = false;
  fractional.min_segments = 3;
  MergePolicy integral;
  integral.size_ratio_threshold = 3.0f;
  // In the mixed rows the bad value falls back while the good one is kept: dimensions -3 is
  // ignored but capacity 7 counts, and ef_construction 1.5 is ignored but m = 5 counts. Names are
  // case-sensitive, so "cosine" and "SQ8" have no effect. Either quantization key can switch
  // quantization on, and neither can overrule the other. A whole number such as 3 is accepted for
  // the size ratio, while null is not.
  const Case cases[] = {
      {"{}", base, {}},
      {"[1, 2]", base, {}},
      {R"({"distance_fn": "NegativeDotProduct"})", base.with_distance(Metric::InnerProduct), {}},
      {R"({"distance_fn": "InnerProduct"})", base.with_distance(Metric::InnerProduct), {}},
      {R"({"distance_fn": "Cosine"})", base.with_distance(Metric::Cosine), {}},
      {R"({"distance_fn": "cosine"})", base, {}},
      {R"({"distance_fn": 1})", base, {}},
      {R"({"dimensions": -3, "segment_capacity": 7})", base.with_capacity(7), {}},
      {R"({"params": {"max_level": 264}})", base.with_params(high), {}},
      {R"({"params": {"m": 5, "ef_construction": 1.5}})",
       base.with_params([] { HNSWParams p; p.m = 5; return p; }()), {}},
      {R"({"quantization_mode": "sq8", "use_quantization": false})", base.with_quantization(true), {}},
      {R"({"quantization_mode": "none", "use_quantization": true})", base.with_quantization(true), {}},
      {R"({"quantization_mode": "SQ8"})", base, {}},
      {R"({"merge_policy": {"enabled": false, "min_segments": 3, "size_ratio_threshold": 2.5}})",
       base, fractional},
      {R"({"merge_policy": {"size_ratio_threshold": 3}})", base, integral},
      {R"({"merge_policy": {"size_ratio_threshold": null, "max_segments": "9"}})", base, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    const Json manifest = Json::parse(c.manifest);
    EXPECT_EQ(parse_config(manifest), c.config);
    EXPECT_EQ(parse_merge_policy(manifest), c.policy);
  }
}

TEST(SegmentFileNames, OnlyDigitsBetweenPrefixAndSuffix) {
  EXPECT_EQ(segment_file_name(12), "segment_12.bin");
  EXPECT_EQ(parse_segment_file_name("segment_12.bin"), 12u);
  EXPECT_EQ(parse_segment_file_name("segment_0.bin"), 0u);
  // The largest 64-bit number is still a valid id. One more, in the list below, must be rejected
  // and not wrap round to 0, where it would look like an existing segment.
  EXPECT_EQ(parse_segment_file_name("segment_18446744073709551615.bin"), UINT64_MAX);
  for (const char* name : {"segment_.bin", "segment_a1.bin", "segment_1.bin.tmp", "segment_-1.bin",
                           "segment_18446744073709551616.bin", "xsegment_1.bin", "segment_1.bi"}) {
    EXPECT_EQ(parse_segment_file_name(name), std::nullopt) << name;
  }
}

TEST(SegmentSet, SaveAndLoadRoundTrip) {
  TempDir dir;
  SegmentManager m = make_manager();
  const auto data = testing::clustered_vectors(700, PERSISTENCE_DIM, 3);
  // The batches are published at once as segments 0 and 1. Both runs of single inserts share the
  // mutable segment, which save freezes as segment 2 with 200 vectors.
  insert_batch(m, data, 0, 300);
  insert_singles(m, data, 300, 100);
  insert_batch(m, data, 400, 200);
  insert_singles(m, data, 600, 100);  // left in the mutable segment: save freezes it
  ASSERT_TRUE(m.save(dir.path()).has_value());
  EXPECT_EQ(m.mutable_len(), 0u);
  EXPECT_THAT(frozen_ids(m), ElementsAre(0, 1, 2));

  auto loaded = SegmentManager::load_mmap(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->generation(), m.generation());
  EXPECT_EQ(loaded->next_segment_id(), m.next_segment_id());
  EXPECT_THAT(frozen_ids(*loaded), ElementsAre(0, 1, 2));
  EXPECT_EQ(loaded->len(), 700u);
  EXPECT_EQ(loaded->config(), m.config());
  // Loading does not attach the directory for merges; that takes a separate call to
  // set_pending_merge_dir.
  EXPECT_FALSE(loaded->pending_merge_dir().has_value());
  for (const FrozenSegmentPtr& s : loaded->published_frozen_snapshot().segments) {
    EXPECT_TRUE(s->index().storage().is_mmap());
  }
  const auto queries = testing::clustered_vectors(10, PERSISTENCE_DIM, 77);
  // Whole results are compared, so the mapped segments must give the same hits in the same order
  // as those still in memory.
  for (const auto& q : queries) {
    EXPECT_EQ(m.read_view()->search(q, 10, 50), loaded->read_view()->search(q, 10, 50));
  }
  expect_each_vector_finds_itself(*loaded, data);

  // A second save with nothing new writes only the manifest; the generation
  // rises by one.
  const ino_t before = inode_of(dir / "segment_1.bin");
  // The generation is read before the save, because the save raises it.
  const std::uint64_t generation = loaded->generation();
  ASSERT_TRUE(loaded->save(dir.path()).has_value());
  EXPECT_EQ(inode_of(dir / "segment_1.bin"), before);
  EXPECT_EQ(Json::parse(read_text(dir / "manifest.json"))["generation"], generation + 1);

  // An empty set saves an empty list and no segment file.
  TempDir empty;
  SegmentManager e = make_manager();
  ASSERT_TRUE(e.save(empty.path()).has_value());
  EXPECT_EQ(Json::parse(read_text(empty / "manifest.json"))["segment_ids"], Json::array());
  auto reloaded = SegmentManager::load_mmap(empty.path());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->len(), 0u);
}

TEST(SegmentSet, SweepRemovesTemporariesAndStaleSegmentsOnly) {
  TempDir dir;
  SegmentManager m = make_manager();
  const auto data = testing::clustered_vectors(50, PERSISTENCE_DIM, 3);
  insert_batch(m, data, 0, 50);
  // Only segment 0 will be live. The stale segment_77.bin and the temporaries ending in .json.tmp
  // or .bin.tmp must go. Names that do not parse as a segment, such as segment_a1.bin, must stay,
  // and so must pending_merge.meta.tmp and unrelated files.
  for (const char* name : {"manifest.json.tmp", "segment_9.bin.tmp", "other.json.tmp",
                           "segment_77.bin", "segment_.bin", "segment_a1.bin",
                           "pending_merge.meta.tmp", "notes.txt"}) {
    write_text(dir / name, "x");
  }
  ASSERT_TRUE(m.save(dir.path()).has_value());
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"manifest.json", "segment_0.bin", "segment_.bin",
                                          "segment_a1.bin", "pending_merge.meta.tmp",
                                          "notes.txt"}));
}

// A manifest that cannot be replaced fails the save with the step named,
// and leaves no temporary file of its own behind.
TEST(SegmentSet, ManifestReplaceErrorsNameTheStep) {
  struct Case {
    const char* directory;  // made a folder with a file in it
    const char* message;
  };
  const Case cases[] = {
      {"manifest.json.tmp", "Failed to create manifest temp file: Is a directory (os error 21)"},
      {"manifest.json", "Failed to rename manifest file: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    TempDir dir;
    // A directory standing under the file's name makes that single step fail: opening the
    // temporary file in one case, renaming over the manifest in the other. The file inside keeps
    // the directory from being deleted by a plain remove.
    std::filesystem::create_directory(dir / c.directory);
    write_text(dir / c.directory / "inner", "x");
    SegmentManager m = make_manager();
    insert_batch(m, testing::clustered_vectors(20, PERSISTENCE_DIM, 3), 0, 20);
    auto saved = m.save(dir.path());
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error().to_string(), HasSubstr(c.message));
    EXPECT_TRUE(std::filesystem::is_directory(dir / c.directory));
    // In the other case the temporary name is the blocking directory itself, which has to remain,
    // so only this case can require that the name is gone.
    if (std::string(c.directory) == "manifest.json") {
      EXPECT_FALSE(std::filesystem::exists(dir / "manifest.json.tmp"));
    }
  }
}

TEST(SegmentSet, LoadErrors) {
  TempDir dir;
  SegmentManager m = make_manager();
  const auto data = testing::clustered_vectors(60, PERSISTENCE_DIM, 3);
  insert_batch(m, data, 0, 30);
  insert_batch(m, data, 30, 30);
  ASSERT_TRUE(m.save(dir.path()).has_value());
  const std::string good = read_text(dir / "manifest.json");
  // Changes one key of a manifest that is otherwise good, so each case fails for the reason it
  // names and not for a second one.
  const auto with = [&good](const char* key, Json value) {
    Json j = Json::parse(good);
    j[key] = std::move(value);
    return j.dump(2);
  };

  // Only the start of the message is compared, since the text after it can come from the JSON
  // library or give further detail.
  struct Case {
    const char* name;
    std::string manifest;
    std::string prefix;
  };
  const Case cases[] = {
      {"not JSON", "{\"dimensions\": ", "Storage error: Failed to parse manifest: "},
      {"missing segment", with("segment_ids", {0, 1, 5}), "IO error: No such file or directory"},
      {"listed twice", with("segment_ids", {0, 1, 0}),
       "Storage error: Invalid manifest: segment 0 listed twice"},
      {"other dimensions", with("dimensions", 9), "Storage error: Segment 0 has 8 dimensions"},
      {"other metric", with("distance_fn", "Cosine"), "Storage error: Segment 0 uses metric L2"},
      {"zero dimensions", with("dimensions", 0), "Storage error: Invalid manifest: dimensions 0"},
      {"huge dimensions", with("dimensions", 1ull << 40), "Storage error: Invalid manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the manifest is rewritten; the files of segments 0 and 1 stay as saved. With dimensions
    // 9, for example, the load finds that segment 0 has 8.
    write_text(dir / "manifest.json", c.manifest);
    const auto r = SegmentManager::load_mmap(dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(c.prefix));
  }

  // A file that holds another segment than its name says.
  write_text(dir / "manifest.json", good);
  // The copy is a complete segment file, so reading it succeeds. Only comparing the id stored
  // inside, 0, with the id in the file name, 1, reveals the mix-up.
  std::filesystem::copy_file(dir / "segment_0.bin", dir / "segment_1.bin",
                             std::filesystem::copy_options::overwrite_existing);
  auto r = SegmentManager::load_mmap(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Storage error: Segment file segment_1.bin holds segment 0");

  // Without a manifest the load is an error and not an empty set, even though segment files are
  // present.
  std::filesystem::remove(dir / "manifest.json");
  r = SegmentManager::load_mmap(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().to_string(), HasSubstr("Storage error: Failed to read manifest: "));
}

// A saved set of three segments and, beside it, a merged segment of all
// three with its pending record, as a merge thread leaves them.
struct PendingFixture {
  TempDir dir;
  std::vector<std::vector<float>> data = testing::clustered_vectors(90, PERSISTENCE_DIM, 5);
  std::uint64_t generation = 0;
  std::uint64_t merged_id = 0;

  // The members above are initialised before this body runs, so the directory and the data are
  // ready for use. Each of the three batches becomes one segment of 30 vectors, with ids 0, 1 and
  // 2.
  PendingFixture() {
    SegmentManager m = make_manager();
    insert_batch(m, data, 0, 30);
    insert_batch(m, data, 30, 30);
    insert_batch(m, data, 60, 30);
    EXPECT_TRUE(m.save(dir.path()).has_value());
    generation = m.generation();
    // The next id is 3 here, so the merged segment gets 7. The gap lets the tests tell an id
    // derived from the merged segment apart from one that merely continues the saved numbering.
    merged_id = m.next_segment_id() + 4;
    const auto input = FrozenMergeInput::from_segments(m.read_view()->frozen());
    // The merge writes its segment and its record only. The manifest still lists segments 0, 1 and
    // 2, which is the state a load has to sort out.
    EXPECT_TRUE(run_merge(*input, dir.path(), m.config(), merged_id, nullptr).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / segment_file_name(merged_id)));
    EXPECT_TRUE(std::filesystem::exists(dir / "pending_merge.meta"));
  }

  // Overwrites the record that the merge left. The cases below fill it in the order source ids,
  // total vector count, merged id.
  void write_record(const PendingMergeRecord& record) {
    write_text(dir / "pending_merge.meta", serialize_pending_merge(record));
  }
};

TEST(PendingMergeReplay, ValidRecordPutsTheMergedSegmentFirst) {
  PendingFixture f;
  EXPECT_EQ(read_text(f.dir / "pending_merge.meta"),
            fmt::format("{{\n  \"merged_segment_id\": {},\n  \"source_ids\": [\n    0,\n    1,\n"
                        "    2\n  ],\n  \"total_vectors\": 90\n}}",
                        f.merged_id));
  // The load replaces the three sources with the merged segment, counts that as one generation
  // step and continues numbering after the merged id, here at 8. The record is deleted so that it
  // cannot be applied a second time.
  auto loaded = SegmentManager::load_mmap(f.dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_THAT(frozen_ids(*loaded), ElementsAre(f.merged_id));
  EXPECT_EQ(loaded->generation(), f.generation + 1);
  EXPECT_EQ(loaded->next_segment_id(), f.merged_id + 1);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "pending_merge.meta"));
  EXPECT_TRUE(std::filesystem::exists(f.dir / segment_file_name(f.merged_id)));
  expect_each_vector_finds_itself(*loaded, f.data);
}

TEST(PendingMergeReplay, StaleOrBrokenRecordsAreDropped) {
  struct Case {
    const char* name;
    std::function<void(PendingFixture&)> damage;
    // Whether the file under the fixture's merged id is still there after the load. It is removed
    // when a readable but rejected record names it. It stays when the record is not JSON, or when
    // the record names live segment 1 instead, because then nothing points to it. In the
    // missing-file case the damage itself has already removed it.
    bool merged_file_survives;
  };
  const Case cases[] = {
      {"source not loaded",
       [](PendingFixture& f) { f.write_record({{0, 1, 7}, 90, f.merged_id}); }, false},
      {"other total", [](PendingFixture& f) { f.write_record({{0, 1, 2}, 89, f.merged_id}); },
       false},
      {"no sources", [](PendingFixture& f) { f.write_record({{}, 90, f.merged_id}); }, false},
      {"not JSON", [](PendingFixture& f) { write_text(f.dir / "pending_merge.meta", "{oops"); },
       true},
      {"merged file missing",
       [](PendingFixture& f) { std::filesystem::remove(f.dir / segment_file_name(f.merged_id)); },
       false},
      {"merged id is a live segment",
       [](PendingFixture& f) { f.write_record({{0, 1, 2}, 90, 1}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since loading deletes the record and may delete the merged
    // file.
    PendingFixture f;
    c.damage(f);
    auto loaded = SegmentManager::load_mmap(f.dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    // A rejected record is no load error: the set comes up exactly as the manifest describes it,
    // with the generation unchanged.
    EXPECT_THAT(frozen_ids(*loaded), ElementsAre(0, 1, 2));
    EXPECT_EQ(loaded->generation(), f.generation);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "pending_merge.meta"));
    EXPECT_EQ(std::filesystem::exists(f.dir / segment_file_name(f.merged_id)),
              c.merged_file_survives);
    // Live segment files are never touched.
    for (const char* name : {"segment_0.bin", "segment_1.bin", "segment_2.bin"}) {
      EXPECT_TRUE(std::filesystem::exists(f.dir / name)) << name;
    }
    expect_each_vector_finds_itself(*loaded, f.data);
  }
}

TEST(SegmentSet, RebuildOverAnOlderSetNeverAdoptsItsFiles) {
  TempDir dir;
  const auto old_data = testing::clustered_vectors(200, PERSISTENCE_DIM, 21);
  {
    // Leaves files for segments 0 and 1 with 100 vectors each. The rebuilt manager below also uses
    // id 0, but for different vectors.
    SegmentManager old = make_manager();
    insert_batch(old, old_data, 0, 100);
    insert_batch(old, old_data, 100, 100);
    ASSERT_TRUE(old.save(dir.path()).has_value());
  }
  // A rebuilt manager starts again at id 0 and generation 0; its segment 0
  // must not be mistaken for the old file of that name.
  const auto data = testing::clustered_vectors(150, PERSISTENCE_DIM, 22);
  SegmentManager rebuilt = make_manager();
  insert_singles(rebuilt, data, 0, 150);
  ASSERT_TRUE(rebuilt.freeze_mutable().has_value());
  ASSERT_THAT(frozen_ids(rebuilt), ElementsAre(0));
  ASSERT_TRUE(rebuilt.save(dir.path()).has_value());
  auto loaded = SegmentManager::load_mmap(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  // If the save had taken the existing segment_0.bin for its own, the load would return 100 old
  // vectors instead of 150 new ones.
  EXPECT_EQ(loaded->len(), 150u);
  expect_each_vector_finds_itself(*loaded, data);

  // Attaching the directory to a manager that was not loaded from it moves
  // its ids and generation past everything the directory has used.
  // A file an interrupted merge left under a higher id counts too.
  write_text(dir / "segment_5.bin", "left by a crash");
  SegmentManager fresh = make_manager();
  fresh.set_pending_merge_dir(dir.path());
  EXPECT_EQ(fresh.next_segment_id(), 6u);
  EXPECT_GT(fresh.generation(), loaded->generation());
  EXPECT_EQ(fresh.read_view()->generation(), fresh.generation());
  // A manager loaded from the directory keeps its own numbers.
  const std::uint64_t next = loaded->next_segment_id();
  const std::uint64_t generation = loaded->generation();
  // The manager keeps its next id although segment_5.bin now lies in the directory: numbers read
  // from this same directory are not moved on a second time.
  loaded->set_pending_merge_dir(dir.path());
  EXPECT_EQ(loaded->next_segment_id(), next);
  EXPECT_EQ(loaded->generation(), generation);

  // The call only ever raises the number: above 1000 gives 1001, and above 5 then changes nothing.
  fresh.raise_generation_above(1000);
  EXPECT_EQ(fresh.generation(), 1001u);
  fresh.raise_generation_above(5);
  EXPECT_EQ(fresh.generation(), 1001u);
}

// The store's flush attaches the directory, raises the generation above the
// value it recorded last time, saves and records the new generation. A
// flush without changes must move the generation by exactly one, whether
// the manager was created fresh, rebuilt over an older set or loaded.
TEST(SegmentSet, RepeatedFlushesRaiseTheGenerationByOne) {
  const auto data = testing::clustered_vectors(60, PERSISTENCE_DIM, 4);
  TempDir older;
  {
    SegmentManager old = make_manager();
    insert_batch(old, data, 0, 30);
    ASSERT_TRUE(old.save(older.path()).has_value());
    // The second save adds one more step, so the old manifest is ahead of a new manager that has
    // published a single batch.
    ASSERT_TRUE(old.save(older.path()).has_value());
  }
  const std::uint64_t older_generation =
      Json::parse(read_text(older / "manifest.json"))["generation"].get<std::uint64_t>();
  // The order matters: attaching and raising come before the save, so the manifest already
  // contains a number above the recorded one. The variable stored is passed by reference and
  // carries the recorded value from one flush to the next.
  const auto flush = [](SegmentManager& m, const std::filesystem::path& dir,
                        std::uint64_t& stored) {
    m.set_pending_merge_dir(dir);
    m.raise_generation_above(stored);
    ASSERT_TRUE(m.save(dir).has_value());
    stored = m.generation();
    EXPECT_EQ(Json::parse(read_text(dir / "manifest.json"))["generation"], stored);
  };

  struct Case {
    const char* name;
    bool over_older_set;
  };
  for (const Case c : {Case{"fresh directory", false}, Case{"over an older set", true}}) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    // Only the second case writes to the older directory, so the first one cannot disturb its
    // starting state.
    const std::filesystem::path dir = c.over_older_set ? older.path() : fresh.path();
    std::uint64_t stored = c.over_older_set ? older_generation : 0;
    SegmentManager m = make_manager();
    insert_batch(m, data, 30, 30);
    flush(m, dir, stored);
    if (c.over_older_set) {
      EXPECT_GT(stored, older_generation);
    }
    // Attaching, raising and saving can each move the generation on their own. Together they may
    // move it by only one when nothing has changed, and repeating the flush would expose a step
    // counted twice.
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t before = stored;
      flush(m, dir, stored);
      EXPECT_EQ(stored, before + 1);
    }

    auto loaded = SegmentManager::load_mmap(dir);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->generation(), stored);
    const std::uint64_t before = stored;
    // A loaded manager has not attached the directory yet. Its first flush does so and must still
    // cost a single step.
    flush(*loaded, dir, stored);
    EXPECT_EQ(stored, before + 1);
  }
}

TEST(SegmentSet, FromPartsAndReplaceById) {
  SegmentManager source = make_manager();
  const auto data = testing::clustered_vectors(60, PERSISTENCE_DIM, 8);
  insert_batch(source, data, 0, 20);
  insert_batch(source, data, 20, 20);
  insert_batch(source, data, 40, 20);
  const FrozenList frozen = source.read_view()->frozen();
  // The parts are taken as given: the next id is 9 although the segments only reach 2, and
  // generation 40 shows in the view at once, without a further step for publishing.
  SegmentManager m = SegmentManager::from_parts(
      source.config(), MergePolicy{}, frozen, new_mutable_segment(source.config()).value(), 9, 40);
  EXPECT_EQ(m.generation(), 40u);
  EXPECT_EQ(m.read_view()->generation(), 40u);
  EXPECT_EQ(m.next_segment_id(), 9u);
  EXPECT_THAT(frozen_ids(m), ElementsAre(0, 1, 2));
  EXPECT_FALSE(m.has_pending_merge());

  // The replacement has id 9 and stands in for segments 1 and 2, which are found by id and not by
  // position. Segment 0 stays in front, and the generation becomes the 41 passed in.
  const auto merged = std::make_shared<const FrozenSegment>(testing::make_segment(5, PERSISTENCE_DIM, 9));
  const std::vector<std::uint64_t> ids = {1, 2};
  m.replace_frozen_by_id(ids, merged, 41);
  EXPECT_THAT(frozen_ids(m), ElementsAre(0, 9));
  EXPECT_EQ(m.generation(), 41u);
  EXPECT_EQ(m.read_view()->generation(), 41u);
}

}  // namespace
}  // namespace quorvex::hnsw
