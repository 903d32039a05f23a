// Helpers of the column-values tests: writing a payload into bytes, opening
// it, and reading a whole column back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/columnar/column_values.h"
#include "tessary/columnar/iterable.h"
#include "tessary/columnar/u64_based.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::columnar::testing {

using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes serialize_values(const std::vector<T>& values, std::span<const CodecType> codecs) {
  VecSink sink;
  const SpanIterable<T> iterable(values);
  const IoResult<void> written = serialize_u64_based_column_values<T>(iterable, codecs, sink);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  return sink.take();
}

template <class T>
std::shared_ptr<const ColumnValues<T>> open_values(const Bytes& bytes) {
  auto opened = load_u64_based_column_values<T>(OwnedBytes(bytes));
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  return opened ? *opened : nullptr;
}

// Every value of a cursor, read in batches of `batch`.
template <class T>
std::vector<T> drain(ValueCursor<T>& cursor, std::size_t batch = 7) {
  std::vector<T> out;
  std::vector<T> buffer(batch);
  while (const std::size_t n = cursor.next(std::span<T>(buffer))) out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace tessary::columnar::testing
