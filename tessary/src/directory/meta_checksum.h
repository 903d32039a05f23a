// The change checksum of a watched meta file.
//
// The checksum is the zlib CRC-32 of the file's lines joined without their
// line breaks: a line feed, and a carriage return just before it, take no
// part, so rewriting the file with other line endings is not a change. The
// file must be valid UTF-8. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessary {

// Absent when the file cannot be opened or read or is not valid UTF-8.
[[nodiscard]] std::optional<std::uint32_t> meta_file_checksum(const std::string& path) noexcept;

}  // namespace tessary
