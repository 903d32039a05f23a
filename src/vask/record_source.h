// What a checkpoint reads of the records it makes durable.
//
// `RecordSource` is the narrow view of the record store that the storage
// file needs; `RecordSourceRef` adapts any store type with the record
// store's readers (`slot_count`, `len`, `deleted_bitmap`, `id_to_slot_ref`,
// `iter_metadata`, `with_vector_by_slot`) without this library depending on
// the store's. It borrows the store, which must outlive it.
//
// Thread safety: every call must be safe beside concurrent readers; the
// record store's readers take their own locks.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/json_value.h"
#include "src/common/roaring_bitmap.h"

namespace quorvex::vask {

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Slots, tombstoned ones included.
  [[nodiscard]] virtual std::uint32_t slot_count() const = 0;
  // Live records.
  [[nodiscard]] virtual std::uint32_t len() const = 0;
  [[nodiscard]] virtual RoaringBitmap deleted_bitmap() const = 0;
  // One entry per live id.
  [[nodiscard]] virtual absl::flat_hash_map<std::string, std::uint32_t> id_to_slot_ref() const = 0;
  // (slot, metadata) of every slot whose record has metadata, tombstoned
  // ones included, ascending.
  [[nodiscard]] virtual std::vector<std::pair<std::uint32_t, Json>> iter_metadata() const = 0;
  // Copies the slot's vector into `out` when the slot holds a record whose
  // vector has exactly out.size() values (tombstoning ignored); false
  // otherwise, with `out` untouched.
  [[nodiscard]] virtual bool copy_vector(std::uint32_t slot, std::span<float> out) const = 0;
};

template <class Store>
class RecordSourceRef final : public RecordSource {
 public:
  explicit RecordSourceRef(const Store& store) : store_(store) {}

  std::uint32_t slot_count() const override { return store_.slot_count(); }
  std::uint32_t len() const override { return store_.len(); }
  RoaringBitmap deleted_bitmap() const override { return store_.deleted_bitmap(); }
  absl::flat_hash_map<std::string, std::uint32_t> id_to_slot_ref() const override {
    return store_.id_to_slot_ref();
  }
  std::vector<std::pair<std::uint32_t, Json>> iter_metadata() const override { return store_.iter_metadata(); }
  bool copy_vector(std::uint32_t slot, std::span<float> out) const override {
    return store_.with_vector_by_slot(slot, [&](std::optional<std::span<const float>> vector) {
      if (!vector || vector->size() != out.size()) return false;
      std::copy(vector->begin(), vector->end(), out.begin());
      return true;
    });
  }

 private:
  const Store& store_;
};

}  // namespace quorvex::vask
