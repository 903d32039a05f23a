// What reaches the disk, and when, as seen through the data syncs.
//
// This test binary replaces `fdatasync` with a pass-through that, while
// recording, notes what each sync concerned: a regular file, or a folder
// together with what "meta.json" in that folder held at that moment. A sync
// of the folder that sees the new content proves that the folder is synced
// after the rename, so a power loss cannot bring back the old version of a
// replacement that was reported as done.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "tessary/src/directory/managed_directory.h"
#include "tessary/src/directory/mmap_directory.h"
#include "tests/cpp/tessary/directory/test_util.h"

namespace {

struct SyncRecord {
  bool is_folder = false;
  std::string path;
  std::string meta_content;  // folders only: "meta.json" in it, "<none>" if absent
};

std::mutex RECORD_MUTEX;
bool RECORDING = false;
std::vector<SyncRecord>* RECORDS = new std::vector<SyncRecord>();  // never destroyed

std::string fd_path(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void record_sync(int fd) {
  std::lock_guard lock(RECORD_MUTEX);
  if (!RECORDING) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  SyncRecord record;
  record.is_folder = S_ISDIR(st.st_mode);
  record.path = fd_path(fd);
  if (record.is_folder) {
    const std::string meta = record.path + "/meta.json";
    record.meta_content = std::filesystem::exists(meta) ? tessary::testing::read_file(meta) : "<none>";
  }
  RECORDS->push_back(std::move(record));
}

class Recording {
 public:
  Recording() {
    std::lock_guard lock(RECORD_MUTEX);
    RECORDS->clear();
    RECORDING = true;
  }
  ~Recording() { stop(); }
  std::vector<SyncRecord> stop() {
    std::lock_guard lock(RECORD_MUTEX);
    RECORDING = false;
    return *RECORDS;
  }
};

}  // namespace

extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn REAL = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdatasync"));
  record_sync(fd);
  return REAL(fd);
}

namespace tessary {
namespace {

using testing::TempDir;

std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

TEST(DurabilityTest, AtomicWriteSyncsTheFileThenTheFolderAfterTheRename) {
  TempDir dir;
  auto directory = MmapDirectory::open(dir.path());
  ASSERT_TRUE(directory);
  ASSERT_TRUE(directory->atomic_write("meta.json", testing::bytes_of("old\n")));

  Recording recording;
  ASSERT_TRUE(directory->atomic_write("meta.json", testing::bytes_of("new\n")));
  const std::vector<SyncRecord> syncs = recording.stop();

  ASSERT_EQ(syncs.size(), 2u);
  // The temporary file's bytes first, under its own name ...
  EXPECT_FALSE(syncs[0].is_folder);
  EXPECT_EQ(std::filesystem::path(syncs[0].path).filename().string().rfind(".tmp", 0), 0u) << syncs[0].path;
  // ... then the folder, once the new content is in place under its name.
  EXPECT_TRUE(syncs[1].is_folder);
  EXPECT_EQ(syncs[1].path, canonical(dir.path().string()));
  EXPECT_EQ(syncs[1].meta_content, "new\n");
}

TEST(DurabilityTest, EveryRegistrationMakesTheRegistryDurable) {
  TempDir dir;
  auto directory = MmapDirectory::open(dir.path());
  ASSERT_TRUE(directory);
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*directory));
  ASSERT_TRUE(managed);

  // The first registration also syncs the folder before the registry is
  // written; later ones sync it once, through the registry's replacement.
  std::size_t folder_syncs[2] = {};
  for (int i = 0; i < 2; ++i) {
    Recording recording;
    auto writer = managed->open_write("seg" + std::to_string(i) + ".idx");
    ASSERT_TRUE(writer);
    for (const SyncRecord& sync : recording.stop()) folder_syncs[i] += sync.is_folder ? 1 : 0;
    ASSERT_TRUE(TerminatingWrite::terminate(std::move(*writer)));
  }
  EXPECT_EQ(folder_syncs[0], 2u);
  EXPECT_EQ(folder_syncs[1], 1u);
}

}  // namespace
}  // namespace tessary
