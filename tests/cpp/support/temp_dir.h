// A fresh temporary folder for one test, removed with everything in it when
// the object dies.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvex::test_support {

class TempDir {
 public:
  // Makes an empty folder named after `prefix` and a unique suffix under the
  // system's temporary folder, or under /dev/shm when `in_memory` is set and
  // it exists (tests that sync often stay fast there). A folder that cannot
  // be made fails the current test and leaves path() empty.
  explicit TempDir(std::string_view prefix = "quorvex-test", bool in_memory = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The path of `name` inside the folder, as a string.
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvex::test_support
