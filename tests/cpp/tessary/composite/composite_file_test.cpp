/*
 * Writes composite files through CompositeWrite into a test sink and reads them back through
 * CompositeFile, pinning the byte layout, the refusals and how far damage can spread. A file is
 * the sub-files' bytes, then an index, then the index length as four little-endian bytes.
 * write_composite runs the whole write path and returns the bytes that CompositeFile::open takes.
 * For the damage sweep, read_fields turns such bytes into comparable values and
 * fields_inside_payload judges them.
 */
#include "tessary/src/composite/composite_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "src/common/invariant.h"
#include "tests/cpp/tessary/store/test_sink.h"

namespace tessary::composite {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::SinkState;

// Sub-files land in the order of `files`, not by field id. The snapshot is taken after close
// because the index and its length are part of the expected bytes. The checks are EXPECT, since
// ASSERT cannot be used in a function that returns a value.
Bytes write_composite(const std::vector<std::pair<Field, Bytes>>& files) {
  auto state = std::make_shared<SinkState>();
  CompositeWrite composite = CompositeWrite::wrap(testing::buffered_sink(state));
  for (const auto& [field, bytes] : files) {
    EXPECT_TRUE(composite.for_field(field).write_all(bytes).has_value());
  }
  EXPECT_TRUE(std::move(composite).close().has_value());
  EXPECT_TRUE(state->terminated);
  return state->snapshot();
}

// Variable-length integers set the high bit on their last byte, so 0x80 is a count of 0. The index
// is that one byte, hence the length 1, 0, 0, 0.
TEST(CompositeFile, EmptyFileIsFiveBytesAndAnswersNone) {
  const Bytes bytes = write_composite({});
  EXPECT_EQ(bytes, (Bytes{0x80, 1, 0, 0, 0}));
  const auto file = CompositeFile::open(FileSlice::from_bytes(bytes));
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->open_read(Field(0)).has_value());
  EXPECT_FALSE(CompositeFile::empty().open_read(Field(0)).has_value());
}

TEST(CompositeFile, TwoSubFilesGolden) {
  const Bytes ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Bytes bytes = write_composite({{Field(0), ten}, {Field(1), {}}});
  Bytes expected = ten;
  // 0x82 is a count of 2. Each entry then holds a start, a four-byte field id and a sub-index:
  // 0x80 starts field 0 at 0, 0x8A starts field 1 at 10. That makes 1 + 2 * 6 = 13 index bytes,
  // the 0x0D of the last four, and 10 + 13 + 4 = 27 in all.
  const Bytes index{0x82, 0x80, 0, 0, 0, 0, 0x80, 0x8A, 1, 0, 0, 0, 0x80, 0x0D, 0, 0, 0};
  expected.insert(expected.end(), index.begin(), index.end());
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 27u);

  const auto file = CompositeFile::open(FileSlice::from_bytes(bytes));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->open_read(Field(0))->read_bytes()->as_slice().size(), 10u);
  EXPECT_EQ(Bytes(file->open_read(Field(0))->read_bytes()->as_slice().begin(),
                  file->open_read(Field(0))->read_bytes()->as_slice().end()),
            ten);
  // A field written with no bytes is present with length 0, unlike field 2, which was never
  // written and is absent.
  EXPECT_EQ(file->open_read(Field(1))->len(), 0u);
  EXPECT_FALSE(file->open_read(Field(2)).has_value());
  EXPECT_FALSE(file->open_read_with_idx(Field(0), 1).has_value());
}

// The key is the pair of field and sub-index: (3, 1) and (3, 2) live side by side, and only the
// second (3, 1) breaks the rule.
TEST(CompositeFile, StartingAKeyTwiceIsABrokenInvariant) {
  auto state = std::make_shared<SinkState>();
  CompositeWrite composite = CompositeWrite::wrap(testing::buffered_sink(state));
  (void)composite.for_field_with_idx(Field(3), 1);
  (void)composite.for_field_with_idx(Field(3), 2);
  try {
    (void)composite.for_field_with_idx(Field(3), 1);
    FAIL() << "duplicate accepted";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
}

TEST(CompositeFile, DamagedFilesAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    IoErrorKind kind;
  };
  // Each case breaks one step of opening. For example, "start beyond data" has two data bytes and
  // a seven-byte index whose 0x83 puts a start at 3. In "field id cut short" the four index bytes
  // hold the count, the start and only two of the id's four bytes.
  const Case cases[] = {
      {"shorter than 4 bytes", {1, 0, 0}, IoErrorKind::InvalidData},
      {"index length beyond payload", {0x80, 9, 0, 0, 0}, IoErrorKind::InvalidData},
      {"start beyond data", {1, 2, 0x81, 0x83, 0, 0, 0, 0, 0x80, 7, 0, 0, 0}, IoErrorKind::InvalidData},
      {"field id cut short", {0x81, 0x80, 0, 0, 4, 0, 0, 0}, IoErrorKind::UnexpectedEof},
      {"vint runs past index", {0x81, 0x00, 2, 0, 0, 0}, IoErrorKind::InvalidData},
      {"count beyond entries", {0xFF, 1, 0, 0, 0}, IoErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    const auto file = CompositeFile::open(FileSlice::from_bytes(c.bytes));
    ASSERT_FALSE(file.has_value()) << c.name;
    EXPECT_EQ(file.error().kind(), c.kind) << c.name << ": " << file.error().message();
  }
}

// What a reader of every field id 0..7 gets from a composite file: absent
// when the file does not open, else each field's bytes (absent when the
// field is not there or its read fails).
using FieldBytes = std::vector<std::optional<Bytes>>;

std::optional<FieldBytes> read_fields(const Bytes& file_bytes) {
  const auto file = CompositeFile::open(FileSlice::from_bytes(file_bytes));
  if (!file) return std::nullopt;
  FieldBytes fields;
  // A flip in the low three bits of an id below 8 stays in this range; a higher one, such as 5
  // becoming 13, shows up as an absent field.
  for (std::uint32_t f = 0; f < 8; ++f) {
    std::optional<Bytes> got;
    if (auto slice = file->open_read(Field(f))) {
      if (auto bytes = slice->read_bytes()) got = Bytes(bytes->as_slice().begin(), bytes->as_slice().end());
    }
    fields.push_back(std::move(got));
  }
  return fields;
}

// True when every field's bytes are a run of the payload, which holds the
// byte values 0, 1, 2, ... in order: a damaged index may point a field at
// other payload bytes, but never at the index or the footer.
bool fields_inside_payload(const FieldBytes& fields, std::size_t payload_len) {
  for (const auto& bytes : fields) {
    if (!bytes || bytes->empty()) continue;
    // A payload byte's value is also its offset, so first value plus length is where the run ends:
    // field 5 starts at 20 with 3 bytes and ends at 23, just within the limit.
    if (static_cast<std::size_t>((*bytes)[0]) + bytes->size() > payload_len) return false;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if ((*bytes)[i] != static_cast<std::uint8_t>((*bytes)[0] + i)) return false;
    }
  }
  return true;
}

TEST(CompositeFile, DamageChangesOnlyWhatItHits) {
  // A payload of distinct bytes (so a field's bytes show where they came
  // from) followed by the index and the 4-byte index length.
  Bytes payload(23);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  const Bytes first(payload.begin(), payload.begin() + 20);
  const Bytes second(payload.begin() + 20, payload.end());
  const Bytes good = write_composite({{Field(0), first}, {Field(5), second}, {Field(2), {}}});
  const auto clean = read_fields(good);
  ASSERT_TRUE(clean.has_value());
  ASSERT_EQ((*clean)[0], first);
  ASSERT_EQ((*clean)[5], second);

  std::size_t refused = 0;
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = good;
      damaged[pos] ^= static_cast<std::uint8_t>(1u << bit);
      const auto got = read_fields(damaged);
      if (pos < payload.size()) {
        // The payload is not checked: the same fields come back, and only
        // the hit byte differs, inside the field that holds it.
        ASSERT_TRUE(got.has_value()) << "payload byte " << pos;
        FieldBytes expected = *clean;
        // Byte 21, for example, belongs to field 5 at position 21 - 20 = 1.
        auto& holder = pos < first.size() ? expected[0] : expected[5];
        (*holder)[pos < first.size() ? pos : pos - first.size()] ^= static_cast<std::uint8_t>(1u << bit);
        EXPECT_EQ(*got, expected) << "payload byte " << pos << " bit " << bit;
      } else if (!got.has_value()) {
        ++refused;
      } else {
        EXPECT_TRUE(fields_inside_payload(*got, payload.size())) << "index byte " << pos << " bit " << bit;
      }
    }
  }
  // The sweep reaches the refusals too, not only silent changes.
  EXPECT_GT(refused, 0u);

  // A cut file has its last four remaining bytes read as the index length, so it may be refused or
  // may open with other fields; both are accepted as long as no field reaches outside the payload.
  for (std::size_t len = 0; len < good.size(); ++len) {
    const auto got = read_fields(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)));
    if (got.has_value()) {
      EXPECT_TRUE(fields_inside_payload(*got, payload.size())) << "cut to " << len;
    }
  }
}

TEST(CompositeFile, WriteErrorIsReturnedByClose) {
  auto state = std::make_shared<SinkState>();
  // The 100 bytes stay in the buffer, so write_all succeeds; the sink's failure first shows when
  // close pushes them out, and close has to pass it on.
  state->fail_at = 5;
  CompositeWrite composite = CompositeWrite::wrap(testing::buffered_sink(state));
  ASSERT_TRUE(composite.for_field(Field(0)).write_all(Bytes(100, 7)).has_value());  // buffered
  const auto closed = std::move(composite).close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "disk full");
}

}  // namespace
}  // namespace tessary::composite
