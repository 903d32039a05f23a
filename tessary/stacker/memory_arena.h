// Bump-allocated memory of the indexing writers.
//
// A `MemoryArena` hands out byte ranges from zero-filled 1 MiB pages and
// addresses them by 32-bit `Addr` values (page id in the upper 12 bits,
// offset in the lower 20). Nothing is freed singly: the whole arena goes with
// its owner. Records are stored unaligned and always copied in and out
// (`read`, `write_at`), never accessed through a cast pointer.
//
// Thread safety: an arena belongs to one thread (one segment writer).
//
// Writes stay inside the bytes handed out (`slice_mut` and `write_at` refuse
// the rest of a page), so a dropped arena knows exactly which bytes of each
// page it dirtied. That lets it clear a little-used page and keep it for the
// next arena instead of unmapping it: a commit of a few documents makes and
// drops about ten arenas, and mapping, faulting in and unmapping a megabyte
// for each (every unmap also flushes the other threads' TLBs) cost more than
// indexing those documents.
//
// Errors: a 4097th page throws `quorvex::InvariantViolation`
// "assertion failed: page_id < 4096"; an address or length outside the pages
// handed out (for a write: outside the bytes handed out) is a caller bug and
// throws `InvariantViolation` before any byte is touched. A failed page
// allocation throws `std::bad_alloc`.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "src/common/invariant.h"

namespace tessary {

inline constexpr std::uint32_t NUM_BITS_PAGE_ADDR = 20;
inline constexpr std::size_t PAGE_SIZE = std::size_t{1} << NUM_BITS_PAGE_ADDR;
inline constexpr std::uint32_t MAX_NUM_PAGES = 4096;

// The address of a byte in a `MemoryArena`.
class Addr {
 public:
  constexpr Addr() noexcept = default;
  constexpr explicit Addr(std::uint32_t raw) noexcept : value_(raw) {}

  [[nodiscard]] static constexpr Addr new_addr(std::uint32_t page_id, std::uint32_t local_addr) noexcept {
    return Addr((page_id << NUM_BITS_PAGE_ADDR) | local_addr);
  }
  [[nodiscard]] static constexpr Addr null_pointer() noexcept { return Addr(); }

  [[nodiscard]] constexpr std::uint32_t page_id() const noexcept { return value_ >> NUM_BITS_PAGE_ADDR; }
  [[nodiscard]] constexpr std::uint32_t page_local_addr() const noexcept { return value_ & (PAGE_SIZE - 1); }
  // The address `n` bytes further on, in the same page.
  [[nodiscard]] constexpr Addr offset(std::uint32_t n) const noexcept { return Addr(value_ + n); }
  [[nodiscard]] constexpr bool is_null() const noexcept { return value_ == NULL_VALUE; }
  [[nodiscard]] constexpr std::uint32_t raw() const noexcept { return value_; }

  // "Addr(n)" with n in decimal.
  [[nodiscard]] std::string debug_string() const;

  friend constexpr bool operator==(Addr a, Addr b) noexcept = default;

 private:
  static constexpr std::uint32_t NULL_VALUE = 0xFFFFFFFFu;
  std::uint32_t value_ = NULL_VALUE;
};

class MemoryArena {
 public:
  // One empty page.
  MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&& other) noexcept;
  ~MemoryArena();
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;

  // Every page, used or not, in bytes.
  [[nodiscard]] std::size_t mem_usage() const noexcept { return pages_.size() * PAGE_SIZE; }
  [[nodiscard]] std::size_t num_pages() const noexcept { return pages_.size(); }
  // The bytes the last page can still hand out (0 without a page).
  [[nodiscard]] std::size_t free_in_last_page() const noexcept {
    return pages_.empty() ? 0 : PAGE_SIZE - pages_.back().len;
  }

  // `len` (at most a page) fresh bytes, all zero. When they do not fit in
  // the last page they start a new page at offset 0.
  [[nodiscard]] Addr allocate_space(std::size_t len);

  // Appends a page whose first `len` bytes are taken; returns its offset 0.
  Addr add_page(std::size_t len);

  // The `len` bytes at `addr`, within one page.
  [[nodiscard]] std::span<const std::uint8_t> slice(Addr addr, std::size_t len) const {
    return {checked(addr, len), len};
  }
  // Within the bytes handed out.
  [[nodiscard]] std::span<std::uint8_t> slice_mut(Addr addr, std::size_t len) {
    return {checked_handed_out(addr, len), len};
  }
  // From `addr` to the end of its page.
  [[nodiscard]] std::span<const std::uint8_t> slice_from(Addr addr) const {
    return slice(addr, PAGE_SIZE - addr.page_local_addr());
  }

  // A hint that the bytes at `addr` are about to be read or written; an
  // address outside the pages is ignored.
  void prefetch(Addr addr) const noexcept {
    const std::uint32_t page = addr.page_id();
    if (page < pages_.size()) __builtin_prefetch(pages_[page].data.get() + addr.page_local_addr());
  }

  // Forced in line: a record copied through a call is stored and reloaded
  // in pieces of other widths, which stalls the loads that follow.
  template <class T>
  [[nodiscard, gnu::always_inline]] T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, checked(addr, sizeof(T)), sizeof(T));
    return value;
  }

  template <class T>
  [[gnu::always_inline]] void write_at(Addr addr, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(checked_handed_out(addr, sizeof(T)), &value, sizeof(T));
  }

 private:
  struct PageDeleter {
    void operator()(std::uint8_t* p) const noexcept;
  };
  struct Page {
    std::uint32_t page_id;
    std::size_t len;
    std::unique_ptr<std::uint8_t, PageDeleter> data;
  };

  // Every arena access goes through here, several per token indexed: the
  // check stays inline and its failure out of line, or the compiler keeps
  // the whole function out of line.
  [[gnu::always_inline]] std::uint8_t* checked(Addr addr, std::size_t len) const {
    const std::uint32_t page = addr.page_id();
    const std::size_t local = addr.page_local_addr();
    if (page >= pages_.size() || len > PAGE_SIZE - local) [[unlikely]] out_of_range();
    return pages_[page].data.get() + local;
  }
  [[gnu::always_inline]] std::uint8_t* checked_handed_out(Addr addr, std::size_t len) {
    const std::uint32_t page = addr.page_id();
    const std::size_t local = addr.page_local_addr();
    if (page >= pages_.size() || local > pages_[page].len || len > pages_[page].len - local) [[unlikely]] {
      out_of_range();
    }
    return pages_[page].data.get() + local;
  }
  [[noreturn, gnu::cold]] static void out_of_range();
  // Gives every page back: cleared and kept for later arenas when little of
  // it was handed out, unmapped otherwise.
  void release_pages() noexcept;

  std::vector<Page> pages_;
};

}  // namespace tessary
