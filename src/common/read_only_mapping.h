// `ReadOnlyMapping`: a move-only, read-only memory map of a byte range of a
// file. The destructor only unmaps. The range need not start on a page
// boundary: the map starts at the page below it and `data()` points at the
// first requested byte, so a range at a 64-byte file offset keeps its
// 64-byte alignment in memory.
//
// Thread safety: the mapped bytes are immutable; any number of threads may
// read them. Moving or destroying a mapping while another thread reads it is
// the caller's race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace quorvex {

class ReadOnlyMapping {
 public:
  // Maps bytes [offset, offset + length) of the open file `fd` read-only.
  // The range must lie inside the file (checked with fstat, so a short file
  // is an error here rather than a fault on first access); length 0 gives an
  // empty mapping. The descriptor may be closed afterwards.
  [[nodiscard]] static Result<ReadOnlyMapping, IoError> map_file(int fd, std::uint64_t offset,
                                                                 std::size_t length);
  // The same for a path, opened read-only and closed again.
  [[nodiscard]] static Result<ReadOnlyMapping, IoError> map_path(const std::string& path,
                                                                 std::uint64_t offset,
                                                                 std::size_t length);

  // An empty mapping: no bytes, nothing to release.
  ReadOnlyMapping() = default;
  ReadOnlyMapping(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping();

  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Access advice for the whole map. An empty mapping accepts every advice.
  [[nodiscard]] Result<void, IoError> advise_random() const;
  [[nodiscard]] Result<void, IoError> advise_will_need() const;
  // Asks for transparent huge pages; a refusal is not an error.
  void advise_huge_pages() const;
  // Locks the pages in memory; false when the system refuses (limits).
  bool lock() const;

 private:
  ReadOnlyMapping(void* base, std::size_t base_length, const std::uint8_t* data, std::size_t size)
      : base_(base), base_length_(base_length), data_(data), size_(size) {}

  void release();

  void* base_ = nullptr;            // start of the kernel map (page aligned)
  std::size_t base_length_ = 0;     // length passed to munmap
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quorvex
