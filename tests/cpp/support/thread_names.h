// The names of this process's threads as the kernel keeps them (15 bytes at
// most), for tests that check which threads a component starts and joins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::test_support {

// Every thread's name, in no particular order. A process whose thread list
// cannot be read fails the current test, so a check that no thread is left
// cannot pass by reading nothing.
std::vector<std::string> thread_names();

// The names starting with `prefix`, sorted.
std::vector<std::string> threads_named(std::string_view prefix);

std::size_t count_threads_named(std::string_view prefix);

// The threads whose whole name is `name`.
std::size_t count_threads_called(std::string_view name);

// `count_threads_called` once it has come down to 0, or after 10 s: a joined
// thread stays listed for a moment after the join returns, while the
// kernel finishes its exit.
std::size_t settled_count_threads_called(std::string_view name);
// The same for `count_threads_named`.
std::size_t settled_count_threads_named(std::string_view prefix);

// The thread count once it has come down to `expected`, or after 10 s:
// threads a component ends on its own (a watcher, a compressor of a dropped
// segment) leave shortly after their owner goes.
std::size_t settled_thread_count(std::size_t expected);

}  // namespace quorvex::test_support
