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
#include <cstring>
#include <optional>
#include <span>

#include "src/common/result.h"
#include "tessary/fst/bytes.h"
#include "tessary/fst/common_inputs.h"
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

  // `node_new` without the error value, for the hot paths of lookups and
  // streams: false when the node is corrupt (`node` is then unspecified).
  [[nodiscard]] static bool decode(std::uint64_t version, std::size_t addr, std::span<const std::uint8_t> data,
                                   Node& node);

 private:

  // The FST bytes; every position this node reads was checked by `decode`.
  const std::uint8_t* data_ = nullptr;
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

namespace detail {
// A target that no node can have; `node_new` refuses it.
inline constexpr std::size_t INVALID_ADDR = static_cast<std::size_t>(-1);
// Nodes lie after the header and before the footer.
inline constexpr std::size_t NODES_START = 16;
inline constexpr std::size_t FOOTER_LEN = 16;
}  // namespace detail

// Decodes the node at `addr` of the FST bytes `data` written in format
// `version`. Address 0 is the EmptyFinal node. A node that does not lie
// within the nodes region of `data` (after the 16-byte header, before the
// 16-byte footer) or has a width above 8 is corrupt: Error::Fst(Format).
[[nodiscard]] Result<Node> node_new(std::uint64_t version, std::size_t addr, std::span<const std::uint8_t> data);

inline std::uint8_t Node::input(std::size_t i) const {
  switch (state_) {
    case State::OneTransNext:
    case State::OneTrans: {
      const unsigned low = state_byte_ & 0x3FU;
      return low == 0 ? data_[start_ - 1] : common_input(static_cast<std::uint8_t>(low));
    }
    case State::AnyTrans:
      return data_[base_ - 1 - i];
    case State::EmptyFinal:
      break;
  }
  return 0;
}

inline Output Node::output(std::size_t i) const {
  switch (state_) {
    case State::OneTrans:
      return Output(detail::unpack_uint_in_node(data_ + end_, sizes_.output_pack_size));
    case State::AnyTrans: {
      const std::size_t os = sizes_.output_pack_size;
      if (os == 0) return Output::zero();
      const std::size_t ts = sizes_.transition_pack_size;
      const std::size_t pos = base_ - ntrans_ - ntrans_ * ts - (i + 1) * os;
      return Output(detail::unpack_uint_in_node(data_ + pos, static_cast<unsigned>(os)));
    }
    case State::OneTransNext:
    case State::EmptyFinal:
      break;
  }
  return Output::zero();
}

inline std::size_t Node::transition_addr(std::size_t i) const {
  std::uint64_t delta = 0;
  switch (state_) {
    case State::OneTransNext:
      return end_ == 0 ? detail::INVALID_ADDR : end_ - 1;
    case State::OneTrans:
      delta = detail::unpack_uint_in_node(data_ + end_ + sizes_.output_pack_size, sizes_.transition_pack_size);
      break;
    case State::AnyTrans: {
      const std::size_t ts = sizes_.transition_pack_size;
      delta = detail::unpack_uint_in_node(data_ + (base_ - ntrans_ - (i + 1) * ts), static_cast<unsigned>(ts));
      break;
    }
    case State::EmptyFinal:
      return detail::INVALID_ADDR;
  }
  if (delta == 0) return EMPTY_FINAL_ADDR;
  if (delta > end_) return detail::INVALID_ADDR;
  return end_ - static_cast<std::size_t>(delta);
}

inline Transition Node::transition(std::size_t i) const { return Transition{input(i), output(i), transition_addr(i)}; }

inline std::optional<std::size_t> Node::find_input(std::uint8_t b) const {
  switch (state_) {
    case State::OneTransNext:
    case State::OneTrans:
      if (input(0) == b) return std::size_t{0};
      return std::nullopt;
    case State::AnyTrans: {
      if (has_index_) {
        const std::size_t i = data_[base_ + b];
        if (i >= ntrans_) return std::nullopt;
        return i;
      }
      // The inputs sit below base_, transition n-1 lowest.
      const std::uint8_t* inputs = data_ + (base_ - ntrans_);
      const void* hit = std::memchr(inputs, b, ntrans_);
      if (hit == nullptr) return std::nullopt;
      const auto p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - inputs);
      return ntrans_ - 1 - p;
    }
    case State::EmptyFinal:
      break;
  }
  return std::nullopt;
}

inline bool Node::decode(std::uint64_t version, std::size_t addr, std::span<const std::uint8_t> data, Node& node) {
  node = Node();
  node.data_ = data.data();
  node.version_ = version;
  if (addr == EMPTY_FINAL_ADDR) return true;

  // Nodes live strictly between the header and the footer.
  if (data.size() < detail::NODES_START + detail::FOOTER_LEN || addr >= data.size() - detail::FOOTER_LEN ||
      addr < detail::NODES_START) {
    return false;
  }
  const std::size_t lowest = detail::NODES_START;
  const std::uint8_t s = data[addr];
  node.start_ = addr;
  node.state_byte_ = s;
  node.is_final_ = false;
  const unsigned low = s & 0x3FU;
  switch (s >> 6) {
    case 3: {  // OneTransNext
      const std::size_t ib = low == 0 ? 1 : 0;
      if (addr - lowest < ib) return false;
      node.state_ = State::OneTransNext;
      node.end_ = addr - ib;
      node.ntrans_ = 1;
      return true;
    }
    case 2: {  // OneTrans
      const std::size_t ib = low == 0 ? 1 : 0;
      if (addr - lowest < ib + 1) return false;
      const PackSizes sizes = PackSizes::decode(data[addr - ib - 1]);
      if (sizes.transition_pack_size > 8 || sizes.output_pack_size > 8) return false;
      const std::size_t below = ib + 1 + sizes.transition_pack_size + sizes.output_pack_size;
      if (addr - lowest < below) return false;
      node.state_ = State::OneTrans;
      node.sizes_ = sizes;
      node.end_ = addr - below;
      node.ntrans_ = 1;
      return true;
    }
    default: {  // AnyTrans
      node.state_ = State::AnyTrans;
      node.is_final_ = (s & 0x40U) != 0;
      std::size_t nb = 0;
      std::size_t n = low;
      if (low == 0) {
        nb = 1;
        if (addr - lowest < 1) return false;
        n = data[addr - 1];
        if (n == 1) n = 256;
      }
      if (addr - lowest < nb + 1) return false;
      const PackSizes sizes = PackSizes::decode(data[addr - nb - 1]);
      if (sizes.transition_pack_size > 8 || sizes.output_pack_size > 8) return false;
      const bool has_index = version >= 2 && n > INPUT_INDEX_THRESHOLD;
      const std::size_t ix = has_index ? 256 : 0;
      if (addr - lowest < nb + 1 + ix) return false;
      const std::size_t base = addr - nb - 1 - ix;
      const std::size_t ts = sizes.transition_pack_size;
      const std::size_t os = sizes.output_pack_size;
      const std::size_t below = n * (1 + ts + os) + (node.is_final_ ? os : 0);
      if (base - lowest < below) return false;
      node.sizes_ = sizes;
      node.ntrans_ = n;
      node.base_ = base;
      node.has_index_ = has_index;
      node.end_ = base - below;
      if (node.is_final_ && os != 0) {
        node.final_output_ = Output(detail::unpack_uint_in_node(data.data() + node.end_, static_cast<unsigned>(os)));
      }
      return true;
    }
  }
}

}  // namespace tessary::fst
