#include "tessary/src/fastfield/fast_field_readers.h"

namespace tessary::fastfield {

IoResult<FastFieldReaders> FastFieldReaders::open(const FileSlice& fast_field_file, Schema schema) {
  ASSIGN_OR_RETURN(ColumnarReader columnar, ColumnarReader::open(fast_field_file));
  return FastFieldReaders(std::make_shared<const ColumnarReader>(std::move(columnar)), std::move(schema));
}

}  // namespace tessary::fastfield
