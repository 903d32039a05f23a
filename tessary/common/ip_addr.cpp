/*
 * Formats the 16 octets as address text: an IPv4-mapped address leaves early in dotted form, any
 * other becomes eight 16-bit groups with the best zero run collapsed.
 */
#include "tessary/common/ip_addr.h"

#include <fmt/format.h>

#include <cstddef>

namespace tessary {

std::string Ipv6Addr::to_string() const {
  bool mapped_v4 = octets[10] == 0xFF && octets[11] == 0xFF;
  for (std::size_t i = 0; i < 10 && mapped_v4; ++i) mapped_v4 = octets[i] == 0;
  if (mapped_v4) {
    return fmt::format("::ffff:{}.{}.{}.{}", octets[12], octets[13], octets[14], octets[15]);
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{octets[2 * i]} << 8) | octets[2 * i + 1];
  // Longest run of zero groups; a single zero group is not shortened.
  std::size_t best_start = 8;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater, so the earlier of two equally long runs wins.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // The index below never reaches 8, so this disables the collapse.
  if (best_len < 2) best_start = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // For 2001:db8:0:0:0:0:0:1 this moves i from 2 to 6, and the loop's ++i lands on the final
      // 1.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace tessary
