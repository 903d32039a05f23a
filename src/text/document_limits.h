// What the text index accepts as a document's id. The index finds a
// document again by its whole id as one term, and terms over 65,530 bytes
// are dropped when a document is indexed: a longer id would leave a document
// that no deletion can reach, so such ids are refused before anything is
// queued.
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "src/common/store_error.h"

namespace quorvex::text {

inline constexpr std::size_t MAX_DOCUMENT_ID_BYTES = 65530;

[[nodiscard]] inline StoreResult<void> check_document_id(std::string_view id) {
  if (id.size() <= MAX_DOCUMENT_ID_BYTES) return {};
  return make_error(StoreError(
      fmt::format("Text document id is too long: {} bytes (at most {})", id.size(), MAX_DOCUMENT_ID_BYTES)));
}

}  // namespace quorvex::text
