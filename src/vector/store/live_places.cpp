/*
 * Separates candidates that name live records from those of dead ones by asking the record store
 * slot by slot.
 */
#include "src/vector/store/live_places.h"

namespace quorvex::store {

namespace {

bool names_live_record(const RecordStore& records, std::size_t slot) {
  // The range check must come first: the cast alone would turn slot 2³² + 5 into slot 5, another
  // record.
  return slot <= UINT32_MAX && records.is_live(static_cast<std::uint32_t>(slot));
}

}  // namespace

bool places_lost(const RecordStore& records, std::size_t live_found, std::size_t k) {
  return live_found < std::min<std::size_t>(k, records.len()) && records.deleted_count() > 0;
}

std::size_t count_live(const RecordStore& records, const Candidates& found) {
  return static_cast<std::size_t>(std::count_if(
      found.begin(), found.end(), [&](const auto& candidate) { return names_live_record(records, candidate.first); }));
}

Candidates first_live(const RecordStore& records, const Candidates& found, std::size_t limit) {
  Candidates kept;
  kept.reserve(std::min(limit, found.size()));
  for (const auto& candidate : found) {
    // Tested before the push, so a limit of 0 keeps nothing.
    if (kept.size() == limit) break;
    if (names_live_record(records, candidate.first)) kept.push_back(candidate);
  }
  return kept;
}

}  // namespace quorvex::store
