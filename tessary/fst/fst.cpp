/*
 * Opens an FST from its bytes and looks keys up in it. Fst::open reads the header and footer into
 * FstMeta, and Fst::get starts at the root address kept there and decodes one further node per key
 * byte, combining outputs on the way. Map passes errors and absent keys through and unwraps the
 * output to an integer.
 */
#include "tessary/fst/fst.h"

#include "tessary/fst/bytes.h"

// Addresses and key counts are u64 in the format and size_t in memory.
static_assert(sizeof(std::size_t) == 8);

namespace tessary::fst {

std::optional<Output> FstMeta::empty_final_output(std::span<const std::uint8_t> data) const {
  if (root_addr == EMPTY_FINAL_ADDR) return Output::zero();
  auto root = node_new(version, root_addr, data);
  if (!root || root->state() != State::AnyTrans || !root->is_final()) return std::nullopt;
  return root->final_output();
}

Result<Fst> Fst::open(OwnedBytes data) {
  const auto bytes = data.as_slice();
  // Header and footer take 16 bytes each; with less, the footer reads below would overlap the
  // header or start before the data.
  if (bytes.size() < 32) return make_error(Error::fst(raw::Error::format()));
  const std::uint64_t version = detail::read_u64_le(bytes, 0);
  if (version != 1 && version != 2) return make_error(Error::fst(raw::Error::version(VERSION, version)));
  FstMeta meta;
  meta.version = version;
  meta.ty = detail::read_u64_le(bytes, 8);
  // Only the root address 0 is checked here; any other root address is
  // checked against the data when the root is decoded.
  const std::uint64_t root = detail::read_u64_le(bytes, bytes.size() - 8);
  // In a 100-byte FST the key count is read at byte 84 and the root address at byte 92.
  const std::uint64_t len = detail::read_u64_le(bytes, bytes.size() - 16);
  meta.root_addr = static_cast<std::size_t>(root);
  meta.len = static_cast<std::size_t>(len);
  if (meta.root_addr == EMPTY_FINAL_ADDR && bytes.size() != 32) return make_error(Error::fst(raw::Error::format()));
  return Fst(std::move(data), meta);
}

Result<std::optional<Output>> Fst::get(std::span<const std::uint8_t> key) const {
  const auto bytes = as_bytes();
  const auto corrupt = [] { return make_error(Error::fst(raw::Error::format())); };
  Node node;
  if (!Node::decode(meta_.version, meta_.root_addr, bytes, node)) return corrupt();
  Output out;
  for (const std::uint8_t b : key) {
    const auto i = node.find_input(b);
    if (!i) return std::optional<Output>();
    const Transition t = node.transition(*i);
    out = out.cat(t.out);
    // Decoding overwrites node, so the transition has to be copied out first.
    if (!Node::decode(meta_.version, t.addr, bytes, node)) return corrupt();
  }
  // A key can end on a non-final node: with only "abc" stored, "ab" follows two transitions and is
  // still absent. The empty key skips the loop and is decided by the root.
  if (!node.is_final()) return std::optional<Output>();
  return std::optional<Output>(out.cat(node.final_output()));
}

Result<Map> Map::from_bytes(std::vector<std::uint8_t> bytes) { return open(OwnedBytes(std::move(bytes))); }

Result<Map> Map::open(OwnedBytes bytes) {
  ASSIGN_OR_RETURN(auto fst, Fst::open(std::move(bytes)));
  return Map(std::move(fst));
}

Result<std::optional<std::uint64_t>> Map::get(std::span<const std::uint8_t> key) const {
  ASSIGN_OR_RETURN(const auto out, fst_.get(key));
  if (!out) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(out->value());
}

}  // namespace tessary::fst
