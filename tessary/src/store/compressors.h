// Block compression of the document store.
//
// `Compressor` (write side) and `Decompressor` (read side) share their ids,
// which the store footer records: 0 none, 1 LZ4. An LZ4 stored block is the
// raw length as u32 little-endian followed by one LZ4 block (no frame, no
// checksum); a block stored without compression is the raw block itself.
//
// Decompression never trusts the stored length blindly: a length larger
// than the compressed bytes could possibly decode to (255 bytes per input
// byte plus 16) is refused before anything is allocated.
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::store {

enum class Compressor : std::uint8_t { None = 0, Lz4 = 1 };
enum class Decompressor : std::uint8_t { None = 0, Lz4 = 1 };

// "none" / "lz4", the names of the index settings.
[[nodiscard]] std::string_view compressor_name(Compressor compressor) noexcept;
[[nodiscard]] std::optional<Decompressor> decompressor_from_id(std::uint8_t id) noexcept;
[[nodiscard]] constexpr std::uint8_t compressor_id(Compressor c) noexcept { return static_cast<std::uint8_t>(c); }

// Replaces `out` with the stored form of `raw` (reusing its capacity).
// Fails (InvalidInput) only for an LZ4 block of 2 GiB or more, which the
// LZ4 block format cannot hold.
[[nodiscard]] IoResult<void> compress_block(Compressor compressor, std::span<const std::uint8_t> raw,
                                            std::vector<std::uint8_t>& out);

// The raw block of a stored block. Errors are InvalidData: an LZ4 block
// shorter than 4 bytes, a raw length beyond what the compressed bytes can
// decode to, a decoding failure, or a decoded length other than the stored
// one ("doc store block not completely decompressed, data corruption").
[[nodiscard]] IoResult<OwnedBytes> decompress_block(Decompressor decompressor, std::span<const std::uint8_t> stored);

}  // namespace tessary::store
