// The value codecs' shared vocabulary: the codec code, the writer-side
// estimator interface and the checks every reader makes when it opens a
// payload.
//
// A value payload is one `CodecType` byte followed by that codec's payload
// (byte layouts: docs/format/tessary_column_values.md). Each codec has an
// estimator, which sees the values once to predict its payload size and
// writes the payload on a second pass, and a reader, which validates the
// whole payload once when it is loaded so that `get_val` can stay unchecked.
//
// Thread safety: an estimator belongs to one writing call on one thread.
//
// Errors: I/O error values (`IoResult`), never exceptions.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessary/bitpacker/bit_unpacker.h"
#include "tessary/bitpacker/bitpacker.h"
#include "tessary/columnar/column_stats.h"
#include "tessary/columnar/iterable.h"
#include "src/common/result.h"
#include "tessary/common/writer.h"

namespace tessary::columnar {

enum class CodecType : std::uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

// The candidate lists of the system, in the order that breaks ties.
inline constexpr CodecType U64_CODECS[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
inline constexpr CodecType U32_CODECS[] = {CodecType::Bitpacked, CodecType::Linear};

class ColumnCodecEstimator {
 public:
  virtual ~ColumnCodecEstimator() = default;
  // Sees the next values of the first pass, in order.
  virtual void collect(std::span<const std::uint64_t> values) = 0;
  void collect(std::uint64_t value) { collect(std::span<const std::uint64_t>(&value, 1)); }
  // Ends the first pass.
  virtual void finalize() = 0;
  // The payload size in bytes without the code byte, or nothing when the
  // codec does not apply.
  [[nodiscard]] virtual std::optional<std::uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Writes the payload of the values of `values`, which must be the values
  // collected. Only called after `estimate` gave a size.
  [[nodiscard]] virtual IoResult<void> serialize(const ColumnStats& stats, ValueCursor<std::uint64_t>& values,
                                                 Write& output) const = 0;
};

namespace codec_detail {

// Collects the bytes of a bit stream in a fixed buffer and hands them to a
// writer in large pieces, so that neither the packer's words nor the output
// cost a call per value. Callers `write` a batch of at most `MAX_BATCH`
// values, then call `drain_if_full`.
class PackedWriter {
 public:
  static constexpr std::size_t MAX_BATCH = 512;

  explicit PackedWriter(Write& output) : output_(output), buffer_(new std::uint8_t[BUFFER_LEN]) {}

  void write(std::uint64_t value, std::uint8_t num_bits) {
    BufferSink sink{buffer_.get(), len_};
    (void)packer_.write(value, num_bits, sink);
  }
  [[nodiscard]] IoResult<void> drain_if_full() {
    if (len_ >= CAPACITY) return drain();
    return {};
  }
  // Flushes the packer's pending bits and writes everything out.
  [[nodiscard]] IoResult<void> finish() {
    BufferSink sink{buffer_.get(), len_};
    (void)packer_.flush(sink);
    return drain();
  }

 private:
  static constexpr std::size_t CAPACITY = 1 << 16;
  // A batch of 64-bit values adds at most 8 bytes per value.
  static constexpr std::size_t BUFFER_LEN = CAPACITY + 8 * MAX_BATCH + 8;

  // The packer's byte sink: appends to the buffer, which always has room
  // (the caller drains it after every batch).
  struct BufferSink {
    std::uint8_t* data;
    std::size_t& len;
    quorvex::Result<void, int> write_all(std::span<const std::uint8_t> bytes) noexcept {
      if (bytes.size() == 8) {
        std::memcpy(data + len, bytes.data(), 8);
      } else {
        std::memcpy(data + len, bytes.data(), bytes.size());
      }
      len += bytes.size();
      return {};
    }
  };

  IoResult<void> drain() {
    if (len_ == 0) return {};
    IoResult<void> result = output_.write_all(std::span<const std::uint8_t>(buffer_.get(), len_));
    len_ = 0;
    return result;
  }

  Write& output_;
  BitPacker packer_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t len_ = 0;
};

// Reads a width byte: a missing one is UnexpectedEof "failed to fill whole
// buffer", one outside 0..56 and 64 is InvalidData.
[[nodiscard]] IoResult<BitUnpacker> read_bit_unpacker(std::span<const std::uint8_t>& reader);

// Checks that `data` holds `num_rows` entries of `num_bits` bits.
[[nodiscard]] IoResult<void> check_packed_len(std::uint64_t num_rows, std::uint8_t num_bits,
                                              std::size_t data_len);

// ceil(num_bits * num_rows / 8) in 64 bits.
[[nodiscard]] constexpr std::uint64_t packed_len(std::uint64_t num_rows, std::uint8_t num_bits) noexcept {
  return (num_rows * num_bits + 7) / 8;
}

}  // namespace codec_detail
}  // namespace tessary::columnar
