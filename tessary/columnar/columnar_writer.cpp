/*
 * Turns each recorded value into an update of one column record. The record is looked up by name
 * in the map of its kind, copied out, changed and stored back, while the values themselves go to
 * the shared arena. Str and Bytes records also carry an index into one common list of
 * dictionaries, so that list may only grow and must keep its order. Declaring a column takes the
 * same path without logging a value. Numerical values first try a small table of recent names,
 * which leads straight to the stored record.
 */
#include "tessary/columnar/columnar_writer.h"

#include <optional>

namespace tessary::columnar {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Finds or creates the `W` of `name` in `map`, lets `update` change a copy
// and stores it back. Should `update` throw, the stored record is untouched.
template <class W, class F>
void mutate_column(ArenaHashMap& map, std::string_view name, F&& update) {
  // The callback's return value is what the map stores. A new name starts from a default record,
  // with no last row and cardinality Full.
  map.mutate_or_create<W>(bytes_of(name), [&](std::optional<W> existing) {
    W writer = existing.value_or(W{});
    update(writer);
    return writer;
  });
}

}  // namespace

void ColumnarWriter::record_column_type(std::string_view name, ColumnType type, bool sort_values_within_row) {
  switch (type) {
    case ColumnType::Str:
    case ColumnType::Bytes: {
      // The maps are separate but the dictionary numbering is common to both, so a name used as
      // Str and as Bytes gets two dictionaries.
      ArenaHashMap& map = type == ColumnType::Str ? str_field_hash_map_ : bytes_field_hash_map_;
      map.mutate_or_create<StrOrBytesColumnWriter>(bytes_of(name), [&](std::optional<StrOrBytesColumnWriter> existing) {
        StrOrBytesColumnWriter writer;
        if (existing) {
          writer = *existing;
        } else {
          // The size is read before the new dictionary is added, so the id is its index: with two
          // dictionaries present, the new column gets id 2.
          writer = StrOrBytesColumnWriter::with_dictionary_id(static_cast<std::uint32_t>(dictionaries_.size()));
          dictionaries_.emplace_back();
        }
        // Set on every declaration, so the latest one wins; the log and the dictionary id of an
        // existing column are kept.
        writer.sort_values_within_row = sort_values_within_row;
        return writer;
      });
      return;
    }
    case ColumnType::Bool:
      // The empty update still creates the record, so a declared column exists before it has a
      // value; an existing record is stored back unchanged.
      mutate_column<ColumnWriter>(bool_field_hash_map_, name, [](ColumnWriter&) {});
      return;
    case ColumnType::DateTime:
      mutate_column<ColumnWriter>(datetime_field_hash_map_, name, [](ColumnWriter&) {});
      return;
    case ColumnType::IpAddr:
      mutate_column<ColumnWriter>(ip_addr_field_hash_map_, name, [](ColumnWriter&) {});
      return;
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: {
      // The three cases above are the numerical types, which the unchecked dereference relies on.
      const NumericalType numerical = *numerical_type(type);
      mutate_column<NumericalColumnWriter>(numerical_field_hash_map_, name, [&](NumericalColumnWriter& writer) {
        writer.force_numerical_type(numerical);
      });
      return;
    }
  }
}

void ColumnarWriter::record_numerical(std::uint32_t row, std::string_view name, const NumericalValue& value) {
  // "ab" gives 2 * 31 + 97 + 98 * 7 = 845, and 845 % 16 is slot 13. Names of equal length with the
  // same first and last byte, such as "cat" and "cut", share a slot and evict each other, which
  // costs time but not correctness. The empty name is handled apart because it has no first or
  // last byte.
  const std::size_t slot =
      name.empty() ? 0
                   : (name.size() * 31 + static_cast<unsigned char>(name.front()) +
                      static_cast<unsigned char>(name.back()) * 7) % NUM_RECENT_COLUMNS;
  RecentColumn& recent = recent_numerical_[slot];
  // An unused slot holds an empty name, so without the null test a column with the empty name
  // would match it and read through a null address.
  if (recent.value_addr.is_null() || recent.name != name) {
    mutate_column<NumericalColumnWriter>(numerical_field_hash_map_, name, [&](NumericalColumnWriter& writer) {
      writer.record_numerical_value(row, value, arena_);
    });
    // Names are cut to 65,535 bytes in the map; longer ones are not kept.
    if (name.size() <= ARENA_HASHMAP_MAX_KEY_LEN) {
      // Looked up only after the update, since that call may have just created the record.
      if (const std::optional<Addr> addr = numerical_field_hash_map_.find_value_addr(bytes_of(name))) {
        recent.name.assign(name);
        recent.value_addr = *addr;
      }
    }
    return;
  }
  // The record is stored back only after the log took the value.
  NumericalColumnWriter writer = numerical_field_hash_map_.read<NumericalColumnWriter>(recent.value_addr);
  writer.record_numerical_value(row, value, arena_);
  // Written in place at the cached address, so a later lookup through the map sees the same record
  // and the two paths can be mixed freely.
  numerical_field_hash_map_.write(recent.value_addr, writer);
}

void ColumnarWriter::record_datetime(std::uint32_t row, std::string_view name, DateTime value) {
  mutate_column<ColumnWriter>(datetime_field_hash_map_, name, [&](ColumnWriter& writer) {
    // Logged in the same form as an I64 value; only the map it lives in marks the column as a
    // date.
    writer.record(row, NumericalValue::i64(value.into_timestamp_nanos()), arena_);
  });
}

void ColumnarWriter::record_bool(std::uint32_t row, std::string_view name, bool value) {
  mutate_column<ColumnWriter>(bool_field_hash_map_, name,
                              [&](ColumnWriter& writer) { writer.record(row, value, arena_); });
}

void ColumnarWriter::record_ip_addr(std::uint32_t row, std::string_view name, const Ipv6Addr& value) {
  mutate_column<ColumnWriter>(ip_addr_field_hash_map_, name,
                              [&](ColumnWriter& writer) { writer.record(row, value, arena_); });
}

void ColumnarWriter::record_str(std::uint32_t row, std::string_view name, std::string_view text) {
  str_field_hash_map_.mutate_or_create<StrOrBytesColumnWriter>(
      bytes_of(name), [&](std::optional<StrOrBytesColumnWriter> existing) {
        StrOrBytesColumnWriter writer = existing ? *existing : StrOrBytesColumnWriter::with_dictionary_id(
                                                                   static_cast<std::uint32_t>(dictionaries_.size()));
        // Must come before `record_bytes`, which is handed the list and the new id. A column first
        // seen here keeps `sort_values_within_row` false until it is declared.
        if (!existing) dictionaries_.emplace_back();
        writer.record_bytes(row, bytes_of(text), dictionaries_, arena_);
        return writer;
      });
}

void ColumnarWriter::record_bytes(std::uint32_t row, std::string_view name, std::span<const std::uint8_t> bytes) {
  bytes_field_hash_map_.mutate_or_create<StrOrBytesColumnWriter>(
      bytes_of(name), [&](std::optional<StrOrBytesColumnWriter> existing) {
        // As in `record_str`, the id is the list's size before the new dictionary is added.
        StrOrBytesColumnWriter writer = existing ? *existing : StrOrBytesColumnWriter::with_dictionary_id(
                                                                   static_cast<std::uint32_t>(dictionaries_.size()));
        if (!existing) dictionaries_.emplace_back();
        writer.record_bytes(row, bytes, dictionaries_, arena_);
        return writer;
      });
}

std::size_t ColumnarWriter::mem_usage() const noexcept {
  // The arena is counted once here, as all columns share it. The names held in the recent table
  // and the dictionary list's own storage are not counted.
  std::size_t total = arena_.mem_usage();
  for (const ArenaHashMap* map : {&numerical_field_hash_map_, &datetime_field_hash_map_, &bool_field_hash_map_,
                                  &ip_addr_field_hash_map_, &bytes_field_hash_map_, &str_field_hash_map_}) {
    total += map->mem_usage();
  }
  for (const DictionaryBuilder& dictionary : dictionaries_) total += dictionary.mem_usage();
  return total;
}

}  // namespace tessary::columnar
