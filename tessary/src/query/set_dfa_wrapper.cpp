#include "tessary/src/query/set_dfa_wrapper.h"

#include <utility>

#include "src/common/result.h"
#include "tessary/src/termdict/fst_termdict.h"

namespace tessary::query {

IoResult<SetDfaWrapper> SetDfaWrapper::from_sorted_keys(std::span<const std::vector<std::uint8_t>> keys) {
  std::vector<std::pair<std::span<const std::uint8_t>, std::uint64_t>> pairs;
  pairs.reserve(keys.size());
  for (const auto& key : keys) pairs.emplace_back(key, 0);
  auto map = fst::Map::from_iter(pairs);
  if (!map) return quorvex::make_error(termdict::fst_termdict::convert_fst_error(map.error()));
  return SetDfaWrapper(std::move(*map));
}

bool SetDfaWrapper::is_match(const State& s) const {
  if (!s) return false;
  const auto node = map_.node(*s);
  return node.has_value() && node->is_final();
}

SetDfaWrapper::State SetDfaWrapper::accept(const State& s, std::uint8_t b) const {
  if (!s) return std::nullopt;
  const auto node = map_.node(*s);
  if (!node) return std::nullopt;
  const std::optional<std::size_t> transition = node->find_input(b);
  if (!transition) return std::nullopt;
  return node->transition_addr(*transition);
}

}  // namespace tessary::query
