// Shared helpers of the storage-file tests: a temporary directory, file
// byte access, a fault-hook scope and a record store seen as a RecordSource.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/vask/posix_file.h"
#include "src/vask/record_source.h"
#include "src/vask/vask_file.h"
#include "src/vector/store/record_store.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::vask::testing {

using quorvex::test_support::TempDir;

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::uint32_t le32(const Bytes& b, std::size_t at) { return get_le32(b.data() + at); }
inline std::uint64_t le64(const Bytes& b, std::size_t at) { return get_le64(b.data() + at); }

// Installs a fault hook for the scope's lifetime.
class FaultScope {
 public:
  explicit FaultScope(FaultHook hook) { set_fault_hook(std::move(hook)); }
  ~FaultScope() { set_fault_hook({}); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};

// A hook that fails the `nth` (1-based) call of `op` on a path ending in
// `suffix` with `err`.
inline FaultHook fail_nth(SysOp op, std::string suffix, int nth, int err = EIO) {
  auto seen = std::make_shared<int>(0);
  return [=](SysOp o, const std::string& path) {
    if (o != op || path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return 0;
    }
    return ++*seen == nth ? err : 0;
  };
}

// A record store with its RecordSource view.
struct Records {
  store::RecordStore store;
  RecordSourceRef<store::RecordStore> source{store};

  explicit Records(std::uint32_t dims = 0) : store(dims) {}
  std::uint32_t set(const std::string& id, std::vector<float> v, std::optional<Json> meta = Json::object()) {
    auto slot = store.set(id, v, std::move(meta));
    EXPECT_TRUE(slot.has_value());
    return slot ? *slot : 0;
  }
};

#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& vask_ok_ = (expr);                                             \
    ASSERT_TRUE(vask_ok_.has_value()) << ::quorvex::vask::testing::describe(vask_ok_.error()); \
  } while (false)

inline std::string describe(const IoError& e) { return e.to_string(); }
inline std::string describe(const StorageError& e) { return e.message; }

}  // namespace quorvex::vask::testing
