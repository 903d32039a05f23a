// Layout: docs/format/tessary_columnar.md.
#include "tessary/columnar/columnar_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/common/utf8.h"
#include "tessary/columnar/columnar_serializer.h"

namespace tessary::columnar {
namespace {

// Byte i lands at bits 8*i, so the bytes 2C 01 read as 0x2C + 0x100 = 300. At most 8 bytes may be
// passed, as a ninth would shift by 64, which is undefined.
std::uint64_t read_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

}  // namespace

IoResult<ColumnarReader> ColumnarReader::open(const FileSlice& file) {
  const auto too_short = [] {
    return quorvex::make_error(invalid_data("columnar file shorter than its footer or directory"));
  };
  // Checked before the subtraction below, which is unsigned and would wrap for a short file.
  if (file.len() < COLUMNAR_FOOTER_LEN) return too_short();
  const std::size_t footer_start = file.len() - COLUMNAR_FOOTER_LEN;
  ASSIGN_OR_RETURN(const OwnedBytes footer, file.read_bytes_slice(footer_start, file.len()));
  const std::span<const std::uint8_t> f = footer.as_slice();
  const std::uint64_t directory_len = read_le(f.subspan(0, 8));
  const auto num_docs = static_cast<std::uint32_t>(read_le(f.subspan(8, 4)));
  const std::uint64_t version = read_le(f.subspan(12, 4));
  if (std::memcmp(f.data() + 16, COLUMNAR_MAGIC, 4) != 0 || (version != 1 && version != 2)) {
    return quorvex::make_error(invalid_data("Invalid data"));
  }
  // Compared at full 64-bit width before the cast, and the subtraction after it cannot wrap. In a
  // 100-byte file the footer starts at 80; a directory length of 30 puts the directory at 50..80
  // and the column data at 0..50.
  if (directory_len > footer_start) return too_short();
  const std::size_t directory_start = footer_start - static_cast<std::size_t>(directory_len);
  ASSIGN_OR_RETURN(auto dictionary,
                   sstable::Dictionary<sstable::RangeSSTable>::open(file.slice(directory_start, footer_start)));
  // The column data slice starts at the file's first byte, so the ranges in the directory index it
  // without any adjustment.
  return ColumnarReader(std::move(dictionary), file.slice(0, directory_start), num_docs,
                        version == 1 ? Version::V1 : Version::V2);
}

IoResult<DynamicColumnHandle> ColumnarReader::handle(std::span<const std::uint8_t> key,
                                                     const sstable::ByteRange& range) const {
  // This must come first, because `back()` needs a byte. The type code is judged before the
  // separator, so a one-byte key with an unknown code reports the code.
  if (key.empty()) return quorvex::make_error(invalid_data("Empty column name."));
  const std::uint8_t code = key.back();
  const auto type = column_type_try_from_code(code);
  if (!type) return quorvex::make_error(invalid_data(fmt::format("Unknown column code `{}`", code)));
  if (key.size() < 2 || key[key.size() - 2] != 0x00) {
    return quorvex::make_error(invalid_data("column key without its 0x00 separator"));
  }
  // An empty range passes. Together the two tests give start <= end <= length, which the slice
  // below relies on.
  if (range.start > range.end || range.end > column_data_.len()) {
    return quorvex::make_error(invalid_data("column range outside the column data"));
  }
  return DynamicColumnHandle(column_data_.slice(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.end)),
                             *type, format_version_);
}

const ColumnarReader::DirectoryTable& ColumnarReader::directory_table() const {
  // The table sits behind a shared pointer because a `std::once_flag` cannot be moved and the
  // reader is returned by value; it also lets this const method fill the table.
  DirectoryTable& table = *directory_table_;
  // Concurrent first callers wait here until the table is built. An early return still counts as
  // done, so a failed read is not tried again and `complete` stays false for good.
  std::call_once(table.once, [&] {
    auto stream = column_dictionary_.stream();
    if (!stream) return;
    while (stream->advance()) {
      const auto key = stream->key();
      if (!table.entries.empty()) {
        const DirectoryTable::Entry& last = table.entries.back();
        // The order must be strict, so a repeated key also gives up the table. The binary search
        // in `read_columns` depends on this order.
        if (!std::lexicographical_compare(table.key(last).begin(), table.key(last).end(), key.begin(), key.end())) {
          return;
        }
      }
      // Entries keep offsets, not pointers, because `key_bytes` may reallocate as it grows. The
      // start is taken before the key is appended: keys of 3 and 4 bytes start at 0 and 3.
      table.entries.push_back({table.key_bytes.size(), key.size(), stream->value()});
      table.key_bytes.insert(table.key_bytes.end(), key.begin(), key.end());
    }
    // `advance` returns false on an error as well as at the end, so the table counts as complete
    // only once the error is ruled out.
    if (stream->error()) return;
    table.complete = true;
  });
  return table;
}

IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(std::string_view name) const {
  const DirectoryTable& table = directory_table();
  if (!table.complete) return read_columns_in_file(name);
  const auto name_bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  // Keys of the name start with its bytes and 0x00, so "a" never matches
  // "ab"; every key below that prefix is a proper prefix of the name or
  // differs from it at a smaller byte.
  const auto below_prefix = [&](const DirectoryTable::Entry& entry) {
    // For the name "ab", the key "a" 0x00 code compares 0x00 with 'b' and is below, and a bare
    // "ab" is below by its length. "ab" 0x00 code and "abc" 0x00 code are not, so the search stops
    // at the first key of the name, if there is one.
    const auto key = table.key(entry);
    const std::size_t n = std::min(key.size(), name_bytes.size());
    // An empty name may have a null data pointer, which must not reach `memcmp`.
    const int c = n == 0 ? 0 : std::memcmp(key.data(), name_bytes.data(), n);
    if (c != 0) return c < 0;
    return key.size() <= name_bytes.size();
  };
  auto it = std::partition_point(table.entries.begin(), table.entries.end(), below_prefix);
  std::vector<DynamicColumnHandle> handles;
  for (; it != table.entries.end(); ++it) {
    const auto key = table.key(*it);
    // The size test comes first because it guards both the index and the `memcmp`. Matching keys
    // are adjacent, so the first other key ends the list.
    if (key.size() <= name_bytes.size() || key[name_bytes.size()] != 0x00 ||
        (!name_bytes.empty() && std::memcmp(key.data(), name_bytes.data(), name_bytes.size()) != 0)) {
      break;
    }
    // A name that itself holds 0x00 can get this far: looking up "a" meets the key "a" 0x00 "b"
    // 0x00 code, which has 5 bytes where 3 are expected. The whole lookup then fails rather than
    // skipping the entry.
    if (key.size() != name_bytes.size() + 2) return quorvex::make_error(invalid_data("column key of another shape"));
    ASSIGN_OR_RETURN(DynamicColumnHandle h, handle(key, it->range));
    handles.push_back(std::move(h));
  }
  return handles;
}

IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns_in_file(std::string_view name) const {
  // The 0x00 ends the name, so the prefix of "a" never matches "ab".
  std::vector<std::uint8_t> prefix(name.begin(), name.end());
  prefix.push_back(0x00);
  ASSIGN_OR_RETURN(auto stream, column_dictionary_.prefix_range(std::span<const std::uint8_t>(prefix)).into_stream());
  std::vector<DynamicColumnHandle> handles;
  while (stream.advance()) {
    const auto key = stream.key();
    // Only the name, 0x00 and one type byte form a key of this name.
    if (key.size() != prefix.size() + 1) {
      return quorvex::make_error(invalid_data(key.empty() ? "Empty column name." : "column key of another shape"));
    }
    ASSIGN_OR_RETURN(DynamicColumnHandle h, handle(key, stream.value()));
    handles.push_back(std::move(h));
  }
  // The loop also ends on a stream error, and the handles gathered so far are then dropped in
  // favour of the error.
  if (stream.error()) return quorvex::make_error(*stream.error());
  return handles;
}

// Streams the directory from the file and leaves the in-memory table alone. One bad entry fails
// the whole call. A name appears once per type, and different byte names may decode to the same
// text.
IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> ColumnarReader::iter_columns() const {
  ASSIGN_OR_RETURN(auto stream, column_dictionary_.stream());
  std::vector<std::pair<std::string, DynamicColumnHandle>> columns;
  while (stream.advance()) {
    const auto key = stream.key();
    ASSIGN_OR_RETURN(DynamicColumnHandle h, handle(key, stream.value()));
    // `handle` has already rejected keys under two bytes, so the subtraction cannot wrap; it must
    // stay ahead of this line.
    const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size() - 2);
    columns.emplace_back(quorvex::lossy_utf8(name), std::move(h));
  }
  if (stream.error()) return quorvex::make_error(*stream.error());
  return columns;
}

}  // namespace tessary::columnar
