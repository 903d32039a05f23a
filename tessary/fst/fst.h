// A finite state transducer: an immutable map from byte-string keys to u64
// outputs, read in place from its bytes (layout: docs/format/fst.md).
//
// Ownership: an `Fst` holds its bytes through a shared `OwnedBytes` (a
// memory map, or a vector it owns); opening copies nothing and decodes
// nothing beyond the header and footer. `Node`s returned by `node`/`root`
// borrow the bytes and must not outlive the `Fst` (or another `OwnedBytes`
// over the same owner).
//
// Errors: `Fst::open` fails with Error::Fst(Format) or Error::Fst(Version).
// Bytes that pass `open` but are damaged are never read outside their
// bounds: lookups and node access then return Error::Fst(Format), never a
// wrong answer that looks like a missing key.
//
// Thread safety: immutable; any number of threads may look up, decode nodes
// and stream over one `Fst` at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/fst/automaton.h"
#include "tessary/fst/builder.h"
#include "tessary/fst/error.h"
#include "tessary/fst/meta.h"
#include "tessary/fst/node.h"
#include "tessary/fst/stream.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::fst {

class Fst {
 public:
  // Reads header and footer of `data` (see docs/format/fst.md):
  // fewer than 32 bytes -> Format; a version other than 1 or 2 -> Version
  // (expected 2); root address 0 with a length other than 32 -> Format.
  [[nodiscard]] static Result<Fst> open(OwnedBytes data);
  [[nodiscard]] static Result<Fst> open(std::vector<std::uint8_t> data) { return open(OwnedBytes(std::move(data))); }

  [[nodiscard]] const FstMeta& meta() const { return meta_; }
  [[nodiscard]] const OwnedBytes& data() const { return data_; }
  [[nodiscard]] std::span<const std::uint8_t> as_bytes() const { return data_.as_slice(); }
  [[nodiscard]] std::size_t len() const { return meta_.len; }
  [[nodiscard]] std::size_t root_addr() const { return meta_.root_addr; }

  [[nodiscard]] Result<Node> root() const { return meta_.root(as_bytes()); }
  [[nodiscard]] Result<Node> node(std::size_t addr) const { return meta_.node(addr, as_bytes()); }

  // The key's output, or none when the key is absent; Error::Fst(Format)
  // when a node on the key's path is damaged.
  [[nodiscard]] Result<std::optional<Output>> get(std::span<const std::uint8_t> key) const;
  [[nodiscard]] Result<std::optional<Output>> get(std::string_view key) const {
    return get(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }

  // Ordered streams (see stream.h). The streams hold the shared bytes.
  template <Automaton A>
  [[nodiscard]] StreamBuilder<A> stream_builder(A aut) const {
    return StreamBuilder<A>(data_, meta_, std::move(aut));
  }
  template <Automaton A>
  [[nodiscard]] StreamBuilder<A> search(A aut) const {
    return stream_builder(std::move(aut));
  }
  [[nodiscard]] StreamBuilder<AlwaysMatch> range() const { return search(AlwaysMatch{}); }
  [[nodiscard]] StreamWithState<AlwaysMatch> stream() const { return range().into_stream(); }

 private:
  Fst(OwnedBytes data, FstMeta meta) : data_(std::move(data)), meta_(meta) {}

  OwnedBytes data_;
  FstMeta meta_;
};

// An `Fst` seen as a map from keys to u64 values.
class Map {
 public:
  explicit Map(Fst fst) : fst_(std::move(fst)) {}

  [[nodiscard]] static Result<Map> from_bytes(std::vector<std::uint8_t> bytes);
  [[nodiscard]] static Result<Map> open(OwnedBytes bytes);

  // Builds a map in memory from (key, value) pairs given in strictly
  // increasing key order; fails as MapBuilder::insert and Fst::open do.
  // Each element must be a pair-like value whose first member converts to a
  // byte span or string view and whose second is the u64 value.
  template <class Range>
  [[nodiscard]] static Result<Map> from_iter(const Range& pairs);

  [[nodiscard]] const Fst& as_fst() const { return fst_; }
  [[nodiscard]] std::size_t len() const { return fst_.len(); }
  [[nodiscard]] std::size_t root_addr() const { return fst_.root_addr(); }
  [[nodiscard]] Result<Node> node(std::size_t addr) const { return fst_.node(addr); }

  [[nodiscard]] Result<std::optional<std::uint64_t>> get(std::span<const std::uint8_t> key) const;
  [[nodiscard]] Result<std::optional<std::uint64_t>> get(std::string_view key) const {
    return get(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }

  template <Automaton A>
  [[nodiscard]] StreamBuilder<A> search(A aut) const {
    return fst_.search(std::move(aut));
  }
  [[nodiscard]] StreamBuilder<AlwaysMatch> range() const { return fst_.range(); }
  [[nodiscard]] StreamWithState<AlwaysMatch> stream() const { return fst_.stream(); }

 private:
  Fst fst_;
};

template <class Range>
Result<Map> Map::from_iter(const Range& pairs) {
  ASSIGN_OR_RETURN(auto builder, MapBuilder<VecSink>::memory(10240));
  for (const auto& [key, value] : pairs) {
    if constexpr (std::is_convertible_v<decltype(key), std::string_view>) {
      TRY(builder.insert(std::string_view(key), static_cast<std::uint64_t>(value)));
    } else {
      TRY(builder.insert(std::span<const std::uint8_t>(key), static_cast<std::uint64_t>(value)));
    }
  }
  ASSIGN_OR_RETURN(auto wtr, std::move(builder).into_inner());
  return from_bytes(wtr.take());
}

}  // namespace tessary::fst
