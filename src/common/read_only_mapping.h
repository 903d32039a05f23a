// `ReadOnlyMapping`: a move-only, read-only memory map of a byte range of a
// file (the read-only face of `MappedPages`). The destructor only unmaps.
// The range need not start on a page boundary: the map starts at the page
// below it and `data()` points at the first requested byte, so a range at a
// 64-byte file offset keeps its 64-byte alignment in memory.
//
// Thread safety: the mapped bytes are immutable; any number of threads may
// read them. Moving or destroying a mapping while another thread reads it is
// the caller's race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "src/common/io_error.h"
#include "src/common/mapped_pages.h"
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

  [[nodiscard]] const std::uint8_t* data() const { return pages_.data(); }
  [[nodiscard]] std::size_t size() const { return pages_.size(); }
  [[nodiscard]] bool empty() const { return pages_.size() == 0; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {pages_.data(), pages_.size()}; }

  // Access advice for the whole map. An empty mapping accepts every advice.
  [[nodiscard]] Result<void, IoError> advise_random() const;
  [[nodiscard]] Result<void, IoError> advise_will_need() const;
  // Asks for transparent huge pages; a refusal is not an error.
  void advise_huge_pages() const;
  // Locks the pages in memory; false when the system refuses (limits).
  bool lock() const;

 private:
  explicit ReadOnlyMapping(MappedPages pages) : pages_(std::move(pages)) {}

  MappedPages pages_;
};

}  // namespace quorvex
