/*
 * Builds searcher generations and publishes them through one atomic pointer. try_into creates the
 * inner reader with its first generation and then, if the policy asks for it, registers a watch
 * that calls reload. The first build and each reload share create_searcher; a reload also passes
 * the current generation, whose unchanged segment readers are copied instead of opened. A
 * generation is stored only after it has been warmed, so a failure at any step leaves the pointer
 * as it was.
 */
#include "tessary/src/reader/index_reader.h"

#include "src/common/result.h"
#include "tessary/src/directory/directory.h"
#include "tessary/src/index/segment.h"

namespace tessary {

IndexReaderBuilder Index::reader_builder() const { return IndexReaderBuilder(*this); }

TessaryResult<IndexReader> IndexReaderBuilder::try_into() const {
  GenerationInventory inventory;
  // Has to come before the inventory is moved into the inner reader below.
  WarmingState warming_state(num_warming_threads_, warmers_, inventory);
  ASSIGN_OR_RETURN(std::shared_ptr<InnerIndexReader> inner,
                   InnerIndexReader::create(index_, doc_store_cache_num_blocks_, std::move(warming_state),
                                            std::move(inventory)));
  std::optional<WatchHandle> watch_handle;
  if (reload_policy_ == ReloadPolicy::OnCommitWithDelay) {
    // Registered after the first generation is stored, so the callback never meets a null
    // searcher. It captures the shared pointer by value, which keeps the inner reader alive for as
    // long as the callback exists.
    ASSIGN_OR_RETURN(WatchHandle handle, index_.directory().watch(WatchCallback([inner] {
      // The next change of meta.json, or an explicit reload, tries again.
      static_cast<void>(inner->reload());
    })));
    watch_handle.emplace(std::move(handle));
  }
  return IndexReader(std::move(inner), std::move(watch_handle));
}

// Leaves searcher_ null; `create` fills it before handing the object out.
InnerIndexReader::InnerIndexReader(Index index, std::size_t doc_store_cache_num_blocks, WarmingState warming_state,
                                   GenerationInventory inventory)
    : doc_store_cache_num_blocks_(doc_store_cache_num_blocks), index_(std::move(index)),
      warming_state_(std::move(warming_state)), searcher_generation_inventory_(std::move(inventory)) {}

TessaryResult<std::shared_ptr<InnerIndexReader>> InnerIndexReader::create(Index index,
                                                                          std::size_t doc_store_cache_num_blocks,
                                                                          WarmingState warming_state,
                                                                          GenerationInventory inventory) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<InnerIndexReader> inner(
      new InnerIndexReader(std::move(index), doc_store_cache_num_blocks, std::move(warming_state),
                           std::move(inventory)));
  ASSIGN_OR_RETURN(std::shared_ptr<const SearcherInner> first,
                   create_searcher(inner->index_, inner->doc_store_cache_num_blocks_, inner->warming_state_,
                                   inner->searcher_generation_counter_, inner->searcher_generation_inventory_));
  inner->searcher_.store(std::move(first));
  return inner;
}

namespace {

// The reader of `previous` over the segment `meta` describes, when it reads
// the same files: the same segment with the same documents and deletes.
const SegmentReader* reusable_reader(const SearcherInner* previous, const SegmentMeta& meta) {
  if (previous == nullptr) return nullptr;
  for (const SegmentReader& reader : previous->segment_readers()) {
    // The id alone is not enough, since deletes can change under the same id: a reader opened at
    // delete opstamp 12 must not serve a meta that says 20.
    if (reader.segment_id() == meta.id() && reader.max_doc() == meta.max_doc() &&
        reader.delete_opstamp() == meta.delete_opstamp() && reader.num_deleted_docs() == meta.num_deleted_docs()) {
      // Points into `previous`, so it is valid only while that generation is held.
      return &reader;
    }
  }
  return nullptr;
}

}  // namespace

TessaryResult<std::shared_ptr<const SearcherInner>> InnerIndexReader::create_searcher(
    const Index& index, std::size_t doc_store_cache_num_blocks, const WarmingState& warming_state,
    std::atomic<std::uint64_t>& searcher_generation_counter, const GenerationInventory& inventory,
    const SearcherInner* previous) {
  std::vector<SegmentReader> segment_readers;
  {
    // Held from reading the segment list until the last listed segment is open, so no other holder
    // of META_LOCK can act in between.
    auto meta_lock = index.directory().acquire_lock(META_LOCK);
    if (!meta_lock) {
      return quorvex::make_error(TessaryError::lock_failure(std::move(meta_lock).error(), std::nullopt));
    }
    ASSIGN_OR_RETURN(IndexMeta metas, index.load_metas());
    segment_readers.reserve(metas.segments.size());
    for (SegmentMeta& meta : metas.segments) {
      if (const SegmentReader* kept = reusable_reader(previous, meta)) {
        // A copy, because searchers of the previous generation may still be using the original.
        segment_readers.push_back(*kept);
        continue;
      }
      ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(index.segment(std::move(meta))));
      segment_readers.push_back(std::move(reader));
    }
  }
  // Drawn only once all segments are open, so a failed open uses up no id. A later failure does:
  // if generation 1 fails in warming, the next one is 2.
  const std::uint64_t generation_id = searcher_generation_counter.fetch_add(1);
  // Reads the segment readers, so it must precede the call below that moves them away.
  TrackedGeneration generation =
      inventory.track(SearcherGeneration::from_segment_readers(segment_readers, generation_id));
  ASSIGN_OR_RETURN(std::shared_ptr<const SearcherInner> inner,
                   SearcherInner::create(index.schema(), index, std::move(segment_readers), std::move(generation),
                                         doc_store_cache_num_blocks));
  // Warmers see the generation before any caller of `searcher` can, and their error drops it
  // unpublished.
  TRY(warming_state.warm_new_searcher_generation(Searcher(inner)));
  return inner;
}

TessaryResult<void> InnerIndexReader::reload() {
  const std::lock_guard lock(reload_mutex_);
  // Holding this pointer keeps the readers lent to create_searcher alive until they have been
  // copied.
  const std::shared_ptr<const SearcherInner> current = searcher_.load();
  ASSIGN_OR_RETURN(std::shared_ptr<const SearcherInner> next,
                   create_searcher(index_, doc_store_cache_num_blocks_, warming_state_, searcher_generation_counter_,
                                   searcher_generation_inventory_, current.get()));
  searcher_.store(std::move(next));
  return {};
}

}  // namespace tessary
