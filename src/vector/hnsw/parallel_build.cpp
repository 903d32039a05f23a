#include "src/vector/hnsw/parallel_build.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "src/distance/ops.h"
#include "src/vector/hnsw/candidate.h"
#include "src/vector/hnsw/candidate_heap.h"
#include "src/vector/hnsw/hit_order.h"
#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/neighbor_selection.h"
#include "src/vector/hnsw/rows_distance.h"
#include "src/vector/hnsw/search_workset.h"
#include "src/vector/hnsw/task_fence.h"

namespace quorvex::hnsw {

namespace {

// Nodes measured per call of the distance kernels' rows form; the next
// group's vectors are requested from memory while one group is measured.
constexpr std::size_t MEASURE_GROUP = 8;

// Rows requested ahead of the one being measured when a list's rows are
// unlikely to be cached: enough to keep the memory system busy while a
// group is measured, few enough that the requests do not queue behind one
// another.
constexpr std::size_t PREFETCH_LEAD = 16;

// Ids of a list requested ahead of its expansion: about what a level-0 list
// holds through most of a build (2·m to a few times that), whose count is
// not known before its first line arrives.
constexpr std::size_t EXPECTED_LIST = 47;

// Bytes of each fresh neighbour's row requested while a list is scanned;
// the rest follows group by group as the rows are measured. Requesting
// whole rows of a long list at once fills the core's miss buffers, and the
// scan then waits on its own requests before a single distance is taken.
constexpr std::size_t ROW_HEAD_BYTES = 256;

}  // namespace

// The visited set of the build searches: one generation stamp per node, as
// in the query workset, but a byte wide. A search reads the stamps of every
// id of every list it expands (most of them already visited), and at a
// quarter of the width they stay in the core's own caches; the stamps are
// zeroed when the generation wraps, once per 255 searches.
class BuildVisited {
 public:
  // Sized once per insertion to cover node ids below `nodes`.
  void cover(std::size_t nodes) {
    if (stamps_.size() < nodes) stamps_.resize(nodes, 0);
  }
  void clear() {
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), std::uint8_t{0});
      generation_ = 1;
    }
  }
  // The stamps and the current generation, for loops that keep them in
  // registers (a byte store may alias anything, so members would be
  // reloaded after every mark).
  [[nodiscard]] std::uint8_t* stamps() { return stamps_.data(); }
  [[nodiscard]] std::uint8_t generation() const { return generation_; }
  // Marks id; true when it was not marked yet in this generation.
  bool insert(std::uint32_t id) {
    std::uint8_t& stamp = stamps_[id];
    if (stamp == generation_) return false;
    stamp = generation_;
    return true;
  }

 private:
  std::vector<std::uint8_t> stamps_;
  std::uint8_t generation_ = 0;
};

// Per-thread buffers of the build searches, kept for the thread's life. An
// insertion looks them up once and hands them down, so the loops below never
// go through the thread-local lookup.
struct BuildBuffers {
  BuildVisited visited;
  CandidateHeap</*NEAREST_ON_TOP=*/true> candidates;  // nearest first
  CandidateHeap</*NEAREST_ON_TOP=*/false> working;    // farthest first
  std::vector<std::uint32_t> fresh;   // unvisited (ready) ids of the list being expanded
  std::vector<float> distances;       // their distances, same positions
  std::vector<const float*> rows;     // vector pointers of one measured group
  std::vector<std::uint32_t> entries; // entry points of the next level
  std::vector<LayerHit> hits;         // result of the last layer search
  std::vector<LayerHit> ranked;       // the heuristic over bare ids
  std::vector<KeyedHit> keyed;        // sort keys of hits or ranked
  std::vector<std::uint32_t> snapshot;
};

namespace {

thread_local BuildBuffers BUILD_BUFFERS;

// The calling thread's buffers, for one insertion or one pruning task. The
// empty asm makes the address an ordinary value: GCC would otherwise
// propagate the thread-local address into the callees as a constant and, in
// the Python module, recompute it with a __tls_get_addr call at every use.
BuildBuffers& this_thread_build_buffers() {
  BuildBuffers* buffers = &BUILD_BUFFERS;
  asm("" : "+r"(buffers));
  return *buffers;
}

constexpr std::size_t PARALLEL_GRAIN = 64;

// Graphs from this many nodes have their records written by the pool.
constexpr std::size_t PARALLEL_FILL_FROM = 4096;

HNSWError cancelled_error() { return HNSWError::storage("Build cancelled"); }

bool is_cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Records the first error raised by any pool task and cancels the rest.
class FirstError {
 public:
  explicit FirstError(tbb::task_group_context& ctx) : ctx_(ctx) {}
  void record(HNSWError error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_.has_value()) error_ = std::move(error);
    }
    failed_.store(true, std::memory_order_release);
    ctx_.cancel_group_execution();
  }
  [[nodiscard]] bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::optional<HNSWError> take() { return std::move(error_); }

 private:
  tbb::task_group_context& ctx_;
  std::mutex mutex_;
  std::optional<HNSWError> error_;
  std::atomic<bool> failed_{false};
};

// Inputs from this many vectors are checked (and their norms taken) by the
// pool: one thread spent a hundredth of a parallel build's time on them.
constexpr std::size_t PARALLEL_CHECK_FROM = 4096;

// Calls fn(i) for every i below n, on the pool for large n (isolated, since
// the caller may hold a lock). fn must not fail.
template <class Fn>
void for_each_stretch(std::size_t n, Fn&& fn) {
  if (n < PARALLEL_CHECK_FROM) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  TaskFence fence;
  fence.publish();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        const TaskFenceScope scope(fence);
                        for (std::size_t i = range.begin(); i != range.end(); ++i) fn(i);
                      });
  });
  fence.collect();
}

// The position of the first vector, in input order, that is not
// `dimensions` finite floats; vectors.size() when there is none. Checked
// in stretches on the pool, where a stretch stops at a refusal and skips
// what lies beyond one already found, so the lowest refused position wins.
std::size_t first_refused(std::span<const std::span<const float>> vectors, std::size_t dimensions) {
  const auto refused = [dimensions](std::span<const float> v) {
    if (v.size() != dimensions) return true;
    for (const float x : v) {
      if (!std::isfinite(x)) return true;
    }
    return false;
  };
  std::atomic<std::size_t> first{vectors.size()};
  for_each_stretch(vectors.size(), [&](std::size_t i) {
    std::size_t seen = first.load(std::memory_order_relaxed);
    if (i >= seen || !refused(vectors[i])) return;
    while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  });
  return first.load(std::memory_order_relaxed);
}

bool mul_fits(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

ParallelBuilder::ParallelBuilder(std::size_t dimensions, const HNSWParams& params, Metric metric,
                                 bool use_quantization)
    : dimensions_(dimensions),
      params_(params),
      distance_fn_(metric),
      rng_state_(params.seed),
      use_quantization_(use_quantization) {}

ParallelBuilder::ParallelBuilder(ParallelBuilder&& other) noexcept
    : dimensions_(other.dimensions_),
      vectors_(std::move(other.vectors_)),
      rows_(other.rows_),
      packed_(std::move(other.packed_)),
      norms_(std::move(other.norms_)),
      level0_(std::move(other.level0_)),
      upper_(std::move(other.upper_)),
      levels_(std::move(other.levels_)),
      ready_bitmap_(std::move(other.ready_bitmap_)),
      needs_pruning_(std::move(other.needs_pruning_)),
      entry_point_(other.entry_point_.load()),
      params_(other.params_),
      distance_fn_(other.distance_fn_),
      rng_state_(other.rng_state_),
      use_quantization_(other.use_quantization_),
      parallel_inserted_(other.parallel_inserted_) {}

ParallelBuilder& ParallelBuilder::operator=(ParallelBuilder&& other) noexcept {
  dimensions_ = other.dimensions_;
  vectors_ = std::move(other.vectors_);
  rows_ = other.rows_;
  packed_ = std::move(other.packed_);
  norms_ = std::move(other.norms_);
  level0_ = std::move(other.level0_);
  upper_ = std::move(other.upper_);
  levels_ = std::move(other.levels_);
  ready_bitmap_ = std::move(other.ready_bitmap_);
  needs_pruning_ = std::move(other.needs_pruning_);
  entry_point_.store(other.entry_point_.load());
  params_ = other.params_;
  distance_fn_ = other.distance_fn_;
  rng_state_ = other.rng_state_;
  use_quantization_ = other.use_quantization_;
  parallel_inserted_ = other.parallel_inserted_;
  return *this;
}

ParallelBuilder::~ParallelBuilder() = default;

Result<ParallelBuilder, HNSWError> ParallelBuilder::create(std::size_t dimensions,
                                                           const HNSWParams& params, Metric metric,
                                                           bool use_quantization) {
  // The empty index carries exactly the checks a graph of these parameters
  // needs; it allocates nothing.
  TRY(HNSWIndex::create(dimensions, params, metric, use_quantization));
  return ParallelBuilder(dimensions, params, metric, use_quantization);
}

std::uint8_t ParallelBuilder::random_level() {
  return draw_level(rng_state_, params_.ml, params_.max_level);
}

float ParallelBuilder::distance_cmp_precomputed(std::span<const float> query, float query_norm,
                                                std::uint32_t node) const {
  switch (distance_fn_) {
    case Metric::Cosine:
      return distance::cosine_from_dot(distance::dot_product(query, vector_of(node)), query_norm,
                                       norm_of(node));
    case Metric::InnerProduct:
      return -distance::dot_product(query, vector_of(node));
    case Metric::L2:
      break;
  }
  return distance::l2_distance_squared(query, vector_of(node));
}

float ParallelBuilder::distance_between_cmp(std::uint32_t a, std::uint32_t b) const {
  return distance_cmp_precomputed(vector_of(a), norm_of(a), b);
}

void ParallelBuilder::prefetch_row(std::uint32_t node) const {
  const char* row = reinterpret_cast<const char*>(rows_ + static_cast<std::size_t>(node) * dimensions_);
  for (std::size_t line = 0; line < dimensions_ * sizeof(float); line += 64) {
    __builtin_prefetch(row + line, 0, 3);
  }
}

void ParallelBuilder::measure_uncached(std::span<const float> query, float query_norm,
                                       std::span<const std::uint32_t> nodes, float* out,
                                       BuildBuffers& buf) const {
  const std::size_t count = nodes.size();
  for (std::size_t i = 0; i < std::min(count, PREFETCH_LEAD); ++i) prefetch_row(nodes[i]);
  for (std::size_t start = 0; start < count; start += MEASURE_GROUP) {
    const std::size_t end = std::min(count, start + MEASURE_GROUP);
    for (std::size_t i = start + PREFETCH_LEAD; i < std::min(count, end + PREFETCH_LEAD); ++i) {
      prefetch_row(nodes[i]);
    }
    measure(query, query_norm, nodes.subspan(start, end - start), out + start, buf);
  }
}

void ParallelBuilder::measure(std::span<const float> query, float query_norm,
                              std::span<const std::uint32_t> nodes, float* out,
                              BuildBuffers& buf) const {
  // The kernels measure a list of two or more rows side by side, a partly
  // filled group included, so the list goes to them whole.
  const std::size_t count = nodes.size();
  buf.rows.resize(std::max(buf.rows.size(), count));
  for (std::size_t i = 0; i < count; ++i) buf.rows[i] = vector_of(nodes[i]).data();
  measure_rows(distance_fn_, query, query_norm, std::span<const float* const>(buf.rows.data(), count),
               [&](std::size_t i) { return norm_of(nodes[i]); }, std::span<float>(out, count));
}

Result<void, HNSWError> ParallelBuilder::place_rows() {
  const std::size_t n = vectors_.size();
  rows_ = vectors_.front().data();
  for (std::size_t i = 1; i < n && rows_ != nullptr; ++i) {
    if (vectors_[i].data() != rows_ + i * dimensions_) rows_ = nullptr;
  }
  if (rows_ != nullptr) return {};
  try {
    packed_.allocate(n * dimensions_);
  } catch (const std::bad_alloc&) {
    return make_error(HNSWError::storage(
        fmt::format("Allocation failed for parallel build: {} bytes", n * dimensions_ * sizeof(float))));
  }
  float* const packed = &packed_[0];
  TaskFence fence;
  fence.publish();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        const TaskFenceScope scope(fence);
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          std::copy(vectors_[i].begin(), vectors_[i].end(), packed + i * dimensions_);
                        }
                      });
  });
  fence.collect();
  rows_ = packed;
  return {};
}

Result<void, HNSWError> ParallelBuilder::allocate_all_nodes() {
  const std::size_t n = vectors_.size();
  levels_.resize(n);
  for (std::size_t i = 0; i < n; ++i) levels_[i] = random_level();

  const std::size_t max_m0 = std::min<std::size_t>(32 * params_.m, 0xFFFF);
  const std::size_t max_m = std::min<std::size_t>(8 * params_.m, 0xFFFF);
  std::size_t level0_slots = 0;
  std::size_t upper_areas = 0;
  for (const std::uint8_t l : levels_) upper_areas += l;
  std::size_t upper_slots = 0;
  std::size_t total_bytes = 0;
  if (!mul_fits(n, storage::area_words(max_m0), level0_slots) ||
      !mul_fits(upper_areas, storage::area_words(max_m), upper_slots) ||
      !mul_fits(level0_slots + upper_slots, sizeof(std::uint32_t), total_bytes)) {
    return make_error(HNSWError::storage("Parallel build link tables exceed the address space"));
  }
  try {
    level0_.allocate(n, max_m0);
    upper_.allocate(levels_, max_m);
    ready_bitmap_.allocate(n);
    needs_pruning_.allocate(n);
  } catch (const std::bad_alloc&) {
    return make_error(
        HNSWError::storage(fmt::format("Allocation failed for parallel build: {} bytes", total_bytes)));
  }
  return {};
}

void ParallelBuilder::maybe_update_entry_point(std::uint32_t node, std::uint8_t level) {
  std::uint32_t current = entry_point_.load(std::memory_order_acquire);
  while (current != NO_ENTRY && levels_[current] < level) {
    if (entry_point_.compare_exchange_weak(current, node, std::memory_order_acq_rel)) return;
  }
}

void ParallelBuilder::search_layer_with_distances(std::span<const float> query, float query_norm,
                                                  std::span<const std::uint32_t> entry_points,
                                                  std::size_t ef, std::uint8_t level,
                                                  bool ready_filter, BuildBuffers& buf) const {
  buf.visited.clear();
  buf.candidates.clear();
  buf.working.clear();
  buf.hits.clear();

  auto push = [&](RankedCandidate c) {
    buf.candidates.push(c);
    buf.working.push(c);
  };

  for (const std::uint32_t ep : entry_points) {
    if (ready_filter && !ready_bitmap_.test(ep)) continue;
    if (!buf.visited.insert(ep)) continue;
    push(RankedCandidate::of(Candidate{distance_cmp_precomputed(query, query_norm, ep), ep}));
  }

  const std::size_t capacity = level == 0 ? level0_.max_m0() : upper_.max_m();
  if (buf.fresh.size() < capacity) {
    buf.fresh.resize(capacity);
    buf.distances.resize(capacity);
  }
  std::uint32_t* const fresh = buf.fresh.data();
  float* const distances = buf.distances.data();
  std::uint8_t* const stamps = buf.visited.stamps();
  const std::uint8_t generation = buf.visited.generation();
  const std::atomic<std::uint64_t>* const ready = ready_filter ? ready_bitmap_.words() : nullptr;
  const float* const base = rows_;
  const std::size_t dims = dimensions_;
  const std::size_t row_bytes = dims * sizeof(float);
  const std::size_t head_bytes = std::min(row_bytes, ROW_HEAD_BYTES);
  while (!buf.candidates.empty()) {
    const Candidate c = buf.candidates.top().candidate();
    buf.candidates.pop();
    // The distance keys order as the candidate order does (NaN above every
    // number), so one integer compare decides stopping and admission.
    if (!buf.working.empty() &&
        candidate_distance_key(c.distance) > buf.working.top().distance_key()) {
      break;
    }
    // The nearest remaining candidate is usually the next one expanded: its
    // list loads while this one's neighbours are measured.
    if (!buf.candidates.empty()) {
      const storage::LinkArea next = area(buf.candidates.top().candidate().node_id, level);
      if (next.valid()) next.prefetch(EXPECTED_LIST);
    }
    const storage::LinkArea list_area = area(c.node_id, level);
    if (!list_area.valid()) continue;
    // Each slot is read once. Marking and the ready test come before any
    // distance, so only the nodes that will be measured are fetched from
    // memory; measuring them together changes no admission decision, which
    // still runs over the same ids in list order.
    const std::size_t listed = std::min(list_area.count(), list_area.capacity);
    std::size_t count = 0;
    for (std::size_t i = 0; i < listed; ++i) {
      const std::uint32_t v = list_area.ids[i].load(std::memory_order_relaxed);
      if (stamps[v] == generation) continue;
      stamps[v] = generation;
      if (ready != nullptr &&
          (ready[v / 64].load(std::memory_order_acquire) >> (v % 64) & std::uint64_t{1}) == 0) {
        continue;
      }
      const char* row = reinterpret_cast<const char*>(base + static_cast<std::size_t>(v) * dims);
      for (std::size_t line = 0; line < head_bytes; line += 64) __builtin_prefetch(row + line, 0, 3);
      fresh[count++] = v;
    }
    for (std::size_t start = 0; start < count; start += MEASURE_GROUP) {
      const std::size_t end = std::min(count, start + MEASURE_GROUP);
      // The rest of the next group's rows (of the first group's, at first)
      // is requested while this group is measured.
      const std::size_t ahead = start == 0 ? 0 : end;
      for (std::size_t j = ahead; j < std::min(count, end + MEASURE_GROUP); ++j) {
        const char* row = reinterpret_cast<const char*>(base + static_cast<std::size_t>(fresh[j]) * dims);
        for (std::size_t line = head_bytes; line < row_bytes; line += 64) {
          __builtin_prefetch(row + line, 0, 3);
        }
      }
      measure(query, query_norm, std::span<const std::uint32_t>(fresh + start, end - start),
              distances + start, buf);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const RankedCandidate admitted = RankedCandidate::of(Candidate{distances[i], fresh[i]});
      if (buf.working.size() < ef) {
        push(admitted);
        continue;
      }
      if (buf.working.empty()) {
        // ef 0: admitted, and at once the worst of a set above ef.
        buf.candidates.push(admitted);
        continue;
      }
      if (admitted.distance_key() >= buf.working.top().distance_key()) continue;
      // A full set admits only what lies strictly below its farthest
      // member, which is the one a push and a pop would drop: one sift
      // leaves the same members.
      buf.candidates.push(admitted);
      buf.working.replace_top(admitted);
    }
  }

  buf.hits.reserve(buf.working.size());
  for (const RankedCandidate& r : buf.working.items()) {
    const Candidate c = r.candidate();
    buf.hits.emplace_back(c.node_id, c.distance);
  }
  sort_hits_nearest_first(buf.hits, buf.keyed);
}

std::vector<std::uint32_t> ParallelBuilder::select_neighbors_heuristic_with_distances(
    std::span<const LayerHit> candidates, std::size_t m, BuildBuffers& buf) const {
  std::vector<std::uint32_t> selected;
  if (candidates.size() <= m) {
    selected.reserve(candidates.size());
    for (const LayerHit& c : candidates) selected.push_back(c.first);
    return selected;
  }
  std::vector<std::uint32_t> pruned;
  selected.reserve(m);
  float to_selected[4];
  for (const auto& [c, d_c] : candidates) {
    if (selected.size() >= m) {
      pruned.push_back(c);
      continue;
    }
    // The first selected node, the one that most often decides, is
    // measured alone, then the rest four at a time; any closer one decides,
    // exactly as one at a time would.
    const std::span<const float> v = vector_of(c);
    const float v_norm = distance_fn_ == Metric::Cosine ? norm_of(c) : 0.0f;
    bool dominated = false;
    if (!selected.empty()) {
      measure(v, v_norm, std::span<const std::uint32_t>(selected.data(), 1), to_selected, buf);
      dominated = prunes(to_selected[0], d_c, distance_fn_);
    }
    for (std::size_t start = 1; start < selected.size() && !dominated; start += 4) {
      const std::size_t n = std::min<std::size_t>(4, selected.size() - start);
      measure(v, v_norm, std::span<const std::uint32_t>(selected.data() + start, n), to_selected,
              buf);
      for (std::size_t i = 0; i < n; ++i) {
        if (prunes(to_selected[i], d_c, distance_fn_)) {
          dominated = true;
          break;
        }
      }
    }
    (dominated ? pruned : selected).push_back(c);
  }
  for (const std::uint32_t p : pruned) {
    if (selected.size() >= m) break;
    selected.push_back(p);
  }
  return selected;
}

std::vector<std::uint32_t> ParallelBuilder::select_neighbors_heuristic(
    std::span<const std::uint32_t> ids, std::size_t m, std::span<const float> query,
    float query_norm, BuildBuffers& buf) const {
  if (ids.size() <= m) return {ids.begin(), ids.end()};
  if (buf.distances.size() < ids.size()) buf.distances.resize(ids.size());
  measure_uncached(query, query_norm, ids, buf.distances.data(), buf);
  std::vector<LayerHit>& ranked = buf.ranked;
  ranked.clear();
  ranked.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ranked.emplace_back(ids[i], buf.distances[i]);
  sort_hits_nearest_first(ranked, buf.keyed);
  return select_neighbors_heuristic_with_distances(ranked, m, buf);
}

void ParallelBuilder::connect_with_locks(std::uint32_t node, std::uint8_t level,
                                         std::span<const std::uint32_t> selected,
                                         std::size_t m_max, BuildBuffers& buf) {
  {
    const storage::LinkArea own = area(node, level);
    if (own.valid()) {
      storage::ListGuard guard(own);
      guard.release_with(selected.first(std::min(selected.size(), own.capacity)));
    }
  }
  std::vector<std::uint32_t>& snapshot = buf.snapshot;
  for (const std::uint32_t n : selected) {
    const storage::LinkArea list = area(n, level);
    // The old entry point has no list above its own level: no back link.
    if (!list.valid() || list.contains(node)) continue;
    // A full list is re-selected around n's own vector without holding n's
    // lock; if another thread changed the list meanwhile, the selection is
    // redone on the new list, so no concurrent addition is lost.
    for (;;) {
      std::size_t count_after_add = 0;
      {
        storage::ListGuard guard(list);
        const std::size_t count = list.header->load(std::memory_order_relaxed) & list.COUNT_MASK;
        if (count < list.capacity) {
          list.ids[count].store(node, std::memory_order_relaxed);
          guard.release_with_count(count + 1);
          count_after_add = count + 1;
        } else {
          snapshot.clear();
          list.copy_into(snapshot);
        }
      }
      if (count_after_add != 0) {
        // Once set the bit stays: testing first spares the shared word a
        // read-modify-write from every thread on every later add.
        if (count_after_add > m_max && !needs_pruning_.test(n)) needs_pruning_.set(n);
        break;
      }
      if (std::find(snapshot.begin(), snapshot.end(), node) != snapshot.end()) break;
      std::vector<std::uint32_t> candidates = snapshot;
      candidates.push_back(node);
      const std::vector<std::uint32_t> pruned =
          select_neighbors_heuristic(candidates, m_max, vector_of(n), norm_of(n), buf);
      storage::ListGuard guard(list);
      const std::size_t count = list.header->load(std::memory_order_relaxed) & list.COUNT_MASK;
      bool unchanged = count == snapshot.size();
      for (std::size_t i = 0; unchanged && i < count; ++i) {
        unchanged = list.ids[i].load(std::memory_order_relaxed) == snapshot[i];
      }
      if (unchanged) {
        guard.release_with(pruned);
        break;
      }
    }
  }
}

Result<void, HNSWError> ParallelBuilder::insert_into_graph(std::uint32_t node, std::uint8_t level,
                                                           bool ready_filter) {
  const std::uint32_t ep = entry_point_.load(std::memory_order_acquire);
  if (ep == NO_ENTRY) return make_error(HNSWError(HNSWError::EmptyIndex{}));
  BuildBuffers& buf = this_thread_build_buffers();
  buf.visited.cover(vectors_.size());
  const std::span<const float> query = vector_of(node);
  const float query_norm = norm_of(node);

  std::vector<std::uint32_t>& entries = buf.entries;
  entries.assign(1, ep);
  for (int l = levels_[ep]; l > static_cast<int>(level); --l) {
    search_layer_with_distances(query, query_norm, entries, 1, static_cast<std::uint8_t>(l),
                                ready_filter, buf);
    entries.clear();
    for (const LayerHit& h : buf.hits) entries.push_back(h.first);
  }
  for (int l = level; l >= 0; --l) {
    const auto lvl = static_cast<std::uint8_t>(l);
    search_layer_with_distances(query, query_norm, entries, params_.ef_construction, lvl,
                                ready_filter, buf);
    const std::size_t m_max = params_.m_for_level(lvl);
    const std::vector<std::uint32_t> selected =
        select_neighbors_heuristic_with_distances(buf.hits, m_max, buf);
    entries.clear();
    for (const LayerHit& h : buf.hits) entries.push_back(h.first);
    connect_with_locks(node, lvl, selected, m_max, buf);
  }
  return {};
}

Result<void, HNSWError> ParallelBuilder::insert_sequential(std::uint32_t node) {
  std::uint32_t none = NO_ENTRY;
  if (entry_point_.compare_exchange_strong(none, node, std::memory_order_acq_rel)) {
    ready_bitmap_.set(node);
    return {};
  }
  TRY(insert_into_graph(node, levels_[node], /*ready_filter=*/false));
  ready_bitmap_.set(node);
  maybe_update_entry_point(node, levels_[node]);
  return {};
}

Result<void, HNSWError> ParallelBuilder::insert_parallel(std::uint32_t node) {
  TRY(insert_into_graph(node, levels_[node], /*ready_filter=*/true));
  ready_bitmap_.set(node);
  maybe_update_entry_point(node, levels_[node]);
  return {};
}

void ParallelBuilder::prune_all_overflows(const std::atomic<bool>* cancel) {
  std::vector<std::uint32_t> marked;
  for (std::uint32_t i = 0; i < vectors_.size(); ++i) {
    if (needs_pruning_.test(i)) marked.push_back(i);
  }
  if (marked.empty()) return;
  TaskFence fence;
  fence.publish();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, marked.size(), PARALLEL_GRAIN),
        [&](const tbb::blocked_range<std::size_t>& range) {
          const TaskFenceScope scope(fence);
          // A cancelled build is discarded, so its lists may stay long.
          if (is_cancelled(cancel)) return;
          BuildBuffers& buf = this_thread_build_buffers();
          std::vector<std::uint32_t> list;
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            const std::uint32_t node = marked[i];
            const std::span<const float> v = vector_of(node);
            const float v_norm = norm_of(node);
            for (std::size_t l = 0; l <= levels_[node]; ++l) {
              const storage::LinkArea a = area(node, l);
              if (!a.valid()) continue;
              list.clear();
              a.copy_into(list);
              const std::size_t m_max = params_.m_for_level(l);
              if (list.size() <= m_max) continue;
              const std::vector<std::uint32_t> pruned =
                  select_neighbors_heuristic(list, m_max, v, v_norm, buf);
              storage::ListGuard guard(a);
              guard.release_with(pruned);
            }
          }
        });
  });
  fence.collect();
}

Result<void, HNSWError> ParallelBuilder::build(std::span<const std::span<const float>> vectors,
                                               const std::atomic<bool>* cancel) {
  if (vectors.empty()) return {};
  if (vectors.size() >= NO_ENTRY) {
    return make_error(HNSWError(HNSWError::InvalidBatchSize{vectors.size()}));
  }
  const std::size_t refused = first_refused(vectors, dimensions_);
  if (refused < vectors.size()) {
    const std::size_t length = vectors[refused].size();
    if (length != dimensions_) {
      return make_error(HNSWError(HNSWError::DimensionMismatch{dimensions_, length}));
    }
    return make_error(HNSWError(HNSWError::InvalidVector{}));
  }
  vectors_.assign(vectors.begin(), vectors.end());
  TRY(place_rows());
  if (distance_fn_ == Metric::Cosine) {
    norms_.resize(vectors_.size());
    for_each_stretch(vectors_.size(), [&](std::size_t i) {
      norms_[i] = std::sqrt(distance::dot_product(vectors_[i], vectors_[i]));
    });
  }
  TRY(allocate_all_nodes());

  const auto n = static_cast<std::uint32_t>(vectors_.size());
  const std::uint32_t serial_end = std::min<std::uint32_t>(n, SERIAL_BUILD_PREFIX);
  for (std::uint32_t node = 0; node < serial_end; ++node) TRY(insert_sequential(node));

  if (n > serial_end) {
    if (is_cancelled(cancel)) return make_error(cancelled_error());
    tbb::task_group_context ctx;
    FirstError first_error(ctx);
    std::atomic<std::size_t> inserted{0};
    TaskFence fence;
    fence.publish();
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::uint32_t>(serial_end, n, PARALLEL_GRAIN),
          [&](const tbb::blocked_range<std::uint32_t>& range) {
            const TaskFenceScope scope(fence);
            if (first_error.failed()) return;
            if (is_cancelled(cancel)) {
              first_error.record(cancelled_error());
              return;
            }
            for (std::uint32_t node = range.begin(); node != range.end(); ++node) {
              Result<void, HNSWError> done = insert_parallel(node);
              if (!done) {
                first_error.record(std::move(done).error());
                return;
              }
              inserted.fetch_add(1, std::memory_order_relaxed);
            }
          },
          ctx);
    });
    fence.collect();
    parallel_inserted_ = inserted.load();
    if (std::optional<HNSWError> error = first_error.take()) return make_error(std::move(*error));
  }

  prune_all_overflows(cancel);
  if (is_cancelled(cancel)) return make_error(cancelled_error());
  return {};
}

Result<void, HNSWError> ParallelBuilder::fill_in_parallel(NodeStorage& storage) const {
  const std::size_t n = vectors_.size();
  for (std::size_t node = 0; node < n; ++node) (void)storage.allocate_node();
  if (!storage.prepare_parallel_fill(n)) {
    return make_error(HNSWError::storage("Node storage refused a parallel fill"));
  }
  // Each node's record (vector, norm, slot, level, level-0 list) is its own:
  // the pool writes them, a range of nodes each, in the same bytes the
  // one-node-at-a-time loop writes.
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<std::string> error;
  TaskFence fence;
  fence.publish();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& range) {
      const TaskFenceScope scope(fence);
      std::vector<std::uint32_t> list;
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        const auto node = static_cast<std::uint32_t>(i);
        if (auto stored = storage.set_vector(node, stored_vector(storage, node)); !stored) {
          const std::lock_guard<std::mutex> lock(error_mutex);
          if (!error) error = std::move(stored.error());
          failed.store(true, std::memory_order_relaxed);
          return;
        }
        if (failed.load(std::memory_order_relaxed)) return;
        storage.set_slot(node, node);
        storage.set_level(node, levels_[node]);
        list.clear();
        level0_.area(node).copy_into(list);
        storage.set_neighbors(node, list);
      }
    });
  });
  fence.collect();
  if (error) return make_error(HNSWError::storage(*error));
  // The upper lists live in one map, filled here in node order.
  std::vector<std::uint32_t> list;
  for (std::uint32_t node = 0; node < n; ++node) {
    if (levels_[node] == 0) continue;
    storage.allocate_upper_levels(node, levels_[node]);
    for (std::size_t l = 1; l <= levels_[node]; ++l) {
      list.clear();
      upper_.area(node, l).copy_into(list);
      storage.set_neighbors_at_level(node, l, list);
    }
  }
  return {};
}

Result<HNSWIndex, HNSWError> ParallelBuilder::into_index(std::shared_ptr<const void> rows_owner) && {
  NodeStorage storage =
      NodeStorage::create(dimensions_, params_.m, params_.max_level, use_quantization_);
  if (rows_owner != nullptr && !use_quantization_) storage.use_external_rows(std::move(rows_owner));
  storage.reserve(vectors_.size());
  if (vectors_.size() >= PARALLEL_FILL_FROM && !use_quantization_) {
    TRY(fill_in_parallel(storage));
    const std::uint32_t ep = entry_point_.load();
    return HNSWIndex(std::move(storage), ep == NO_ENTRY ? std::nullopt : std::optional(ep), params_,
                     distance_fn_, rng_state_);
  }
  std::vector<std::uint32_t> list;
  for (std::uint32_t node = 0; node < vectors_.size(); ++node) {
    const std::uint32_t id = storage.allocate_node();
    const Result<void, std::string> stored = storage.set_vector(id, stored_vector(storage, node));
    if (!stored) return make_error(HNSWError::storage(stored.error()));
    storage.set_slot(id, id);
    storage.set_level(id, levels_[node]);
    list.clear();
    level0_.area(node).copy_into(list);
    storage.set_neighbors(id, list);
    if (levels_[node] > 0) {
      storage.allocate_upper_levels(id, levels_[node]);
      for (std::size_t l = 1; l <= levels_[node]; ++l) {
        list.clear();
        upper_.area(node, l).copy_into(list);
        storage.set_neighbors_at_level(id, l, list);
      }
    }
  }
  // Below 256 vectors an SQ8 graph would otherwise keep its floats only in
  // the training buffer, which neither the reorder nor a segment file keeps.
  storage.flush_sq8_training();
  const std::uint32_t ep = entry_point_.load();
  return HNSWIndex(std::move(storage), ep == NO_ENTRY ? std::nullopt : std::optional(ep), params_,
                   distance_fn_, rng_state_);
}

Result<HNSWIndex, HNSWError> build_parallel_from_refs(
    std::size_t dimensions, const HNSWParams& params, Metric metric, bool use_sq8,
    std::span<const std::span<const float>> vectors, const std::atomic<bool>* cancel,
    std::shared_ptr<const void> rows_owner) {
  if (use_sq8 && params.use_quantized_construction) {
    ASSIGN_OR_RETURN(HNSWIndex index, HNSWIndex::new_with_sq8(dimensions, params, metric));
    std::vector<std::vector<float>> owned;
    owned.reserve(vectors.size());
    for (const std::span<const float> v : vectors) owned.emplace_back(v.begin(), v.end());
    if (is_cancelled(cancel)) return make_error(cancelled_error());
    TRY(batch_insert(index, owned));
    index.storage().flush_sq8_training();
    return index;
  }
  ASSIGN_OR_RETURN(ParallelBuilder builder,
                   ParallelBuilder::create(dimensions, params, metric, use_sq8));
  TRY(builder.build(vectors, cancel));
  return std::move(builder).into_index(std::move(rows_owner));
}

}  // namespace quorvex::hnsw
