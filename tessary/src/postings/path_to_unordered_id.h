// The JSON paths of a segment being written, each with a u32 id given in
// order of first appearance; at serialization each id maps to the path's
// rank among the segment's paths sorted by their bytes.
//
// Belongs to the thread of one segment writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace tessary::postings {

class PathToUnorderedId {
 public:
  // The path's id; a new path gets the number of paths seen before it.
  [[nodiscard]] std::uint32_t get_or_allocate_unordered_id(std::string_view path);
  // Indexed by unordered id: the path's rank in byte order.
  [[nodiscard]] std::vector<std::uint32_t> unordered_id_to_ordered_id() const;
  // The paths in byte order.
  [[nodiscard]] std::vector<std::string> ordered_id_to_path() const;
  [[nodiscard]] std::size_t len() const noexcept { return paths_.size(); }

 private:
  absl::flat_hash_map<std::string, std::uint32_t> map_;
  std::vector<std::string> paths_;  // by unordered id
};

}  // namespace tessary::postings
