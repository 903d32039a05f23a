// The graph code names the shared fence in its own namespace.
#pragma once

#include "src/common/task_fence.h"

namespace quorvex::hnsw {

using quorvex::TaskFence;
using quorvex::TaskFenceScope;

}  // namespace quorvex::hnsw
