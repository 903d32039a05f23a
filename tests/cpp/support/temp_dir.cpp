/*
 * Makes a uniquely named folder at construction and deletes it with its contents at destruction,
 * an empty path_ marking a folder that was never made.
 */
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvex::test_support {

TempDir::TempDir(std::string_view prefix, bool in_memory) {
  std::error_code ec;
  const std::filesystem::path base = in_memory && std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in this buffer, so pattern holds the real name only after success.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvex::test_support
