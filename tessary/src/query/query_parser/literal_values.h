// The typed readings of query literal text that are not shared with
// indexing: integers, booleans and IP addresses (floats use the engine's one
// float reader, dates its RFC 3339 reader, bytes `decode_base64`).
//
//   parse_u64: decimal digits with an optional leading '+'.
//   parse_i64: decimal digits with an optional leading '+' or '-'.
//   parse_bool: exactly "true" or "false".
//   parse_ip_addr: an IPv4 dotted quad or an IPv6 text; IPv4 comes back as
//     its IPv4-mapped IPv6 address. A text with a NUL byte is refused.
//
// No spaces are skipped anywhere. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/common/result.h"
#include "tessary/src/query/query_parser/query_parser_error.h"
#include "tessary/src/schema/ip_addr.h"

namespace tessary::query {

[[nodiscard]] quorvex::Result<std::uint64_t, IntParseError> parse_u64(std::string_view text);
[[nodiscard]] quorvex::Result<std::int64_t, IntParseError> parse_i64(std::string_view text);
[[nodiscard]] quorvex::Result<bool, BoolParseError> parse_bool(std::string_view text);
[[nodiscard]] quorvex::Result<Ipv6Addr, IpParseError> parse_ip_addr(std::string_view text);

}  // namespace tessary::query
