/*
 * Reports keys inserted out of order, turning their arbitrary bytes into printable text for the
 * message.
 */
#include "tessary/sstable/writer.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/utf8.h"

namespace tessary::sstable {
namespace {

std::string lossy_text(std::span<const std::uint8_t> bytes) {
  return quorvex::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// `Writer::insert_key` also comes here for a repeated key, so the two keys shown around ">" may be
// equal.
void fail_keys_not_increasing(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key) {
  quorvex::fail_invariant(fmt::format("Keys should be increasing. ({} > {})", quorvex::debug_str(lossy_text(previous)),
                                      quorvex::debug_str(lossy_text(key))));
}

}  // namespace tessary::sstable
