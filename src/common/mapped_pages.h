// `MappedPages`: the one owner of a shared memory map of a byte range of a
// file, readable or also writable. `ReadOnlyMapping` and `WritableMapping`
// are its two faces; code outside src/common uses those.
//
// The range need not start on a page boundary: the map starts at the page
// below it and `data()` points at the first requested byte, so a range at a
// 64-byte file offset keeps its 64-byte alignment in memory. The range must
// lie inside the file (checked with fstat, so a short file is an error here
// rather than a fault on first access). The destructor only unmaps.
//
// Thread safety: move-only; moving or destroying a map while another thread
// uses its bytes is the caller's race.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace quorvex {

class MappedPages {
 public:
  enum class Access { ReadOnly, ReadWrite };

  // Maps bytes [offset, offset + length) of the open file `fd`, shared;
  // length 0 gives an empty map. The descriptor may be closed afterwards.
  [[nodiscard]] static Result<MappedPages, IoError> map(int fd, std::uint64_t offset,
                                                        std::size_t length, Access access);

  MappedPages() = default;
  MappedPages(MappedPages&& other) noexcept;
  MappedPages& operator=(MappedPages&& other) noexcept;
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;
  ~MappedPages() { release(); }

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

  // madvise of the whole map; an empty map accepts every advice.
  [[nodiscard]] Result<void, IoError> advise(int advice) const;
  // mlock of the whole map; false when the system refuses (limits).
  bool lock() const;
  // msync of [offset, offset + length) of the requested range, the start
  // rounded down to its page and the end clipped to the range: MS_SYNC, or
  // with `wait` false MS_ASYNC. Nothing happens when `offset` is past the
  // range.
  [[nodiscard]] Result<void, IoError> sync(std::size_t offset, std::size_t length, bool wait) const;

  // Unmaps now; the map is empty afterwards.
  void release();

 private:
  MappedPages(void* base, std::size_t base_length, std::uint8_t* data, std::size_t size)
      : base_(base), base_length_(base_length), data_(data), size_(size) {}

  void* base_ = nullptr;         // start of the kernel map (page aligned)
  std::size_t base_length_ = 0;  // length passed to munmap
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quorvex
