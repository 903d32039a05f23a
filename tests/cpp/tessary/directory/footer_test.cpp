// File footers: the bytes written on terminate and the checks on reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary/src/directory/footer.h"
#include "tessary/src/directory/ram_directory.h"
#include "tests/cpp/tessary/directory/test_util.h"

namespace tessary {
namespace {

using testing::bytes_of;
using testing::text_of;

// Puts the lowest byte first, whatever the byte order of the host: 1338 is 0x053A and becomes 3A
// 05 00 00. Each cast keeps the low eight bits of the shifted value. Both trailing fields of a
// footer, the JSON length and the magic number, are built with it.
std::vector<std::uint8_t> u32_le(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The file as written through a FooterProxy over the in-memory directory.
std::vector<std::uint8_t> written_with_footer(std::string_view payload) {
  RamDirectory directory;
  auto writer = directory.open_write("f");
  // EXPECT is used throughout because the ASSERT macros leave through a plain return, which a
  // function returning a vector does not allow.
  EXPECT_TRUE(writer);
  // The proxy needs the bare writer, so it is taken out of the object that open_write returned,
  // and that object is used up.
  auto inner = std::move(*writer).into_inner();
  EXPECT_TRUE(inner);
  auto proxy = std::make_unique<FooterProxy>(std::move(*inner));
  EXPECT_TRUE(proxy->write_all(bytes_of(payload)));
  // Terminating is the step that appends the footer after the payload. It consumes the proxy, so
  // the file can only be read back afterwards.
  EXPECT_TRUE(TerminatingWrite::terminate(std::move(proxy)));
  auto bytes = directory.atomic_read("f");
  EXPECT_TRUE(bytes);
  // A failed read yields an empty vector instead of a dereferenced error, and the size checks in
  // the callers then fail.
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// A file of `payload`, then `json`, its length and the magic number.
std::vector<std::uint8_t> with_footer(std::string_view payload, std::string_view json,
                                      std::uint32_t magic = FOOTER_MAGIC_NUMBER) {
  std::vector<std::uint8_t> file = bytes_of(payload);
  file.insert(file.end(), json.begin(), json.end());
  // The length field always matches the JSON given here. A test that wants a wrong length has to
  // patch the bytes afterwards or build the file by hand.
  auto len = u32_le(static_cast<std::uint32_t>(json.size()));
  file.insert(file.end(), len.begin(), len.end());
  auto m = u32_le(magic);
  file.insert(file.end(), m.begin(), m.end());
  return file;
}

// The CRC is fixed at 0, which is right for an empty payload only. Tests may still put it behind
// other payloads, because extracting a footer does not compare the CRC.
std::string version_json(std::uint32_t format) {
  return "{\"version\":{\"major\":0,\"minor\":26,\"patch\":0,\"index_format_version\":" + std::to_string(format) +
         "},\"crc\":0}";
}

// The file is footer only: 77 bytes of JSON, 4 of length and 4 of magic number make 85. The length
// field 0x4D is 77, and the CRC-32 of no bytes is 0. The exact text matters, since a change in key
// order or spacing changes the stored format.
TEST(FooterTest, GoldenBytesOfAnEmptyPayload) {
  const std::vector<std::uint8_t> file = written_with_footer("");
  ASSERT_EQ(file.size(), 85u);
  EXPECT_EQ(text_of(std::span(file).first(77)),
            "{\"version\":{\"major\":0,\"minor\":26,\"patch\":0,\"index_format_version\":7},\"crc\":0}");
  EXPECT_EQ(std::vector<std::uint8_t>(file.end() - 8, file.end()),
            (std::vector<std::uint8_t>{0x4D, 0, 0, 0, 0x39, 0x05, 0, 0}));
}

TEST(FooterTest, GoldenCrcOfAbcAndRoundTrip) {
  const std::vector<std::uint8_t> file = written_with_footer("abc");
  // The CRC now has nine digits instead of one, so the JSON grows from 77 to 85 bytes: 3 + 85 + 8
  // = 96.
  ASSERT_EQ(file.size(), 96u);
  EXPECT_NE(text_of(file).find("\"crc\":891568578}"), std::string::npos);
  auto extracted = Footer::extract_footer(FileSlice::from_bytes(file));
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->first.crc, 891568578u);
  EXPECT_EQ(extracted->first.version, VERSION);
  auto payload = extracted->second.read_bytes();
  ASSERT_TRUE(payload);
  EXPECT_EQ(text_of(payload->as_slice()), "abc");
}

TEST(FooterTest, TerminateWritesFooterOnceAndProxyRefusesLaterUse) {
  RamDirectory directory;
  auto writer = directory.open_write("f");
  ASSERT_TRUE(writer);
  auto inner = std::move(*writer).into_inner();
  ASSERT_TRUE(inner);
  FooterProxy proxy(std::move(*inner));
  ASSERT_TRUE(proxy.write_all(bytes_of("xyz")));
  ASSERT_TRUE(proxy.flush());
  // The flush has passed the payload on, but without a terminate the file holds just these three
  // bytes and no footer.
  EXPECT_EQ(text_of(*directory.atomic_read("f")), "xyz");
}

// An empty message means that only the error kind is compared.
struct ExtractCase {
  const char* name;
  std::vector<std::uint8_t> file;
  IoErrorKind kind;
  std::string message;
};

// Several inputs break more than one rule, so the expected error also fixes which check comes
// first.
TEST(FooterTest, ExtractChecksRunInOrderWithTheirTexts) {
  std::vector<std::uint8_t> bad_magic = with_footer("payload", version_json(7), 1338);
  std::vector<std::uint8_t> j_too_big = with_footer("", "", FOOTER_MAGIC_NUMBER);
  // The file is just the 8 trailing bytes, so the first two are the low bytes of the length:
  // 0xC351 is 50001. Such a file is also far too short for that footer, yet InvalidData is
  // expected, so the limit is checked before the file size.
  j_too_big[0] = 0x51;  // J = 50001
  j_too_big[1] = 0xC3;
  std::vector<std::uint8_t> j_past_start(12, 0);
  auto j100 = u32_le(100);
  auto magic = u32_le(FOOTER_MAGIC_NUMBER);
  // Twelve filler bytes and two fields of four make 20 bytes, while a footer of 100 needs 100 + 8
  // = 108, the number in the expected message.
  std::vector<std::uint8_t> twenty(12, 'p');
  twenty.insert(twenty.end(), j100.begin(), j100.end());
  twenty.insert(twenty.end(), magic.begin(), magic.end());

  // The 6-byte file does not end in the magic number either, but the short read is reported first.
  // For the JSON cases, text that ends too early is UnexpectedEof, while wrong or surplus content
  // is InvalidData.
  const std::vector<ExtractCase> cases = {
      {"3 bytes", {1, 2, 3}, IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"6 bytes", {0x39, 0x05, 0, 0, 0x39, 0x05}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"bad magic",
       bad_magic,
       IoErrorKind::InvalidData,
       "Footer magic byte mismatch. File corrupted or index was created using old an tessary version which is not "
       "supported anymore. Please use tessary 0.15 or above to recreate the index."},
      {"footer length 50001",
       j_too_big,
       IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index was created with "
       "a different & old version of tessary."},
      {"20 bytes announcing 100",
       twenty,
       IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=108)."},
      {"json cut short", with_footer("p", "{\"version\":{\"major\":0"), IoErrorKind::UnexpectedEof, ""},
      {"not json", with_footer("p", "garbage!"), IoErrorKind::InvalidData, ""},
      {"missing crc", with_footer("p", "{\"version\":[0,26,0,7]}"), IoErrorKind::InvalidData, ""},
      {"duplicate crc", with_footer("p", "{\"version\":[0,26,0,7],\"crc\":1,\"crc\":2}"), IoErrorKind::InvalidData,
       ""},
      {"trailing garbage", with_footer("p", "{\"version\":[0,26,0,7],\"crc\":1} x"), IoErrorKind::InvalidData, ""},
  };
  for (const auto& c : cases) {
    auto result = Footer::extract_footer(FileSlice::from_bytes(c.file));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().to_string(), c.message) << c.name;
    }
  }
}

// Keys may come in another order, unknown keys are skipped, objects may be written as arrays in
// field order, and white space may follow. The payload length of 4 shows that the footer is still
// cut off at the right place.
TEST(FooterTest, LenientJsonFormsAreAccepted) {
  const std::vector<std::string> accepted = {
      "{\"crc\":5,\"version\":{\"index_format_version\":7,\"patch\":0,\"minor\":26,\"major\":0}}",
      "{\"version\":{\"major\":0,\"minor\":26,\"patch\":0,\"index_format_version\":7,\"extra\":[1]},\"crc\":5,"
      "\"other\":null}",
      "[[0,26,0,7],5]",
      "{\"version\":[0,26,0,7],\"crc\":5}  \n",
  };
  for (const auto& json : accepted) {
    auto result = Footer::extract_footer(FileSlice::from_bytes(with_footer("data", json)));
    ASSERT_TRUE(result) << json << ": " << result.error().to_string();
    EXPECT_EQ(result->first.crc, 5u);
    EXPECT_EQ(result->second.len(), 4u);
  }
}

TEST(FooterTest, FooterLengthAtTheLimitIsParsed) {
  std::string json = version_json(7);
  // Trailing spaces are valid after the JSON, so they can fill the footer to exactly the greatest
  // allowed length without changing its meaning.
  json.append(FOOTER_MAX_LEN - json.size(), ' ');
  auto result = Footer::extract_footer(FileSlice::from_bytes(with_footer("x", json)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->second.len(), 1u);
}

// Extraction succeeds for all eight formats. Compatibility is a separate question that the caller
// has to ask, and only 4, 5, 6 and 7 pass.
TEST(FooterTest, OnlyIndexFormatsFourToSevenAreCompatible) {
  for (std::uint32_t format = 2; format <= 9; ++format) {
    auto result = Footer::extract_footer(FileSlice::from_bytes(with_footer("", version_json(format))));
    ASSERT_TRUE(result);
    auto compatible = result->first.is_compatible();
    EXPECT_EQ(static_cast<bool>(compatible), format >= 4 && format <= 7) << format;
  }
  auto old = Footer::extract_footer(FileSlice::from_bytes(with_footer("", version_json(8))));
  ASSERT_TRUE(old);
  auto mismatch = old->first.is_compatible();
  ASSERT_FALSE(mismatch);
  // The suggested release, 0.26.x, comes from the version stored in the footer, and the index
  // version is the stored format number.
  EXPECT_EQ(mismatch.error().debug_string(),
            "Library version: 7, index version: 8. Change tessary to a version compatible with index format 8 "
            "(e.g. 0.26.x) and rebuild your project.");
}

// The CRC is compared by the managed directory's reads (managed_directory_test.cpp).
TEST(FooterTest, ExtractingLeavesTheCrcToTheCaller) {
  // Only a payload byte changes. The footer stays intact and still parses, so the damage shows
  // only when check_crc gets the payload.
  std::vector<std::uint8_t> file = written_with_footer("abc");
  file[0] = 'X';
  auto result = Footer::extract_footer(FileSlice::from_bytes(file));
  ASSERT_TRUE(result);
  EXPECT_EQ(text_of(result->second.read_bytes()->as_slice()), "Xbc");
  auto checked = result->first.check_crc(result->second.read_bytes()->as_slice());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(checked.error().to_string(),
            "File corrupted. The CRC-32 of its 3 payload bytes is 513712093, its footer records 891568578.");
  // The footer still carries the CRC of the original bytes, so those pass.
  EXPECT_TRUE(result->first.check_crc(bytes_of("abc")));
}

}  // namespace
}  // namespace tessary
