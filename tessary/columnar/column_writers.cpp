/*
 * Records the values of columns row by row as coded operations in arena-backed logs.
 * `ColumnWriter::record` is the common path: it works out how the row relates to the last one,
 * updates the cardinality and appends the bytes. The numerical writer first settles which types
 * can still hold its values, and the string writer first swaps the term for a dictionary id.
 * `operation_bytes` later copies a log out in one piece. The same arena must be passed to every
 * call on a writer, since the log lives in it.
 */
#include "tessary/columnar/column_writers.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "src/common/invariant.h"

namespace tessary::columnar {

DocumentStep ColumnWriter::delta_with_last_doc(std::uint32_t row) const noexcept {
  // Widened to 64 bits so that a last row of 2^32 - 1 does not wrap to 0. After row 4, row 4 is
  // Same, 5 is Next and 7 is Skipped; a first row of 3 is Skipped too, as rows 0 to 2 have no
  // value.
  const std::uint64_t expected = has_last_doc ? std::uint64_t{last_doc} + 1 : 0;
  if (row < expected) return DocumentStep::Same;
  return row == expected ? DocumentStep::Next : DocumentStep::Skipped;
}

void ColumnWriter::record(std::uint32_t row, const MiniBuffer& op, MemoryArena& arena) {
  // The row step is settled on a copy and stored only once the log took the
  // bytes: should the arena refuse the space, this record still describes
  // the log before the call.
  ColumnWriter next = *this;
  MiniBuffer new_doc;
  switch (delta_with_last_doc(row)) {
    case DocumentStep::Same:
      // `new_doc` stays empty here, so the value joins the group of the row already open in the
      // log.
      next.cardinality = Cardinality::Multivalued;
      break;
    case DocumentStep::Skipped:
      // The maximum keeps a column that is already Multivalued from falling back to Optional.
      next.cardinality = std::max(cardinality, Cardinality::Optional);
      [[fallthrough]];
    case DocumentStep::Next:
      next.last_doc = row;
      next.has_last_doc = true;
      new_doc = encode_new_doc(row);
      break;
  }
  constexpr std::size_t BUFFER = sizeof(MiniBuffer::buffer);
  const std::size_t len = std::size_t{new_doc.len} + op.len;
  // The writer works on the copy's list head, so the log's new end becomes visible with the final
  // assignment.
  ExpUnrolledLinkedListWriter writer(next.values, arena);
  // Mostly the block has room for whole buffers: two fixed-size copies.
  if (std::uint8_t* place = writer.append_in_block(len, new_doc.len + BUFFER)) {
    std::memcpy(place, new_doc.buffer.data(), BUFFER);
    // Must come second: it overwrites the unused tail of the first copy. With a 3-byte NewDoc the
    // two copies touch 3 + 17 bytes, the room asked for above, though only `len` of them belong to
    // the log.
    std::memcpy(place + new_doc.len, op.buffer.data(), BUFFER);
  } else {
    std::array<std::uint8_t, 2 * BUFFER> bytes{};
    std::memcpy(bytes.data(), new_doc.buffer.data(), BUFFER);
    std::memcpy(bytes.data() + new_doc.len, op.buffer.data(), BUFFER);
    writer.extend_from_slice(std::span<const std::uint8_t>(bytes.data(), len));
  }
  *this = next;
}

Cardinality ColumnWriter::get_cardinality(std::uint32_t num_docs) const noexcept {
  if (cardinality == Cardinality::Multivalued) return Cardinality::Multivalued;
  const std::uint64_t expected = has_last_doc ? std::uint64_t{last_doc} + 1 : 0;
  // Catches missing values at the end, which `record` cannot see: with last row 4, 5 documents
  // leave the cardinality as it is and 10 make it Optional. A column with no values is Optional as
  // soon as there is a document.
  if (expected < num_docs) return Cardinality::Optional;
  return cardinality;
}

void ColumnWriter::operation_bytes(const MemoryArena& arena, std::vector<std::uint8_t>& buffer) const {
  buffer.clear();
  values.read_to_end(arena, buffer);
}

bool CompatibleNumericalTypes::is_type_accepted(NumericalType type) const noexcept {
  if (is_static) return static_type == type;
  switch (type) {
    case NumericalType::I64:
      return all_values_within_i64_range;
    case NumericalType::U64:
      return all_values_within_u64_range;
    case NumericalType::F64:
      break;
  }
  // F64 is the fallback and is accepted whatever was recorded.
  return true;
}

// Flags are only ever cleared, so the outcome does not depend on the order of the values. I64(-1)
// together with U64(2^63) clears both and leaves F64.
void CompatibleNumericalTypes::accept_value(const NumericalValue& value) noexcept {
  if (is_static) return;
  if (const auto* v = value.as_i64()) {
    if (*v < 0) all_values_within_u64_range = false;
  } else if (const auto* v = value.as_u64()) {
    // 2^63 - 1 itself clears the flag too.
    if (*v >= static_cast<std::uint64_t>(INT64_MAX)) all_values_within_i64_range = false;
  } else {
    all_values_within_i64_range = false;
    all_values_within_u64_range = false;
  }
}

NumericalType CompatibleNumericalTypes::to_numerical_type() const noexcept {
  if (is_static) return static_type;
  if (all_values_within_i64_range) return NumericalType::I64;
  if (all_values_within_u64_range) return NumericalType::U64;
  return NumericalType::F64;
}

void NumericalColumnWriter::force_numerical_type(NumericalType type) {
  // Values already in the log keep the type they were recorded with, so a type they have ruled out
  // cannot be forced afterwards.
  quorvex::check_invariant(compatible_numerical_types.is_type_accepted(type),
                           "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
  compatible_numerical_types.is_static = true;
  compatible_numerical_types.static_type = type;
}

void NumericalColumnWriter::record_numerical_value(std::uint32_t row, const NumericalValue& value,
                                                   MemoryArena& arena) {
  if (compatible_numerical_types.is_static) {
    const std::optional<NumericalValue> converted = value.convert_exactly(compatible_numerical_types.static_type);
    // A value that does not convert exactly is dropped without an error and no operation is
    // written, so its row may end up without a value.
    if (!converted) return;
    column_writer.record(row, *converted, arena);
    return;
  }
  compatible_numerical_types.accept_value(value);
  column_writer.record(row, value, arena);
}

UnorderedId DictionaryBuilder::get_or_allocate_id(std::span<const std::uint8_t> term, MemoryArena& arena) {
  // The number of terms so far is the next free id, which keeps ids dense from 0: "b", "a", "b"
  // get 0, 1, 0.
  const auto next_id = static_cast<UnorderedId>(dict_.len());
  return dict_.mutate_or_create<UnorderedId>(
      term, arena, [next_id](std::optional<UnorderedId> existing) { return existing.value_or(next_id); });
}

std::vector<std::pair<std::span<const std::uint8_t>, UnorderedId>> DictionaryBuilder::entries(
    const MemoryArena& arena) const {
  std::vector<std::pair<std::span<const std::uint8_t>, UnorderedId>> out;
  out.reserve(dict_.len());
  // The pairs hold spans, not copies, so the term bytes must outlive the result.
  for (const auto& [key, value_addr] : dict_.iter(arena)) out.emplace_back(key, arena.read<UnorderedId>(value_addr));
  return out;
}

void StrOrBytesColumnWriter::record_bytes(std::uint32_t row, std::span<const std::uint8_t> bytes,
                                          std::vector<DictionaryBuilder>& dictionaries, MemoryArena& arena) {
  // The index is not checked, so `dictionary_id` must name an existing entry. The log receives
  // just the id; the term's bytes stay in the dictionary.
  const UnorderedId id = dictionaries[dictionary_id].get_or_allocate_id(bytes, arena);
  column_writer.record(row, encode_unordered_id(id), arena);
}

}  // namespace tessary::columnar
