#include "src/vask/metadata_texts.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "src/common/task_fence.h"

namespace quorvex::vask {

namespace {

// Calls put(i) for every text index, on the pool.
template <class Put>
void for_each_text(std::size_t count, const Put& put) {
  // A text takes a microsecond or two: chunks of a few hundred keep the
  // pool's scheduling cost small beside the parsing.
  constexpr std::size_t CHUNK = 256;
  TaskFence fence;
  fence.publish();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, CHUNK),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        const TaskFenceScope scope(fence);
                        for (std::size_t i = range.begin(); i != range.end(); ++i) put(i);
                      });
  });
  fence.collect();
}

}  // namespace

std::vector<std::optional<Json>> parse_metadata_texts(std::span<const std::span<const std::uint8_t>> texts) {
  std::vector<std::optional<Json>> parsed(texts.size());
  for_each_text(texts.size(), [&](std::size_t i) { parsed[i] = parse_stored_json(texts[i]); });
  return parsed;
}

void parse_metadata_texts_into(std::span<const std::span<const std::uint8_t>> texts,
                               std::span<const std::uint32_t> places, std::span<std::optional<Json>> out) {
  for_each_text(texts.size(), [&](std::size_t i) {
    if (std::optional<Json> parsed = parse_stored_json(texts[i])) out[places[i]] = std::move(parsed);
  });
}

}  // namespace quorvex::vask
