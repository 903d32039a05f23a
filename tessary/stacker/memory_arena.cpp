#include "tessary/stacker/memory_arena.h"

#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include <fmt/format.h>

namespace tessary {

namespace {

// Pages kept for later arenas: enough for the arenas of a small commit.
constexpr std::size_t KEPT_PAGES = 32;
// Only a page with at most this much handed out is kept, so clearing it is
// cheap and the pages kept hold little resident memory (at most 2 MiB).
constexpr std::size_t KEPT_PAGE_USE = 64 * 1024;

// Cleared pages of dropped arenas, shared by every thread.
class PagePool {
 public:
  std::uint8_t* take() {
    std::uint8_t* page = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (count_ > 0) page = pages_[--count_];
    }
#if defined(__SANITIZE_ADDRESS__)
    // Sanitizer builds check what the write bounds promise: a kept page is
    // all zero again.
    // (All bytes zero: the first is, and each equals the next.)
    if (page != nullptr && (page[0] != 0 || std::memcmp(page, page + 1, PAGE_SIZE - 1) != 0)) {
      quorvex::fail_invariant("memory arena page kept with bytes left unzeroed");
    }
#endif
    return page;
  }

  // False when the pool is full: the caller unmaps the page.
  bool give(std::uint8_t* page) {
    const std::lock_guard lock(mutex_);
    if (count_ == KEPT_PAGES) return false;
    pages_[count_++] = page;
    return true;
  }

 private:
  std::mutex mutex_;
  std::array<std::uint8_t*, KEPT_PAGES> pages_{};
  std::size_t count_ = 0;
};

// Never destroyed: arenas may be dropped while the process exits.
PagePool& page_pool() {
  static PagePool* const pool = new PagePool();
  return *pool;
}

}  // namespace

std::string Addr::debug_string() const { return fmt::format("Addr({})", value_); }

void MemoryArena::PageDeleter::operator()(std::uint8_t* p) const noexcept { ::munmap(p, PAGE_SIZE); }

MemoryArena::MemoryArena() { add_page(0); }

MemoryArena::~MemoryArena() { release_pages(); }

MemoryArena& MemoryArena::operator=(MemoryArena&& other) noexcept {
  if (this != &other) {
    release_pages();
    pages_ = std::move(other.pages_);
  }
  return *this;
}

void MemoryArena::release_pages() noexcept {
  for (Page& page : pages_) {
    if (page.len > KEPT_PAGE_USE) continue;
    std::memset(page.data.get(), 0, page.len);
    if (page_pool().give(page.data.get())) static_cast<void>(page.data.release());
  }
  pages_.clear();
}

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
  // A kept page (cleared when its arena was dropped) or one mapped straight
  // from the system, which hands it out zero filled and backs each 4 KiB
  // only when it is first written: an arena that is made and dropped nearly
  // unused (a segment of a few documents has several) costs no clearing of
  // a megabyte. calloc would clear it whenever the allocator serves the
  // block from its heap, which it does once blocks of this size have been
  // freed.
  std::uint8_t* kept = page_pool().take();
  if (kept == nullptr) {
    void* mapped = ::mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    kept = static_cast<std::uint8_t*>(mapped);
  }
  std::unique_ptr<std::uint8_t, PageDeleter> data(kept);
  pages_.push_back(Page{static_cast<std::uint32_t>(page_id), len, std::move(data)});
  return Addr::new_addr(static_cast<std::uint32_t>(page_id), 0);
}

}  // namespace tessary
