// `Field`: a field's id, its position in the schema's field list.
//
// Fields compare, order and hash by their id. The binary form (composite
// files, stored documents) is the id as a little-endian u32.
//
// Plain value; safe from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "tessary/common/binary_serializable.h"

namespace tessary {

class Field {
 public:
  constexpr Field() noexcept = default;
  constexpr explicit Field(std::uint32_t id) noexcept : id_(id) {}

  [[nodiscard]] static constexpr Field from_field_id(std::uint32_t id) noexcept { return Field(id); }
  [[nodiscard]] constexpr std::uint32_t field_id() const noexcept { return id_; }

  // "Field(3)".
  [[nodiscard]] std::string debug_string() const { return fmt::format("Field({})", id_); }

  friend constexpr auto operator<=>(const Field&, const Field&) noexcept = default;

  template <class H>
  friend H AbslHashValue(H h, const Field& field) {
    return H::combine(std::move(h), field.id_);
  }

 private:
  std::uint32_t id_ = 0;
};

// The id as a little-endian u32.
template <>
struct BinarySerializable<Field> {
  static IoResult<void> serialize(const Field& field, Write& writer) {
    return BinarySerializable<std::uint32_t>::serialize(field.field_id(), writer);
  }
  template <ByteReader R>
  static IoResult<Field> deserialize(R& reader) {
    ASSIGN_OR_RETURN(const std::uint32_t id, BinarySerializable<std::uint32_t>::deserialize(reader));
    return Field(id);
  }
};

}  // namespace tessary

template <>
struct std::hash<tessary::Field> {
  std::size_t operator()(const tessary::Field& field) const noexcept {
    return std::hash<std::uint32_t>{}(field.field_id());
  }
};
