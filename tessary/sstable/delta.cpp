/*
 * Writes a key entry's header and then its raw suffix bytes to the end of the block.
 */
#include "tessary/sstable/delta.h"

namespace tessary::sstable {

void append_key_entry(std::vector<std::uint8_t>& block, std::size_t keep, std::span<const std::uint8_t> suffix) {
  const std::size_t add = suffix.size();
  if (keep <= 15 && add <= 15) {
    // Keep 3 and add 5 give 0x53.
    block.push_back(static_cast<std::uint8_t>((add << 4) | keep));
  } else {
    block.push_back(0x01);
    write_varint(keep, block);
    write_varint(add, block);
  }
  block.insert(block.end(), suffix.begin(), suffix.end());
}

}  // namespace tessary::sstable
