/*
 * Keeps the answers of recently used filters and scores queries against the slots they select. A
 * lookup hands out a shared answer, so searches with the same filter also share the row blocks
 * that answer builds lazily. The first scan reads the records directly; repeated ones may use
 * coded rows, later grouped, or a plain copy of the floats.
 */
#include "src/vector/store/filter_match_cache.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

namespace quorvex::store {

namespace {

// Filters nested deeper than this are answered but not kept: keeping one
// copies it, and a copy recurses once per level.
constexpr int MAX_KEPT_DEPTH = 64;

// Whether the filter nests at most `budget` levels; stops as soon as it is
// known, so the recursion never goes deeper than the budget.
bool nests_within(const metadata::MetadataFilter& filter, int budget) {
  // A leaf passes at budget 0, so starting from 64 a leaf under 64 nested Nots is kept, while one
  // under 65 arrives at -1 and is not.
  if (budget < 0) return false;
  const auto& node = filter.node();
  if (const auto* n = std::get_if<metadata::MetadataFilter::Not>(&node)) {
    return n->child != nullptr && nests_within(*n->child, budget - 1);
  }
  const std::vector<metadata::MetadataFilter>* children = nullptr;
  if (const auto* a = std::get_if<metadata::MetadataFilter::And>(&node)) children = &a->children;
  if (const auto* o = std::get_if<metadata::MetadataFilter::Or>(&node)) children = &o->children;
  if (children == nullptr) return true;
  for (const metadata::MetadataFilter& child : *children) {
    if (!nests_within(child, budget - 1)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const FilterMatches> FilterMatchCache::get_or_build(
    const metadata::MetadataFilter& filter, const FilterMatchKey& key,
    const std::function<FilterMatches()>& build) {
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key == key && entries_[i].filter.same_as(filter)) {
        std::shared_ptr<const FilterMatches> found = entries_[i].matches;
        // A hit moves to the back, which leaves the least recently used entry at the front, where
        // eviction takes it: a hit on A in [A, B, C] gives [B, C, A].
        if (i + 1 != entries_.size()) {
          Entry entry = std::move(entries_[i]);
          entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
          entries_.push_back(std::move(entry));
        }
        return found;
      }
    }
  }
  // Built without the mutex, so a slow filter does not hold up other lookups; two searches that
  // miss on the same filter at once may each build it.
  auto built = std::make_shared<const FilterMatches>(build());
  if (!nests_within(filter, MAX_KEPT_DEPTH)) return built;
  std::lock_guard lock(mutex_);
  // Answers under an older key can never be served again.
  std::erase_if(entries_, [&](const Entry& e) { return !(e.key == key); });
  if (entries_.size() >= CAPACITY) entries_.erase(entries_.begin());
  entries_.push_back(Entry{filter, key, built});
  return built;
}

Candidates FilterMatches::exact_top_k(const RecordStore& records, std::span<const float> query,
                                      std::size_t k, Metric metric, bool repeated) const {
  const auto dimensions = static_cast<std::uint32_t>(query.size());
  const bool codes = scans_codes(metric, dimensions);
  const std::uint64_t bytes = count * query.size() * sizeof(float);
  // The byte limit bounds only the float copy, so matches that can be coded go on past it. For
  // scale, 10,000 matches of 768 floats take 30,720,000 bytes.
  if (!repeated || (!codes && bytes > MAX_GATHERED_BYTES)) {
    const std::vector<std::uint32_t> slots = live.to_vector();
    return exact_scan_slots(records, query, k, metric, slots);
  }
  // Concurrent searches wait here until the one build ends, after which the rows are read without
  // a lock.
  std::call_once(gathered->once, [&] {
    const std::vector<std::uint32_t> slots = live.to_vector();
    std::optional<CodedRows> coded;
    if (codes) coded = CodedRows::build(records, dimensions, slots);
    if (coded.has_value()) {
      gathered->coded.store(std::make_shared<const CodedRows>(std::move(*coded)));
    } else if (bytes <= MAX_GATHERED_BYTES) {
      // Rows that cannot be coded (values beyond the codes' range) are
      // copied instead when the copy fits.
      gathered->rows = gather_rows(records, dimensions, slots);
    }
  });
  if (std::shared_ptr<const CodedRows> coded = gathered->coded.load()) {
    // fetch_add returns the count before this scan, hence the + 1. Only scans of an ungrouped
    // block large enough to group are counted.
    if (coded->group_count() == 0 && coded->size() >= MIN_GROUPED_ROWS &&
        gathered->coded_scans.fetch_add(1, std::memory_order_relaxed) + 1 >= GROUP_AFTER_SCANS) {
      std::call_once(gathered->grouped, [&] {
        gathered->coded.store(std::make_shared<const CodedRows>(coded->grouped(groups_for(coded->size()))));
      });
      // Reloaded because another search may have done the grouping; searches still scanning the
      // old block keep it alive through their own pointer.
      coded = gathered->coded.load();
    }
    return coded->scan(records, query, k);
  }
  if (gathered->rows.dimensions == dimensions) return exact_scan_rows(gathered->rows, query, k, metric);
  // Reached when there are neither codes nor a copy, as when coding failed and the floats exceed
  // the limit.
  const std::vector<std::uint32_t> slots = live.to_vector();
  return exact_scan_slots(records, query, k, metric, slots);
}

// Searches already holding an answer keep it; only later lookups have to build again.
void FilterMatchCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace quorvex::store
