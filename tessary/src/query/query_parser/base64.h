// Strict base64 with the standard alphabet (A-Z a-z 0-9 + /) and required
// padding, as byte-field query literals are written.
//
// Refused: any byte outside the alphabet before the padding or any byte but
// '=' after it (InvalidByte with its offset), a final group of a single
// symbol (InvalidLength), missing, surplus or misplaced padding
// (InvalidPadding), and a last symbol whose unused low bits are not zero
// (InvalidLastSymbol with its offset), so every byte string has exactly one
// accepted spelling. The empty text decodes to no bytes.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "src/common/result.h"
#include "tessary/src/query/query_parser/query_parser_error.h"

namespace tessary::query {

[[nodiscard]] quorvex::Result<std::vector<std::uint8_t>, Base64DecodeError> decode_base64(std::string_view text);

}  // namespace tessary::query
