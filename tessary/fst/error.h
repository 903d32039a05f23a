// Errors of the FST library.
//
// `raw::Error` is what goes wrong with the FST itself (opening, inserting);
// `Error` is what the FST entry points return: either such an FST error or
// an I/O error of the byte sink the builder writes to. Texts are part of the
// system's behaviour (they reach users inside engine errors) and are
// reproduced exactly; `to_string` is the display text, `debug_string` the
// debug form.
//
// Thread safety: immutable values, safe to copy and send between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace tessary::fst {

namespace raw {

class Error {
 public:
  // Variant order is the order of the error's kinds.
  enum class Kind { Version, Format, DuplicateKey, OutOfOrder, WrongType, FromUtf8 };

  [[nodiscard]] static Error version(std::uint64_t expected, std::uint64_t got);
  [[nodiscard]] static Error format();
  [[nodiscard]] static Error duplicate_key(std::span<const std::uint8_t> got);
  [[nodiscard]] static Error out_of_order(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> got);
  [[nodiscard]] static Error wrong_type(std::uint64_t expected, std::uint64_t got);
  // Wraps a UTF-8 decoding error, given by its text.
  [[nodiscard]] static Error from_utf8(std::string message);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint64_t expected() const { return expected_; }
  [[nodiscard]] std::uint64_t got() const { return got_; }
  // The key refused (DuplicateKey, OutOfOrder) and the key before it
  // (OutOfOrder).
  [[nodiscard]] const std::vector<std::uint8_t>& got_key() const { return got_key_; }
  [[nodiscard]] const std::vector<std::uint8_t>& previous_key() const { return previous_key_; }

  // Display text; the debug form is the same text.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const { return to_string(); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  std::vector<std::uint8_t> got_key_;
  std::vector<std::uint8_t> previous_key_;
  std::string utf8_message_;
};

}  // namespace raw

// A key as it appears in messages: its text when the bytes are valid UTF-8,
// else its byte values as "[1, 2, 255]".
[[nodiscard]] std::string format_bytes(std::span<const std::uint8_t> key);

class Error {
 public:
  enum class Kind { Fst, Io };

  [[nodiscard]] static Error fst(raw::Error error) { return Error(std::move(error)); }
  [[nodiscard]] static Error io(std::shared_ptr<const quorvex::IoError> error) { return Error(std::move(error)); }

  [[nodiscard]] Kind kind() const { return io_ ? Kind::Io : Kind::Fst; }
  // The wrapped error (the error's cause): the FST error for Kind::Fst (else
  // null), the I/O error for Kind::Io (else null).
  [[nodiscard]] const raw::Error* fst_error() const { return io_ ? nullptr : &fst_; }
  [[nodiscard]] const std::shared_ptr<const quorvex::IoError>& io_error() const { return io_; }

  // Display forwards to the wrapped error.
  [[nodiscard]] std::string to_string() const;
  // "Fst(<text>)" or "Io(<I/O error debug form>)".
  [[nodiscard]] std::string debug_string() const;

 private:
  explicit Error(raw::Error error) : fst_(std::move(error)) {}
  explicit Error(std::shared_ptr<const quorvex::IoError> error) : fst_(raw::Error::format()), io_(std::move(error)) {}

  raw::Error fst_;
  std::shared_ptr<const quorvex::IoError> io_;
};

template <class T>
using Result = quorvex::Result<T, Error>;
using quorvex::make_error;

}  // namespace tessary::fst
