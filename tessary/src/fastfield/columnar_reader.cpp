/*
 * Opens a columnar file from its end backwards: the footer gives the directory's length, and that
 * length locates the directory just before the footer. Each length is checked before it is used to
 * slice, and the first failure ends the open.
 */
#include "tessary/src/fastfield/columnar_reader.h"

#include "tessary/src/fastfield/columnar_footer.h"

namespace tessary::fastfield {

IoResult<ColumnarReader> ColumnarReader::open(const FileSlice& file) {
  if (file.len() < COLUMNAR_FOOTER_LEN) {
    return quorvex::make_error(invalid_data("columnar file shorter than its footer or directory"));
  }
  const auto [body, footer_slice] = file.split_from_end(COLUMNAR_FOOTER_LEN);
  ASSIGN_OR_RETURN(const OwnedBytes footer_bytes, footer_slice.read_bytes());
  const auto footer = decode_columnar_footer(
      std::span<const std::uint8_t, COLUMNAR_FOOTER_LEN>(footer_bytes.as_slice().data(), COLUMNAR_FOOTER_LEN));
  if (!footer) return quorvex::make_error(invalid_data("Invalid data"));
  // Compared as u64, before the narrowing cast and the subtraction, so neither can wrap. With a
  // 100-byte body and a directory of 30, the directory starts at byte 70.
  if (footer->directory_len > body.len()) {
    return quorvex::make_error(invalid_data("columnar file shorter than its footer or directory"));
  }
  const FileSlice directory = body.slice_from(body.len() - static_cast<std::size_t>(footer->directory_len));
  ASSIGN_OR_RETURN(auto column_dictionary, sstable::Dictionary<sstable::RangeSSTable>::open(directory));
  return ColumnarReader(std::move(column_dictionary), footer->num_docs, footer->format_version);
}

}  // namespace tessary::fastfield
