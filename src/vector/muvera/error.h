// `MuveraError`: the error of the multi-vector encoder and token storage.
//
// It carries the complete message and nothing else. It renders its text
// through `to_string()`, so the store's message-carrying error converts from
// it implicitly and TRY / ASSIGN_OR_RETURN pass it upward with the text
// unchanged.
//
// A plain value: copyable, immutable once made, safe to hand between threads.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "src/common/result.h"

namespace quorvex::muvera {

class MuveraError {
 public:
  explicit MuveraError(std::string message) : message_(std::move(message)) {}

  template <class... Args>
  [[nodiscard]] static MuveraError format(fmt::format_string<Args...> text, Args&&... args) {
    return MuveraError(fmt::format(text, std::forward<Args>(args)...));
  }

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::string to_string() const { return message_; }

  friend bool operator==(const MuveraError&, const MuveraError&) = default;

 private:
  std::string message_;
};

template <class T>
using MuveraResult = Result<T, MuveraError>;

}  // namespace quorvex::muvera
