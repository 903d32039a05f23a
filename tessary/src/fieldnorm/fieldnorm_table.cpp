#include "tessary/src/fieldnorm/fieldnorm_table.h"

namespace tessary::fieldnorm {

static_assert(FIELDNORM_TABLE[40] == 40 && FIELDNORM_TABLE[41] == 42 && FIELDNORM_TABLE[128] == 32792 &&
              FIELDNORM_TABLE[255] == 2013265944u);

std::uint8_t fieldnorm_to_id(std::uint32_t fieldnorm) noexcept {
  // Ids up to 40 stand for their own length, and most documents are that
  // short: one comparison instead of the eight steps of the search.
  static_assert(FIELDNORM_TABLE[40] == 40);
  if (fieldnorm <= 40) return static_cast<std::uint8_t>(fieldnorm);
  std::uint32_t id = 0;
  for (std::uint32_t step = 128; step > 0; step >>= 1) {
    id += static_cast<std::uint32_t>(FIELDNORM_TABLE[id + step] <= fieldnorm) * step;
  }
  return static_cast<std::uint8_t>(id);
}

}  // namespace tessary::fieldnorm
