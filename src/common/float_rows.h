// `FloatRows`: rows of `width` floats addressed by index, each written once
// and never moved afterwards, so that a row's address stays valid for as
// long as anyone holds the container. The record store keeps its vectors
// here, and a graph can read the same rows by slot instead of keeping a
// copy of its own.
//
// Rows live in chunks of a power-of-two number of rows. A chunk is
// anonymous memory mapped when its first row is written and unmapped only
// when the container dies: the pages of rows not yet written are never
// touched, so they cost nothing resident. Chunks after the first lie on
// huge pages: either each is whole huge pages, or consecutive chunks are cut
// from one run of memory on huge-page boundaries (a graph reads rows in
// random order, and on ordinary pages nearly every row costs a TLB miss). The chunk table grows by doubling; an
// outgrown table is kept until the container dies, so a reader that loaded
// it still reads valid chunk pointers.
//
// Concurrency. One writer at a time (`append`, `append_unwritten`,
// `reserve`, `publish`; the caller serialises them) beside any number of
// readers, without a lock. Between `reserve` and `publish` the writer may
// fill distinct reserved rows on several threads at once. A
// row may be read once its append is known to have happened: either the
// reader saw `size()` above its index (the writer publishes the size with
// release after the row's floats), or the writer's own publication of the
// index (a lock, an atomic) ordered it. Rows skipped with
// `append_unwritten` hold no data and must not be read.
//
// Rows served from a file. Once a file holds the same bytes as a whole
// chunk (row i at byte i * width * 4), `serve_from_file` puts a read-only
// shared mapping of the file at the chunk's own address and the anonymous
// memory goes back to the system. The switch is one mapping call, so a
// reader holding a row pointer reads the same floats before and after it;
// only the pages it touches afterwards count as resident. The caller must
// keep the file's bytes under every served chunk unchanged while they are
// served: the file is replaced by a rename, never shortened or rewritten in
// place. `serve_from_memory` copies every served chunk back into anonymous
// memory (for a container that outlives that promise). Both are writer
// operations, serialised with the others.
//
// A row served from a file can also be read with `read_row`, which copies
// it with a read call on the file instead of through the mapping: a search
// that rescores a few rows of a large store leaves no page of them mapped
// into the process, where thousands of searches would otherwise make the
// whole file resident a few pages at a time.
//
// The chunk that the file holds only in part (the one rows are still being
// appended to) is served the same way for its whole pages of rows the file
// holds, which are never written again; the pages past its last row are
// handed back to the system (they read as zeros if a later row touches
// them). A huge-page chunk would otherwise keep its whole huge page
// resident for the few rows of a store's last chunk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quorvex {

class FloatRows {
 public:
  // The most rows a container holds: every index fits in a u32.
  static constexpr std::uint64_t MAX_ROWS = 0xFFFFFFFFull;

  // Rows of `width` floats (at least 1). `rows_per_chunk` 0 picks a chunk of
  // whole huge pages (at most four) where a power-of-two number of rows
  // fills them exactly, else of about a mebibyte; any other value is
  // rounded up to a power of two
  // (tests use small chunks to cross chunk and table boundaries quickly).
  explicit FloatRows(std::uint32_t width, std::uint32_t rows_per_chunk = 0);
  FloatRows(const FloatRows&) = delete;
  FloatRows& operator=(const FloatRows&) = delete;
  ~FloatRows();

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t rows_per_chunk() const { return std::uint32_t{1} << chunk_shift_; }
  // Rows appended so far, skipped ones included (acquire).
  [[nodiscard]] std::uint64_t size() const { return size_.load(std::memory_order_acquire); }

  // Copies `values` (exactly `width` floats) into a new row and returns its
  // index. Throws std::bad_alloc when no memory can be mapped for a new chunk
  // and InvariantViolation on a wrong length or past MAX_ROWS; the container
  // is unchanged then.
  std::uint64_t append(std::span<const float> values);
  // Advances the size by `count` rows that are never written.
  void append_unwritten(std::uint64_t count);

  // Bulk filling: `reserve(count)` maps the chunks of the next `count` rows;
  // `reserved_row(i)` (size() <= i < size() + count) hands out a reserved
  // row to fill, which no reader may see yet; `publish(count, written)`
  // then appends the `count` rows at once, `written` of them filled (the
  // others stay unwritten). Throws std::bad_alloc when a chunk cannot be
  // mapped (the container is unchanged but for chunks mapped ahead) and
  // InvariantViolation past MAX_ROWS.
  void reserve(std::uint64_t count);
  [[nodiscard]] float* reserved_row(std::uint64_t index) {
    return owned_table_->chunks[index >> chunk_shift_].load(std::memory_order_relaxed) +
           (index & chunk_mask_) * width_;
  }
  void publish(std::uint64_t count, std::uint64_t written);

  // The first float of row `index`. Precondition: the row was appended (not
  // skipped) and its append is visible to the caller (see above).
  [[nodiscard]] const float* row(std::uint64_t index) const {
    const Table* table = table_.load(std::memory_order_acquire);
    const float* chunk = table->chunks[index >> chunk_shift_].load(std::memory_order_acquire);
    return chunk + (index & chunk_mask_) * width_;
  }
  [[nodiscard]] std::span<const float> row_span(std::uint64_t index) const { return {row(index), width_}; }
  // Copies row `index` into `out` (`width` floats): the same floats as
  // `row`, read from the file when a whole chunk served from one holds the
  // row (see above), else from memory. Same precondition as `row`.
  void read_row(std::uint64_t index, float* out) const;

  // Serves from the file behind `fd` every whole chunk below row `rows`
  // (rows the file holds and never rewrites) whose bytes the file repeats;
  // a chunk served from another file before, whose bytes this one does not
  // repeat, goes back to memory, so that no chunk keeps an older file
  // alive. A read or mapping that fails leaves that chunk where it was.
  // Returns the number of chunks served from the file afterwards. Chunks
  // of a size that is not a whole number of pages are never served.
  std::uint64_t serve_from_file(int fd, std::uint64_t rows);
  // Copies every chunk served from a file back into anonymous memory.
  // False when memory for some chunk could not be mapped: those stay
  // served from the file.
  bool serve_from_memory();
  [[nodiscard]] std::uint64_t chunks_served_from_file() const {
    return file_chunks_.load(std::memory_order_relaxed);
  }
  // Whether any row is served from a file: a whole chunk or the pages of
  // the chunk the file holds in part.
  [[nodiscard]] bool serves_from_file() const {
    return chunks_served_from_file() != 0 || partial_bytes_.load(std::memory_order_relaxed) != 0;
  }

  // The bytes the container holds in memory: the floats of the rows written
  // (a chunk's unwritten pages stay untouched) outside the chunks served
  // from a file, and its chunk tables.
  [[nodiscard]] std::size_t memory_usage() const;

 private:
  // A descriptor of the file that serves chunks, shared by those chunks
  // and by readers in the middle of `read_row`; the last holder closes it.
  struct RowFile {
    explicit RowFile(int fd_) : fd(fd_) {}
    RowFile(const RowFile&) = delete;
    RowFile& operator=(const RowFile&) = delete;
    ~RowFile();
    const int fd;
  };
  struct Table {
    explicit Table(std::size_t capacity);
    std::size_t capacity;
    std::unique_ptr<std::atomic<float*>[]> chunks;
    // Per chunk, the file whose bytes it repeats while it is served from
    // that file whole, else null. A grown table takes them over, so an
    // outgrown one keeps no file open.
    std::unique_ptr<std::atomic<std::shared_ptr<const RowFile>>[]> files;
    // The table this one replaced, kept for readers still holding it.
    std::unique_ptr<Table> previous;
  };

  float* ensure_chunk(std::uint64_t chunk);
  [[nodiscard]] std::size_t chunk_bytes() const;
  // Fresh anonymous memory for chunk `chunk`, or null.
  [[nodiscard]] void* map_anonymous_chunk(std::uint64_t chunk) const;
  // The memory a chunk gets when its first row is written: cut from the
  // current run where chunks are not whole huge pages (see float_rows.cpp),
  // else `map_anonymous_chunk`. Null when nothing can be mapped.
  [[nodiscard]] void* map_first_chunk(std::uint64_t chunk);
  // Moves `replacement` (a mapping of chunk_bytes()) over `chunk` in one
  // step; false, with `replacement` unmapped and `chunk` as it was, when
  // the kernel refuses.
  bool replace_chunk(float* chunk, void* replacement);
  // Where a chunk's rows are: in anonymous memory, in the file, or in
  // memory after a comparison found the file's bytes different.
  enum class ChunkState : std::uint8_t { Memory, File, Differs };
  struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const FileIdentity&) const = default;
  };
  bool chunk_from_file(std::uint64_t chunk, int fd);
  bool chunk_to_memory(std::uint64_t chunk);
  // Serves the first `bytes` (whole pages) of `chunk` from the file, the
  // rest staying in memory, when the file repeats them; then hands the
  // pages past the chunk's last row back to the system. False, with the
  // chunk as it was, when the file differs or the kernel refuses.
  bool chunk_part_from_file(std::uint64_t chunk, std::size_t bytes, int fd);
  // Puts the part-served chunk, if any, back into memory; false when no
  // memory could be mapped for it (it stays as it is).
  bool partial_to_memory();
  void set_chunk_state(std::uint64_t chunk, ChunkState state);
  [[nodiscard]] ChunkState chunk_state(std::uint64_t chunk) const;

  const std::uint32_t width_;
  const unsigned chunk_shift_;
  // Chunks after the first are whole huge pages on huge-page boundaries.
  const bool huge_chunks_;
  const std::uint64_t chunk_mask_;
  // The part of the current run that no chunk holds yet (writer only);
  // unmapped with the container.
  std::byte* run_next_ = nullptr;
  std::byte* run_end_ = nullptr;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<const Table*> table_;
  // The current table (owned, with its predecessors chained behind it).
  std::unique_ptr<Table> owned_table_;
  // Written by the writer only; read by `memory_usage`.
  std::atomic<std::uint64_t> written_rows_{0};
  std::atomic<std::uint64_t> table_bytes_{0};
  // Where each chunk is and the file last compared (writer only), and the
  // number of chunks served from it (for `memory_usage`).
  std::vector<ChunkState> chunk_states_;
  std::optional<FileIdentity> file_;
  // A descriptor of `file_` of its own, once a chunk is served from it.
  std::shared_ptr<const RowFile> row_file_;
  std::atomic<std::uint64_t> file_chunks_{0};
  // The chunk served from the file in part and its bytes so served (0:
  // none).
  std::uint64_t partial_chunk_ = 0;
  std::atomic<std::size_t> partial_bytes_{0};
};

}  // namespace quorvex
