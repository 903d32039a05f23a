/*
 * Builds the texts for failures to open files and directories and to take lock files. Each method
 * visits the active alternative of its error's variant and formats that case's fields, so the
 * lambda is picked by type and the order of the lambdas does not matter. TessaryError wraps these
 * errors and puts their debug_string, not their to_string, into both of its own texts, so a change
 * to a debug form also changes what users read there.
 */
#include "tessary/src/error/directory_error.h"

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "tessary/src/error/overloaded.h"

namespace tessary {

using quorvex::debug_str;

// Inside these member functions IoError means the struct nested in the class, which hides
// tessary::IoError; it pairs a shared I/O error with a path.
std::string OpenReadError::to_string() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) { return fmt::format("Files does not exist: {}", debug_str(e.path)); },
          [](const IoError& e) {
            // The user-facing sentence still embeds the cause in its debug form, while the path is
            // printed raw.
            return fmt::format("IoError: '{}' happened while opening the following file for Read: {}.",
                               e.io_error->debug_string(), e.filepath);
          },
          [](const IncompatibleIndex& e) {
            // Incompatibility has only a debug form, so both texts of this class use it.
            return fmt::format("Index version unsupported: {}", e.incompatibility.debug_string());
          },
      },
      v_);
}

std::string OpenReadError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) { return fmt::format("FileDoesNotExist({})", debug_str(e.path)); },
          [](const IoError& e) {
            // The doubled braces print as single ones, giving IoError { io_error: ..., filepath:
            // "a.idx" } for the path a.idx.
            return fmt::format("IoError {{ io_error: {}, filepath: {} }}", e.io_error->debug_string(),
                               debug_str(e.filepath));
          },
          [](const IncompatibleIndex& e) {
            return fmt::format("IncompatibleIndex({})", e.incompatibility.debug_string());
          },
      },
      v_);
}

// Both paths are printed raw between single quotes here, whereas debug_string passes them through
// debug_str.
std::string OpenWriteError::to_string() const {
  return std::visit(Overloaded{
                        [](const FileAlreadyExists& e) { return fmt::format("File already exists: '{}'", e.path); },
                        [](const IoError& e) {
                          return fmt::format("IoError '{}' while opening file for write: '{}'.",
                                             e.io_error->debug_string(), e.filepath);
                        },
                    },
                    v_);
}

std::string OpenWriteError::debug_string() const {
  return std::visit(Overloaded{
                        [](const FileAlreadyExists& e) {
                          return fmt::format("FileAlreadyExists({})", debug_str(e.path));
                        },
                        [](const IoError& e) {
                          return fmt::format("IoError {{ io_error: {}, filepath: {} }}", e.io_error->debug_string(),
                                             debug_str(e.filepath));
                        },
                    },
                    v_);
}

std::string OpenDirectoryError::to_string() const {
  return std::visit(
      Overloaded{
          [](const DoesNotExist& e) { return fmt::format("Directory does not exist: '{}'.", e.path); },
          [](const NotADirectory& e) { return fmt::format("Path exists but is not a directory: '{}'.", e.path); },
          [](const FailedToCreateTempDir& e) {
            // No path is stored for this case, so the cause is all the text can give, and it
            // appears in its user-facing form rather than the debug form used for IoError below.
            return fmt::format("Failed to create a temporary directory: '{}'.", e.io_error->to_string());
          },
          [](const IoError& e) {
            // The path is already quoted by debug_str, so the output carries both kinds of quotes:
            // /data/idx prints as '"/data/idx"'.
            return fmt::format("IoError '{}' while create directory in: '{}'.", e.io_error->debug_string(),
                               debug_str(e.directory_path));
          },
      },
      v_);
}

std::string OpenDirectoryError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const DoesNotExist& e) { return fmt::format("DoesNotExist({})", debug_str(e.path)); },
          [](const NotADirectory& e) { return fmt::format("NotADirectory({})", debug_str(e.path)); },
          [](const FailedToCreateTempDir& e) {
            return fmt::format("FailedToCreateTempDir({})", e.io_error->debug_string());
          },
          [](const IoError& e) {
            return fmt::format("IoError {{ io_error: {}, directory_path: {} }}", e.io_error->debug_string(),
                               debug_str(e.directory_path));
          },
      },
      v_);
}

// LockError is not an ErrorSource and has no to_string; TessaryError uses this form in both of its
// lock failure texts.
std::string LockError::debug_string() const {
  return std::visit(Overloaded{
                        [](const LockBusy&) { return std::string("LockBusy"); },
                        [](const IoError& e) { return fmt::format("IoError({})", e.io_error->debug_string()); },
                    },
                    v_);
}

}  // namespace tessary
