/*
 * Builds the FST error values and renders them as text. Each factory fills only the fields its
 * kind uses, and raw::Error::to_string switches on the kind to read just those. The outer Error
 * forwards to whichever of its two errors it holds, and keys pass through format_bytes on their
 * way into a message.
 */
#include "tessary/fst/error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

#include "src/common/utf8.h"

namespace tessary::fst {

namespace raw {

Error Error::version(std::uint64_t expected, std::uint64_t got) {
  Error e(Kind::Version);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

Error Error::format() { return Error(Kind::Format); }

Error Error::duplicate_key(std::span<const std::uint8_t> got) {
  Error e(Kind::DuplicateKey);
  e.got_key_.assign(got.begin(), got.end());
  return e;
}

// Both keys are copied, so the error stays valid after the caller's buffers change or go away.
Error Error::out_of_order(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> got) {
  Error e(Kind::OutOfOrder);
  e.previous_key_.assign(previous.begin(), previous.end());
  e.got_key_.assign(got.begin(), got.end());
  return e;
}

Error Error::wrong_type(std::uint64_t expected, std::uint64_t got) {
  Error e(Kind::WrongType);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

Error Error::from_utf8(std::string message) {
  Error e(Kind::FromUtf8);
  e.utf8_message_ = std::move(message);
  return e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Version:
      return fmt::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "The bytes given are either not an FST at all, or an FST written by an incompatible "
          "version of the FST library. Such an FST cannot be read; it has to be regenerated.",
          expected_, got_);
    case Kind::Format:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::DuplicateKey:
      return fmt::format("Error inserting duplicate key: {}.", format_bytes(got_key_));
    case Kind::OutOfOrder:
      return fmt::format(
          "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
          "inserted in lexicographic order.",
          format_bytes(got_key_), format_bytes(previous_key_));
    case Kind::WrongType:
      return fmt::format("Error opening FST: expected type {}, got type {}.", expected_, got_);
    case Kind::FromUtf8:
      return utf8_message_;
  }
  // Every case returns, so this serves only a kind_ outside the enumerators.
  return {};
}

}  // namespace raw

std::string format_bytes(std::span<const std::uint8_t> key) {
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  if (quorvex::is_valid_utf8(text)) return std::string(text);
  // The bytes print as decimal numbers: 0xFF 0x00 gives "[255, 0]". A text key spelled that way
  // prints the same, so the result cannot be turned back into key bytes.
  return fmt::format("[{}]", fmt::join(key, ", "));
}

std::string Error::to_string() const {
  // io_ must be tested first, because an I/O error also carries a placeholder format error in
  // fst_.
  if (io_) return io_->to_string();
  return fst_.to_string();
}

std::string Error::debug_string() const {
  if (io_) return fmt::format("Io({})", io_->debug_string());
  return fmt::format("Fst({})", fst_.debug_string());
}

}  // namespace tessary::fst
