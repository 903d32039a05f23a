#include "src/common/float_rows.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>

#include "src/common/invariant.h"
#include "src/common/read_all.h"

namespace quorvex {

namespace {

// About a mebibyte per chunk: few maps for a large store, and a small store
// touches only the pages of the rows it writes.
constexpr std::uint64_t TARGET_CHUNK_BYTES = std::uint64_t{1} << 20;
constexpr std::size_t FIRST_TABLE_CAPACITY = 8;

// A graph reads rows in random order, one per visited node: on ordinary
// pages nearly every row costs a TLB miss. Where a power-of-two number of
// rows fills whole huge pages within a few of them, chunks take that size
// and are placed on huge-page boundaries.
constexpr std::uint64_t HUGE_PAGE = std::uint64_t{2} << 20;
constexpr std::uint64_t MAX_HUGE_CHUNK_BYTES = 4 * HUGE_PAGE;

// Chunks of other sizes (after the first) are cut one after another from
// runs of about this many bytes that start on a huge-page boundary, so that
// the huge pages inside a run span the boundaries between its chunks. A
// run's pages are touched only as rows are written, like a chunk's.
constexpr std::uint64_t RUN_BYTES = 8 * HUGE_PAGE;

// The chunk shift whose chunks are whole huge pages, or none.
std::optional<unsigned> huge_chunk_shift(std::uint32_t width) {
  const std::uint64_t row_bytes = std::uint64_t{width} * sizeof(float);
  for (unsigned shift = 0; (row_bytes << shift) <= MAX_HUGE_CHUNK_BYTES; ++shift) {
    const std::uint64_t bytes = row_bytes << shift;
    if (bytes >= HUGE_PAGE && bytes % HUGE_PAGE == 0) return shift;
  }
  return std::nullopt;
}

unsigned chunk_shift_for(std::uint32_t width, std::uint32_t rows_per_chunk) {
  check_invariant(width > 0, "FloatRows: rows need at least one float");
  if (rows_per_chunk == 0) {
    if (const std::optional<unsigned> huge = huge_chunk_shift(width)) return *huge;
    const std::uint64_t fit = std::max<std::uint64_t>(1, TARGET_CHUNK_BYTES / (std::uint64_t{width} * sizeof(float)));
    return static_cast<unsigned>(std::bit_width(fit) - 1);
  }
  return static_cast<unsigned>(std::bit_width(std::bit_ceil(rows_per_chunk)) - 1);
}

// `bytes` of fresh anonymous memory starting on a huge-page boundary, or
// null. The reservation's unaligned head and tail are returned at once.
void* map_huge_aligned(std::size_t bytes) {
  void* reserved = ::mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(reserved);
  const std::size_t head = (HUGE_PAGE - address % HUGE_PAGE) % HUGE_PAGE;
  if (head != 0) ::munmap(reserved, head);
  ::munmap(reinterpret_cast<void*>(address + head + bytes), HUGE_PAGE - head);
  void* start = reinterpret_cast<void*>(address + head);
  (void)::madvise(start, bytes, MADV_HUGEPAGE);  // a hint; refusal is harmless
  return start;
}

// Reads `out.size()` bytes at `offset`; false on an error or a short file.
bool read_exactly(int fd, std::uint64_t offset, std::span<std::byte> out) {
  return read_exactly_at(fd, offset, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}).has_value();
}

}  // namespace

FloatRows::RowFile::~RowFile() { ::close(fd); }

FloatRows::Table::Table(std::size_t capacity_)
    : capacity(capacity_),
      chunks(std::make_unique<std::atomic<float*>[]>(capacity_)),
      files(std::make_unique<std::atomic<std::shared_ptr<const RowFile>>[]>(capacity_)) {
  for (std::size_t i = 0; i < capacity; ++i) chunks[i].store(nullptr, std::memory_order_relaxed);
}

FloatRows::FloatRows(std::uint32_t width, std::uint32_t rows_per_chunk)
    : width_(width),
      chunk_shift_(chunk_shift_for(width, rows_per_chunk)),
      huge_chunks_(rows_per_chunk == 0 && huge_chunk_shift(width).has_value()),
      chunk_mask_((std::uint64_t{1} << chunk_shift_) - 1),
      owned_table_(std::make_unique<Table>(FIRST_TABLE_CAPACITY)) {
  table_.store(owned_table_.get(), std::memory_order_release);
  table_bytes_.store(FIRST_TABLE_CAPACITY * sizeof(std::atomic<float*>), std::memory_order_relaxed);
}

FloatRows::~FloatRows() {
  const Table* table = owned_table_.get();
  for (std::size_t i = 0; i < table->capacity; ++i) {
    if (float* chunk = table->chunks[i].load(std::memory_order_relaxed)) ::munmap(chunk, chunk_bytes());
  }
  if (run_next_ != run_end_) ::munmap(run_next_, static_cast<std::size_t>(run_end_ - run_next_));
}

std::size_t FloatRows::chunk_bytes() const {
  return (std::size_t{1} << chunk_shift_) * width_ * sizeof(float);
}

void* FloatRows::map_anonymous_chunk(std::uint64_t chunk) const {
  // The first chunk stays on ordinary pages: a small store touches only
  // the pages of the rows it writes.
  if (huge_chunks_ && chunk != 0) return map_huge_aligned(chunk_bytes());
  void* mapped = ::mmap(nullptr, chunk_bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

void* FloatRows::map_first_chunk(std::uint64_t chunk) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t bytes = chunk_bytes();
  // Chunks of whole huge pages, the first chunk, and chunks of part of a
  // page (which could not be served from a file at their place in a run)
  // are mapped alone.
  if (huge_chunks_ || chunk == 0 || bytes % page != 0 || 2 * bytes > RUN_BYTES) {
    return map_anonymous_chunk(chunk);
  }
  if (run_next_ == run_end_) {
    const std::size_t run_bytes = (RUN_BYTES + bytes - 1) / bytes * bytes;
    void* run = map_huge_aligned(run_bytes);
    if (run == nullptr) return map_anonymous_chunk(chunk);
    run_next_ = static_cast<std::byte*>(run);
    run_end_ = run_next_ + run_bytes;
  }
  void* mapped = run_next_;
  run_next_ += bytes;
  return mapped;
}

float* FloatRows::ensure_chunk(std::uint64_t chunk) {
  Table* table = owned_table_.get();
  if (chunk < table->capacity) {
    if (float* existing = table->chunks[chunk].load(std::memory_order_relaxed)) return existing;
  }
  if (chunk >= table->capacity) {
    // Readers may hold the old table: it moves behind the new one and lives
    // on with the container.
    std::size_t capacity = table->capacity;
    while (capacity <= chunk) capacity *= 2;
    auto grown = std::make_unique<Table>(capacity);
    for (std::size_t i = 0; i < table->capacity; ++i) {
      grown->chunks[i].store(table->chunks[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
      grown->files[i].store(table->files[i].exchange(nullptr));
    }
    grown->previous = std::move(owned_table_);
    owned_table_ = std::move(grown);
    table = owned_table_.get();
    table_.store(table, std::memory_order_release);
    table_bytes_.fetch_add(capacity * sizeof(std::atomic<float*>), std::memory_order_relaxed);
  }
  void* mapped = map_first_chunk(chunk);
  if (mapped == nullptr) throw std::bad_alloc();
  auto* floats = static_cast<float*>(mapped);
  table->chunks[chunk].store(floats, std::memory_order_release);
  return floats;
}

std::uint64_t FloatRows::append(std::span<const float> values) {
  check_invariant(values.size() == width_, "FloatRows: a row of the wrong width");
  const std::uint64_t index = size_.load(std::memory_order_relaxed);
  check_invariant(index < MAX_ROWS, "FloatRows: row limit reached");
  float* chunk = ensure_chunk(index >> chunk_shift_);
  std::memcpy(chunk + (index & chunk_mask_) * width_, values.data(), values.size_bytes());
  written_rows_.store(written_rows_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  size_.store(index + 1, std::memory_order_release);
  return index;
}

void FloatRows::append_unwritten(std::uint64_t count) {
  const std::uint64_t size = size_.load(std::memory_order_relaxed);
  check_invariant(count <= MAX_ROWS - size, "FloatRows: row limit reached");
  size_.store(size + count, std::memory_order_release);
}

void FloatRows::reserve(std::uint64_t count) {
  const std::uint64_t size = size_.load(std::memory_order_relaxed);
  check_invariant(count <= MAX_ROWS - size, "FloatRows: row limit reached");
  if (count == 0) return;
  for (std::uint64_t chunk = size >> chunk_shift_; chunk <= (size + count - 1) >> chunk_shift_; ++chunk) {
    (void)ensure_chunk(chunk);
  }
}

void FloatRows::publish(std::uint64_t count, std::uint64_t written) {
  const std::uint64_t size = size_.load(std::memory_order_relaxed);
  check_invariant(count <= MAX_ROWS - size && written <= count, "FloatRows: row limit reached");
  written_rows_.store(written_rows_.load(std::memory_order_relaxed) + written, std::memory_order_relaxed);
  size_.store(size + count, std::memory_order_release);
}

void FloatRows::read_row(std::uint64_t index, float* out) const {
  const Table* table = table_.load(std::memory_order_acquire);
  const std::uint64_t chunk = index >> chunk_shift_;
  const std::size_t bytes = std::size_t{width_} * sizeof(float);
  // The file's bytes under a chunk it served never change (see the class
  // comment), so a descriptor loaded here reads the right floats even if
  // the chunk has gone back to memory since.
  if (const std::shared_ptr<const RowFile> file = table->files[chunk].load(std::memory_order_acquire)) {
    if (read_exactly(file->fd, index * bytes, {reinterpret_cast<std::byte*>(out), bytes})) return;
  }
  std::memcpy(out, row(index), bytes);
}

std::size_t FloatRows::memory_usage() const {
  const std::uint64_t written = written_rows_.load(std::memory_order_relaxed) * width_ * sizeof(float);
  const std::uint64_t in_file = file_chunks_.load(std::memory_order_relaxed) * chunk_bytes() +
                                partial_bytes_.load(std::memory_order_relaxed);
  return sizeof(FloatRows) + table_bytes_.load(std::memory_order_relaxed) + (written > in_file ? written - in_file : 0);
}

bool FloatRows::replace_chunk(float* chunk, void* replacement) {
  // Moving a whole mapping over the chunk swaps the pages under its
  // addresses while the kernel holds the process's map lock: a reader's
  // access waits for the move and then finds the new pages, never a hole.
  void* moved = ::mremap(replacement, chunk_bytes(), chunk_bytes(), MREMAP_MAYMOVE | MREMAP_FIXED, chunk);
  if (moved == MAP_FAILED) {
    ::munmap(replacement, chunk_bytes());
    return false;
  }
  return true;
}

void FloatRows::set_chunk_state(std::uint64_t chunk, ChunkState state) {
  if (chunk_states_.size() <= chunk) chunk_states_.resize(chunk + 1, ChunkState::Memory);
  const bool was_in_file = chunk_states_[chunk] == ChunkState::File;
  chunk_states_[chunk] = state;
  const std::uint64_t count = file_chunks_.load(std::memory_order_relaxed);
  if (was_in_file && state != ChunkState::File) file_chunks_.store(count - 1, std::memory_order_relaxed);
  if (!was_in_file && state == ChunkState::File) file_chunks_.store(count + 1, std::memory_order_relaxed);
}

FloatRows::ChunkState FloatRows::chunk_state(std::uint64_t chunk) const {
  return chunk < chunk_states_.size() ? chunk_states_[chunk] : ChunkState::Memory;
}

bool FloatRows::chunk_from_file(std::uint64_t chunk, int fd) {
  float* address = owned_table_->chunks[chunk].load(std::memory_order_relaxed);
  // Mapped elsewhere first: a refusal then leaves the chunk untouched.
  void* mapped = ::mmap(nullptr, chunk_bytes(), PROT_READ, MAP_SHARED, fd,
                        static_cast<off_t>(chunk * chunk_bytes()));
  if (mapped == MAP_FAILED) return false;
  // Rows are read one at a time in no order (a search rescoring a few):
  // reading ahead around each would only fill memory. A hint.
  (void)::madvise(mapped, chunk_bytes(), MADV_RANDOM);
  if (!replace_chunk(address, mapped)) return false;
  set_chunk_state(chunk, ChunkState::File);
  owned_table_->files[chunk].store(row_file_, std::memory_order_release);
  return true;
}

bool FloatRows::chunk_to_memory(std::uint64_t chunk) {
  float* address = owned_table_->chunks[chunk].load(std::memory_order_relaxed);
  void* copy = map_anonymous_chunk(chunk);
  if (copy == nullptr) return false;
  std::memcpy(copy, address, chunk_bytes());
  if (!replace_chunk(address, copy)) return false;
  set_chunk_state(chunk, ChunkState::Memory);
  owned_table_->files[chunk].store(nullptr, std::memory_order_release);
  return true;
}

std::uint64_t FloatRows::serve_from_file(int fd, std::uint64_t rows) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct stat file {};
  if (chunk_bytes() % page != 0 || ::fstat(fd, &file) != 0) return chunks_served_from_file();
  const FileIdentity identity{static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino)};
  const bool same_file = file_ == identity;
  if (!same_file || row_file_ == nullptr) {
    // Readers read by a descriptor of this container's own: the caller's
    // may be closed once the file is replaced.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    row_file_ = own >= 0 ? std::make_shared<const RowFile>(own) : nullptr;
  }
  const std::uint64_t held = std::min(rows, size_.load(std::memory_order_relaxed));
  const std::uint64_t whole = held >> chunk_shift_;
  // The whole pages of rows that the file holds of the chunk after them.
  const std::size_t part_bytes = (held & chunk_mask_) * width_ * sizeof(float) / page * page;
  // A part served before stays only while this same file serves the same
  // pages of the same chunk; otherwise the chunk is compared afresh below.
  if (partial_bytes_.load(std::memory_order_relaxed) != 0 &&
      !(same_file && partial_chunk_ == whole && partial_bytes_.load(std::memory_order_relaxed) == part_bytes)) {
    (void)partial_to_memory();
  }
  std::vector<std::byte> scratch;
  for (std::uint64_t chunk = 0; chunk < owned_table_->capacity; ++chunk) {
    const float* address = owned_table_->chunks[chunk].load(std::memory_order_relaxed);
    if (address == nullptr) continue;
    // Served in part as wanted (or, when memory for a copy was refused, as
    // it was): left alone.
    if (partial_bytes_.load(std::memory_order_relaxed) != 0 && chunk == partial_chunk_) continue;
    const ChunkState state = chunk_state(chunk);
    // The bytes of this same file below its committed rows never change:
    // a chunk compared with them once needs no second look.
    if (same_file && state != ChunkState::Memory) continue;
    if (chunk >= whole) {
      // Rows the file does not hold (yet): they stay in, or come back to,
      // memory and are compared again with a longer file.
      if (state == ChunkState::File) {
        (void)chunk_to_memory(chunk);
      } else {
        set_chunk_state(chunk, ChunkState::Memory);
      }
      continue;
    }
    scratch.resize(chunk_bytes());
    const bool repeated = read_exactly(fd, chunk * chunk_bytes(), scratch) &&
                          std::memcmp(scratch.data(), address, chunk_bytes()) == 0;
    if (repeated && chunk_from_file(chunk, fd)) continue;
    // A refused mapping is tried again at the next call.
    const ChunkState next = repeated ? ChunkState::Memory : ChunkState::Differs;
    if (state != ChunkState::File || chunk_to_memory(chunk)) set_chunk_state(chunk, next);
  }
  if (part_bytes != 0 && partial_bytes_.load(std::memory_order_relaxed) == 0 && whole < owned_table_->capacity &&
      owned_table_->chunks[whole].load(std::memory_order_relaxed) != nullptr &&
      chunk_state(whole) == ChunkState::Memory) {
    (void)chunk_part_from_file(whole, part_bytes, fd);
  }
  file_ = identity;
  return chunks_served_from_file();
}

bool FloatRows::chunk_part_from_file(std::uint64_t chunk, std::size_t bytes, int fd) {
  float* address = owned_table_->chunks[chunk].load(std::memory_order_relaxed);
  const auto offset = static_cast<off_t>(chunk * chunk_bytes());
  std::vector<std::byte> scratch(bytes);
  if (!read_exactly(fd, static_cast<std::uint64_t>(offset), scratch) ||
      std::memcmp(scratch.data(), address, bytes) != 0) {
    return false;
  }
  void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, offset);
  if (mapped == MAP_FAILED) return false;
  (void)::madvise(mapped, bytes, MADV_RANDOM);
  // As for a whole chunk: one move swaps the pages under the rows' addresses.
  if (::mremap(mapped, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, address) == MAP_FAILED) {
    ::munmap(mapped, bytes);
    return false;
  }
  partial_chunk_ = chunk;
  partial_bytes_.store(bytes, std::memory_order_relaxed);
  // No row past the size is read, and the writer (this caller) fills none
  // now: those pages go back to the system and read as zeros if touched.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t rows_here =
      std::min<std::uint64_t>(size_.load(std::memory_order_relaxed) - (chunk << chunk_shift_), chunk_mask_ + 1);
  const std::size_t used = (rows_here * width_ * sizeof(float) + page - 1) / page * page;
  if (used < chunk_bytes()) {
    (void)::madvise(reinterpret_cast<std::byte*>(address) + used, chunk_bytes() - used, MADV_DONTNEED);
  }
  return true;
}

bool FloatRows::partial_to_memory() {
  if (partial_bytes_.load(std::memory_order_relaxed) == 0) return true;
  if (!chunk_to_memory(partial_chunk_)) return false;
  partial_bytes_.store(0, std::memory_order_relaxed);
  return true;
}

bool FloatRows::serve_from_memory() {
  bool all = true;
  for (std::uint64_t chunk = 0; chunk < chunk_states_.size(); ++chunk) {
    if (chunk_states_[chunk] == ChunkState::File) {
      all = chunk_to_memory(chunk) && all;
    } else {
      // Compared with a file no longer kept: the next file is compared afresh.
      set_chunk_state(chunk, ChunkState::Memory);
    }
  }
  all = partial_to_memory() && all;
  if (all) {
    file_.reset();
    row_file_.reset();
  }
  return all;
}

}  // namespace quorvex
