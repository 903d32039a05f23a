#include "src/vector/sparse/slot_hash.h"

#include <atomic>
#include <chrono>

namespace quorvex::sparse {
namespace {

std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t process_start_value() {
  // Address-space layout and start time differ from run to run; that is all
  // the randomness the seeds need (they guard against clustering, not
  // against an adversary).
  static const int anchor = 0;
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&anchor));
  const auto now =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return mix64(address ^ mix64(now));
}

}  // namespace

std::uint64_t fresh_map_seed() {
  static std::atomic<std::uint64_t> counter{process_start_value()};
  return mix64(counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed));
}

}  // namespace quorvex::sparse
