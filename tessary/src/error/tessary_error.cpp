/*
 * Gives the library's top-level error its two texts, its plain message and its underlying cause,
 * and converts JSON errors into I/O errors. The methods work on one variant whose slots are
 * addressed by number, and most of them switch on kind() first, so the kinds and the slot numbers
 * have to stay in step. Nested errors format themselves and are embedded here, so their wording
 * shows through in these messages.
 */
#include "tessary/src/error/tessary_error.h"

#include <fmt/format.h>

#include "src/common/debug_format.h"

namespace tessary {

using quorvex::debug_str;

// Input that ended too early becomes UnexpectedEof and every other JSON category becomes
// InvalidData. The category itself is not kept, so afterwards only the kind tells truncated input
// from malformed input; the JSON error's text survives as the message.
IoError io_error_from_json(const json::Error& error) {
  const IoErrorKind kind =
      error.category() == json::Category::Eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData;
  return IoError(kind, error.to_string());
}

// Returns a pointer into this error, valid only while the error lives and keeps its value. Slot 14
// is skipped because it holds an Incompatibility rather than a string.
const std::string* TessaryError::text() const noexcept {
  switch (kind()) {
    case Kind::FieldNotFound: return std::get_if<8>(&v_);
    case Kind::InvalidArgument: return std::get_if<9>(&v_);
    case Kind::ErrorInThread: return std::get_if<10>(&v_);
    case Kind::IndexBuilderMissingArgument: return std::get_if<11>(&v_);
    case Kind::SchemaError: return std::get_if<12>(&v_);
    case Kind::SystemError: return std::get_if<13>(&v_);
    case Kind::InternalError: return std::get_if<15>(&v_);
    // Kinds with a structured payload or none at all have no plain message to give.
    default: return nullptr;
  }
}

// Only the first three slots hold types derived from ErrorSource, so other kinds report no cause,
// even those that wrap an I/O error. The pointer refers to storage inside this error.
const ErrorSource* TessaryError::source() const noexcept {
  if (const auto* e = std::get_if<0>(&v_)) return e;
  if (const auto* e = std::get_if<1>(&v_)) return e;
  if (const auto* e = std::get_if<2>(&v_)) return e;
  return nullptr;
}

// std::get throws std::bad_variant_access if the slot number does not match the active
// alternative, so reordering the variant means renumbering every case here and in debug_string.
std::string TessaryError::to_string() const {
  switch (kind()) {
    case Kind::OpenDirectoryError:
      // A missing directory /x gives: Failed to open the directory: 'DoesNotExist("/x")'.
      return fmt::format("Failed to open the directory: '{}'", std::get<0>(v_).debug_string());
    case Kind::OpenReadError:
      return fmt::format("Failed to open file for read: '{}'", std::get<1>(v_).debug_string());
    case Kind::OpenWriteError:
      return fmt::format("Failed to open file for write: '{}'", std::get<2>(v_).debug_string());
    case Kind::IndexAlreadyExists: return "Index already exists";
    case Kind::LockFailure: {
      const LockFailurePayload& p = std::get<4>(v_);
      return fmt::format("Failed to acquire Lockfile: {}. {}", p.error.debug_string(),
                         quorvex::debug_option_str(p.message));
    }
    case Kind::IoError: return fmt::format("An IO error occurred: '{}'", std::get<5>(v_)->to_string());
    // The nested text brings its own prefix and full stop, as in: Data corrupted: 'Data
    // corruption: bad footer.'
    case Kind::DataCorruption: return fmt::format("Data corrupted: '{}'", std::get<6>(v_).debug_string());
    case Kind::Poisoned: return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound: return fmt::format("The field does not exist: '{}'", std::get<8>(v_));
    case Kind::InvalidArgument: return fmt::format("An invalid argument was passed: '{}'", std::get<9>(v_));
    case Kind::ErrorInThread: return fmt::format("An error occurred in a thread: '{}'", std::get<10>(v_));
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("Missing required index builder argument when open/create index: '{}'", std::get<11>(v_));
    case Kind::SchemaError: return fmt::format("Schema error: '{}'", std::get<12>(v_));
    case Kind::SystemError: return fmt::format("System error.'{}'", std::get<13>(v_));
    // This text is already a complete sentence with advice, so no prefix is added.
    case Kind::IncompatibleIndex: return std::get<14>(v_).debug_string();
    case Kind::InternalError: return fmt::format("Internal error: '{}'", std::get<15>(v_));
    case Kind::DeserializeError: return fmt::format("Deserialize error: {}", std::get<16>(v_).to_string());
  }
  // Reached only if kind() yields a value outside the cases above. The switch has no default,
  // which lets compiler switch warnings point out a kind that was added but not handled.
  return {};
}

// Mirrors to_string case by case, but plain messages go through debug_str, so a missing field
// title reads FieldNotFound("title").
std::string TessaryError::debug_string() const {
  switch (kind()) {
    case Kind::OpenDirectoryError: return fmt::format("OpenDirectoryError({})", std::get<0>(v_).debug_string());
    case Kind::OpenReadError: return fmt::format("OpenReadError({})", std::get<1>(v_).debug_string());
    case Kind::OpenWriteError: return fmt::format("OpenWriteError({})", std::get<2>(v_).debug_string());
    case Kind::IndexAlreadyExists: return "IndexAlreadyExists";
    case Kind::LockFailure: {
      const LockFailurePayload& p = std::get<4>(v_);
      return fmt::format("LockFailure({}, {})", p.error.debug_string(), quorvex::debug_option_str(p.message));
    }
    case Kind::IoError: return fmt::format("IoError({})", std::get<5>(v_)->debug_string());
    case Kind::DataCorruption: return fmt::format("DataCorruption({})", std::get<6>(v_).debug_string());
    case Kind::Poisoned: return "Poisoned";
    case Kind::FieldNotFound: return fmt::format("FieldNotFound({})", debug_str(std::get<8>(v_)));
    case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", debug_str(std::get<9>(v_)));
    case Kind::ErrorInThread: return fmt::format("ErrorInThread({})", debug_str(std::get<10>(v_)));
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("IndexBuilderMissingArgument({})", debug_str(std::get<11>(v_)));
    case Kind::SchemaError: return fmt::format("SchemaError({})", debug_str(std::get<12>(v_)));
    case Kind::SystemError: return fmt::format("SystemError({})", debug_str(std::get<13>(v_)));
    case Kind::IncompatibleIndex: return fmt::format("IncompatibleIndex({})", std::get<14>(v_).debug_string());
    case Kind::InternalError: return fmt::format("InternalError({})", debug_str(std::get<15>(v_)));
    case Kind::DeserializeError: return fmt::format("DeserializeError({})", std::get<16>(v_).debug_string());
  }
  return {};
}

}  // namespace tessary
