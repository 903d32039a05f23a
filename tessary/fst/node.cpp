#include "tessary/fst/node.h"

#include <cstring>
#include <limits>

#include "tessary/fst/bytes.h"
#include "tessary/fst/common_inputs.h"

namespace tessary::fst {

namespace {

constexpr std::size_t HEADER_LEN = 16;
constexpr std::size_t FOOTER_LEN = 16;
constexpr std::size_t BAD_ADDR = std::numeric_limits<std::size_t>::max();

Result<Node> corrupt() { return make_error(Error::fst(raw::Error::format())); }

}  // namespace

Result<Node> node_new(std::uint64_t version, std::size_t addr, std::span<const std::uint8_t> data) {
  Node node;
  node.data_ = data;
  node.version_ = version;
  if (addr == EMPTY_FINAL_ADDR) return node;

  // Nodes live strictly between the header and the footer.
  if (data.size() < HEADER_LEN + FOOTER_LEN || addr >= data.size() - FOOTER_LEN || addr < HEADER_LEN) {
    return corrupt();
  }
  const std::size_t lowest = HEADER_LEN;
  const std::uint8_t s = data[addr];
  node.start_ = addr;
  node.state_byte_ = s;
  node.is_final_ = false;
  const unsigned low = s & 0x3FU;
  switch (s >> 6) {
    case 3: {  // OneTransNext
      const std::size_t ib = low == 0 ? 1 : 0;
      if (addr - lowest < ib) return corrupt();
      node.state_ = State::OneTransNext;
      node.end_ = addr - ib;
      node.ntrans_ = 1;
      return node;
    }
    case 2: {  // OneTrans
      const std::size_t ib = low == 0 ? 1 : 0;
      if (addr - lowest < ib + 1) return corrupt();
      const PackSizes sizes = PackSizes::decode(data[addr - ib - 1]);
      if (sizes.transition_pack_size > 8 || sizes.output_pack_size > 8) return corrupt();
      const std::size_t below = ib + 1 + sizes.transition_pack_size + sizes.output_pack_size;
      if (addr - lowest < below) return corrupt();
      node.state_ = State::OneTrans;
      node.sizes_ = sizes;
      node.end_ = addr - below;
      node.ntrans_ = 1;
      return node;
    }
    default: {  // AnyTrans
      node.state_ = State::AnyTrans;
      node.is_final_ = (s & 0x40U) != 0;
      std::size_t nb = 0;
      std::size_t n = low;
      if (low == 0) {
        nb = 1;
        if (addr - lowest < 1) return corrupt();
        n = data[addr - 1];
        if (n == 1) n = 256;
      }
      if (addr - lowest < nb + 1) return corrupt();
      const PackSizes sizes = PackSizes::decode(data[addr - nb - 1]);
      if (sizes.transition_pack_size > 8 || sizes.output_pack_size > 8) return corrupt();
      const bool has_index = version >= 2 && n > INPUT_INDEX_THRESHOLD;
      const std::size_t ix = has_index ? 256 : 0;
      if (addr - lowest < nb + 1 + ix) return corrupt();
      const std::size_t base = addr - nb - 1 - ix;
      const std::size_t ts = sizes.transition_pack_size;
      const std::size_t os = sizes.output_pack_size;
      const std::size_t below = n * (1 + ts + os) + (node.is_final_ ? os : 0);
      if (base - lowest < below) return corrupt();
      node.sizes_ = sizes;
      node.ntrans_ = n;
      node.base_ = base;
      node.has_index_ = has_index;
      node.end_ = base - below;
      if (node.is_final_ && os != 0) node.final_output_ = Output(detail::unpack_uint(data, node.end_, static_cast<unsigned>(os)));
      return node;
    }
  }
}

std::uint8_t Node::input(std::size_t i) const {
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

Output Node::output(std::size_t i) const {
  switch (state_) {
    case State::OneTrans:
      return Output(detail::unpack_uint(data_, end_, sizes_.output_pack_size));
    case State::AnyTrans: {
      const std::size_t os = sizes_.output_pack_size;
      if (os == 0) return Output::zero();
      const std::size_t ts = sizes_.transition_pack_size;
      return Output(detail::unpack_uint(data_, base_ - ntrans_ - ntrans_ * ts - (i + 1) * os, static_cast<unsigned>(os)));
    }
    case State::OneTransNext:
    case State::EmptyFinal:
      break;
  }
  return Output::zero();
}

std::size_t Node::transition_addr(std::size_t i) const {
  std::uint64_t delta = 0;
  switch (state_) {
    case State::OneTransNext:
      return end_ == 0 ? BAD_ADDR : end_ - 1;
    case State::OneTrans:
      delta = detail::unpack_uint(data_, end_ + sizes_.output_pack_size, sizes_.transition_pack_size);
      break;
    case State::AnyTrans: {
      const std::size_t ts = sizes_.transition_pack_size;
      delta = detail::unpack_uint(data_, base_ - ntrans_ - (i + 1) * ts, static_cast<unsigned>(ts));
      break;
    }
    case State::EmptyFinal:
      return BAD_ADDR;
  }
  if (delta == 0) return EMPTY_FINAL_ADDR;
  if (delta > end_) return BAD_ADDR;
  return end_ - static_cast<std::size_t>(delta);
}

Transition Node::transition(std::size_t i) const { return Transition{input(i), output(i), transition_addr(i)}; }

std::optional<std::size_t> Node::find_input(std::uint8_t b) const {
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
      const std::uint8_t* inputs = data_.data() + (base_ - ntrans_);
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

}  // namespace tessary::fst
