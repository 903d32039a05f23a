#include "tessary/src/fastfield/fast_field_readers.h"

namespace tessary::fastfield {

IoResult<FastFieldReaders> FastFieldReaders::open(const FileSlice& fast_field_file, Schema schema) {
  ASSIGN_OR_RETURN(columnar::ColumnarReader columnar, columnar::ColumnarReader::open(fast_field_file));
  return FastFieldReaders(std::make_shared<const columnar::ColumnarReader>(std::move(columnar)), std::move(schema));
}

}  // namespace tessary::fastfield
