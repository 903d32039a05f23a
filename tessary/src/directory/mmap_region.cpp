#include "tessary/src/directory/mmap_region.h"

#include <sys/mman.h>

#include <cerrno>
#include <new>

namespace tessary {

std::unique_ptr<MmapRegion> MmapRegion::map_read_only(int fd, std::size_t length, int& error) noexcept {
  error = 0;
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    error = errno;
    return nullptr;
  }
  auto* region = new (std::nothrow) MmapRegion(static_cast<const std::uint8_t*>(address), length);
  if (region == nullptr) {
    ::munmap(address, length);
    error = ENOMEM;
    return nullptr;
  }
  return std::unique_ptr<MmapRegion>(region);
}

MmapRegion::~MmapRegion() {
  // const_cast: munmap takes a non-const pointer but never writes through it.
  ::munmap(const_cast<std::uint8_t*>(data_), length_);
}

}  // namespace tessary
