// A read-only, shared memory map of a whole file.
//
// `MmapRegion` owns one shared read-only mapping (`quorvex::ReadOnlyMapping`)
// and unmaps it when destroyed. The memory-mapped directory hands it out as the owner of
// the `OwnedBytes` that readers get (`MmapArc`, a shared pointer to it), so
// the bytes stay mapped for as long as any reader holds a view of them.
//
// Thread safety: immutable after construction; any number of threads may read
// the bytes at once. Move-only; the destructor only releases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "src/common/read_only_mapping.h"

namespace tessary {

class MmapRegion {
 public:
  // Maps `length` bytes of `fd` from offset 0. Returns nullptr and leaves the
  // reason in `error` (an errno value) on failure. Requires length > 0: an
  // empty file is never mapped.
  [[nodiscard]] static std::unique_ptr<MmapRegion> map_read_only(int fd, std::size_t length, int& error) noexcept;

  MmapRegion(const MmapRegion&) = delete;
  MmapRegion& operator=(const MmapRegion&) = delete;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return mapping_.bytes(); }

 private:
  explicit MmapRegion(quorvex::ReadOnlyMapping mapping) noexcept : mapping_(std::move(mapping)) {}

  quorvex::ReadOnlyMapping mapping_;
};

// The shared owner that `OwnedBytes` views of a mapped file hold.
using MmapArc = std::shared_ptr<const MmapRegion>;

}  // namespace tessary
