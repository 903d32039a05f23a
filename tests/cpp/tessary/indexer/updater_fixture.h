// Helpers of the segment updater tests: the text index's two-field schema,
// real segments written by the segment writer, indexes over a RAM or an
// on-disk folder, and a directory that records calls and fails on demand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/directory/mmap_directory.h"
#include "tessary/src/directory/ram_directory.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/index_meta.h"
#include "tessary/src/index/segment.h"
#include "tests/cpp/support/engine_index.h"
#include "tests/cpp/support/temp_dir.h"

namespace tessary::indexer::testing {

// Builds small real indexes whose file operations a test can watch and break. An index is opened
// over a wrapper directory that logs a call, checks the fault switches and otherwise passes it to
// the RAM or disk directory below. Log and switches live in one shared object, so a test can
// change them after the index is open and every clone of the wrapper follows. Reopening builds a
// new index handle over that same object, which shows what the files alone hold. Documents are
// built with the field handles of the default schema, so they fit indexes made with it.
struct TextSchema {
  Schema schema;
  Field id;
  Field text;
};

// "id": stored, raw tokenizer, basic records; "text": stored, default
// tokenizer, with positions.
inline TextSchema text_schema() {
  SchemaBuilder builder;
  TextSchema out;
  // Handles from separate calls are interchangeable because each call adds the same fields in the
  // same order; swapping or inserting a field changes them for every caller.
  out.id = builder.add_text_field(
      "id", TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")));
  out.text = builder.add_text_field(
      "text", TextOptions().set_stored().set_indexing_options(
                  TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  out.schema = std::move(builder).build();
  return out;
}

struct Doc {
  std::string id;
  std::string text;
};

// A finished segment of `docs`, document i stamped `first_opstamp + i`.
inline Segment write_segment(const Index& index, const std::vector<Doc>& docs, Opstamp first_opstamp = 0) {
  // The fields come from a new text_schema(), not from the index, so the index must have been made
  // with that schema.
  const TextSchema fields = text_schema();
  std::vector<document::CompactDoc> compact(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    compact[i].add_field_value(fields.id, std::string_view(docs[i].id));
    compact[i].add_field_value(fields.text, std::string_view(docs[i].text));
  }
  return quorvex::test_support::write_segment(index, std::move(compact), first_opstamp);
}

// `n` documents "d<i>" with text "w<i> common".
inline std::vector<Doc> numbered_docs(std::size_t n, const std::string& prefix = "d") {
  std::vector<Doc> docs;
  // With n = 2 and prefix "x" the ids are "x0" and "x1", while the texts stay "w0 common" and "w1
  // common": the prefix changes ids only. Zero gives an empty list.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string number = std::to_string(i);
    Doc doc;
    doc.id.append(prefix).append(number);
    doc.text.append("w").append(number).append(" common");
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Forwards to a shared inner directory; records the calls that change
// files and fails the ones it is told to.
class FaultyDirectory final : public Directory {
 public:
  // Kept apart from the directory because an index works on clones of it; the test holds this
  // object to reach them all.
  struct Shared {
    explicit Shared(std::unique_ptr<Directory> directory) : inner(std::move(directory)) {}
    std::unique_ptr<Directory> inner;
    // Guards the call log only. The atomic switches may be flipped while other threads work, but
    // the strings below are read without the lock, so set them while no other thread uses the
    // directory.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Failures: by exact path for atomic writes, by path suffix for files
    // written through open_write.
    std::atomic<bool> fail_sync{false};
    std::atomic<bool> fail_meta_lock{false};
    // Must equal the whole path; the suffix settings below match the end of one. Left empty, a
    // setting is off.
    std::string fail_atomic_write;
    // Applies to get_file_handle and open_read, but not to atomic_read.
    std::string fail_read_suffix;
    std::string fail_open_write_suffix;
    // The file is still opened in the inner directory; its writes, flushes and close then fail.
    std::string fail_write_suffix;
    std::string fail_terminate_suffix;
    // Opening such a file throws, the way a failed allocation would.
    std::string throw_open_write_suffix;
    void record(std::string call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    // Empties the log as it returns it, so each call yields only what was recorded since the
    // previous one.
    std::vector<std::string> take_calls() {
      std::lock_guard lock(mutex);
      return std::exchange(calls, {});
    }
  };

  explicit FaultyDirectory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<FaultyDirectory>(shared_); }
  std::string fmt() const override { return "FaultyDirectory"; }
  quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override {
    // Logged before the fault check, so failed attempts show up in the log too.
    shared_->record("read " + path);
    if (ends_with(path, shared_->fail_read_suffix)) {
      return quorvex::make_error(OpenReadError::wrap_io_error(IoError(IoErrorKind::Other, "unreadable"), path));
    }
    return shared_->inner->get_file_handle(path);
  }
  quorvex::Result<FileSlice, OpenReadError> open_read(const std::string& path) const override {
    shared_->record("read " + path);
    if (ends_with(path, shared_->fail_read_suffix)) {
      return quorvex::make_error(OpenReadError::wrap_io_error(IoError(IoErrorKind::Other, "unreadable"), path));
    }
    return shared_->inner->open_read(path);
  }
  quorvex::Result<void, DeleteError> delete_file(const std::string& path) const override {
    shared_->record("delete " + path);
    return shared_->inner->delete_file(path);
  }
  quorvex::Result<bool, OpenReadError> exists(const std::string& path) const override {
    return shared_->inner->exists(path);
  }
  quorvex::Result<WritePtr, OpenWriteError> open_write(const std::string& path) const override {
    shared_->record("open_write " + path);
    // The throw is checked first and wins when both suffixes match. Either way the inner directory
    // is not asked to open the file.
    if (ends_with(path, shared_->throw_open_write_suffix)) throw std::runtime_error("cannot open " + path);
    if (ends_with(path, shared_->fail_open_write_suffix)) {
      return quorvex::make_error(OpenWriteError::wrap_io_error(IoError(IoErrorKind::Other, "no space for " + path), path));
    }
    auto inner = shared_->inner->open_write(path);
    if (!inner) return quorvex::make_error(std::move(inner).error());
    const bool fail_write = ends_with(path, shared_->fail_write_suffix);
    const bool fail_terminate = ends_with(path, shared_->fail_terminate_suffix);
    // Files that match neither suffix get the inner writer itself, with no wrapper in between.
    if (!fail_write && !fail_terminate) return std::move(*inner);
    return WritePtr(std::make_unique<FailingWrite>(std::make_unique<WritePtr>(std::move(*inner)), fail_write));
  }
  quorvex::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::string& path) const override {
    return shared_->inner->atomic_read(path);
  }
  IoResult<void> atomic_write(const std::string& path, std::span<const std::uint8_t> bytes) const override {
    shared_->record("atomic_write " + path);
    // Fails before the inner write, so the file keeps its former content. The log then holds
    // "atomic_write" for the path without the "written" entry that follows a success.
    if (path == shared_->fail_atomic_write) return quorvex::make_error(IoError(IoErrorKind::Other, "disk full"));
    auto written = shared_->inner->atomic_write(path, bytes);
    // On disk the inner write has renamed the file and synced the folder
    // by the time it returns.
    if (written) shared_->record("written " + path);
    return written;
  }
  IoResult<void> sync_directory() const override {
    shared_->record("sync_directory");
    if (shared_->fail_sync) return quorvex::make_error(IoError(IoErrorKind::PermissionDenied, "no sync"));
    return shared_->inner->sync_directory();
  }
  quorvex::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override {
    // Only the meta lock can be made to fail; other locks still go to the inner directory.
    if (shared_->fail_meta_lock && lock.filepath == META_LOCK.filepath) {
      return quorvex::make_error(LockError::wrap_io_error(IoError(IoErrorKind::PermissionDenied, "no lock file")));
    }
    return shared_->inner->acquire_lock(lock);
  }
  quorvex::Result<WatchHandle, TessaryError> watch(WatchCallback callback) const override {
    return shared_->inner->watch(std::move(callback));
  }

 private:
  static bool ends_with(const std::string& path, const std::string& suffix) {
    // An empty suffix would match every path, so it is ruled out first. The size check keeps the
    // unsigned subtraction from wrapping: for "ab.store" and ".store" the comparison starts at 8 -
    // 6 = 2.
    return !suffix.empty() && path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  // Fails every write (and flush), or only the close step.
  class FailingWrite final : public TerminatingWrite {
   public:
    FailingWrite(std::unique_ptr<WritePtr> inner, bool fail_write) : inner_(std::move(inner)), fail_write_(fail_write) {}
    IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
      if (fail_write_) return quorvex::make_error(IoError(IoErrorKind::Other, "write failed"));
      return inner_->write(bytes);
    }
    IoResult<void> flush() override {
      if (fail_write_) return quorvex::make_error(IoError(IoErrorKind::Other, "write failed"));
      return inner_->flush();
    }
    // Fails in both modes without reaching the inner writer, which is therefore never terminated
    // through this wrapper.
    IoResult<void> terminate_ref(AntiCallToken) override {
      return quorvex::make_error(IoError(IoErrorKind::Other, "terminate failed"));
    }

   private:
    std::unique_ptr<WritePtr> inner_;
    bool fail_write_;
  };

  std::shared_ptr<Shared> shared_;
};

// An index over a fault-injecting directory on top of RAM or of a folder.
struct TestIndex {
  // Null for the RAM backend. Declared first so that it is destroyed last, after the index and the
  // directory that use the folder.
  std::unique_ptr<quorvex::test_support::TempDir> folder;
  std::shared_ptr<FaultyDirectory::Shared> faults;
  Index index;

  // A fresh handle over the same files, as a new process would open them.
  [[nodiscard]] Index reopen() const {
    // Shares the fault object, so the RAM files are still there, switches that are set also hit
    // the reopened index, and its calls join the same log.
    auto reopened = Index::open(std::make_unique<FaultyDirectory>(faults));
    EXPECT_TRUE(reopened.has_value());
    return std::move(*reopened);
  }
};

enum class Backend { Ram, Disk };

inline std::string backend_name(Backend backend) { return backend == Backend::Ram ? "ram" : "disk"; }

inline TestIndex make_index(Backend backend, const Schema& schema = text_schema().schema) {
  std::unique_ptr<quorvex::test_support::TempDir> folder;
  std::unique_ptr<Directory> inner;
  if (backend == Backend::Ram) {
    inner = std::make_unique<RamDirectory>();
  } else {
    folder = std::make_unique<quorvex::test_support::TempDir>();
    auto opened = MmapDirectory::open(folder->path().string());
    EXPECT_TRUE(opened.has_value());
    inner = std::make_unique<MmapDirectory>(std::move(*opened));
  }
  auto faults = std::make_shared<FaultyDirectory::Shared>(std::move(inner));
  // Only a clone goes into the index, so this local may end with the function.
  FaultyDirectory directory(faults);
  // The metas must be saved before the open below, which needs an existing index to load.
  EXPECT_TRUE(save_new_metas(schema, IndexSettings(), directory).has_value());
  auto index = Index::open(directory.box_clone());
  EXPECT_TRUE(index.has_value());
  // Drops the calls made by the setup itself, so a test's log starts empty.
  faults->take_calls();
  return TestIndex{std::move(folder), std::move(faults), std::move(*index)};
}

}  // namespace tessary::indexer::testing
