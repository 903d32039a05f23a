#include "tessary/src/directory/mmap_region.h"

#include <cerrno>
#include <new>
#include <utility>

namespace tessary {

std::unique_ptr<MmapRegion> MmapRegion::map_read_only(int fd, std::size_t length, int& error) noexcept {
  error = 0;
  try {
    auto mapping = quorvex::ReadOnlyMapping::map_file(fd, 0, length);
    if (!mapping) {
      // The one error without an error number: the file is shorter than
      // `length` (it shrank since its size was read).
      error = mapping.error().os_code().value_or(EINVAL);
      return nullptr;
    }
    auto* region = new (std::nothrow) MmapRegion(std::move(*mapping));
    if (region == nullptr) {
      error = ENOMEM;
      return nullptr;
    }
    return std::unique_ptr<MmapRegion>(region);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    return nullptr;
  }
}

}  // namespace tessary
