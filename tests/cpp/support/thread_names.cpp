/*
 * Reads thread names from the kernel's per-process task listing and counts them by prefix or by
 * whole name. The counting functions each take a fresh snapshot, and the settled variants repeat
 * it until the number has dropped far enough or the time runs out. A timeout is not reported as a
 * failure: the last count is returned for the caller to assert on.
 */
#include "tests/cpp/support/thread_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

namespace quorvex::test_support {

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  if (ec) {
    ADD_FAILURE() << "cannot list this process's threads: " << ec.message();
    return names;
  }
  for (const auto& task : tasks) {
    // A thread that exits between the listing and the read leaves no name.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> threads_named(std::string_view prefix) {
  std::vector<std::string> names = thread_names();
  std::erase_if(names, [&](const std::string& name) { return !name.starts_with(prefix); });
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_threads_named(std::string_view prefix) { return threads_named(prefix).size(); }

// Compares whole names, so "pool" does not count "pool-1", and a name longer than the 15 bytes the
// kernel keeps matches nothing.
std::size_t count_threads_called(std::string_view name) {
  const std::vector<std::string> names = thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

namespace {

// `count()` once it has come down to 0, or after 10 s.
std::size_t settled_at_zero(const std::function<std::size_t()>& count) {
  std::size_t now = count();
  // 1000 rounds of 10 ms give the 10 s limit; a count already at 0 returns without sleeping.
  for (int i = 0; i < 1000 && now > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = count();
  }
  return now;
}

}  // namespace

std::size_t settled_count_threads_called(std::string_view name) {
  return settled_at_zero([name] { return count_threads_called(name); });
}

std::size_t settled_count_threads_named(std::string_view prefix) {
  return settled_at_zero([prefix] { return count_threads_named(prefix); });
}

// The calling thread is counted too, so `expected` must include it. A count already below
// `expected` returns at once.
std::size_t settled_thread_count(std::size_t expected) {
  std::size_t now = thread_names().size();
  for (int i = 0; i < 1000 && now > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = thread_names().size();
  }
  return now;
}

}  // namespace quorvex::test_support
