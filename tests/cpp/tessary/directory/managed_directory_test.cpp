// The managed directory: the registry in .managed.json, footers on written
// files, and garbage collection.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "tessary/src/directory/footer.h"
#include "tessary/src/directory/managed_directory.h"
#include "tessary/src/directory/mmap_directory.h"
#include "tessary/src/directory/ram_directory.h"
#include "tests/cpp/tessary/directory/test_util.h"

namespace tessary {
namespace {

using testing::bytes_of;
using testing::RecordingDirectory;
using testing::TempDir;
using testing::text_of;

// Each test gets a new fixture, and so an empty in-memory store with counters at zero. Tests act
// through the managed directory and then look at shared_->inner, which bypasses it: there they see
// raw bytes with footers, plant damaged files, or remove files without the registry noticing. The
// counters in shared_ tell how often the folder was synced and how often a file was replaced
// atomically.
class ManagedDirectoryTest : public ::testing::Test {
 protected:
  // Every call builds a new managed directory over the same store and reads the registry found
  // there, so a test that needs a given registry must write it before calling this.
  ManagedDirectory wrap() {
    auto managed = ManagedDirectory::wrap(std::make_unique<RecordingDirectory>(shared_));
    EXPECT_TRUE(managed);
    return std::move(*managed);
  }

  // A failed ASSERT in here ends this helper only, and the calling test goes on. The terminate at
  // the end is what adds the footer, without which the file could not be read through the managed
  // directory.
  void write_file(const ManagedDirectory& directory, const std::string& path, std::string_view payload) {
    auto writer = directory.open_write(path);
    ASSERT_TRUE(writer) << path;
    ASSERT_TRUE(writer->write_all(bytes_of(payload)));
    ASSERT_TRUE(TerminatingWrite::terminate(std::move(*writer)));
  }

  // Reads the stored registry, not the copy in memory, so it proves that a change was saved. Being
  // a set, the result hides order and duplicates.
  std::set<std::string> registry_on_disk() {
    auto bytes = shared_->inner.atomic_read(".managed.json");
    // The marker keeps a missing registry apart from one that lists nothing.
    if (!bytes) return {"<missing>"};
    std::string text = text_of(*bytes);
    EXPECT_EQ(text.back(), '\n');
    std::set<std::string> names;
    // The names in these tests hold no quote or backslash.
    for (std::size_t i = text.find('"'); i != std::string::npos; i = text.find('"', i)) {
      // In ["a.idx","b"] the first quote is at 1 and its partner at 7, so the name is the 5
      // characters from 2. The search resumes at 8, past the closing quote, which would otherwise
      // be taken for an opening one.
      const std::size_t end = text.find('"', i + 1);
      names.insert(text.substr(i + 1, end - i - 1));
      i = end + 1;
    }
    return names;
  }

  // Held by shared pointer, since every RecordingDirectory made by wrap() works on this same state
  // and the test goes on reading it.
  std::shared_ptr<RecordingDirectory::Shared> shared_ = std::make_shared<RecordingDirectory::Shared>();
};

// Opening an index must not leave traces: the registry file appears with the first registration,
// not with the wrapping.
TEST_F(ManagedDirectoryTest, WrapWithoutRegistryWritesNothing) {
  ManagedDirectory directory = wrap();
  EXPECT_TRUE(directory.managed_paths().empty());
  EXPECT_EQ(shared_->inner.exists(".managed.json"), false);
  EXPECT_EQ(shared_->syncs.load(), 0);
}

// White space and duplicates are tolerated. The byte FF is not valid UTF-8 and is read as the
// replacement character U+FFFD, EF BF BD in UTF-8, instead of failing the whole registry.
TEST_F(ManagedDirectoryTest, RegistryContentsAreReadAsASet) {
  struct Case {
    std::string content;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"[]\n", {}},
      {" [\"a.idx\", \"b.pos\", \"a.idx\"] \n", {"a.idx", "b.pos"}},
      {"[\"bad\xFF\"]\n", {"bad\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(shared_->inner.atomic_write(".managed.json", bytes_of(c.content)));
    ManagedDirectory directory = wrap();
    auto paths = directory.managed_paths();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), c.expected) << c.content;
  }
}

// The inputs are valid JSON of the wrong shape, no JSON at all, an array of the wrong element
// type, and an array that is cut off. Each makes wrap() fail, rather than start with an empty
// registry that would forget the files listed so far.
TEST_F(ManagedDirectoryTest, CorruptRegistryIsDataCorruption) {
  for (std::string content : {"{\"a\":1}", "not json", "[1, 2]", "[\"a\""}) {
    ASSERT_TRUE(shared_->inner.atomic_write(".managed.json", bytes_of(content)));
    auto managed = ManagedDirectory::wrap(std::make_unique<RecordingDirectory>(shared_));
    ASSERT_FALSE(managed) << content;
    const std::string text = managed.error().to_string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The parser's own wording in the middle is left open, and only the position and the ending
    // are checked after it.
    EXPECT_EQ(text.rfind("Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be "
                         "deserialized: Error(",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(", line: 1, column: "), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "). .'") << text;
  }
}

// The extra folder sync belongs to the step from an empty registry to a filled one. The second
// file finds a name already listed, so the count stays at 1.
TEST_F(ManagedDirectoryTest, FirstRegistrationSyncsTheFolderOnce) {
  ManagedDirectory directory = wrap();
  write_file(directory, "a.idx", "first");
  EXPECT_EQ(text_of(*shared_->inner.atomic_read(".managed.json")), "[\"a.idx\"]\n");
  EXPECT_EQ(shared_->syncs.load(), 1);
  write_file(directory, "a.pos", "second");
  EXPECT_EQ(registry_on_disk(), (std::set<std::string>{"a.idx", "a.pos"}));
  EXPECT_EQ(shared_->syncs.load(), 1);
}

TEST_F(ManagedDirectoryTest, SeveralPathsAreRegisteredWithOneSave) {
  ManagedDirectory directory = wrap();
  // Four names lead to two entries: the one starting with a dot is skipped and the repeated one
  // counts once. The batch is still saved with a single atomic write.
  const std::vector<std::string> batch = {"s.idx", "s.pos", ".hidden", "s.idx"};
  ASSERT_TRUE(directory.register_files_as_managed(batch));
  EXPECT_EQ(registry_on_disk(), (std::set<std::string>{"s.idx", "s.pos"}));
  EXPECT_EQ(shared_->atomic_writes.load(), 1);
  EXPECT_EQ(shared_->syncs.load(), 1);  // the registry was empty
  // Creating a file registered beforehand saves nothing again, and neither
  // does a batch of known or unmanaged names.
  write_file(directory, "s.idx", "payload");
  ASSERT_TRUE(directory.register_files_as_managed(std::vector<std::string>{"s.pos", ".other"}));
  EXPECT_EQ(shared_->atomic_writes.load(), 1);
  // A batch with one new name saves once, without another folder sync.
  ASSERT_TRUE(directory.register_files_as_managed(std::vector<std::string>{"s.pos", "t.idx"}));
  EXPECT_EQ(registry_on_disk(), (std::set<std::string>{"s.idx", "s.pos", "t.idx"}));
  EXPECT_EQ(shared_->atomic_writes.load(), 2);
  EXPECT_EQ(shared_->syncs.load(), 1);
}

// Registration and footers are independent. The lock file has no payload, so its 85 bytes are the
// footer alone, yet it is not listed and garbage collection will not consider it.
TEST_F(ManagedDirectoryTest, DotNamesAreNeverRegisteredButStillGetAFooter) {
  ManagedDirectory directory = wrap();
  write_file(directory, ".tessary-writer.lock", "");
  EXPECT_TRUE(directory.managed_paths().empty());
  EXPECT_EQ(shared_->inner.exists(".managed.json"), false);
  auto raw = shared_->inner.atomic_read(".tessary-writer.lock");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 85u);
  EXPECT_FALSE(is_managed(".managed.json"));
  EXPECT_TRUE(is_managed("meta.json"));
  // A leading dot does not exempt a name that is not valid UTF-8, so this one counts as managed.
  EXPECT_TRUE(is_managed(std::string(".\xFF")));
}

// Both ways of reading, the file handle and the slice, must hide the footer, so that offsets and
// lengths refer to the payload.
TEST_F(ManagedDirectoryTest, ReadsSeeThePayloadOnly) {
  ManagedDirectory directory = wrap();
  write_file(directory, "seg.store", "document bytes");
  auto handle = directory.get_file_handle("seg.store");
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->len(), 14u);
  auto slice = directory.open_read("seg.store");
  ASSERT_TRUE(slice);
  EXPECT_EQ(text_of(slice->read_bytes()->as_slice()), "document bytes");
  // The wrapped directory holds the footer too: the JSON, its length and
  // the magic number.
  const auto crc = static_cast<std::uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>("document bytes"), 14));
  // The length is computed because the JSON holds the CRC in decimal, whose number of digits
  // depends on the payload.
  const std::size_t json_len = Footer{VERSION, crc}.to_json().size();
  EXPECT_EQ(shared_->inner.open_read("seg.store")->len(), 14u + json_len + 8u);
}

TEST_F(ManagedDirectoryTest, DamagedFooterIsAnOpenReadIoError) {
  ManagedDirectory directory = wrap();
  // Written past the managed directory, so no footer is added and the last four bytes, "here", are
  // taken for the magic number. The error must also name the file, which the footer code alone
  // does not know.
  ASSERT_TRUE(shared_->inner.atomic_write("seg.idx", bytes_of("no footer here")));
  auto read = directory.open_read("seg.idx");
  ASSERT_FALSE(read);
  const std::string text = read.error().to_string();
  EXPECT_NE(text.find("Footer magic byte mismatch."), std::string::npos) << text;
  EXPECT_NE(text.find("happened while opening the following file for Read: seg.idx."), std::string::npos) << text;
}

// A payload changed after it was written is refused before any reader sees
// it, also when the same path was read intact before, and reads again once
// its bytes are restored.
TEST_F(ManagedDirectoryTest, ChangedPayloadIsAnOpenReadErrorNamingTheFile) {
  ManagedDirectory directory = wrap();
  write_file(directory, "seg.del", "alive bits");
  auto intact = directory.open_read("seg.del");
  ASSERT_TRUE(intact);
  // These are the raw bytes, payload and footer together. The payload comes first, so 0 and 9 are
  // the first and last of its 10 bytes.
  auto original = shared_->inner.atomic_read("seg.del");
  ASSERT_TRUE(original);
  for (const std::size_t at : {std::size_t{0}, std::size_t{9}}) {
    std::vector<std::uint8_t> damaged = *original;
    // Flipping one bit keeps the length and the footer as they were, so only the CRC can reveal
    // it. Each round starts from a new copy, so the damage does not add up.
    damaged[at] ^= 0x01;
    ASSERT_TRUE(shared_->inner.atomic_write("seg.del", damaged));
    auto read = directory.open_read("seg.del");
    ASSERT_FALSE(read) << "byte " << at;
    const std::string text = read.error().to_string();
    EXPECT_NE(text.find("File corrupted. The CRC-32 of its 10 payload bytes is"), std::string::npos) << text;
    EXPECT_NE(text.find("happened while opening the following file for Read: seg.del."), std::string::npos) << text;
    EXPECT_FALSE(directory.get_file_handle("seg.del")) << "byte " << at;
  }
  ASSERT_TRUE(shared_->inner.atomic_write("seg.del", *original));
  auto restored = directory.open_read("seg.del");
  ASSERT_TRUE(restored);
  EXPECT_EQ(text_of(restored->read_bytes()->as_slice()), "alive bits");
}

TEST_F(ManagedDirectoryTest, IncompatibleFooterIsIncompatibleIndex) {
  ManagedDirectory directory = wrap();
  std::string json = "{\"version\":{\"major\":0,\"minor\":30,\"patch\":0,\"index_format_version\":9},\"crc\":0}";
  // The JSON is 77 characters long, so its length fits in the first of the four length bytes. The
  // magic number needs the explicit count of 4, as the literal would otherwise end at its first
  // zero byte. With no payload the CRC of 0 is right, which leaves the format number as the only
  // reason to refuse the file.
  std::string file = json + std::string{static_cast<char>(json.size()), 0, 0, 0} + std::string("\x39\x05\x00\x00", 4);
  ASSERT_TRUE(shared_->inner.atomic_write("seg.idx", bytes_of(file)));
  auto read = directory.open_read("seg.idx");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "Index version unsupported: Library version: 7, index version: 9. Change tessary to a version "
            "compatible with index format 9 (e.g. 0.30.x) and rebuild your project.");
}

// The name is listed although the file could not be created, so callers must not take a registered
// name as proof that this directory wrote the file.
TEST_F(ManagedDirectoryTest, OpenWriteOfAnExistingFileFailsYetRegisters) {
  ASSERT_TRUE(shared_->inner.atomic_write("taken.idx", bytes_of("x")));
  ManagedDirectory directory = wrap();
  auto writer = directory.open_write("taken.idx");
  ASSERT_FALSE(writer);
  EXPECT_TRUE(is_file_already_exists(writer.error()));
  EXPECT_TRUE(directory.managed_paths().contains("taken.idx"));
}

// Only garbage collection takes names out of the registry. Until then a listed name may have no
// file behind it.
TEST_F(ManagedDirectoryTest, DeleteThroughTheWrapperKeepsTheRegistration) {
  ManagedDirectory directory = wrap();
  write_file(directory, "seg.del", "x");
  ASSERT_TRUE(directory.delete_file("seg.del"));
  EXPECT_TRUE(directory.managed_paths().contains("seg.del"));
}

// Covers the four possible states: registered and living, registered and dead, registered but
// already gone, and present without being registered.
TEST_F(ManagedDirectoryTest, GarbageCollectionDeletesOnlyRegisteredDeadFiles) {
  ManagedDirectory directory = wrap();
  ASSERT_TRUE(directory.atomic_write("meta.json", bytes_of("{}")));
  write_file(directory, "live.idx", "l");
  write_file(directory, "dead.idx", "d");
  write_file(directory, "removed.idx", "r");
  ASSERT_TRUE(shared_->inner.atomic_write("foreign.txt", bytes_of("not ours")));
  // Deleted behind the registry's back, so the name stays listed. The collection must treat the
  // missing file as deleted, or the name could never leave the registry.
  ASSERT_TRUE(shared_->inner.delete_file("removed.idx"));
  // The first registration has already synced the folder, so the check at the end compares with
  // this count instead of zero.
  const int syncs_before = shared_->syncs.load();

  int calls = 0;
  auto result = directory.garbage_collect([&] {
    ++calls;
    // META_LOCK is held while the living files are listed.
    EXPECT_EQ(shared_->inner.exists(".tessary-meta.lock"), true);
    // Whatever is registered and not returned here is deleted, so meta.json has to be named as
    // well.
    return absl::flat_hash_set<std::string>{"meta.json", "live.idx"};
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::set<std::string>(result->deleted_files.begin(), result->deleted_files.end()),
            (std::set<std::string>{"dead.idx", "removed.idx"}));
  EXPECT_TRUE(result->failed_to_delete_files.empty());
  EXPECT_EQ(shared_->inner.exists("dead.idx"), false);
  EXPECT_EQ(shared_->inner.exists("foreign.txt"), true);
  EXPECT_EQ(shared_->inner.exists("live.idx"), true);
  EXPECT_EQ(shared_->inner.exists(".tessary-meta.lock"), false);
  EXPECT_EQ(registry_on_disk(), (std::set<std::string>{"meta.json", "live.idx"}));
  // Two names were removed, but the folder is synced once for the whole collection.
  EXPECT_EQ(shared_->syncs.load(), syncs_before + 1);
}

// A file that cannot be deleted does not fail the collection. Its name stays in the registry, so a
// later collection can find it again.
TEST_F(ManagedDirectoryTest, FailedDeletionIsListedAndStaysRegistered) {
  ManagedDirectory directory = wrap();
  write_file(directory, "stuck.idx", "s");
  shared_->undeletable = "stuck.idx";
  auto result = directory.garbage_collect([] { return absl::flat_hash_set<std::string>{}; });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->deleted_files.empty());
  EXPECT_EQ(result->failed_to_delete_files, std::vector<std::string>{"stuck.idx"});
  EXPECT_TRUE(directory.managed_paths().contains("stuck.idx"));
}

TEST_F(ManagedDirectoryTest, UnavailableMetaLockIsLockFailureAndDeletesNothing) {
  // Set on the store before wrapping, so that the collection gives up on the held lock within the
  // test.
  shared_->inner.set_lock_retry_policy_for_blocking(RetryPolicy{2, 1});
  ManagedDirectory directory = wrap();
  write_file(directory, "dead.idx", "d");
  // The clone works on the same files, so its lock blocks the collection. The lock lasts as long
  // as this variable, which must therefore stay in scope until the checks are done.
  auto held = shared_->inner.box_clone()->acquire_lock(META_LOCK);
  ASSERT_TRUE(held);
  bool called = false;
  auto result = directory.garbage_collect([&] {
    called = true;
    return absl::flat_hash_set<std::string>{};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Failed to acquire Lockfile: LockBusy. None");
  // The living files are not even listed without the lock, because a list made while another
  // holder changes meta.json could miss new files.
  EXPECT_FALSE(called);
  EXPECT_EQ(shared_->inner.exists("dead.idx"), true);
}

// A plain copy and a boxed clone must both refer to one registry. With separate ones, each save
// would overwrite the names the other had added. The names go in through one object and are looked
// up in another, once by open_write and once by atomic_write.
TEST_F(ManagedDirectoryTest, CopiesShareOneRegistry) {
  ManagedDirectory directory = wrap();
  ManagedDirectory copy = directory;
  std::unique_ptr<Directory> boxed = directory.box_clone();
  write_file(copy, "a.idx", "a");
  EXPECT_TRUE(directory.managed_paths().contains("a.idx"));
  ASSERT_TRUE(boxed->atomic_write("meta.json", bytes_of("{}")));
  EXPECT_TRUE(copy.managed_paths().contains("meta.json"));
  EXPECT_NE(directory.fmt().find("ManagedDirectory { directory: RecordingDirectory, meta_informations: "
                                 "MetaInformation { managed_paths: {"),
            std::string::npos);
}

// Runs on a real folder. The inner block destroys the first managed directory, so the second can
// know the names only from the registry file. That file does not list itself.
TEST(ManagedMmapDirectoryTest, RegistrySurvivesReopening) {
  TempDir dir;
  {
    auto inner = MmapDirectory::open(dir.path());
    ASSERT_TRUE(inner);
    auto managed = ManagedDirectory::wrap(inner->box_clone());
    ASSERT_TRUE(managed);
    ASSERT_TRUE(managed->atomic_write("meta.json", bytes_of("{}")));
    auto writer = managed->open_write("seg.idx");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_all(bytes_of("payload")));
    ASSERT_TRUE(TerminatingWrite::terminate(std::move(*writer)));
  }
  auto inner = MmapDirectory::open(dir.path());
  ASSERT_TRUE(inner);
  auto managed = ManagedDirectory::wrap(inner->box_clone());
  ASSERT_TRUE(managed);
  auto paths = managed->managed_paths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), (std::set<std::string>{"meta.json", "seg.idx"}));
  // The payload must also come back without its footer, and pass the CRC check, when it was
  // written by an earlier instance.
  auto slice = managed->open_read("seg.idx");
  ASSERT_TRUE(slice);
  EXPECT_EQ(text_of(slice->read_bytes()->as_slice()), "payload");
}

}  // namespace
}  // namespace tessary
