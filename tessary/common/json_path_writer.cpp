/*
 * Keeps one growing byte path as a stack of segments: `push` notes the path length before it
 * appends, and `pop` cuts the path back to that length.
 */
#include "tessary/common/json_path_writer.h"

namespace tessary {

void replace_in_place(std::uint8_t needle, std::uint8_t replacement, std::span<std::uint8_t> bytes) noexcept {
  // Branch-free select, so that the compiler scans 16 or more bytes per step.
  for (std::uint8_t& b : bytes) b = b == needle ? replacement : b;
}

void JsonPathWriter::push(std::string_view segment) {
  const std::size_t start = path_.size();
  // Taken before the separator goes in, so `pop` drops both: after "a" and "b" the path holds 3
  // bytes, and one pop leaves 1.
  indices_.push_back(start);
  if (indices_.size() > 1) path_.push_back(JSON_PATH_SEGMENT_SEP);
  // Only bytes from here on are rewritten; dots of segments pushed while `expand_dots_` was off
  // stay.
  const std::size_t appended = path_.size();
  path_.append(segment);
  if (expand_dots_) {
    replace_in_place('.', static_cast<std::uint8_t>(JSON_PATH_SEGMENT_SEP),
                     std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(path_.data()) + appended,
                                             path_.size() - appended));
  }
}

void JsonPathWriter::pop() {
  if (indices_.empty()) return;
  path_.resize(indices_.back());
  indices_.pop_back();
}

}  // namespace tessary
