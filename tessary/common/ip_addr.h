// IP addresses as the engine indexes them: always 16 IPv6 octets.
// Shared by the schema and the column storage, which stores them as u128.
//
// An IPv4 address a.b.c.d is indexed as the IPv4-mapped IPv6 address
// ::ffff:a.b.c.d, so both families share one order and one term layout.
//
// Plain values; safe from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace tessary {

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};
  friend auto operator<=>(const Ipv4Addr&, const Ipv4Addr&) = default;
};

struct Ipv6Addr {
  // Network order.
  std::array<std::uint8_t, 16> octets{};
  friend auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;

  // The usual text form: lowercase hex groups without leading zeros, the
  // longest run of two or more zero groups (the first on a tie) as "::",
  // and IPv4-mapped addresses as "::ffff:a.b.c.d".
  [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] constexpr Ipv6Addr into_ipv6_addr(const Ipv6Addr& addr) noexcept { return addr; }
[[nodiscard]] constexpr Ipv6Addr into_ipv6_addr(const Ipv4Addr& addr) noexcept {
  Ipv6Addr out;
  out.octets[10] = 0xFF;
  out.octets[11] = 0xFF;
  for (int i = 0; i < 4; ++i) out.octets[12 + i] = addr.octets[i];
  return out;
}

}  // namespace tessary
