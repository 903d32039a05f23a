#pragma once

#include <span>

namespace quorvex::muvera {

// One token vector, borrowed. A document or a query is a list of them.
using TokenView = std::span<const float>;

}  // namespace quorvex::muvera
