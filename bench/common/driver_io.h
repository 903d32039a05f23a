// What the stand-alone benchmark drivers share: wall-clock timing, fatal
// errors and reading a corpus file of one entry per line.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace quorvex::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Prints "<program>: <message>" and exits with status 1.
[[noreturn]] inline void die(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  std::exit(1);
}

// The lines of `path`; `program` names the driver in the error.
inline std::vector<std::string> read_lines(const char* program, const char* path) {
  std::ifstream in(path);
  if (!in) die(program, fmt::format("cannot read {}", path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace quorvex::bench
