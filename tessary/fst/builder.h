// Writes the FST bytes of a sorted key set to a byte sink as it goes
// (layout: docs/format/fst.md).
//
// Keys must come in strictly increasing byte order. The builder keeps in
// memory only the nodes of the last key's path and a bounded cache of
// recently written nodes (registry.h), so memory is bounded by the longest
// key, the cache and one 64 KiB chunk of output. Node addresses count the bytes written since the
// builder was created, so the FST may sit anywhere inside a larger file.
//
// The sink is any `ByteWriter`: a type with `write_all(bytes)` and `flush()`
// returning a Result whose error is a shared I/O error (or an I/O error
// value), such as the engine's `tessary::Write` sinks; `tessary::VecSink`
// collects the bytes in memory and `SinkRef` borrows a sink.
//
// Errors: an out-of-order or repeated key fails with OutOfOrder or
// DuplicateKey and changes nothing (later, larger keys are still accepted).
// Nodes reach the sink in chunks, so a sink error shows up in the insert
// that hands over a chunk or in `into_inner`; it is returned as Error::Io
// and leaves the builder unusable: every later call returns the same error.
// Dropping a builder without `into_inner` leaves an unfinished FST in the
// sink (and up to one chunk of it not even there).
//
// Thread safety: a builder belongs to one thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessary/common/writer.h"
#include "tessary/fst/error.h"
#include "tessary/fst/node.h"
#include "tessary/fst/registry.h"

namespace tessary::fst {

namespace detail {

inline Error to_fst_error(std::shared_ptr<const quorvex::IoError> e) { return Error::io(std::move(e)); }
inline Error to_fst_error(quorvex::IoError e) {
  return Error::io(std::make_shared<const quorvex::IoError>(std::move(e)));
}
inline Error to_fst_error(Error e) { return e; }

}  // namespace detail

template <class W>
concept ByteWriter = requires(W& w, std::span<const std::uint8_t> bytes) {
  { !w.write_all(bytes) } -> std::convertible_to<bool>;
  { detail::to_fst_error(w.write_all(bytes).error()) } -> std::same_as<Error>;
  { !w.flush() } -> std::convertible_to<bool>;
  { detail::to_fst_error(w.flush().error()) } -> std::same_as<Error>;
};

// Borrows a sink that the caller keeps (a file writer, a writer inside a
// composite file): the builder writes through the pointer. The sink must
// outlive the builder.
template <ByteWriter W>
class SinkRef {
 public:
  explicit SinkRef(W& w) : w_(&w) {}
  auto write_all(std::span<const std::uint8_t> bytes) { return w_->write_all(bytes); }
  auto flush() { return w_->flush(); }
  [[nodiscard]] W& get() const { return *w_; }

 private:
  W* w_;
};

// What the builder's core writes through: a sink that counts its bytes.
class CountingSink {
 public:
  virtual ~CountingSink() = default;
  [[nodiscard]] virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual std::uint64_t count() const = 0;
};

namespace raw {

// Counts the bytes accepted by the wrapped writer since it was wrapped.
template <ByteWriter W>
class CountingWriter final : public CountingSink {
 public:
  explicit CountingWriter(W wtr) : wtr_(std::move(wtr)) {}

  [[nodiscard]] Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    auto r = wtr_.write_all(bytes);
    if (!r) return make_error(detail::to_fst_error(std::move(r).error()));
    cnt_ += bytes.size();
    return {};
  }
  [[nodiscard]] Result<void> flush() {
    auto r = wtr_.flush();
    if (!r) return make_error(detail::to_fst_error(std::move(r).error()));
    return {};
  }
  [[nodiscard]] std::uint64_t count() const override { return cnt_; }
  [[nodiscard]] W& get_mut() { return wtr_; }
  [[nodiscard]] W into_inner() && { return std::move(wtr_); }

 private:
  W wtr_;
  std::uint64_t cnt_ = 0;
};

}  // namespace raw

// The sink-independent part of the builder.
class BuilderCore {
 public:
  explicit BuilderCore(std::size_t registry_rows = REGISTRY_ROWS,
                       std::size_t registry_cells = REGISTRY_CELLS_PER_ROW);

  // Writes the 16-byte header.
  [[nodiscard]] Result<void> start(CountingSink& out, std::uint64_t ty);
  [[nodiscard]] Result<void> insert(CountingSink& out, std::span<const std::uint8_t> key, Output output);
  // Writes every remaining node and the footer (key count, root address).
  [[nodiscard]] Result<void> finish(CountingSink& out);

  [[nodiscard]] std::size_t len() const { return len_; }
  [[nodiscard]] std::size_t buffered() const { return buf_.size(); }

 private:
  struct LastTransition {
    std::uint8_t inp = 0;
    Output out;
  };
  struct Unfinished {
    BuilderNode node;
    std::optional<LastTransition> last;
  };

  [[nodiscard]] Result<void> compile_from(CountingSink& out, std::size_t depth);
  [[nodiscard]] Result<std::size_t> compile(CountingSink& out, const BuilderNode& node);
  void encode(const BuilderNode& node, std::size_t start);
  // Hands the collected bytes to the sink; a failure breaks the builder.
  [[nodiscard]] Result<void> flush_buffer(CountingSink& out);
  // The address the next byte will have: written plus collected bytes.
  [[nodiscard]] std::size_t position(const CountingSink& out) const {
    return static_cast<std::size_t>(out.count()) + buf_.size();
  }

  Unfinished& push_node(bool is_final);
  void add_suffix(std::span<const std::uint8_t> suffix, Output out);
  static void freeze_last(Unfinished& u, std::size_t addr);

  // The unfinished nodes, root first; entries at and above `depth_` are
  // spare storage kept for their capacity.
  std::vector<Unfinished> stack_;
  std::size_t depth_ = 0;
  Registry registry_;
  std::vector<std::uint8_t> last_;
  bool has_last_ = false;
  std::size_t last_addr_ = NO_ADDR;
  std::size_t len_ = 0;
  // Encoded nodes not yet handed to the sink.
  std::vector<std::uint8_t> buf_;
  std::optional<Error> broken_;
};

template <ByteWriter W>
class Builder {
 public:
  // Writes the header (version 2, then `ty`) and returns the builder.
  [[nodiscard]] static Result<Builder> new_type(W wtr, std::uint64_t ty) {
    return new_with_registry(std::move(wtr), ty, REGISTRY_ROWS, REGISTRY_CELLS_PER_ROW);
  }
  // As `new_type` with a registry of another size; a smaller one shares
  // fewer nodes (the FST stays correct, only larger). For tests.
  [[nodiscard]] static Result<Builder> new_with_registry(W wtr, std::uint64_t ty, std::size_t rows,
                                                         std::size_t cells) {
    Builder b(std::move(wtr), rows, cells);
    TRY(b.core_->start(b.wtr_, ty));
    return b;
  }

  [[nodiscard]] Result<void> insert_output(std::span<const std::uint8_t> key, Output output) {
    return core_->insert(wtr_, key, output);
  }
  [[nodiscard]] Result<void> insert(std::span<const std::uint8_t> key, std::uint64_t value) {
    return insert_output(key, Output(value));
  }
  [[nodiscard]] Result<void> insert(std::string_view key, std::uint64_t value) {
    return insert_output(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                         Output(value));
  }

  // Number of keys inserted so far.
  [[nodiscard]] std::size_t len() const { return core_->len(); }
  // Bytes of the FST so far (including those not yet handed to the sink).
  [[nodiscard]] std::uint64_t bytes_written() const { return wtr_.count() + core_->buffered(); }

  // Finishes the FST, flushes the sink and hands it back.
  [[nodiscard]] Result<W> into_inner() && {
    TRY(core_->finish(wtr_));
    TRY(wtr_.flush());
    return std::move(wtr_).into_inner();
  }

 private:
  Builder(W wtr, std::size_t rows, std::size_t cells)
      : wtr_(std::move(wtr)), core_(std::make_unique<BuilderCore>(rows, cells)) {}

  raw::CountingWriter<W> wtr_;
  std::unique_ptr<BuilderCore> core_;
};

// A builder of type 0 whose outputs are the caller's u64 values.
template <ByteWriter W = VecSink>
class MapBuilder {
 public:
  [[nodiscard]] static Result<MapBuilder> create(W wtr) {
    ASSIGN_OR_RETURN(auto b, Builder<W>::new_type(std::move(wtr), 0));
    return MapBuilder(std::move(b));
  }
  // An in-memory builder over a vector that starts at `capacity` bytes.
  [[nodiscard]] static Result<MapBuilder> memory(std::size_t capacity = 10240)
    requires std::same_as<W, VecSink>
  {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(capacity);
    return create(VecSink(std::move(bytes)));
  }

  [[nodiscard]] Result<void> insert(std::span<const std::uint8_t> key, std::uint64_t value) {
    return b_.insert(key, value);
  }
  [[nodiscard]] Result<void> insert(std::string_view key, std::uint64_t value) { return b_.insert(key, value); }
  [[nodiscard]] std::size_t len() const { return b_.len(); }
  [[nodiscard]] Result<W> into_inner() && { return std::move(b_).into_inner(); }

 private:
  explicit MapBuilder(Builder<W> b) : b_(std::move(b)) {}
  Builder<W> b_;
};

}  // namespace tessary::fst
