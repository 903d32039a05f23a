/*
 * Pins down the three ways an `HNSWError` can be read: the display text, the debug form, and the
 * wrapped error reached through `source` and `cause`. Each test builds errors from the variant
 * structs, the factory functions or a lower-level error that converts implicitly, then compares
 * exact strings or checks which wrapped type comes back. The texts are matched character for
 * character, so rewording a message means changing it here too.
 */
#include "src/vector/hnsw/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quorvex::hnsw {
namespace {

TEST(HNSWError, DisplayTexts) {
  const codec::CodecError codec_error(codec::CodecErrorKind::InvalidBool, "invalid bool byte 2");
  const struct {
    HNSWError error;
    const char* text;
  } cases[] = {
      {HNSWError::DimensionMismatch{3, 4}, "Dimension mismatch: expected 3, got 4"},
      {HNSWError::VectorNotFound{7}, "Vector not found: id 7"},
      {HNSWError::NodeNotFound{8}, "Node not found: id 8"},
      {HNSWError::InvalidLevel{9, 8}, "Invalid level: 9 exceeds max_levels 8"},
      {HNSWError::EmptyIndex{}, "Index is empty (no entry point)"},
      {HNSWError::InvalidSearchParams{5, 2},
       "Invalid search parameters: k=5, ef=2. Requirements: k > 0, ef >= k"},
      {HNSWError::InvalidVector{}, "Vector contains invalid values (NaN or Infinity)"},
      {HNSWError::InvalidBatchSize{0}, "Invalid batch size: 0. Must be > 0 and < max_elements"},
      {HNSWError::storage("disk on fire"), "Storage error: disk on fire"},
      {codec_error, "Serialization error: invalid bool byte 2"},
      {IoError::from_os(ENOENT), "IO error: No such file or directory (os error 2)"},
      {HNSWError::InvalidParams{"M must be greater than 0"},
       "Invalid parameters: M must be greater than 0"},
      {HNSWError::internal("Entry point should exist after first insert"),
       "Internal error: Entry point should exist after first insert. This is a bug, please "
       "report it."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(HNSWError, SourceOnlyForWrappedErrors) {
  // Converting an `IoError` keeps it whole inside the new error, so the source can be taken out
  // again under its own type with its message unchanged. The ASSERT comes first because the next
  // line dereferences the optional.
  const HNSWError io = IoError(IoErrorKind::InvalidData, "bad magic");
  ASSERT_TRUE(io.source().has_value());
  EXPECT_EQ(std::get<IoError>(*io.source()).message(), "bad magic");
  EXPECT_TRUE(io.cause().has_value());
  const HNSWError ser = codec::CodecError::custom("broken");
  ASSERT_TRUE(ser.source().has_value());
  EXPECT_EQ(std::get<codec::CodecError>(*ser.source()).message(), "broken");
  EXPECT_FALSE(HNSWError(HNSWError::storage("x")).source().has_value());
  EXPECT_FALSE(HNSWError(HNSWError::EmptyIndex{}).cause().has_value());
}

TEST(HNSWError, DebugFormNamesVariantAndFields) {
  // The debug form follows the shape of the variant: named fields go in braces, a variant without
  // fields is the bare name, and a single unnamed value goes in parentheses. Text is quoted and
  // escaped, so the three characters a"b gain a backslash before the inner quote.
  EXPECT_EQ(HNSWError(HNSWError::DimensionMismatch{3, 4}).debug_string(),
            "DimensionMismatch { expected: 3, actual: 4 }");
  EXPECT_EQ(HNSWError(HNSWError::EmptyIndex{}).debug_string(), "EmptyIndex");
  EXPECT_EQ(HNSWError::storage("a\"b").debug_string(), "Storage(\"a\\\"b\")");
  EXPECT_EQ(HNSWError(HNSWError::VectorNotFound{2}).debug_string(), "VectorNotFound(2)");
}

}  // namespace
}  // namespace quorvex::hnsw
