// Turns a document's positions into the gaps the postings serializer
// stores, into one buffer reused for every document of a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessary::indexer {

class DeltaComputer {
 public:
  DeltaComputer() : buffer_(512, 0) {}

  // Each position minus the previous one (the first minus 0), in 32-bit
  // arithmetic. Valid until the next call.
  [[nodiscard]] std::span<const std::uint32_t> compute_delta(std::span<const std::uint32_t> positions) {
    if (positions.size() > buffer_.size()) buffer_.resize(positions.size(), 0);
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      buffer_[i] = positions[i] - previous;
      previous = positions[i];
    }
    return std::span<const std::uint32_t>(buffer_).first(positions.size());
  }

 private:
  std::vector<std::uint32_t> buffer_;
};

}  // namespace tessary::indexer
