/*
 * Gives each distinct path a dense id and, when the segment is written, translates these ids to
 * ranks in byte order. The map finds a known path's id and the vector finds a path by id, so both
 * must grow together. Both exports sort through ids_by_path and agree as long as no path is added
 * between them.
 */
#include "tessary/src/postings/path_to_unordered_id.h"

#include <algorithm>
#include <numeric>

namespace tessary::postings {

std::uint32_t PathToUnorderedId::get_or_allocate_unordered_id(std::string_view path) {
  const auto it = map_.find(absl::string_view(path.data(), path.size()));
  if (it != map_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(paths_.size());
  map_.emplace(std::string(path), id);
  paths_.emplace_back(path);
  return id;
}

namespace {

// Unordered ids sorted by their path's bytes (unsigned, a prefix first).
std::vector<std::uint32_t> ids_by_path(const std::vector<std::string>& paths) {
  std::vector<std::uint32_t> ids(paths.size());
  std::iota(ids.begin(), ids.end(), 0u);
  std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::lexicographical_compare(paths[a].begin(), paths[a].end(), paths[b].begin(), paths[b].end(),
                                        [](char x, char y) {
                                          // char may be signed; without the casts, bytes from 0x80
                                          // up could sort before ASCII.
                                          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                        });
  });
  return ids;
}

}  // namespace

std::vector<std::uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  const std::vector<std::uint32_t> sorted = ids_by_path(paths_);
  std::vector<std::uint32_t> ordered(paths_.size());
  // Inverts the sorted list: for paths b, a, c with ids 0, 1, 2 the list is 1, 0, 2, so id 1 gets
  // rank 0 and id 0 gets rank 1.
  for (std::uint32_t rank = 0; rank < sorted.size(); ++rank) ordered[sorted[rank]] = rank;
  return ordered;
}

std::vector<std::string> PathToUnorderedId::ordered_id_to_path() const {
  std::vector<std::string> out;
  for (const std::uint32_t id : ids_by_path(paths_)) out.push_back(paths_[id]);
  return out;
}

}  // namespace tessary::postings
