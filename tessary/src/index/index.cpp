/*
 * Ties a managed directory, a schema and index settings into an index, and works out how many
 * indexing threads a memory budget can feed. Creation goes through an `IndexBuilder`; opening
 * wraps the directory, loads the metas and builds the index from them. The inventory used for that
 * first load moves into the index, so later loads and new segment metas go through the same one.
 */
#include "tessary/src/index/index.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>

#include "src/common/invariant.h"
#include "tessary/src/directory/mmap_directory.h"
#include "tessary/src/index/index_builder.h"
#include "tessary/src/index/segment.h"

namespace tessary {

// Counts the processors the calling thread may run on. The mask starts at `CPU_SETSIZE` bits and
// doubles while the kernel answers EINVAL, up to a bound that ends the loop; any other error is
// returned at once.
IoResult<std::size_t> available_parallelism() {
  // The affinity mask, not the machine's processor count: a process pinned
  // to two cores must not start eight indexing threads.
  for (int num_cpus = CPU_SETSIZE;; num_cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(num_cpus);
    if (set == nullptr) return quorvex::make_error(IoError::last_os_error());
    const std::size_t size = CPU_ALLOC_SIZE(num_cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // Saved right after the system call, since the calls that follow, `CPU_FREE` among them, may
    // overwrite `errno` before it is tested.
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) {
      if (count <= 0) {
        return quorvex::make_error(
            IoError(IoErrorKind::Other, "The number of hardware threads is not known for the target platform"));
      }
      return static_cast<std::size_t>(count);
    }
    // EINVAL: the kernel's mask is wider than ours; retry with a wider one.
    if (error != EINVAL || num_cpus > (1 << 20)) return quorvex::make_error(IoError::from_os(error));
  }
}

// Prefers as many threads as the clamped parallelism allows and gives some up when their shares
// would fall below the minimum. With four threads and a budget of twice the minimum, each share
// would be half the minimum, so two threads get one full minimum each. A budget under the minimum
// still yields one thread holding all of it, so the returned share can be below the minimum. The
// lower clamp of 1 also keeps the division from dividing by zero.
WriterBudget split_memory_budget(std::size_t overall_budget, std::size_t parallelism) noexcept {
  std::size_t num_threads = std::clamp<std::size_t>(parallelism, 1, MAX_NUM_THREAD);
  std::size_t per_thread = overall_budget / num_threads;
  if (per_thread < MEMORY_BUDGET_NUM_BYTES_MIN) {
    num_threads = std::max<std::size_t>(1, overall_budget / MEMORY_BUDGET_NUM_BYTES_MIN);
    per_thread = overall_budget / num_threads;
  }
  return WriterBudget{num_threads, per_thread};
}

Index::Index(ManagedDirectory directory, Schema schema, IndexSettings settings, SegmentMetaInventory inventory)
    : directory_(std::move(directory)),
      schema_(std::move(schema)),
      settings_(settings),
      executor_(Executor::single_thread()),
      tokenizers_(TokenizerManager::default_manager()),
      fast_field_tokenizers_(TokenizerManager::default_manager()),
      inventory_(std::move(inventory)) {}

TessaryResult<Index> Index::create_in_dir(const std::string& directory_path, Schema schema) {
  IndexBuilder builder;
  builder.schema(std::move(schema));
  return builder.create_in_dir(directory_path);
}

Index Index::create_in_ram(Schema schema) {
  IndexBuilder builder;
  builder.schema(std::move(schema));
  auto index = builder.create_in_ram();
  // The signature has no room for an error, so any failure of the builder ends as an invariant
  // failure carrying its text.
  if (!index) quorvex::fail_invariant("Creating an index in RAM should never fail: " + index.error().to_string());
  return std::move(*index);
}

TessaryResult<Index> Index::open_in_dir(const std::string& directory_path) {
  auto directory = MmapDirectory::open(directory_path);
  if (!directory) return quorvex::make_error(TessaryError(std::move(directory).error()));
  return open(std::make_unique<MmapDirectory>(std::move(*directory)));
}

TessaryResult<Index> Index::open(std::unique_ptr<Directory> directory) {
  ASSIGN_OR_RETURN(ManagedDirectory managed, ManagedDirectory::wrap(std::move(directory)));
  SegmentMetaInventory inventory;
  // The metas must be loaded before the next line, which moves both the directory and the
  // inventory away.
  ASSIGN_OR_RETURN(const IndexMeta metas, tessary::load_metas(managed, inventory));
  return open_from_metas(std::move(managed), metas, std::move(inventory));
}

Index Index::open_from_metas(ManagedDirectory directory, const IndexMeta& metas, SegmentMetaInventory inventory) {
  return Index(std::move(directory), metas.schema, metas.index_settings, std::move(inventory));
}

TessaryResult<bool> Index::exists(const Directory& directory) {
  auto found = directory.exists(META_FILEPATH);
  if (!found) return quorvex::make_error(TessaryError(std::move(found).error()));
  return *found;
}

TessaryResult<IndexMeta> Index::load_metas() const { return tessary::load_metas(directory_, inventory_); }

TessaryResult<std::vector<SegmentMeta>> Index::searchable_segment_metas() const {
  ASSIGN_OR_RETURN(IndexMeta metas, load_metas());
  return std::move(metas.segments);
}

TessaryResult<std::vector<Segment>> Index::searchable_segments() const {
  ASSIGN_OR_RETURN(const std::vector<SegmentMeta> metas, searchable_segment_metas());
  std::vector<Segment> segments;
  segments.reserve(metas.size());
  for (const SegmentMeta& meta : metas) segments.push_back(segment(meta));
  return segments;
}

// Answers from the inventory held in memory, whereas `searchable_segment_metas` loads the metas
// through the directory at each call and can fail.
std::vector<SegmentMeta> Index::list_all_segment_metas() const { return inventory_.all(); }

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Segment Index::new_segment() const { return segment(new_segment_meta(SegmentId::generate_random(), 0)); }

SegmentMeta Index::new_segment_meta(SegmentId segment_id, std::uint32_t max_doc) const {
  return inventory_.new_segment_meta(segment_id, max_doc);
}


}  // namespace tessary
