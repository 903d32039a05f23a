// The tree that explains a score: a value, what it is, the values it was
// computed from (in insertion order) and free-form notes.
//
// A plain value: copying copies the whole tree (description, every child
// and every note).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessary/common/doc_id.h"
#include "tessary/src/error/tessary_error.h"

namespace tessary::scoring {

class Explanation {
 public:
  Explanation(std::string description, float value) : value_(value), description_(std::move(description)) {}
  [[nodiscard]] static Explanation new_with_string(std::string description, float value) {
    return Explanation(std::move(description), value);
  }

  // Appends a child, creating the list on first use.
  void add_detail(Explanation child);
  // Appends the child (name, value).
  void add_const(std::string name, float value) { add_detail(Explanation(std::move(name), value)); }
  // Appends a note, creating the list on first use.
  void add_context(std::string context);

  [[nodiscard]] float value() const noexcept { return value_; }
  [[nodiscard]] const std::string& description() const noexcept { return description_; }
  // None until the first `add_detail`.
  [[nodiscard]] const std::optional<std::vector<Explanation>>& details() const noexcept { return details_; }
  // None until the first `add_context`.
  [[nodiscard]] const std::optional<std::vector<std::string>>& context() const noexcept { return context_; }

 private:
  float value_;
  std::string description_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

// The error of explaining a document the query does not match:
// InvalidArgument "Document #(<doc>) does not match".
[[nodiscard]] TessaryError does_not_match(DocId doc);

}  // namespace tessary::scoring
