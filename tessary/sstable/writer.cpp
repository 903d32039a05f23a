#include "tessary/sstable/writer.h"

#include <string>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/utf8.h"

namespace tessary::sstable {
namespace {

// The bytes as text, each maximal invalid UTF-8 sequence (or an incomplete
// one at the end) replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const auto error = quorvex::find_utf8_error(rest);
    if (!error) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, error->valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (!error->error_len) break;
    rest.remove_prefix(error->valid_up_to + *error->error_len);
  }
  return out;
}

}  // namespace

void fail_keys_not_increasing(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key) {
  quorvex::fail_invariant(fmt::format("Keys should be increasing. ({} > {})", quorvex::debug_str(lossy_utf8(previous)),
                                      quorvex::debug_str(lossy_utf8(key))));
}

}  // namespace tessary::sstable
