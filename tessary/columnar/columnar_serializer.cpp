// Layout: docs/format/tessary_columnar.md.
#include "tessary/columnar/columnar_serializer.h"

#include <array>
#include <cstring>

namespace tessary::columnar {

// The 0x00 sorts the columns of "a" before those of "ab", since 0x00 is below 'b'. Clearing keeps
// the buffer's capacity for the next column.
void prepare_key(std::span<const std::uint8_t> name, ColumnType type, std::vector<std::uint8_t>& key) {
  key.clear();
  key.insert(key.end(), name.begin(), name.end());
  key.push_back(0x00);
  key.push_back(to_code(type));
}

void ColumnarSerializer::start_serialize_column(std::span<const std::uint8_t> name, ColumnType type) {
  // The key stays in the member buffer until `finalize_column`, so starting another column before
  // that would replace it.
  prepare_key(name, type, prepare_key_buffer_);
  start_offset_ = wrt_.written_bytes();
}

IoResult<void> ColumnarSerializer::finalize_column() {
  // The end is exclusive; a column that wrote nothing gets an empty range.
  return sstable_range_.insert(prepare_key_buffer_, sstable::ByteRange{start_offset_, wrt_.written_bytes()});
}

IoResult<void> ColumnarSerializer::finalize(std::uint32_t num_rows) && {
  ASSIGN_OR_RETURN(VecSink directory, std::move(sstable_range_).finish());
  // Goes out after the last column, directly before the footer, because the reader finds the
  // directory by counting back from the footer.
  TRY(wrt_.write_all(directory.bytes()));
  std::array<std::uint8_t, COLUMNAR_FOOTER_LEN> footer{};
  const std::uint64_t directory_len = directory.bytes().size();
  const std::uint32_t version = COLUMNAR_FORMAT_VERSION;
  // Lowest byte first, matching `read_le` in the reader.
  for (int i = 0; i < 8; ++i) footer[i] = static_cast<std::uint8_t>(directory_len >> (8 * i));
  for (int i = 0; i < 4; ++i) footer[8 + i] = static_cast<std::uint8_t>(num_rows >> (8 * i));
  for (int i = 0; i < 4; ++i) footer[12 + i] = static_cast<std::uint8_t>(version >> (8 * i));
  std::memcpy(footer.data() + 16, COLUMNAR_MAGIC, 4);
  TRY(wrt_.write_all(footer));
  return wrt_.flush();
}

}  // namespace tessary::columnar
