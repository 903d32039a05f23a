// `ColumnarWriter::serialize`: the recorded columns as a columnar file
// (layout: docs/format/tessary_columnar.md).
#include <algorithm>
#include <string_view>
#include <tuple>

#include "tessary/columnar/column_index.h"
#include "tessary/columnar/columnar_serializer.h"
#include "tessary/columnar/columnar_writer.h"
#include "tessary/columnar/compact_space_codec.h"
#include "tessary/columnar/monotonic_mapping.h"
#include "tessary/columnar/u64_based.h"
#include "tessary/sstable/dictionary.h"

namespace tessary::columnar {
namespace {

// Scratch space reused by every column of one `serialize`.
struct SpareBuffers {
  // The log of the column being written: `ColumnarWriter::serialize` fills it through
  // `operation_bytes`, and the per-type function then replays it. The other buffers are cleared by
  // the code that fills them.
  std::vector<std::uint8_t> symbol_bytes;
  std::vector<std::uint64_t> u64_values;
  std::vector<Ipv6Addr> ip_addr_values;
  std::vector<std::uint32_t> docs;
  std::vector<std::uint32_t> start_offsets;
  // Per value: the end of its row's run, for sorting values within rows.
  std::vector<std::uint32_t> row_value_starts;
};

// Walks a column's log and builds its index: `on_value` collects each value
// in log order.
class IndexBuilder {
 public:
  // The builder keeps its rows and offsets in the shared buffers and empties them here, so only
  // one builder per `SpareBuffers` can be in use at a time. The value buffers are left alone; the
  // calling function clears those.
  IndexBuilder(Cardinality cardinality, SpareBuffers& buffers) : cardinality_(cardinality), buffers_(buffers) {
    buffers_.docs.clear();
    buffers_.start_offsets.clear();
  }

  // A full column stores no rows. An optional column records the row at once and so relies on a
  // value following each row marker in the log. A multivalued column only notes the row and leaves
  // the recording to `value`, so a row without values leaves no entry.
  void new_doc(std::uint32_t row) {
    if (cardinality_ == Cardinality::Full) return;
    current_row_ = row;
    current_row_has_value_ = false;
    if (cardinality_ == Cardinality::Optional) buffers_.docs.push_back(row);
  }
  // In a multivalued column a row's first value opens its run, storing the row and the count of
  // values seen so far as the run's start. With three values in row 2 and one in row 5, `docs`
  // becomes {2, 5} and `start_offsets` {0, 3}. For the other cardinalities only the count moves.
  void value() {
    if (cardinality_ == Cardinality::Multivalued && !current_row_has_value_) {
      current_row_has_value_ = true;
      buffers_.docs.push_back(current_row_);
      buffers_.start_offsets.push_back(total_num_vals_seen_);
    }
    ++total_num_vals_seen_;
  }

  // Writes the index; returns its length in bytes.
  IoResult<std::uint32_t> serialize(std::uint32_t num_docs, Write& output) {
    const SpanIterable<std::uint32_t> docs(buffers_.docs);
    switch (cardinality_) {
      case Cardinality::Full:
        return serialize_column_index(SerializableColumnIndex{ColumnIndex::Full{}}, output);
      case Cardinality::Optional: {
        // Sharing an empty `shared_ptr<void>` gives a pointer that owns nothing and deletes
        // nothing. It refers to the local `docs`, so the index object must not outlive this call.
        // The multivalued case below borrows its two lists the same way.
        const SerializableOptionalIndex optional{std::shared_ptr<const Iterable<std::uint32_t>>(
                                                     std::shared_ptr<void>(), &docs),
                                                 num_docs};
        return serialize_column_index(SerializableColumnIndex{optional}, output);
      }
      case Cardinality::Multivalued:
        break;
    }
    // The closing offset gives the last run an end, with run i spanning offsets i to i + 1: {0, 3}
    // becomes {0, 3, 4} in the example at `value`. Because this appends to the buffer, call
    // `serialize` once per builder, after the whole log has been replayed.
    buffers_.start_offsets.push_back(total_num_vals_seen_);
    const SpanIterable<std::uint32_t> offsets(buffers_.start_offsets);
    const SerializableMultivalueIndex multivalued{
        SerializableOptionalIndex{std::shared_ptr<const Iterable<std::uint32_t>>(std::shared_ptr<void>(), &docs),
                                  num_docs},
        std::shared_ptr<const Iterable<std::uint32_t>>(std::shared_ptr<void>(), &offsets)};
    return serialize_column_index(SerializableColumnIndex{multivalued}, output);
  }

 private:
  Cardinality cardinality_;
  SpareBuffers& buffers_;
  std::uint32_t current_row_ = 0;
  bool current_row_has_value_ = false;
  std::uint32_t total_num_vals_seen_ = 0;
};

// Little-endian, lowest byte first: 258 is written as 2, 1, 0, 0.
IoResult<void> write_u32(Write& output, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return output.write_all(bytes);
}

// [column index][u64 values][u32 column index length].
IoResult<void> write_index_and_u64_values(IndexBuilder& index, std::uint32_t num_docs,
                                          const std::vector<std::uint64_t>& values, Write& output) {
  // The index length is known only after the index has been written, so it trails the values
  // instead of leading the column.
  ASSIGN_OR_RETURN(const std::uint32_t index_len, index.serialize(num_docs, output));
  TRY(serialize_u64_based_column_values<std::uint64_t>(SpanIterable<std::uint64_t>(values), U64_CODECS, output));
  return write_u32(output, index_len);
}

std::uint64_t coerce_to_u64_form(const NumericalValue& value, NumericalType type) {
  // The type inference guarantees that integers fit the column's integer
  // type, and that F64 values only meet F64 columns.
  switch (type) {
    case NumericalType::I64:
      // The accessors return null for a value of another kind. The kind that differs from the
      // column's is tried first, and the plain dereference after it depends on the guarantee
      // above.
      if (const auto* v = value.as_u64()) return i64_to_u64(static_cast<std::int64_t>(*v));
      return i64_to_u64(*value.as_i64());
    case NumericalType::U64:
      if (const auto* v = value.as_i64()) return static_cast<std::uint64_t>(*v);
      return *value.as_u64();
    case NumericalType::F64:
      break;
  }
  // Reached for F64 columns only, where integers may be mixed with floating-point values. Integers
  // beyond 2^53 can round here: 2^53 + 1 becomes 2^53.
  if (const auto* v = value.as_i64()) return f64_to_u64(static_cast<double>(*v));
  if (const auto* v = value.as_u64()) return f64_to_u64(static_cast<double>(*v));
  return f64_to_u64(*value.as_f64());
}

// Replays the log once, sending row markers to the index builder and values to both the builder
// and `u64_values`. Each value must reach both, since the builder's offsets are positions in
// `u64_values`. Date-time columns come through here too, with `type` set to I64.
IoResult<void> serialize_numerical_column(Cardinality cardinality, std::uint32_t num_docs, NumericalType type,
                                          SpareBuffers& buffers, Write& output) {
  IndexBuilder index(cardinality, buffers);
  buffers.u64_values.clear();
  ColumnOperationReader ops(buffers.symbol_bytes);
  while (ops.advance()) {
    if (ops.is_new_doc()) {
      index.new_doc(ops.row());
    } else {
      index.value();
      buffers.u64_values.push_back(coerce_to_u64_form(ops.numerical_value(), type));
    }
  }
  return write_index_and_u64_values(index, num_docs, buffers.u64_values, output);
}

IoResult<void> serialize_bool_column(Cardinality cardinality, std::uint32_t num_docs, SpareBuffers& buffers,
                                     Write& output) {
  IndexBuilder index(cardinality, buffers);
  buffers.u64_values.clear();
  ColumnOperationReader ops(buffers.symbol_bytes);
  while (ops.advance()) {
    if (ops.is_new_doc()) {
      index.new_doc(ops.row());
    } else {
      index.value();
      // Bools become 1 and 0 so that they can share the u64 codecs and the column framing of the
      // numerical columns.
      buffers.u64_values.push_back(ops.bool_value() ? 1 : 0);
    }
  }
  return write_index_and_u64_values(index, num_docs, buffers.u64_values, output);
}

IoResult<void> serialize_ip_addr_column(Cardinality cardinality, std::uint32_t num_docs, SpareBuffers& buffers,
                                        Write& output) {
  IndexBuilder index(cardinality, buffers);
  buffers.ip_addr_values.clear();
  ColumnOperationReader ops(buffers.symbol_bytes);
  while (ops.advance()) {
    if (ops.is_new_doc()) {
      index.new_doc(ops.row());
    } else {
      index.value();
      buffers.ip_addr_values.push_back(ops.ip_value());
    }
  }
  // The framing matches `write_index_and_u64_values`, index first and its length last; only the
  // value encoding in the middle differs, because addresses need 128 bits.
  ASSIGN_OR_RETURN(const std::uint32_t index_len, index.serialize(num_docs, output));
  TRY(serialize_column_values_u128(SpanIterable<Ipv6Addr>(buffers.ip_addr_values), output));
  return write_u32(output, index_len);
}

// Writes the dictionary's terms in byte order; returns each id's ordinal.
IoResult<std::vector<std::uint32_t>> serialize_dictionary(const DictionaryBuilder& dictionary,
                                                          const MemoryArena& arena, Write& output) {
  auto entries = dictionary.entries(arena);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
  });
  // The ids index this table directly, so they must be exactly the numbers 0 to size - 1. If "b"
  // was added first (id 0) and "a" second (id 1), the sorted order is "a", "b" and the table
  // becomes {1, 0}.
  std::vector<std::uint32_t> unordered_to_ord(entries.size());
  auto writer = sstable::Dictionary<sstable::VoidSSTable>::builder(&output);
  for (std::size_t ord = 0; ord < entries.size(); ++ord) {
    TRY(writer.insert(entries[ord].first));
    unordered_to_ord[entries[ord].second] = static_cast<std::uint32_t>(ord);
  }
  TRY(std::move(writer).finish());
  return unordered_to_ord;
}

IoResult<void> serialize_bytes_or_str_column(Cardinality cardinality, std::uint32_t num_docs,
                                             bool sort_values_within_row, const DictionaryBuilder& dictionary,
                                             const MemoryArena& arena, SpareBuffers& buffers,
                                             CountingWriter<Write*>& output) {
  // The dictionary's size is the difference between two readings of the counter, which is why this
  // function takes a `CountingWriter` and not a plain `Write`.
  const std::uint64_t dictionary_start = output.written_bytes();
  ASSIGN_OR_RETURN(const std::vector<std::uint32_t> unordered_to_ord, serialize_dictionary(dictionary, arena, output));
  const auto dictionary_num_bytes = static_cast<std::uint32_t>(output.written_bytes() - dictionary_start);

  IndexBuilder index(cardinality, buffers);
  buffers.u64_values.clear();
  buffers.row_value_starts.clear();
  // Rows of full and optional columns hold at most one value, so there is nothing to sort in them.
  const bool sort_rows = sort_values_within_row && cardinality == Cardinality::Multivalued;
  ColumnOperationReader ops(buffers.symbol_bytes);
  while (ops.advance()) {
    if (ops.is_new_doc()) {
      index.new_doc(ops.row());
      // Marks where the new row's run begins in `u64_values`. Rows with values {3, 1} and {2} give
      // the starts 0 and 2.
      if (sort_rows) buffers.row_value_starts.push_back(static_cast<std::uint32_t>(buffers.u64_values.size()));
    } else {
      index.value();
      // The log holds ids in the order in which terms were first added. They are replaced by
      // ordinals here, so stored numbers compare the way the terms' bytes do.
      buffers.u64_values.push_back(unordered_to_ord[ops.unordered_id()]);
    }
  }
  // The final size closes the last run, so the starts 0 and 2 become 0, 2, 3 and the ranges [0, 2)
  // and [2, 3) are sorted separately. Values move only inside their own row, which keeps the index
  // offsets valid. Sorting ordinals is the same as sorting the terms.
  if (sort_rows) {
    auto& values = buffers.u64_values;
    buffers.row_value_starts.push_back(static_cast<std::uint32_t>(values.size()));
    for (std::size_t i = 0; i + 1 < buffers.row_value_starts.size(); ++i) {
      std::sort(values.begin() + buffers.row_value_starts[i], values.begin() + buffers.row_value_starts[i + 1]);
    }
  }
  TRY(write_index_and_u64_values(index, num_docs, buffers.u64_values, output));
  // The dictionary leads the column but its length comes last, after the index length: dictionary,
  // index, values, index length, dictionary length.
  return write_u32(output, dictionary_num_bytes);
}

// One column to write, whichever map it came from. `value_addr` has meaning only together with
// `map`, and the type tells `serialize` which writer struct to read at that address.
struct ColumnEntry {
  std::span<const std::uint8_t> name;
  ColumnType type;
  Addr value_addr;
  const ArenaHashMap* map;
};

}  // namespace

IoResult<void> ColumnarWriter::serialize(std::uint32_t num_docs, Write& output) {
  ColumnarSerializer serializer(output);
  std::vector<ColumnEntry> columns;
  // Collects the columns of one map. The numerical map passes no fixed type, because each of its
  // writers settles on I64, U64 or F64 from what it recorded.
  const auto list = [&columns](const ArenaHashMap& map, std::optional<ColumnType> fixed_type) {
    for (const auto& [name, addr] : map.iter()) {
      const ColumnType type =
          fixed_type ? *fixed_type : to_column_type(map.read<NumericalColumnWriter>(addr).numerical_type());
      columns.push_back(ColumnEntry{name, type, addr, &map});
    }
  };
  list(numerical_field_hash_map_, std::nullopt);
  list(bytes_field_hash_map_, ColumnType::Bytes);
  list(str_field_hash_map_, ColumnType::Str);
  list(bool_field_hash_map_, ColumnType::Bool);
  list(ip_addr_field_hash_map_, ColumnType::IpAddr);
  list(datetime_field_hash_map_, ColumnType::DateTime);
  // Gathers the columns of all six maps into one order: by name bytes, then by type code. The
  // second key matters when the same name was recorded under several types.
  std::sort(columns.begin(), columns.end(), [](const ColumnEntry& a, const ColumnEntry& b) {
    const auto name_order = std::lexicographical_compare_three_way(a.name.begin(), a.name.end(), b.name.begin(),
                                                                   b.name.end());
    if (name_order != 0) return name_order < 0;
    return to_code(a.type) < to_code(b.type);
  });

  SpareBuffers buffers;
  for (const ColumnEntry& column : columns) {
    // A 0x00 would end the name inside its directory key.
    if (std::find(column.name.begin(), column.name.end(), std::uint8_t{0}) != column.name.end()) continue;
    // A skipped name never gets this far, so each started column is also finalized below, unless
    // an error ends the whole call.
    serializer.start_serialize_column(column.name, column.type);
    Write& sink = serializer.column_sink();
    switch (column.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64: {
        const auto writer = column.map->read<NumericalColumnWriter>(column.value_addr);
        // The log must be in `symbol_bytes` before the call below, which reads it from there and
        // takes no writer of its own.
        writer.column_writer.operation_bytes(arena_, buffers.symbol_bytes);
        TRY(serialize_numerical_column(writer.column_writer.get_cardinality(num_docs), num_docs,
                                       writer.numerical_type(), buffers, sink));
        break;
      }
      case ColumnType::DateTime: {
        const auto writer = column.map->read<ColumnWriter>(column.value_addr);
        writer.operation_bytes(arena_, buffers.symbol_bytes);
        TRY(serialize_numerical_column(writer.get_cardinality(num_docs), num_docs, NumericalType::I64, buffers,
                                       sink));
        break;
      }
      case ColumnType::Bool: {
        const auto writer = column.map->read<ColumnWriter>(column.value_addr);
        writer.operation_bytes(arena_, buffers.symbol_bytes);
        TRY(serialize_bool_column(writer.get_cardinality(num_docs), num_docs, buffers, sink));
        break;
      }
      case ColumnType::IpAddr: {
        const auto writer = column.map->read<ColumnWriter>(column.value_addr);
        writer.operation_bytes(arena_, buffers.symbol_bytes);
        TRY(serialize_ip_addr_column(writer.get_cardinality(num_docs), num_docs, buffers, sink));
        break;
      }
      case ColumnType::Bytes:
      case ColumnType::Str: {
        const auto writer = column.map->read<StrOrBytesColumnWriter>(column.value_addr);
        writer.column_writer.operation_bytes(arena_, buffers.symbol_bytes);
        // Only this kind of column needs its own counter, to measure the dictionary within the
        // column.
        CountingWriter<Write*> counting(&sink);
        TRY(serialize_bytes_or_str_column(writer.column_writer.get_cardinality(num_docs), num_docs,
                                          writer.sort_values_within_row, dictionaries_[writer.dictionary_id], arena_,
                                          buffers, counting));
        break;
      }
    }
    TRY(serializer.finalize_column());
  }
  // Must come after the last column has been finalized; it uses up the serializer.
  return std::move(serializer).finalize(num_docs);
}

}  // namespace tessary::columnar
