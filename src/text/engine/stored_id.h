// The record id kept in a text document's stored bytes.
//
// A hit maps back to its record through the first value of the "id" field
// in its stored document. The one shape the text index writes (a single
// pair, the id as a string) is read straight off the bytes; any other
// document is walked with the document store's own decoder, which builds no
// document: only the id is kept. Every pair is still decoded, so a document
// that would not decode as a whole yields no id, exactly as when the whole
// document is rebuilt.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tessary/src/document/stored_document.h"
#include "tessary/src/schema/field.h"

namespace quorvex::text {

// The first value of `id_field` in the stored document `bytes` when that
// value is a string; none when there is no such value, when it is of
// another type, or when the document cannot be decoded.
[[nodiscard]] std::optional<std::string> stored_id(std::span<const std::uint8_t> bytes,
                                                   tessary::document::DocStoreVersion version,
                                                   tessary::Field id_field);

}  // namespace quorvex::text
