#include "tessary/stacker/memory_arena.h"

#include <new>

#include <sys/mman.h>

#include <fmt/format.h>

namespace tessary {

std::string Addr::debug_string() const { return fmt::format("Addr({})", value_); }

void MemoryArena::PageDeleter::operator()(std::uint8_t* p) const noexcept { ::munmap(p, PAGE_SIZE); }

MemoryArena::MemoryArena() { add_page(0); }

void MemoryArena::out_of_range() { quorvex::fail_invariant("memory arena address out of range"); }

Addr MemoryArena::allocate_space(std::size_t len) {
  quorvex::check_invariant(len <= PAGE_SIZE, "memory arena allocation larger than a page");
  if (pages_.empty()) return add_page(len);  // a moved-from arena
  Page& last = pages_.back();
  if (len <= PAGE_SIZE - last.len) {
    const Addr addr = Addr::new_addr(last.page_id, static_cast<std::uint32_t>(last.len));
    last.len += len;
    return addr;
  }
  return add_page(len);
}

Addr MemoryArena::add_page(std::size_t len) {
  const std::size_t page_id = pages_.size();
  quorvex::check_invariant(page_id < MAX_NUM_PAGES, "assertion failed: page_id < 4096");
  quorvex::check_invariant(len <= PAGE_SIZE, "memory arena allocation larger than a page");
  // Pages are mapped straight from the system, which hands them out zero
  // filled and backs each 4 KiB only when it is first written: an arena
  // that is made and dropped nearly unused (a segment of a few documents
  // has several) costs no clearing of a megabyte. calloc would clear it
  // whenever the allocator serves the block from its heap, which it does
  // once blocks of this size have been freed.
  void* mapped = ::mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  pages_.push_back(Page{static_cast<std::uint32_t>(page_id), len,
                        std::unique_ptr<std::uint8_t, PageDeleter>(static_cast<std::uint8_t*>(mapped))});
  return Addr::new_addr(static_cast<std::uint32_t>(page_id), 0);
}

}  // namespace tessary
