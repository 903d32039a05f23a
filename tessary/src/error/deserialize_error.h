// The stored-document decoder's error.
//
// A plain immutable value; safe to copy and hand between threads. Every I/O
// error converts into `CorruptedValue`.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tessary/common/io_error.h"
#include "tessary/src/error/value_type.h"

namespace tessary {

class DeserializeError {
 public:
  // The value's type has no decoding in the requested target.
  struct UnsupportedType {
    ValueType type;
  };
  // A typed read found another type.
  struct TypeMismatch {
    ValueType expected;
    ValueType actual;
  };
  // The bytes could not be read.
  struct CorruptedValue {
    IoErrorPtr io_error;
  };
  // A message of the decoder itself.
  struct Custom {
    std::string message;
  };
  struct UnsupportedVersion {
    std::uint32_t found;
    std::uint32_t max_supported;
  };
  using Variant = std::variant<UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion>;

  DeserializeError(Variant v) : v_(std::move(v)) {}  // NOLINT: each case converts
  DeserializeError(IoError error) : v_(CorruptedValue{share(std::move(error))}) {}  // NOLINT
  DeserializeError(IoErrorPtr error) : v_(CorruptedValue{std::move(error)}) {}  // NOLINT
  [[nodiscard]] static DeserializeError custom(std::string message) {
    return DeserializeError(Custom{std::move(message)});
  }

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  // "Type Mismatch: Expected String but found U64", ...
  [[nodiscard]] std::string to_string() const;
  // "TypeMismatch { expected: String, actual: U64 }", "UnsupportedVersion(1, 2)", ...
  [[nodiscard]] std::string debug_string() const;

 private:
  Variant v_;
};

}  // namespace tessary
