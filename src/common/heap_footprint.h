// The heap behind in-memory values: estimates of its bytes, for the memory
// figure a store reports, and handing its free pages back to the system
// after a large write.
//
// Each block is counted as the general-purpose allocator of the C library
// serves it (a size word ahead of the bytes, 16-byte granules, 32 bytes at
// least), so the figures follow what the process holds rather than what was
// asked for. They are estimates: nothing here reads the allocator's state.
//
// Thread safety: the estimates are pure functions of their arguments;
// `release_free_heap` may run beside any other allocation.
#pragma once

#include <cstddef>
#include <string>

#include "src/common/json_value.h"

namespace quorvex {

// The allocator block behind a request of `bytes` (0 for no request).
[[nodiscard]] std::size_t heap_block_bytes(std::size_t bytes);
// The heap bytes a string holds beyond its own object (none while its
// characters fit in the object itself).
[[nodiscard]] std::size_t string_heap_bytes(const std::string& text);
// The heap bytes a JSON value holds beyond its own object: the containers,
// strings and tree nodes it owns, recursively.
[[nodiscard]] std::size_t json_heap_bytes(const Json& value);

// Returns the whole free pages of every heap arena to the system. A large
// batch frees the buffers of its build (per-thread search scratch, the
// callers' staging) in the middle of the heap, where the allocator would
// keep them resident for the rest of the process.
void release_free_heap();

}  // namespace quorvex
