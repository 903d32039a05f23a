// The text engine's error: what every fallible engine operation returns.
//
// Seventeen kinds, in a fixed order (the order is the kind's index). Its
// texts reach Python users inside the store's messages, so they are part of
// the system's behaviour and are reproduced exactly, quirks included.
//
// Conversions: an I/O error, a JSON error and every payload type convert
// implicitly, so `TRY` and `ASSIGN_OR_RETURN` propagate them into a
// `Result<T, TessaryError>`. A JSON error becomes `IoError` holding an I/O
// error of kind InvalidData (malformed text, or a value of the wrong shape)
// or UnexpectedEof (text that ended early), with the JSON error's text.
//
// A plain immutable value; safe to copy and hand between threads. The
// `Poisoned` kind exists only to keep the numbering: locks here never
// poison, so nothing produces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "src/common/result.h"
#include "tessary/common/io_error.h"
#include "tessary/common/json.h"
#include "tessary/src/error/deserialize_error.h"
#include "tessary/src/error/directory_error.h"
#include "tessary/src/error/incompatibility.h"

namespace tessary {

// The I/O error made from a JSON error (see above).
[[nodiscard]] IoError io_error_from_json(const json::Error& error);

class TessaryError {
 public:
  enum class Kind : std::uint8_t {
    OpenDirectoryError = 0,
    OpenReadError = 1,
    OpenWriteError = 2,
    IndexAlreadyExists = 3,
    LockFailure = 4,
    IoError = 5,
    DataCorruption = 6,
    Poisoned = 7,
    FieldNotFound = 8,
    InvalidArgument = 9,
    ErrorInThread = 10,
    IndexBuilderMissingArgument = 11,
    SchemaError = 12,
    SystemError = 13,
    IncompatibleIndex = 14,
    InternalError = 15,
    DeserializeError = 16,
  };

  struct LockFailurePayload {
    LockError error;
    std::optional<std::string> message;
  };

  // Conversions from the payload types and from I/O and JSON errors.
  TessaryError(OpenDirectoryError e) : v_(std::in_place_index<0>, std::move(e)) {}  // NOLINT
  TessaryError(OpenReadError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  TessaryError(OpenWriteError e) : v_(std::in_place_index<2>, std::move(e)) {}  // NOLINT
  TessaryError(LockError e) : v_(std::in_place_index<4>, LockFailurePayload{std::move(e), std::nullopt}) {}  // NOLINT
  TessaryError(IoErrorPtr e) : v_(std::in_place_index<5>, std::move(e)) {}  // NOLINT
  TessaryError(IoError e) : v_(std::in_place_index<5>, share(std::move(e))) {}  // NOLINT
  TessaryError(const json::Error& e) : TessaryError(io_error_from_json(e)) {}  // NOLINT
  TessaryError(DataCorruption e) : v_(std::in_place_index<6>, std::move(e)) {}  // NOLINT
  TessaryError(Incompatibility e) : v_(std::in_place_index<14>, std::move(e)) {}  // NOLINT
  TessaryError(DeserializeError e) : v_(std::in_place_index<16>, std::move(e)) {}  // NOLINT

  [[nodiscard]] static TessaryError index_already_exists() {
    return TessaryError(std::in_place_index<3>, std::monostate{});
  }
  [[nodiscard]] static TessaryError lock_failure(LockError error, std::optional<std::string> message) {
    return TessaryError(std::in_place_index<4>, LockFailurePayload{std::move(error), std::move(message)});
  }
  [[nodiscard]] static TessaryError field_not_found(std::string name) {
    return TessaryError(std::in_place_index<8>, std::move(name));
  }
  [[nodiscard]] static TessaryError invalid_argument(std::string text) {
    return TessaryError(std::in_place_index<9>, std::move(text));
  }
  [[nodiscard]] static TessaryError error_in_thread(std::string text) {
    return TessaryError(std::in_place_index<10>, std::move(text));
  }
  // `argument` names the missing builder argument.
  [[nodiscard]] static TessaryError index_builder_missing_argument(std::string argument) {
    return TessaryError(std::in_place_index<11>, std::move(argument));
  }
  [[nodiscard]] static TessaryError schema_error(std::string text) {
    return TessaryError(std::in_place_index<12>, std::move(text));
  }
  [[nodiscard]] static TessaryError system_error(std::string text) {
    return TessaryError(std::in_place_index<13>, std::move(text));
  }
  [[nodiscard]] static TessaryError internal_error(std::string text) {
    return TessaryError(std::in_place_index<15>, std::move(text));
  }
  [[nodiscard]] static TessaryError data_corruption(std::string filepath, std::string comment) {
    return TessaryError(DataCorruption(std::move(filepath), std::move(comment)));
  }
  [[nodiscard]] static TessaryError data_corruption_comment_only(std::string comment) {
    return TessaryError(DataCorruption::comment_only(std::move(comment)));
  }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }

  // Payload views; null when the error is of another kind.
  [[nodiscard]] const OpenDirectoryError* open_directory_error() const noexcept { return std::get_if<0>(&v_); }
  [[nodiscard]] const OpenReadError* open_read_error() const noexcept { return std::get_if<1>(&v_); }
  [[nodiscard]] const OpenWriteError* open_write_error() const noexcept { return std::get_if<2>(&v_); }
  [[nodiscard]] const LockFailurePayload* lock_failure() const noexcept { return std::get_if<4>(&v_); }
  [[nodiscard]] const IoErrorPtr* io_error() const noexcept { return std::get_if<5>(&v_); }
  [[nodiscard]] const DataCorruption* data_corruption() const noexcept { return std::get_if<6>(&v_); }
  [[nodiscard]] const Incompatibility* incompatibility() const noexcept { return std::get_if<14>(&v_); }
  [[nodiscard]] const DeserializeError* deserialize_error() const noexcept { return std::get_if<16>(&v_); }
  // The text of the kinds that carry one (FieldNotFound, InvalidArgument,
  // ErrorInThread, IndexBuilderMissingArgument, SchemaError, SystemError,
  // InternalError); null for the others.
  [[nodiscard]] const std::string* text() const noexcept;

  // The wrapped cause: the payload of the three open-error kinds, null for
  // every other kind.
  [[nodiscard]] const ErrorSource* source() const noexcept;

  // The user-facing text ("An IO error occurred: '...'").
  [[nodiscard]] std::string to_string() const;
  // The kind's name with its payload: "IoError(Custom { ... })",
  // "LockFailure(LockBusy, None)", "IndexAlreadyExists".
  [[nodiscard]] std::string debug_string() const;

 private:
  template <std::size_t I, class T>
  TessaryError(std::in_place_index_t<I> index, T&& payload) : v_(index, std::forward<T>(payload)) {}

  std::variant<OpenDirectoryError, OpenReadError, OpenWriteError, std::monostate, LockFailurePayload, IoErrorPtr,
               DataCorruption, std::monostate, std::string, std::string, std::string, std::string, std::string,
               std::string, Incompatibility, std::string, DeserializeError>
      v_;
};

template <class T>
using TessaryResult = quorvex::Result<T, TessaryError>;

}  // namespace tessary
