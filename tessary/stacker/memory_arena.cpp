#include "tessary/stacker/memory_arena.h"

#include <new>

#include <fmt/format.h>

namespace tessary {

std::string Addr::debug_string() const { return fmt::format("Addr({})", value_); }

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
  // calloc hands large blocks out as fresh zero pages from the system, so an
  // untouched page costs no writes.
  auto* bytes = static_cast<std::uint8_t*>(std::calloc(PAGE_SIZE, 1));
  if (bytes == nullptr) throw std::bad_alloc();
  pages_.push_back(Page{static_cast<std::uint32_t>(page_id), len, std::unique_ptr<std::uint8_t, FreeDeleter>(bytes)});
  return Addr::new_addr(static_cast<std::uint32_t>(page_id), 0);
}

}  // namespace tessary
