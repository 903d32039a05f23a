#include "tessary/src/query/block_wand_two_of_three.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessary::query {
namespace {

// Documents looked at per window, a byte each on the stack.
constexpr DocId WINDOW = 4096;

bool any_two_beat(const std::array<TwoOfThreeLane, 3>& lanes, Score threshold) {
  return any_two_beat_in_blocks({lanes[0].max_score, lanes[1].max_score, lanes[2].max_score},
                                {lanes[0].block_bound, lanes[1].block_bound, lanes[2].block_bound}, threshold);
}

// When a lane last moved, as a number that orders moves by time: a lane
// moved off a posting has that posting times 4, plus 3 less its place in
// the sum if the posting was a scored document (lanes moved together keep
// their order); lanes that have not moved since the walk handed over rank
// below all of those, in their list order.
struct Arrival {
  std::size_t slot;  // where the lane landed
  std::int64_t key;  // when, while the lane stays on `slot`
};

std::int64_t moved_off_scored(DocId doc, std::size_t place) {
  return static_cast<std::int64_t>(doc) * 4 + 3 - static_cast<std::int64_t>(place);
}

// The arrival of a lane now on `slot`: its move's if it has not moved since,
// else the posting it passed last, a document of this lane alone.
std::int64_t arrival_key(const TwoOfThreeLane& lane, const Arrival& arrival, std::size_t slot) {
  if (slot == arrival.slot) return arrival.key;
  return static_cast<std::int64_t>(lane.block->doc(slot - 1)) * 4 + 3;
}

// Bit k set when byte k of the 16 at `bytes` has two or more bits set.
std::uint32_t held_twice(const std::uint8_t* bytes) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i cleared = _mm_and_si128(x, _mm_sub_epi8(x, _mm_set1_epi8(1)));
  return ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(cleared, _mm_setzero_si128()))) & 0xFFFFu;
#else
  std::uint32_t twice = 0;
  for (std::uint32_t k = 0; k < 16; ++k) {
    const std::uint8_t x = bytes[k];
    twice |= (x & (x - 1)) != 0 ? 1u << k : 0u;
  }
  return twice;
#endif
}

Score score_at(const TwoOfThreeLane& lane, DocId doc, std::size_t slot) {
  return lane.scorer->similarity_weight().score(lane.scorer->fieldnorm_id(doc),
                                                lane.freqs != nullptr ? lane.freqs[slot] : 1);
}

}  // namespace

bool any_two_can_beat(const std::array<Score, 3>& max_scores, Score threshold) {
  for (const Score bound : max_scores) {
    Score max_score = 0.0f;
    max_score += bound;
    if (max_score > threshold) return false;
  }
  for (std::size_t last = 0; last < 3; ++last) {
    Score max_score = 0.0f;
    max_score += max_scores[(last + 1) % 3];
    max_score += max_scores[(last + 2) % 3];
    if (!(max_score > threshold)) return false;
  }
  return true;
}

bool any_two_beat_in_blocks(const std::array<Score, 3>& max_scores, const std::array<Score, 3>& block_bounds,
                            Score threshold) {
  if (!any_two_can_beat(max_scores, threshold)) return false;
  // The walk's own sums and comparisons, in the orders it can make them, so
  // that no pass moves a term on a failed block bound. A NaN fails.
  for (std::size_t last = 0; last < 3; ++last) {
    // Two bounds add up alike in either order; a third added to them is
    // what differs between the orders of three.
    Score block_max_score_upperbound = 0.0f;
    block_max_score_upperbound += block_bounds[(last + 1) % 3];
    block_max_score_upperbound += block_bounds[(last + 2) % 3];
    if (block_max_score_upperbound <= threshold) return false;
    block_max_score_upperbound += block_bounds[last];
    if (block_max_score_upperbound <= threshold) return false;
  }
  return true;
}

bool two_of_three_walk(std::array<TwoOfThreeLane, 3>& lanes, std::size_t on_doc, DocId doc, Score& threshold,
                       PruningCallback callback) {
  if (!any_two_beat(lanes, threshold)) return false;
  // Scored documents stay below every block's last, so that the lanes on
  // them move on within their blocks.
  DocId limit = TERMINATED;
  for (const TwoOfThreeLane& lane : lanes) limit = std::min(limit, lane.block_last);
  std::array<Arrival, 3> arrivals;
  std::array<std::size_t, 3> scan;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t slot = i < on_doc ? lanes[i].slot + 1 : lanes[i].slot;
    arrivals[i] = {slot, i < on_doc ? moved_off_scored(doc, i) : -1 - static_cast<std::int64_t>(i)};
    scan[i] = slot;
  }
  // Before any document is scored here, the lanes stay where `arrivals`
  // put them; no lane on `doc` (none was just scored) leaves `doc` unused.
  bool scored = on_doc > 0;
  DocId last_scored = doc;
  DocId from = doc + 1;
  if (on_doc == 0) {
    from = TERMINATED;
    for (const TwoOfThreeLane& lane : lanes) from = std::min(from, lane.block->doc(lane.slot));
  }
  bool ended = false;
  // Per document of the window: a bit for each lane holding it, and each
  // lane's slot of it. Every lane writes its own documents' bytes, so no
  // write waits on the one before.
  std::array<std::uint8_t, WINDOW> held;
  std::array<std::array<std::uint8_t, WINDOW>, 3> slot_of;
  for (DocId base = from; base < limit && !ended;) {
    const DocId end = limit - base > WINDOW ? base + WINDOW : limit;
    const std::size_t span = end - base;
    const std::size_t padded = (span + 15) / 16 * 16;
    std::fill_n(held.begin(), padded, std::uint8_t{0});
    for (std::size_t i = 0; i < 3; ++i) {
      // Each block holds its last document, at or past `limit`: the scan
      // stops inside it. A document below `base` (only damaged postings
      // descend) stops it too, rather than being written outside the window.
      const postings::BlockSegmentPostings& block = *lanes[i].block;
      std::size_t slot = scan[i];
      for (DocId d = block.doc(slot); d - base < span; d = block.doc(++slot)) {
        held[d - base] |= static_cast<std::uint8_t>(1u << i);
        slot_of[i][d - base] = static_cast<std::uint8_t>(slot);
      }
      scan[i] = slot;
    }
    for (std::size_t at = 0; at < padded && !ended; at += 16) {
      for (std::uint32_t twice = held_twice(held.data() + at); twice != 0; twice &= twice - 1) {
        const std::size_t offset = at + static_cast<std::size_t>(std::countr_zero(twice));
        const DocId d = base + static_cast<DocId>(offset);
        const std::uint8_t lanes_on = held[offset];
        // The lanes on d, in the order the walk's list holds them there.
        std::array<std::size_t, 3> on;
        std::array<std::size_t, 3> slots;
        std::array<std::int64_t, 3> keys;
        std::size_t n = 0;
        for (std::size_t i = 0; i < 3; ++i) {
          if ((lanes_on & (1u << i)) == 0) continue;
          const std::size_t slot = slot_of[i][offset];
          on[n] = i;
          slots[i] = slot;
          keys[i] = arrival_key(lanes[i], arrivals[i], slot);
          ++n;
        }
        for (std::size_t j = 1; j < n; ++j) {
          for (std::size_t k = j; k > 0 && keys[on[k - 1]] < keys[on[k]]; --k) std::swap(on[k - 1], on[k]);
        }
        Score score = 0.0f;
        for (std::size_t k = 0; k < n; ++k) score += score_at(lanes[on[k]], d, slots[on[k]]);
        bool answered = false;
        if (score > threshold) {
          threshold = callback(d, score);
          answered = true;
        }
        for (std::size_t k = 0; k < n; ++k) arrivals[on[k]] = {slots[on[k]] + 1, moved_off_scored(d, k)};
        last_scored = d;
        scored = true;
        if (answered && !any_two_beat(lanes, threshold)) ended = true;
        if (ended) break;
      }
    }
    base = end;
  }
  // Every lane on its first document past the last scored one, the list in
  // document order with the later arrival first among equal documents.
  std::array<std::int64_t, 3> keys;
  std::array<DocId, 3> docs;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t slot =
        scored ? lanes[i].block->find_in_decoded(last_scored + 1, arrivals[i].slot) : arrivals[i].slot;
    keys[i] = arrival_key(lanes[i], arrivals[i], slot);
    docs[i] = lanes[i].block->doc(slot);
    lanes[i].slot = slot;
  }
  std::array<std::size_t, 3> order = {0, 1, 2};
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return docs[x] != docs[y] ? docs[x] < docs[y] : keys[x] > keys[y]; });
  const std::array<TwoOfThreeLane, 3> before = lanes;
  for (std::size_t i = 0; i < 3; ++i) lanes[i] = before[order[i]];
  return true;
}

}  // namespace tessary::query
