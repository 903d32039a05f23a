// Outputs, transitions and the decoded view of one FST node.
//
// Byte layouts: docs/format/fst.md. A `Node` is decoded in place from the FST
// bytes; it borrows them (a span) and must not outlive the `Fst`, stream or
// buffer that owns them. Decoding checks every position the node will ever
// read against the data and refuses width nibbles above 8, so once `node_new`
// has succeeded every accessor reads inside the data.
//
// Thread safety: a `Node` is an immutable value; any number of threads may
// decode nodes of the same bytes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/common/result.h"
#include "tessary/fst/error.h"

namespace tessary::fst {

// Address of the final node without transitions and with output 0; never
// written, so no node lives at position 0.
inline constexpr std::size_t EMPTY_FINAL_ADDR = 0;
// "No address yet": position 1 is inside the header, so no node ends there.
inline constexpr std::size_t NO_ADDR = 1;
// AnyTrans nodes with more transitions than this carry a 256-byte input index
// (format version 2 and later).
inline constexpr std::size_t INPUT_INDEX_THRESHOLD = 32;

// One output of the transducer. Arithmetic wraps modulo 2^64.
class Output {
 public:
  constexpr Output() = default;
  constexpr explicit Output(std::uint64_t v) : v_(v) {}
  static constexpr Output zero() { return Output(); }

  [[nodiscard]] constexpr std::uint64_t value() const { return v_; }
  [[nodiscard]] constexpr bool is_zero() const { return v_ == 0; }
  [[nodiscard]] constexpr Output cat(Output o) const { return Output(v_ + o.v_); }
  [[nodiscard]] constexpr Output prefix(Output o) const { return Output(v_ < o.v_ ? v_ : o.v_); }
  [[nodiscard]] constexpr Output sub(Output o) const { return Output(v_ - o.v_); }

  friend constexpr auto operator<=>(Output, Output) = default;

 private:
  std::uint64_t v_ = 0;
};

// Widths of a node's target deltas (high nibble) and outputs (low nibble).
struct PackSizes {
  std::uint8_t transition_pack_size = 0;
  std::uint8_t output_pack_size = 0;

  [[nodiscard]] constexpr std::uint8_t encode() const {
    return static_cast<std::uint8_t>((transition_pack_size << 4) | output_pack_size);
  }
  [[nodiscard]] static constexpr PackSizes decode(std::uint8_t b) {
    return PackSizes{static_cast<std::uint8_t>(b >> 4), static_cast<std::uint8_t>(b & 0x0F)};
  }
  friend constexpr bool operator==(PackSizes, PackSizes) = default;
};

struct Transition {
  std::uint8_t inp = 0;
  Output out;
  std::size_t addr = 0;

  friend constexpr bool operator==(const Transition&, const Transition&) = default;
};

// Node kinds, from the top two bits of the state byte.
enum class State : std::uint8_t { OneTransNext, OneTrans, AnyTrans, EmptyFinal };

class Node {
 public:
  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] std::uint8_t state_byte() const { return state_byte_; }
  // The node's address (the position of its state byte).
  [[nodiscard]] std::size_t addr() const { return start_; }
  // Position of the node's first (lowest) byte.
  [[nodiscard]] std::size_t end() const { return end_; }
  [[nodiscard]] std::uint64_t version() const { return version_; }
  [[nodiscard]] bool is_final() const { return is_final_; }
  [[nodiscard]] Output final_output() const { return final_output_; }
  [[nodiscard]] std::size_t ntrans() const { return ntrans_; }
  [[nodiscard]] bool is_empty() const { return ntrans_ == 0; }
  [[nodiscard]] PackSizes sizes() const { return sizes_; }

  // Transition i, 0 <= i < ntrans(), in ascending input order. A target
  // address that the data cannot hold (a delta beyond the node's position) is
  // returned as SIZE_MAX, which `node_new` then refuses.
  [[nodiscard]] Transition transition(std::size_t i) const;
  [[nodiscard]] std::size_t transition_addr(std::size_t i) const;
  [[nodiscard]] std::uint8_t input(std::size_t i) const;
  [[nodiscard]] Output output(std::size_t i) const;
  // The number of the transition on `b`, or none.
  [[nodiscard]] std::optional<std::size_t> find_input(std::uint8_t b) const;

 private:
  friend Result<Node> node_new(std::uint64_t version, std::size_t addr, std::span<const std::uint8_t> data);

  std::span<const std::uint8_t> data_;
  std::uint64_t version_ = 0;
  std::size_t start_ = EMPTY_FINAL_ADDR;
  std::size_t end_ = 0;
  // AnyTrans: position just above the input bytes (below the input index).
  std::size_t base_ = 0;
  std::size_t ntrans_ = 0;
  Output final_output_;
  State state_ = State::EmptyFinal;
  std::uint8_t state_byte_ = 0;
  bool is_final_ = true;
  bool has_index_ = false;
  PackSizes sizes_;
};

// Decodes the node at `addr` of the FST bytes `data` written in format
// `version`. Address 0 is the EmptyFinal node. A node that does not lie
// within the nodes region of `data` (after the 16-byte header, before the
// 16-byte footer) or has a width above 8 is corrupt: Error::Fst(Format).
[[nodiscard]] Result<Node> node_new(std::uint64_t version, std::size_t addr, std::span<const std::uint8_t> data);

}  // namespace tessary::fst
