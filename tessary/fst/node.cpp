/*
 * Wraps `Node::decode` in a `Result`: a false return becomes the format error.
 */
#include "tessary/fst/node.h"

namespace tessary::fst {

Result<Node> node_new(std::uint64_t version, std::size_t addr, std::span<const std::uint8_t> data) {
  Node node;
  if (!Node::decode(version, addr, data, node)) return make_error(Error::fst(raw::Error::format()));
  return node;
}

}  // namespace tessary::fst
