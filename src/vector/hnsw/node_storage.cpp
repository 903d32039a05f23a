#include "src/vector/hnsw/node_storage.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "src/common/invariant.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/task_fence.h"

namespace quorvex::hnsw {
namespace {

constexpr std::size_t RECORD_ALIGN = 64;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// The largest byte size the allocator accepts for an aligned block.
constexpr std::size_t MAX_ALLOCATION =
    static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - (RECORD_ALIGN - 1);

std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint64_t load_u64(const std::uint8_t* p) {
  return std::uint64_t{load_u32(p)} | (std::uint64_t{load_u32(p + 4)} << 32);
}
void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
bool checked_add(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// Reads one u32 count of a mapped upper list at `pos`; none when it does not
// lie inside the region or exceeds the list capacity.
std::optional<std::size_t> mapped_count(std::span<const std::uint8_t> region, std::size_t pos,
                                        std::size_t max_count) {
  if (pos > region.size() || region.size() - pos < 4) return std::nullopt;
  const std::size_t count = load_u32(region.data() + pos);
  if (count > max_count) return std::nullopt;
  return count;
}

// The mapped entry of a node: (payload offset, level count), or none when
// the table does not hold it.
std::optional<std::pair<std::uint64_t, std::uint32_t>> mapped_entry(
    std::span<const std::uint8_t> region, std::uint32_t id) {
  std::size_t entry = 0;
  std::size_t end = 0;
  if (!checked_mul(16, id, entry) || !checked_add(entry, 16, entry) ||
      !checked_add(entry, 12, end)) {
    return std::nullopt;  // entry offset overflow
  }
  if (end > region.size()) return std::nullopt;  // region truncated
  return std::make_pair(load_u64(region.data() + entry), load_u32(region.data() + entry + 8));
}

}  // namespace

// UpperNeighborsStorage

void UpperNeighborsStorage::allocate_upper_levels(std::uint32_t id, std::size_t levels) {
  auto* map = std::get_if<UpperNeighborMap>(&state_);
  if (map == nullptr) fail_invariant("Cannot mutate mmap-backed upper neighbors");
  if (levels == 0) return;
  auto& lists = (*map)[id];
  if (lists.size() < levels) lists.resize(levels);
}

void UpperNeighborsStorage::set_neighbors_at_level(std::uint32_t id, std::size_t level,
                                                   std::span<const std::uint32_t> ids) {
  auto* map = std::get_if<UpperNeighborMap>(&state_);
  if (map == nullptr) fail_invariant("Cannot mutate mmap-backed upper neighbors");
  if (level == 0) return;
  auto it = map->find(id);
  if (it == map->end() || level > it->second.size()) return;
  it->second[level - 1].assign(ids.begin(), ids.end());
}

NeighborsCow UpperNeighborsStorage::neighbors_at_level_cow(std::uint32_t id,
                                                           std::size_t level) const {
  if (level == 0) return {};
  if (const auto* map = std::get_if<UpperNeighborMap>(&state_)) {
    auto it = map->find(id);
    if (it == map->end() || level > it->second.size()) return {};
    return NeighborsCow::borrowed(it->second[level - 1]);
  }
  const auto& mapped = std::get<UpperNeighborsMmap>(state_);
  // Past the entry table the bytes are payload, not entries.
  if (id >= mapped.node_count) return {};
  const std::span<const std::uint8_t> region = mapped.mmap.bytes();
  const auto entry = mapped_entry(region, id);
  if (!entry || entry->second <= level - 1) return {};
  std::size_t pos = 0;
  if (entry->first > std::numeric_limits<std::size_t>::max() - mapped.payload_offset) return {};
  pos = mapped.payload_offset + static_cast<std::size_t>(entry->first);
  for (std::size_t l = 1; l < level; ++l) {
    const auto count = mapped_count(region, pos, mapped.max_neighbors_upper);
    if (!count) return {};
    pos += 4 + 4 * *count;  // no overflow: pos + 4 ≤ size and count is capped
  }
  const auto count = mapped_count(region, pos, mapped.max_neighbors_upper);
  if (!count) return {};
  const std::size_t start = pos + 4;
  if (region.size() - start < 4 * *count) return {};
  const std::uint8_t* first = region.data() + start;
  if (reinterpret_cast<std::uintptr_t>(first) % alignof(std::uint32_t) == 0) {
    return NeighborsCow::borrowed({reinterpret_cast<const std::uint32_t*>(first), *count});
  }
  std::vector<std::uint32_t> copy(*count);
  for (std::size_t i = 0; i < *count; ++i) copy[i] = load_u32(first + 4 * i);
  return NeighborsCow::owned(std::move(copy));
}

std::uint32_t UpperNeighborsStorage::upper_level_count(std::uint32_t id) const {
  if (const auto* map = std::get_if<UpperNeighborMap>(&state_)) {
    auto it = map->find(id);
    return it == map->end() ? 0 : static_cast<std::uint32_t>(it->second.size());
  }
  const auto& mapped = std::get<UpperNeighborsMmap>(state_);
  if (id >= mapped.node_count) return 0;
  const auto entry = mapped_entry(mapped.mmap.bytes(), id);
  return entry ? entry->second : 0;
}

std::size_t UpperNeighborsStorage::nodes_with_upper() const {
  if (const auto* map = std::get_if<UpperNeighborMap>(&state_)) return map->size();
  return std::get<UpperNeighborsMmap>(state_).nodes_with_upper;
}

std::size_t UpperNeighborsStorage::memory_usage() const {
  if (const auto* map = std::get_if<UpperNeighborMap>(&state_)) {
    std::size_t bytes = map->capacity() * (sizeof(std::uint32_t) + sizeof(std::vector<int>));
    for (const auto& [id, lists] : *map) {
      bytes += lists.capacity() * sizeof(std::vector<std::uint32_t>);
      for (const auto& list : lists) bytes += list.capacity() * sizeof(std::uint32_t);
    }
    return bytes;
  }
  return std::get<UpperNeighborsMmap>(state_).mmap.size();
}

UpperNeighborMap UpperNeighborsStorage::take_owned() {
  auto* map = std::get_if<UpperNeighborMap>(&state_);
  if (map == nullptr) fail_invariant("Cannot take ownership of mmap-backed upper neighbors");
  return std::exchange(*map, UpperNeighborMap{});
}

void UpperNeighborsStorage::replace_owned(UpperNeighborMap map) { state_ = std::move(map); }

std::vector<std::uint8_t> UpperNeighborsStorage::serialize_region(std::size_t node_count) const {
  bool any = false;
  for (std::size_t id = 0; id < node_count && !any; ++id) {
    any = upper_level_count(static_cast<std::uint32_t>(id)) > 0;
  }
  if (!any) return {};
  std::vector<std::uint8_t> table;
  table.reserve(16 + 16 * node_count);
  append_u32(table, 1);
  append_u32(table, 0);
  append_u64(table, node_count);
  table.resize(16 + 16 * node_count, 0);
  std::vector<std::uint8_t> payload;
  for (std::size_t id = 0; id < node_count; ++id) {
    const auto node = static_cast<std::uint32_t>(id);
    const std::uint32_t levels = upper_level_count(node);
    if (levels == 0) continue;
    std::uint8_t* entry = table.data() + 16 + 16 * id;
    const std::uint64_t offset = payload.size();
    for (int i = 0; i < 8; ++i) entry[i] = static_cast<std::uint8_t>(offset >> (8 * i));
    store_u32(entry + 8, levels);
    for (std::uint32_t level = 1; level <= levels; ++level) {
      const NeighborsCow list = neighbors_at_level_cow(node, level);
      append_u32(payload, static_cast<std::uint32_t>(list.size()));
      for (std::uint32_t neighbor : list) append_u32(payload, neighbor);
    }
  }
  table.insert(table.end(), payload.begin(), payload.end());
  return table;
}

// NodeStorage: construction and records

void NodeStorage::AlignedFree::operator()(std::uint8_t* p) const {
  ::operator delete(p, std::align_val_t{align});
}

NodeStorage::AlignedBuffer NodeStorage::allocate_aligned(std::size_t bytes) {
  // A search reads records at random across the whole array: on 4 KiB
  // pages nearly every node it reaches misses the TLB, and the page walk
  // (costlier still under virtualisation) stalled the search loop more than
  // the distance arithmetic did. A large array therefore starts on a huge
  // page boundary and asks for huge pages before its first write faults
  // the pages in.
  const bool huge = bytes >= HUGE_PAGE;
  const std::size_t align = huge ? HUGE_PAGE : RECORD_ALIGN;
  auto* p = static_cast<std::uint8_t*>(::operator new(bytes, std::align_val_t{align}));
  AlignedBuffer buffer(p, AlignedFree{align});
  if (huge) (void)::madvise(p, bytes / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);  // a hint; refusal is harmless
  // The first write of each page faults it in and the kernel clears it; for
  // a whole graph's records that took a tenth of a parallel build's time on
  // one thread, so large buffers are zeroed by the pool, a stretch each. The
  // caller may hold a lock: the loop runs isolated.
  constexpr std::size_t ZERO_STRETCH = std::size_t{4} << 20;
  if (bytes < 4 * ZERO_STRETCH) {
    std::memset(p, 0, bytes);
    return buffer;
  }
  TaskFence fence;
  fence.publish();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (bytes + ZERO_STRETCH - 1) / ZERO_STRETCH, 1),
                      [&](const tbb::blocked_range<std::size_t>& stretches) {
                        const TaskFenceScope scope(fence);
                        const std::size_t begin = stretches.begin() * ZERO_STRETCH;
                        const std::size_t end = std::min(bytes, stretches.end() * ZERO_STRETCH);
                        std::memset(p + begin, 0, end - begin);
                      });
  });
  fence.collect();
  return buffer;
}

NodeStorage NodeStorage::create(std::size_t dimensions, std::size_t m, std::uint8_t max_level,
                                bool sq8) {
  NodeStorage s;
  std::size_t links = 0;
  std::size_t vector_bytes = 0;
  std::size_t end = 0;
  if (!checked_mul(m, 8, links) || !checked_add(links, 4, s.vector_offset_) ||
      !checked_mul(dimensions, sq8 ? 1 : 4, vector_bytes) ||
      !checked_add(s.vector_offset_, vector_bytes, s.metadata_offset_) ||
      !checked_add(s.metadata_offset_, 5 + RECORD_ALIGN - 1, end) || end > MAX_ALLOCATION) {
    fail_invariant("Node storage layout overflow");
  }
  s.node_size_ = end / RECORD_ALIGN * RECORD_ALIGN;
  s.stride_ = s.node_size_;
  s.slot_offset_ = s.metadata_offset_;
  s.neighbors_offset_ = 4;
  s.dimensions_ = dimensions;
  s.max_neighbors_ = 2 * m;
  s.max_neighbors_upper_ = m;
  s.max_level_ = max_level;
  s.sq8_ = sq8;
  return s;
}

Result<NodeStorage, std::string> NodeStorage::from_mmap(ReadOnlyMapping map, std::size_t len,
                                                        std::size_t node_size,
                                                        std::size_t neighbors_offset,
                                                        std::size_t vector_offset,
                                                        std::size_t metadata_offset,
                                                        std::size_t dimensions,
                                                        std::size_t max_neighbors) {
  std::size_t area = 0;
  if (!checked_mul(len, node_size, area) || area > map.size()) {
    return make_error(fmt::format("Invalid segment: len={} * node_size={} exceeds mmap.len()={}",
                                  len, node_size, map.size()));
  }
  if (node_size != 0 && neighbors_offset >= node_size) {
    return make_error(fmt::format("Invalid segment: neighbors_offset {} >= node_size {}",
                                  neighbors_offset, node_size));
  }
  if (node_size != 0 && vector_offset >= node_size) {
    return make_error(fmt::format("Invalid segment: vector_offset {} >= node_size {}",
                                  vector_offset, node_size));
  }
  // Every record access must stay inside its record and be aligned for its
  // type, whatever the header claims.
  if (len > 0) {
    std::size_t links_end = 0;
    std::size_t vector_end = 0;
    std::size_t metadata_end = 0;
    const bool fits = checked_mul(max_neighbors, 4, links_end) &&
                      checked_add(links_end, neighbors_offset, links_end) &&
                      links_end <= node_size && node_size >= 4 &&
                      checked_add(vector_offset, dimensions, vector_end) &&
                      vector_end <= node_size && checked_add(metadata_offset, 5, metadata_end) &&
                      metadata_end <= node_size;
    if (!fits) {
      return make_error(fmt::format(
          "Invalid segment: record layout does not fit node_size {} (neighbors_offset {}, "
          "max_neighbors {}, vector_offset {}, dimensions {}, metadata_offset {})",
          node_size, neighbors_offset, max_neighbors, vector_offset, dimensions,
          metadata_offset));
    }
    const bool aligned = node_size % 4 == 0 && neighbors_offset % 4 == 0 &&
                         vector_offset % 4 == 0 && metadata_offset % 4 == 0 &&
                         reinterpret_cast<std::uintptr_t>(map.data()) % 4 == 0;
    if (!aligned) {
      return make_error(fmt::format(
          "Invalid segment: record fields are not 4-byte aligned (node_size {}, neighbors_offset "
          "{}, vector_offset {}, metadata_offset {})",
          node_size, neighbors_offset, vector_offset, metadata_offset));
    }
    if (max_neighbors > std::numeric_limits<std::uint16_t>::max() || len > UINT32_MAX) {
      return make_error(fmt::format("Invalid segment: len {} or max_neighbors {} out of range",
                                    len, max_neighbors));
    }
  }
  NodeStorage s;
  s.mapped_ = std::make_unique<ReadOnlyMapping>(std::move(map));
  s.len_ = len;
  s.capacity_ = len;
  s.node_size_ = node_size;
  s.neighbors_offset_ = neighbors_offset;
  s.vector_offset_ = vector_offset;
  s.metadata_offset_ = metadata_offset;
  s.stride_ = node_size;
  s.slot_offset_ = metadata_offset;
  s.dimensions_ = dimensions;
  s.max_neighbors_ = max_neighbors;
  s.max_neighbors_upper_ = max_neighbors / 2;
  s.max_level_ = 8;
  std::size_t float_end = 0;
  s.float_vectors_fit_ = checked_mul(dimensions, 4, float_end) &&
                         checked_add(float_end, vector_offset, float_end) &&
                         float_end <= node_size;
  return s;
}

void NodeStorage::reserve(std::size_t nodes) {
  if (mapped_) fail_invariant("Cannot grow mmap-backed storage");
  if (nodes <= capacity_) return;
  std::size_t bytes = 0;
  if (!checked_mul(nodes, stride_, bytes) || bytes > MAX_ALLOCATION || bytes == 0) {
    fail_invariant("Node storage layout overflow");
  }
  AlignedBuffer grown = allocate_aligned(bytes);
  if (len_ > 0) std::memcpy(grown.get(), owned_.get(), len_ * stride_);
  if (external_rows_) rows_.reserve(nodes);
  owned_ = std::move(grown);
  capacity_ = nodes;
}

std::uint32_t NodeStorage::allocate_node() {
  if (mapped_) fail_invariant("Cannot grow mmap-backed storage");
  if (len_ >= std::numeric_limits<std::uint32_t>::max()) {
    fail_invariant("Node storage layout overflow");
  }
  if (len_ == capacity_) {
    std::size_t new_capacity = 0;
    if (capacity_ == 0) {
      new_capacity = 64;
    } else if (!checked_mul(capacity_, 2, new_capacity)) {
      fail_invariant("Node storage layout overflow");
    }
    reserve(new_capacity);
  }
  // Records between len and capacity are still zero: a removed last node is
  // zeroed again before it is handed out anew.
  if (external_rows_) rows_.push_back(zero_row_.data());
  return static_cast<std::uint32_t>(len_++);
}

void NodeStorage::remove_last_node() {
  if (mapped_) fail_invariant("Cannot mutate mmap-backed storage");
  if (len_ == 0) return;
  const auto id = static_cast<std::uint32_t>(len_ - 1);
  std::memset(owned_.get() + record_offset(id), 0, stride_);
  --len_;
  if (external_rows_) rows_.pop_back();
  if (norms_.size() > len_) norms_.resize(len_);
  if (cosine_norms_.size() > len_) cosine_norms_.resize(len_);
  if (selection_kept_.size() > len_) selection_kept_.resize(len_);
  if (sq8_sums_.size() > len_) sq8_sums_.resize(len_);
  if (sq8_ && !sq8_trained_ && training_buffer_.size() > len_ * dimensions_) {
    training_buffer_.resize(len_ * dimensions_);
  }
  if (!upper_neighbors_.is_mmap()) {
    UpperNeighborMap map = upper_neighbors_.take_owned();
    map.erase(id);
    upper_neighbors_.replace_owned(std::move(map));
  }
}

void NodeStorage::check_id(std::uint32_t id) const {
  if (id >= len_) fail_invariant(fmt::format("Node ID {} out of bounds (len={})", id, len_));
}

std::size_t NodeStorage::record_offset(std::uint32_t id) const {
  std::size_t offset = 0;
  if (!checked_mul(id, stride_, offset)) fail_invariant("Node offset overflow");
  return offset;
}

const std::uint8_t* NodeStorage::node_ptr(std::uint32_t id) const {
  check_id(id);
  const std::uint8_t* base = mapped_ ? mapped_->data() : owned_.get();
  return base + record_offset(id);
}

std::uint8_t* NodeStorage::node_ptr_mut(std::uint32_t id) {
  check_id(id);
  if (mapped_) fail_invariant("Cannot mutate mmap-backed storage");
  return owned_.get() + record_offset(id);
}

std::uint32_t NodeStorage::slot(std::uint32_t id) const {
  return load_u32(node_ptr(id) + slot_offset_);
}

void NodeStorage::set_slot(std::uint32_t id, std::uint32_t slot) {
  store_u32(node_ptr_mut(id) + slot_offset_, slot);
}

std::uint8_t NodeStorage::level(std::uint32_t id) const { return node_ptr(id)[slot_offset_ + 4]; }

void NodeStorage::set_level(std::uint32_t id, std::uint8_t level) {
  node_ptr_mut(id)[slot_offset_ + 4] = level;
}

std::span<const float> NodeStorage::vector_in_record(std::uint32_t id) const {
  if (sq8_ || !float_vectors_fit_) {
    fail_invariant("get_vector_ref not supported for SQ8, use get_dequantized()");
  }
  if (external_rows_) {
    check_id(id);
    return {rows_[id], dimensions_};
  }
  return {reinterpret_cast<const float*>(node_ptr(id) + vector_offset_), dimensions_};
}

std::span<const std::uint8_t> NodeStorage::quantized_vector(std::uint32_t id) const {
  if (!sq8_) fail_invariant("quantized_vector() only available in SQ8 mode");
  return {node_ptr(id) + vector_offset_, dimensions_};
}

std::span<const float> NodeStorage::get_vector_ref(std::uint32_t id) const { return vector(id); }

void NodeStorage::prefetch(std::uint32_t id) const {
  if (id >= len_) return;
  const std::uint8_t* base = mapped_ ? mapped_->data() : owned_.get();
  __builtin_prefetch(base + static_cast<std::size_t>(id) * stride_, 0, 3);
}

std::span<const std::uint8_t> NodeStorage::record_bytes() const {
  if (len_ == 0) return {};
  const std::uint8_t* base = mapped_ ? mapped_->data() : owned_.get();
  return {base, len_ * stride_};
}

void NodeStorage::compose_file_records(std::size_t first, std::size_t count,
                                       std::span<std::uint8_t> out) const {
  check_invariant(out.size() >= count * node_size_, "compose_file_records output too short");
  for (std::size_t i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint32_t>(first + i);
    const std::uint8_t* record = node_ptr(id);
    std::uint8_t* target = out.data() + i * node_size_;
    if (!external_rows_) {
      std::memcpy(target, record, node_size_);
      continue;
    }
    // The in-memory record is the file record without its vector area: the
    // links (stale ids past the count included) first, slot and level last.
    std::memset(target, 0, node_size_);
    std::memcpy(target, record, slot_offset_);
    std::memcpy(target + metadata_offset_, record + slot_offset_, 5);
    if (dimensions_ > 0) std::memcpy(target + vector_offset_, rows_[id], 4 * dimensions_);
  }
}

std::size_t NodeStorage::memory_usage() const {
  const std::size_t area = mapped_ ? mapped_->size() : capacity_ * stride_;
  return area + upper_neighbors_.memory_usage() +
         4 * (norms_.size() + cosine_norms_.size() + sq8_sums_.size() + training_buffer_.size() +
              zero_row_.size()) +
         sizeof(const float*) * rows_.capacity();
}

// Links

std::span<const std::uint32_t> NodeStorage::neighbors(std::uint32_t id) const {
  const std::uint8_t* record = node_ptr(id);
  const std::size_t count = std::min<std::size_t>(load_u16(record), max_neighbors_);
  if (count == 0) return {};
  return {reinterpret_cast<const std::uint32_t*>(record + neighbors_offset_), count};
}

std::uint16_t NodeStorage::neighbor_count(std::uint32_t id) const {
  return load_u16(node_ptr(id));
}

void NodeStorage::set_neighbors(std::uint32_t id, std::span<const std::uint32_t> ids) {
  if (ids.size() > max_neighbors_) {
    fail_invariant(fmt::format("Too many neighbors: {} > {}", ids.size(), max_neighbors_));
  }
  std::uint8_t* record = node_ptr_mut(id);
  store_u16(record, static_cast<std::uint16_t>(ids.size()));
  if (!ids.empty()) std::memcpy(record + neighbors_offset_, ids.data(), ids.size_bytes());
  // Never grows the array: the parallel build writes distinct lists from
  // several threads.
  if (id < selection_kept_.size()) selection_kept_[id] = 0;
}

void NodeStorage::set_selected_neighbors(std::uint32_t id, std::span<const std::uint32_t> ids,
                                         std::size_t kept) {
  set_neighbors(id, ids);
  if (kept == 0 || kept > ids.size() || kept > UINT8_MAX) return;
  if (selection_kept_.size() <= id) selection_kept_.resize(std::max<std::size_t>(len_, id + std::size_t{1}), 0);
  selection_kept_[id] = static_cast<std::uint8_t>(kept);
}

NeighborsCow NodeStorage::neighbors_at_level_cow(std::uint32_t id, std::size_t level) const {
  if (level == 0) return NeighborsCow::borrowed(neighbors(id));
  return upper_neighbors_.neighbors_at_level_cow(id, level);
}

void NodeStorage::set_neighbors_at_level(std::uint32_t id, std::size_t level,
                                         std::span<const std::uint32_t> ids) {
  if (level == 0) {
    set_neighbors(id, ids);
    return;
  }
  upper_neighbors_.allocate_upper_levels(id, level);
  upper_neighbors_.set_neighbors_at_level(id, level, ids);
}

void NodeStorage::allocate_upper_levels(std::uint32_t id, std::size_t levels) {
  upper_neighbors_.allocate_upper_levels(id, levels);
}

// Vectors, norms and SQ8

std::optional<float> NodeStorage::get_norm(std::uint32_t id) const {
  if (id >= norms_.size()) return std::nullopt;
  return norms_[id];
}

void NodeStorage::store_norm(std::uint32_t id, float norm) {
  if (norms_.size() <= id) norms_.resize(std::size_t{id} + 1, 0.0f);
  norms_[id] = norm;
}

void NodeStorage::ensure_cosine_norms() {
  if (keeps_cosine_norms_ || sq8_ || !float_vectors_fit_) return;
  cosine_norms_.assign(len_, 0.0f);
  const auto fill = [this](std::size_t begin, std::size_t end) {
    for (std::size_t id = begin; id < end; ++id) {
      cosine_norms_[id] = std::sqrt(distance::norm_squared(vector(static_cast<std::uint32_t>(id))));
    }
  };
  // A loaded graph of a million nodes reads gigabytes here; callers may hold
  // a lock, so the parallel loop runs isolated.
  constexpr std::size_t PARALLEL_FROM = 1 << 16;
  if (len_ < PARALLEL_FROM) {
    fill(0, len_);
  } else {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, len_, 4096),
                        [&](const tbb::blocked_range<std::size_t>& r) { fill(r.begin(), r.end()); });
    });
  }
  keeps_cosine_norms_ = true;
  // Distances may now round differently from the ones the kept counts were
  // decided on.
  forget_selections();
}

void NodeStorage::use_external_rows(std::shared_ptr<const void> owner) {
  if (owner == nullptr) fail_invariant("External rows need an owner");
  if (!external_rows_) {
    if (mapped_ || sq8_ || len_ != 0) fail_invariant("External rows need empty owned float storage");
    // Links from the record's start as before, then slot and level. A
    // 16-byte multiple rather than 64 saves a third of the record at m 16,
    // where the links still span three cache lines wherever a record starts.
    const std::size_t links_end = neighbors_offset_ + 4 * max_neighbors_;
    slot_offset_ = links_end;
    stride_ = (links_end + 5 + 15) / 16 * 16;
    owned_.reset();
    capacity_ = 0;
    zero_row_.assign(dimensions_, 0.0f);
    external_rows_ = true;
  }
  if (std::find(row_owners_.begin(), row_owners_.end(), owner) == row_owners_.end()) {
    row_owners_.push_back(std::move(owner));
  }
}

NodeStorage NodeStorage::with_external_rows_from(NodeStorage&& mapped, std::shared_ptr<const void> owner,
                                                 const std::function<const float*(std::uint32_t slot)>& row_of_slot) {
  if (!mapped.mapped_ || mapped.sq8_ || !mapped.float_vectors_fit_) {
    fail_invariant("External rows need mapped float storage");
  }
  NodeStorage s;
  s.node_size_ = mapped.node_size_;
  s.neighbors_offset_ = mapped.neighbors_offset_;
  s.vector_offset_ = mapped.vector_offset_;
  s.metadata_offset_ = mapped.metadata_offset_;
  s.stride_ = mapped.node_size_;
  s.slot_offset_ = mapped.metadata_offset_;
  s.dimensions_ = mapped.dimensions_;
  s.max_neighbors_ = mapped.max_neighbors_;
  s.max_neighbors_upper_ = mapped.max_neighbors_upper_;
  s.max_level_ = mapped.max_level_;
  s.use_external_rows(std::move(owner));
  const std::size_t len = mapped.len_;
  if (len == 0) return s;
  s.owned_ = allocate_aligned(len * s.stride_);
  s.capacity_ = len;
  s.len_ = len;
  s.rows_.assign(len, nullptr);

  // Nodes whose row is missing or differs keep their record's floats.
  const std::size_t links_end = s.slot_offset_;
  const std::size_t vector_bytes = 4 * s.dimensions_;
  std::vector<std::uint8_t> own_copy(len, 0);
  const auto row_of_node = [&](std::size_t id) {
    return row_of_slot(load_u32(mapped.node_ptr(static_cast<std::uint32_t>(id)) + mapped.metadata_offset_));
  };
  const auto convert = [&](std::size_t begin, std::size_t end) {
    // The records' rows are in slot order and the nodes are not, so each
    // comparison read a row out of order from a table larger than the
    // caches: the row of the node a few places on is asked for while this
    // node is compared.
    constexpr std::size_t AHEAD = 8;
    std::array<const float*, AHEAD> ahead{};
    for (std::size_t id = begin; id < end && id < begin + AHEAD; ++id) {
      ahead[id % AHEAD] = row_of_node(id);
      if (ahead[id % AHEAD] != nullptr) __builtin_prefetch(ahead[id % AHEAD], 0, 3);
    }
    for (std::size_t id = begin; id < end; ++id) {
      const float* row = ahead[id % AHEAD];
      if (id + AHEAD < end) {
        const float* next = row_of_node(id + AHEAD);
        if (next != nullptr) __builtin_prefetch(next, 0, 3);
        ahead[id % AHEAD] = next;
      }
      const std::uint8_t* record = mapped.node_ptr(static_cast<std::uint32_t>(id));
      std::uint8_t* target = s.owned_.get() + id * s.stride_;
      std::memcpy(target, record, links_end);
      std::memcpy(target + s.slot_offset_, record + mapped.metadata_offset_, 5);
      if (row != nullptr && std::memcmp(row, record + mapped.vector_offset_, vector_bytes) == 0) {
        s.rows_[id] = row;
      } else {
        own_copy[id] = 1;
      }
    }
  };
  // A large graph's records are hundreds of megabytes read once; the caller
  // may hold a lock, so the loop runs isolated.
  constexpr std::size_t PARALLEL_FROM = 1 << 14;
  if (len < PARALLEL_FROM) {
    convert(0, len);
  } else {
    TaskFence fence;
    fence.publish();
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, len, 2048),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          const TaskFenceScope scope(fence);
                          convert(r.begin(), r.end());
                        });
    });
    fence.collect();
  }
  const auto copies = static_cast<std::size_t>(std::count(own_copy.begin(), own_copy.end(), 1));
  if (copies > 0) {
    auto kept = std::make_shared<std::vector<float>>(copies * s.dimensions_);
    std::size_t next = 0;
    for (std::size_t id = 0; id < len; ++id) {
      if (own_copy[id] == 0) continue;
      float* row = kept->data() + next * s.dimensions_;
      std::memcpy(row, mapped.node_ptr(static_cast<std::uint32_t>(id)) + mapped.vector_offset_, vector_bytes);
      s.rows_[id] = row;
      ++next;
    }
    s.row_owners_.push_back(std::move(kept));
  }
  s.upper_neighbors_ = std::move(mapped.upper_neighbors_);
  s.norms_ = std::move(mapped.norms_);
  s.cosine_norms_ = std::move(mapped.cosine_norms_);
  s.keeps_cosine_norms_ = mapped.keeps_cosine_norms_;
  s.selection_kept_ = std::move(mapped.selection_kept_);
  return s;
}

bool NodeStorage::prepare_parallel_fill(std::size_t nodes) {
  if (mapped_ || sq8_ || keeps_cosine_norms_) return false;
  if (norms_.size() < nodes) norms_.resize(nodes, 0.0f);
  // `set_vector` on several threads must find nothing to forget.
  forget_selections();
  return true;
}

void NodeStorage::store_sum(std::uint32_t id, std::int32_t sum) {
  if (sq8_sums_.size() <= id) sq8_sums_.resize(std::size_t{id} + 1, 0);
  sq8_sums_[id] = sum;
}

void NodeStorage::write_codes(std::uint32_t id, std::span<const std::uint8_t> codes) {
  std::memcpy(node_ptr_mut(id) + vector_offset_, codes.data(), codes.size());
}

Result<void, std::string> NodeStorage::set_vector(std::uint32_t id,
                                                  std::span<const float> vector) {
  if (vector.size() != dimensions_) return make_error(std::string("Vector dimension mismatch"));
  // A node that other lists may name gets another vector: their kept counts
  // were decided on the old one.
  if (!selection_kept_.empty() && std::size_t{id} + 1 < len_) forget_selections();
  if (!sq8_) {
    std::uint8_t* record = node_ptr_mut(id);
    if (external_rows_) {
      rows_[id] = vector.empty() ? zero_row_.data() : vector.data();
    } else if (!vector.empty()) {
      std::memcpy(record + vector_offset_, vector.data(), vector.size_bytes());
    }
    // Separately rounded products from −0.0 rather than the fused kernel, the
    // same form as the SQ8 norms, so a stored norm never depends on which
    // kernel variant a processor selects.
    float norm = -0.0f;
    for (float x : vector) norm = norm + x * x;
    store_norm(id, norm);
    if (keeps_cosine_norms_) {
      // Nodes allocated since the last stored vector are measured as they
      // are, so every entry matches its record.
      while (cosine_norms_.size() < id) {
        const auto gap = static_cast<std::uint32_t>(cosine_norms_.size());
        cosine_norms_.push_back(std::sqrt(distance::norm_squared(this->vector(gap))));
      }
      const float cosine_norm = std::sqrt(distance::norm_squared(vector));
      if (cosine_norms_.size() == id) {
        cosine_norms_.push_back(cosine_norm);
      } else {
        cosine_norms_[id] = cosine_norm;
      }
    }
    return {};
  }
  if (sq8_trained_) {
    if (!sq8_params_) return make_error(std::string("SQ8 params missing despite trained flag"));
    const compression::QuantizedVector q = sq8_params_->quantize(vector);
    write_codes(id, q.data);
    store_norm(id, q.norm_sq);
    store_sum(id, q.sum);
    return {};
  }
  std::uint8_t* record = node_ptr_mut(id);
  std::memset(record + vector_offset_, 0, dimensions_);
  const std::size_t start = std::size_t{id} * dimensions_;
  if (start < training_buffer_.size()) {
    // A node that already has a buffered vector gets it replaced in place,
    // so buffer position and node id stay aligned.
    std::copy(vector.begin(), vector.end(), training_buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    return {};
  }
  training_buffer_.insert(training_buffer_.end(), vector.begin(), vector.end());
  if (dimensions_ > 0 && training_buffer_.size() / dimensions_ >= 256) {
    return train_quantization();
  }
  return {};
}

std::optional<std::vector<float>> NodeStorage::get_dequantized(std::uint32_t id) const {
  if (!sq8_) {
    const std::span<const float> v = vector(id);
    return std::vector<float>(v.begin(), v.end());
  }
  if (!sq8_trained_) {
    const std::size_t start = std::size_t{id} * dimensions_;
    if (training_buffer_.size() < start + dimensions_) return std::nullopt;
    return std::vector<float>(training_buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                              training_buffer_.begin() +
                                  static_cast<std::ptrdiff_t>(start + dimensions_));
  }
  if (!sq8_params_) return std::nullopt;
  return sq8_params_->dequantize(quantized_vector(id));
}

std::optional<QueryPrep> NodeStorage::prepare_query(std::span<const float> query) const {
  if (!sq8_params_) return std::nullopt;
  return sq8_params_->prepare_query(query);
}

std::optional<float> NodeStorage::distance_sq8(const QueryPrep& prep, std::uint32_t id) const {
  if (!sq8_) fail_invariant("quantized_vector() only available in SQ8 mode");
  if (!sq8_params_ || !sq8_trained_ || id >= len_ || id >= norms_.size() ||
      id >= sq8_sums_.size()) {
    return std::nullopt;
  }
  return sq8_params_->distance_sq8(prep, quantized_vector(id), norms_[id], sq8_sums_[id]);
}

void NodeStorage::distance_sq8_batch(const QueryPrep& prep, std::span<const std::uint32_t> ids,
                                     std::span<float> out) const {
  check_invariant(out.size() >= ids.size(), "distance_sq8_batch output shorter than its ids");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (const auto d = distance_sq8(prep, ids[i])) out[i] = *d;
  }
}

Result<void, std::string> NodeStorage::train_quantization() {
  const std::size_t n = dimensions_ == 0 ? 0 : training_buffer_.size() / dimensions_;
  std::vector<std::span<const float>> vectors;
  vectors.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    vectors.emplace_back(training_buffer_.data() + i * dimensions_, dimensions_);
  }
  ASSIGN_OR_RETURN(ScalarParams params, ScalarParams::train(vectors));
  // Every buffered vector belongs to an existing node; check before changing
  // anything so a broken caller cannot leave a half-converted storage.
  if (n > len_) fail_invariant(fmt::format("Node ID {} out of bounds (len={})", n - 1, len_));
  sq8_params_ = params;
  sq8_trained_ = true;
  norms_.reserve(n);
  sq8_sums_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const compression::QuantizedVector q = params.quantize(vectors[i]);
    const auto id = static_cast<std::uint32_t>(i);
    write_codes(id, q.data);
    store_norm(id, q.norm_sq);
    store_sum(id, q.sum);
  }
  training_buffer_.clear();
  training_buffer_.shrink_to_fit();
  return {};
}

void NodeStorage::flush_sq8_training() {
  if (sq8_ && !sq8_trained_ && !training_buffer_.empty()) (void)train_quantization();
}

}  // namespace quorvex::hnsw
