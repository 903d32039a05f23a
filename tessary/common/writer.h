// Byte sinks: the writer interface, the explicitly closed writer, the
// byte-counting wrapper and the buffered writer every segment file is
// written through.
//
// Every engine file is closed by `TerminatingWrite::terminate`, which runs
// the writer's close step (`terminate_ref`) and destroys the writer whatever
// the outcome. Destroying a writer without terminating it releases its
// resources and writes nothing more: such a file has no footer and is
// refused when read.
//
// Thread safety: a writer belongs to one thread at a time.
//
// Errors: writers fail only with their sink's I/O error.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "src/common/result.h"
#include "tessary/common/io_error.h"

namespace tessary {

template <class T>
using IoResult = quorvex::Result<T, IoError>;

class Write {
 public:
  virtual ~Write() = default;
  // Writes a prefix of `bytes` and returns its length; 0 for non-empty
  // input means the sink takes nothing more.
  [[nodiscard]] virtual IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual IoResult<void> flush() = 0;
  // Writes all of `bytes` by repeated `write`; a write that accepts nothing
  // fails with "failed to write whole buffer".
  [[nodiscard]] virtual IoResult<void> write_all(std::span<const std::uint8_t> bytes);
};

// `write_all` of the bytes of a text.
[[nodiscard]] inline IoResult<void> write_str(Write& writer, std::string_view text) {
  return writer.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class TerminatingWrite;

// Proof that a close step runs inside `TerminatingWrite::terminate`: only
// `terminate` can make one. Close steps pass theirs on to the writers they
// wrap.
class AntiCallToken {
 public:
  AntiCallToken(const AntiCallToken&) = default;

 private:
  AntiCallToken() = default;
  friend class TerminatingWrite;
};

// A byte sink that must be closed explicitly.
class TerminatingWrite : public Write {
 public:
  // The close step. Callers close writers with `terminate`, never with this.
  [[nodiscard]] virtual IoResult<void> terminate_ref(AntiCallToken token) = 0;

  // Runs the close step of `writer` and destroys it, in every case.
  template <class W>
    requires std::derived_from<W, TerminatingWrite>
  [[nodiscard]] static IoResult<void> terminate(std::unique_ptr<W> writer) {
    quorvex::check_invariant(writer != nullptr, "terminate of a null writer");
    IoResult<void> result = writer->terminate_ref(AntiCallToken());
    writer.reset();
    return result;
  }
  // The same for a writer held by value.
  template <class W>
    requires(std::derived_from<W, TerminatingWrite> && !std::is_lvalue_reference_v<W>)
  [[nodiscard]] static IoResult<void> terminate(W&& writer) {
    W local = std::move(writer);
    return local.terminate_ref(AntiCallToken());
  }
};

// A sink that appends to a byte vector it owns; never fails.
class VecSink final : public Write {
 public:
  VecSink() = default;
  explicit VecSink(std::vector<std::uint8_t> initial) : bytes_(std::move(initial)) {}
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  [[nodiscard]] IoResult<void> flush() override { return {}; }
  [[nodiscard]] IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::vector<std::uint8_t> take() noexcept { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A sink that stores nothing and counts what it is given.
class ByteCounter final : public Write {
 public:
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    count_ += bytes.size();
    return bytes.size();
  }
  [[nodiscard]] IoResult<void> flush() override { return {}; }
  [[nodiscard]] IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    count_ += bytes.size();
    return {};
  }
  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }

 private:
  std::uint64_t count_ = 0;
};

namespace writer_detail {
template <class W>
auto& target(W& w) {
  if constexpr (requires { *w; }) {
    return *w;
  } else {
    return w;
  }
}
}  // namespace writer_detail

// Counts the bytes its sink accepted; file offsets are taken from it.
// `W` is the sink held by value (a writer type, or a pointer-like owner or
// a raw pointer to one). Where the sink is a `TerminatingWrite`, closing the
// counter closes the sink; otherwise closing flushes it.
template <class W>
class CountingWriter final : public TerminatingWrite {
 public:
  explicit CountingWriter(W underlying) : underlying_(std::move(underlying)) {}

  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    ASSIGN_OR_RETURN(std::size_t n, writer_detail::target(underlying_).write(bytes));
    written_bytes_ += n;
    return n;
  }
  [[nodiscard]] IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    TRY(writer_detail::target(underlying_).write_all(bytes));
    written_bytes_ += bytes.size();
    return {};
  }
  [[nodiscard]] IoResult<void> flush() override { return writer_detail::target(underlying_).flush(); }
  [[nodiscard]] IoResult<void> terminate_ref(AntiCallToken token) override {
    auto& sink = writer_detail::target(underlying_);
    if constexpr (std::derived_from<std::remove_cvref_t<decltype(sink)>, TerminatingWrite>) {
      return sink.terminate_ref(token);
    } else {
      return sink.flush();
    }
  }

  [[nodiscard]] std::uint64_t written_bytes() const noexcept { return written_bytes_; }
  [[nodiscard]] W& underlying() noexcept { return underlying_; }
  // Gives the sink back.
  [[nodiscard]] W finish() && { return std::move(underlying_); }

 private:
  W underlying_;
  std::uint64_t written_bytes_ = 0;
};

// An output buffer in front of a boxed `TerminatingWrite` (8,192 bytes by
// default, the size every segment file is written with). Closing it (1)
// writes out the buffered bytes, (2) flushes the inner writer and (3) runs
// the inner close step; the first failure is returned and the later steps
// are skipped.
class BufferedWriter final : public TerminatingWrite {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 8192;

  // Precondition: `inner` is not null and `capacity` > 0.
  explicit BufferedWriter(std::unique_ptr<TerminatingWrite> inner, std::size_t capacity = DEFAULT_CAPACITY);

  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
  // Writes out the buffer, then flushes the inner writer.
  [[nodiscard]] IoResult<void> flush() override;
  [[nodiscard]] IoResult<void> terminate_ref(AntiCallToken token) override;

  // Writes out the buffer and gives the inner writer back; on failure the
  // inner writer is destroyed with this one.
  [[nodiscard]] IoResult<std::unique_ptr<TerminatingWrite>> into_inner() &&;
  [[nodiscard]] TerminatingWrite& get_ref() noexcept { return *inner_; }
  [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  // Hands the buffered bytes to the inner writer; on failure the bytes not
  // taken stay buffered.
  IoResult<void> flush_buffer();

  std::unique_ptr<TerminatingWrite> inner_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace tessary
