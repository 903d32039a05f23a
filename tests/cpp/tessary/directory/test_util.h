// Helpers shared by the directory tests: temporary folders, byte
// conversions, deadline polling, thread counting and a recording directory.
// Nothing here measures time: waits poll for an event with a generous
// deadline.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tessary/src/directory/ram_directory.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/support/thread_names.h"

namespace tessary::testing {

using quorvex::test_support::TempDir;

// The result owns a copy of the text, without a terminating zero. A span over an unnamed result is
// valid until the end of the full expression, which is enough for passing it straight to a write;
// to keep the span longer, name the vector.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Binary mode keeps CR and LF bytes as given, which the checksum tests depend on. The file is
// truncated and rewritten in place, so a concurrent reader may see it empty or partly written; use
// replace_file for a watched file. The stream is flushed and closed on return.
inline void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Replaces a file whole through a rename, so that a concurrent reader never
// sees it half-written.
inline void replace_file(const std::string& path, std::string_view content) {
  // The temporary file lies beside the target, so the rename stays within one file system. Its
  // name is fixed for a given path, so only one thread at a time may replace that path.
  const std::string temp = path + ".partial";
  write_file(temp, content);
  std::filesystem::rename(temp, path);
}

// A file that cannot be opened yields an empty string and no error, so a caller that must tell a
// missing file from an empty one has to check for existence itself.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls `condition` until it holds or a generous deadline passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  // The steady clock is unaffected by changes to the system time, so the deadline can neither
  // shrink nor stretch.
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition comes before the deadline check, so it is tested at least once and once more
  // after the last sleep. It should stay true once it holds: a value that appears and passes
  // between two polls is missed.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using quorvex::test_support::count_threads_named;

// Forwards to a shared in-memory directory, counting folder syncs and
// attempts to create files, and failing the deletion of one chosen path.
class RecordingDirectory final : public Directory {
 public:
  // Kept outside the directory object so that its clones work on the same files and counters, and
  // a test can still read them through its own pointer. The counters are atomic because
  // directories may be used from several threads.
  struct Shared {
    RamDirectory inner;
    std::atomic<int> syncs{0};
    std::atomic<int> open_writes{0};
    std::atomic<int> atomic_writes{0};
    // Compared as a plain string, so it must be spelled as the caller of delete_file will spell
    // it; "./a" does not match "a" here. It has no lock, so set it before other threads use the
    // directory.
    std::string undeletable;
  };

  explicit RecordingDirectory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The clone receives the same Shared, so what it does is counted together with the original's
  // work.
  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<RecordingDirectory>(shared_); }
  std::string fmt() const override { return "RecordingDirectory"; }
  quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override {
    return shared_->inner.get_file_handle(path);
  }
  quorvex::Result<FileSlice, OpenReadError> open_read(const std::string& path) const override {
    return shared_->inner.open_read(path);
  }
  quorvex::Result<void, DeleteError> delete_file(const std::string& path) const override {
    // The refusal comes before the inner directory is reached, so the file remains present and
    // readable after the failed deletion.
    if (path == shared_->undeletable) {
      return quorvex::make_error(DeleteError::io_error(IoError::from_os(EACCES), path));
    }
    return shared_->inner.delete_file(path);
  }
  quorvex::Result<bool, OpenReadError> exists(const std::string& path) const override {
    return shared_->inner.exists(path);
  }
  quorvex::Result<WritePtr, OpenWriteError> open_write(const std::string& path) const override {
    // Counted before forwarding, so a failed attempt to create a file counts as well. The lock
    // tests rely on this to count retries.
    shared_->open_writes.fetch_add(1);
    return shared_->inner.open_write(path);
  }
  quorvex::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::string& path) const override {
    return shared_->inner.atomic_read(path);
  }
  IoResult<void> atomic_write(const std::string& path,
                                                 std::span<const std::uint8_t> bytes) const override {
    shared_->atomic_writes.fetch_add(1);
    return shared_->inner.atomic_write(path, bytes);
  }
  IoResult<void> sync_directory() const override {
    shared_->syncs.fetch_add(1);
    return shared_->inner.sync_directory();
  }
  quorvex::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override {
    // The inner directory takes the lock itself, so files it creates for locking do not show up in
    // open_writes.
    return shared_->inner.acquire_lock(lock);
  }
  quorvex::Result<WatchHandle, TessaryError> watch(WatchCallback callback) const override {
    return shared_->inner.watch(std::move(callback));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessary::testing
