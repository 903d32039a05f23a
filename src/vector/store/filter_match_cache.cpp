#include "src/vector/store/filter_match_cache.h"

#include <utility>

namespace quorvex::store {

std::shared_ptr<const FilterMatches> FilterMatchCache::get_or_build(
    const metadata::MetadataFilter& filter, const FilterMatchKey& key,
    const std::function<FilterMatches()>& build) {
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key == key && entries_[i].filter.same_as(filter)) {
        std::shared_ptr<const FilterMatches> found = entries_[i].matches;
        if (i + 1 != entries_.size()) {
          Entry entry = std::move(entries_[i]);
          entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
          entries_.push_back(std::move(entry));
        }
        return found;
      }
    }
  }
  auto built = std::make_shared<const FilterMatches>(build());
  std::lock_guard lock(mutex_);
  // Answers under an older key can never be served again.
  std::erase_if(entries_, [&](const Entry& e) { return !(e.key == key); });
  if (entries_.size() >= CAPACITY) entries_.erase(entries_.begin());
  entries_.push_back(Entry{filter, key, built});
  return built;
}

void FilterMatchCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace quorvex::store
