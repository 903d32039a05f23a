/*
 * Grows an explanation tree and words the mismatch error.
 */
#include "tessary/src/scoring/explanation.h"

#include <fmt/format.h>

namespace tessary::scoring {

void Explanation::add_detail(Explanation child) {
  // Created just before the first push, so a node without children reports none, not an empty
  // list.
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string context) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(context));
}

TessaryError does_not_match(DocId doc) {
  return TessaryError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

}  // namespace tessary::scoring
