// Damaged column index payloads: each named damage gives its error, and
// sweeps of cut and flipped payloads give errors or indexes whose queries
// stay inside the bytes (the bytes are copied into allocations of exactly
// their size so that ASan sees any read past them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tessary/columnar/column_index.h"
#include "tests/cpp/tessary/columnar/test_util.h"

namespace tessary::columnar {
namespace {

using testing::Bytes;

// Copies the payload to the heap and hands the owning pointer to the result, so the view stays
// valid after the caller's vector, often a temporary, is gone.
OwnedBytes exact_bytes(const Bytes& bytes) {
  // At least one byte is allocated, so an empty payload still has a real address; the span below
  // keeps the true size of 0.
  std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
  // An empty vector may return a null data(), which memcpy does not accept even for a length of 0.
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return OwnedBytes::from_owner(copy, std::span<const std::uint8_t>(copy.get(), bytes.size()));
}

TEST(ColumnIndexCorruption, DamageIsAnErrorNotAnIndex) {
  const struct {
    const char* name;
    Bytes bytes;
    IoErrorKind kind;
    const char* message;  // nullptr: the wording is free
  } damages[] = {
      {"no bytes", {}, IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."},
      {"cardinality 3", {0x03}, IoErrorKind::InvalidData, "Invalid data"},
      {"cardinality 255", {0xFF, 0x00}, IoErrorKind::InvalidData, "Invalid data"},
      {"optional of one byte", {0x01, 0x8A}, IoErrorKind::InvalidData, nullptr},
      {"optional without its row count", {0x01, 0x00, 0x00}, IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"row count cut", {0x01, 0x0A, 0x00, 0x00}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"metadata beyond the bytes", {0x01, 0x8A, 0x05, 0x00}, IoErrorKind::InvalidData, nullptr},
      {"block ids repeated",
       {0x01, 0x00, 0x00, 0x84, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},
       IoErrorKind::InvalidData, nullptr},
      {"block id beyond the rows", {0x01, 0x8A, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}, IoErrorKind::InvalidData,
       nullptr},
      {"more rows than the block", {0x01, 0x82, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00},
       IoErrorKind::InvalidData, nullptr},
      {"block data short", {0x01, 0x8A, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00},
       IoErrorKind::InvalidData, nullptr},
      {"multivalued under 4 bytes", {0x02, 0x00, 0x00, 0x00}, IoErrorKind::InvalidData, nullptr},
      {"multivalued length beyond", {0x02, 0x8A, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}, IoErrorKind::InvalidData, nullptr},
      {"start offsets missing", {0x02, 0x85, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}, IoErrorKind::InvalidData,
       "Failed to read codec type"},
      {"start offsets fewer than the rows",
       {0x02, 0x85, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x80, 0x81, 0x82, 0x82, 0x08,
        0x0B, 0x00, 0x00, 0x00},
       IoErrorKind::InvalidData, nullptr},
  };
  for (const auto& d : damages) {
    const auto opened = open_column_index(exact_bytes(d.bytes), Version::V2);
    // ASSERT rather than EXPECT, because error() below may only be read when no index was
    // returned.
    ASSERT_FALSE(opened.has_value()) << d.name;
    EXPECT_EQ(opened.error().kind(), d.kind) << d.name << ": " << opened.error().message();
    if (d.message != nullptr) {
      EXPECT_EQ(opened.error().message(), d.message) << d.name;
    }
  }
}

// Runs the queries a reader makes, bounded so a flipped count cannot make
// the sweep slow. Only memory safety is checked.
void query_everything(const ColumnIndex& index) {
  // Collects every answer so that the calls have a used result; its low bit is recorded at the
  // end.
  std::uint64_t sink = 0;
  // Rows to ask for when the index is not optional. An optional index supplies its own count,
  // capped: a damaged count of four billion still means 3000 rows and at most 600 ranks.
  std::uint32_t num_docs = 300;
  if (const OptionalIndex* optional = index.optional()) {
    num_docs = std::min<std::uint32_t>(optional->num_docs(), 3000);
    const std::uint32_t non_null = std::min<std::uint32_t>(optional->num_non_null_docs(), 600);
    for (std::uint32_t k = 0; k < non_null; ++k) sink += optional->select(k);
    // Asks for the same ranks again in ascending order, this time through one cursor that lives
    // across the calls.
    OptionalIndexSelectCursor cursor = optional->select_cursor();
    for (std::uint32_t k = 0; k < non_null; ++k) sink += cursor.select(k);
  }
  for (std::uint32_t row = 0; row < num_docs; ++row) {
    sink += index.has_value(row);
    const U32Range values = index.value_row_ids(row);
    sink += values.start + values.end;
  }
  // Rows outside the loop above: the first one after it, 2^16 and the largest 32-bit value. Only
  // has_value is asked about these.
  for (const std::uint32_t row : {num_docs, 65536u, 0xFFFFFFFFu}) sink += index.has_value(row);
  const U32Range all = index.docid_range_to_rowids({0, num_docs});
  sink += all.start + all.end;
  ::testing::Test::RecordProperty("sink", std::to_string(sink & 1));
}

// Intact payloads for the sweep. The optional ones come from the serializer, the multivalued one
// is spelled out as bytes.
std::vector<std::pair<std::string, Bytes>> valid_payloads() {
  std::vector<std::pair<std::string, Bytes>> out;
  const auto add_optional = [&](const std::string& name, const std::vector<std::uint32_t>& rows, std::uint32_t n) {
    VecSink sink;
    const SpanIterable<std::uint32_t> iterable(rows);
    // The serializer's output lacks the leading cardinality byte that open_column_index expects,
    // so it is put in front here.
    Bytes bytes = {0x01};
    EXPECT_TRUE(serialize_optional_index(iterable, n, sink).has_value());
    bytes.insert(bytes.end(), sink.bytes().begin(), sink.bytes().end());
    out.push_back({name, bytes});
  };
  add_optional("ten rows", {1, 4, 7}, 10);
  // Rows 70000 and 70001 lie beyond 65536 while row 3 lies below, so the rows differ in their
  // upper 16 bits.
  add_optional("second block", {3, 70000, 70001}, 70010);
  std::vector<std::uint32_t> dense;
  // Rows 0 to 5999 have a value and the last 100 have none. The caps in query_everything apply
  // here: 3000 of 6100 rows and 600 of 6000 ranks are asked for.
  for (std::uint32_t r = 0; r < 6000; ++r) dense.push_back(r);
  add_optional("dense", dense, 6100);
  // As long as the last damaged payload above and different from it in only three bytes.
  out.push_back({"multivalued",
                 {0x02, 0x85, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x80, 0x81, 0x83, 0x83,
                  0x38, 0x0B, 0x00, 0x00, 0x00}});
  return out;
}

TEST(ColumnIndexCorruption, CutAndFlippedPayloadsStayInside) {
  for (const auto& [name, bytes] : valid_payloads()) {
    // The untouched payload must open first; otherwise the sweeps might meet nothing but errors
    // and never run a query.
    const auto valid = open_column_index(exact_bytes(bytes), Version::V2);
    ASSERT_TRUE(valid.has_value()) << name;
    // Tries each length near both ends and every 97th between. For 1000 bytes that is 0 to 64,
    // then 161, 258 and so on to 937, then each length to 999. Payloads under 128 bytes are cut at
    // every length.
    for (std::size_t len = 0; len < bytes.size(); len += (len < 64 || len + 64 > bytes.size()) ? 1 : 97) {
      const auto opened = open_column_index(exact_bytes(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len))),
                                            Version::V2);
      // A cut payload may still open, so neither outcome is asserted; an index that opens has to
      // survive the queries.
      if (opened) query_everything(*opened);
    }
    for (std::size_t pos = 0; pos < bytes.size(); pos += (pos < 64 || pos + 64 > bytes.size()) ? 1 : 89) {
      // Flips the lowest bit, the highest bit or all bits of one byte: 0x85 becomes 0x84, 0x05 or
      // 0x7A.
      for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
        Bytes flipped = bytes;
        flipped[pos] ^= mask;
        // The payloads were shown to open under V2 only; reading them as V1 as well puts the same
        // bytes through the other version's handling.
        for (const Version version : {Version::V1, Version::V2}) {
          const auto opened = open_column_index(exact_bytes(flipped), version);
          if (opened) query_everything(*opened);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessary::columnar
