/*
 * Checks how index metadata is written to and read from meta.json. The write side goes through
 * save_metas, save_new_metas and serialize_index_meta against a RAM or memory-mapped directory,
 * and the stored text is compared piece by piece or with a golden string. The read side feeds
 * hand-written or altered JSON to parse_index_meta or load_metas and checks the parsed values or
 * the error. Most cases sit in tables whose row name is added to the failure output.
 * RecordingDirectory wraps a RAM directory to show the order of syncs and writes and to make
 * either one fail. The last test damages a real file byte by byte to pin down which kind of error
 * a reader may return.
 */
#include "tessary/src/index/index_meta.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/common/debug_format.h"
#include "tessary/src/directory/mmap_directory.h"
#include "tessary/src/directory/ram_directory.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/support/text_index_meta.h"

namespace tessary {
namespace {

using quorvex::test_support::TempDir;

// Returns a view, not a copy, so the text must outlive the call that uses the span. A string
// literal passed here becomes a string_view by its terminating zero, so a literal with an embedded
// zero byte would be cut short at it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The text index's schema: "id" (raw, basic, stored) then "text" (default,
// positions, not stored).
Schema text_index_schema() {
  SchemaBuilder builder;
  builder.add_text_field(
      "id", TextOptions().set_indexing_options(
                TextFieldIndexing().set_tokenizer("raw").set_index_option(IndexRecordOption::Basic)) |
                STORED);
  builder.add_text_field("text", TextOptions().set_indexing_options(
                                     TextFieldIndexing().set_tokenizer("default").set_index_option(
                                         IndexRecordOption::WithFreqsAndPositions)));
  return std::move(builder).build();
}

constexpr std::string_view kNewIndexMetaJson = quorvex::test_support::NEW_TEXT_INDEX_META_JSON;

// One test body over both directory backends.
class MetaOnEveryDirectory : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the backend: false gives the RAM directory, true the memory-mapped one on
  // the temporary folder. A fatal assertion here makes googletest skip the test body, so no body
  // runs with a null directory_.
  void SetUp() override {
    if (GetParam()) {
      auto dir = MmapDirectory::open(temp_.path());
      ASSERT_TRUE(dir);
      directory_ = std::make_unique<MmapDirectory>(std::move(*dir));
    } else {
      directory_ = std::make_unique<RamDirectory>();
    }
  }

  // Uses EXPECT rather than ASSERT because googletest's fatal assertions need a function that
  // returns void. After a failed read it returns an empty string, so the caller's comparison fails
  // as well instead of dereferencing an error.
  std::string read_meta() const {
    const auto bytes = directory_->atomic_read(META_FILEPATH);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // Members are destroyed in reverse order of declaration, so directory_ goes first and the
  // temporary folder object outlives the directory opened on its path. Keep this order.
  TempDir temp_;
  std::unique_ptr<Directory> directory_;
};

// Compares the whole stored text, so a change in member order, spacing or default settings shows
// up here. The second half loads the same file and expects the state of a new index: no segments,
// opstamp 0 and no payload.
TEST_P(MetaOnEveryDirectory, NewIndexGolden) {
  ASSERT_TRUE(save_new_metas(text_index_schema(), IndexSettings(), *directory_));
  EXPECT_EQ(read_meta(), kNewIndexMetaJson);

  const SegmentMetaInventory inventory;
  const auto meta = load_metas(*directory_, inventory);
  ASSERT_TRUE(meta) << meta.error().to_string();
  EXPECT_EQ(meta->schema, text_index_schema());
  EXPECT_EQ(meta->index_settings, IndexSettings());
  EXPECT_TRUE(meta->segments.empty());
  EXPECT_EQ(meta->opstamp, 0u);
  EXPECT_FALSE(meta->payload);
}

TEST_P(MetaOnEveryDirectory, CommitRoundTrip) {
  const SegmentMetaInventory inventory;
  IndexMeta meta = IndexMeta::with_schema(text_index_schema());
  // These three settings are set away from the values an absent member falls back to (lz4, true,
  // 16384), so a setting dropped on write or ignored on read can't pass unnoticed.
  meta.index_settings.docstore_compress_dedicated_thread = false;
  meta.index_settings.docstore_compression = Compressor::None;
  meta.index_settings.docstore_blocksize = 1u << 20;
  // The id has 16 bytes, all zero but the last, which gives a fixed text ending in 000000000001
  // that the search below can match exactly.
  SegmentId::Bytes raw{};
  raw[15] = 1;
  // 4294967295 is the largest u32, the upper limit for max_doc. with_delete_meta takes the number
  // of deleted documents first and the opstamp second, as the expected JSON below shows with 3 and
  // 41.
  meta.segments.push_back(inventory.new_segment_meta(SegmentId(raw), 4294967295u).with_delete_meta(3, 41));
  meta.segments.push_back(inventory.new_segment_meta(SegmentId::generate_random(), 2));
  // The largest u64. It has to be written and read as an integer: a double can't hold it and would
  // round it up to 18446744073709551616.
  meta.opstamp = 18446744073709551615u;
  // The quotes and the line feed must be escaped in the JSON string; the tail searched for below
  // spells out the escaped form.
  meta.payload = "commit \"one\"\n";
  ASSERT_TRUE(save_metas(meta, *directory_));

  const std::string text = read_meta();
  // The searches include line breaks and indentation, so they fix the layout as well as the
  // values. The block size 1u << 20 appears as 1048576.
  EXPECT_NE(text.find(R"("index_settings": {
    "docstore_compression": "none",
    "docstore_compress_dedicated_thread": false,
    "docstore_blocksize": 1048576
  },)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({
      "segment_id": "00000000-0000-0000-0000-000000000001",
      "max_doc": 4294967295,
      "deletes": {
        "num_deleted_docs": 3,
        "opstamp": 41
      }
    },)"),
            std::string::npos)
      << text;
  // The second segment has no deletes, and the writer stores that as an explicit null rather than
  // leaving the member out.
  EXPECT_NE(text.find(R"("deletes": null)"), std::string::npos);
  // The search stops before the checksum's digits, because the second segment's random id makes
  // them differ from run to run.
  const std::string tail = "  \"opstamp\": 18446744073709551615,\n  \"payload\": \"commit \\\"one\\\"\\n\",\n  \"crc\": ";
  EXPECT_NE(text.find(tail), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n}\n")) << text;

  // A fresh inventory, apart from the one that built the segments, so that the count checked
  // further down comes from loading alone.
  const SegmentMetaInventory reader_inventory;
  const auto back = load_metas(*directory_, reader_inventory);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->index_settings, meta.index_settings);
  EXPECT_EQ(back->segments, meta.segments);
  EXPECT_EQ(back->opstamp, meta.opstamp);
  EXPECT_EQ(back->payload, meta.payload);
  // Loading registers every segment in the inventory handed in.
  EXPECT_EQ(reader_inventory.all().size(), 2u);
  // Writing what was read gives the same text.
  ASSERT_TRUE(save_metas(*back, *directory_));
  EXPECT_EQ(read_meta(), text);
}

// A missing file must stay distinguishable from a damaged one: it is reported as OpenReadError
// with the does-not-exist case, not as DataCorruption.
TEST_P(MetaOnEveryDirectory, MissingFileIsOpenReadError) {
  const auto meta = load_metas(*directory_, SegmentMetaInventory());
  ASSERT_FALSE(meta);
  ASSERT_EQ(meta.error().kind(), TessaryError::Kind::OpenReadError);
  EXPECT_TRUE(is_file_does_not_exist(*meta.error().open_read_error()));
}

TEST_P(MetaOnEveryDirectory, CorruptFilesAreDataCorruption) {
  // The byte 0xff can't occur in valid UTF-8. The text is also not valid JSON, so the comment
  // expected below shows that the encoding is checked before the parser gets to complain.
  ASSERT_TRUE(directory_->atomic_write(META_FILEPATH, bytes_of("{\"segments\": \xff}")));
  auto meta = load_metas(*directory_, SegmentMetaInventory());
  ASSERT_FALSE(meta);
  ASSERT_EQ(meta.error().kind(), TessaryError::Kind::DataCorruption);
  EXPECT_EQ(meta.error().data_corruption()->filepath(), "meta.json");
  EXPECT_EQ(meta.error().data_corruption()->comment(), "Meta file does not contain valid utf8 file.");

  // A missing member is noticed only when the object closes, so the error points at the closing
  // brace: fourth line, first column. The comment then quotes the content in debug form.
  const std::string text = "{\n  \"segments\": [],\n  \"schema\": []\n}\n";
  ASSERT_TRUE(directory_->atomic_write(META_FILEPATH, bytes_of(text)));
  meta = load_metas(*directory_, SegmentMetaInventory());
  ASSERT_FALSE(meta);
  ASSERT_EQ(meta.error().kind(), TessaryError::Kind::DataCorruption);
  EXPECT_EQ(meta.error().data_corruption()->filepath(), "meta.json");
  EXPECT_EQ(meta.error().data_corruption()->comment(),
            "Meta file cannot be deserialized. Error(\"missing field `opstamp`\", line: 4, column: 1). Content: " +
                quorvex::debug_str(text));
}

// Runs the suite once per backend. The lambda turns the bool into the suffix of the test name, so
// a failure tells which directory it came from.
INSTANTIATE_TEST_SUITE_P(Backends, MetaOnEveryDirectory, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mmap" : "Ram"; });

// The smallest schema the tests load with a field in it: one text field with only "stored" given.
// LenientForms relies on it holding exactly one field.
constexpr const char* kSchema = R"([{"name": "id", "type": "text", "options": {"stored": true}}])";
// Written in lower case with hyphens because LenientForms compares it with the result of
// hyphenated(), whichever spelling of the id the row used.
constexpr const char* kId = "00112233-4455-6677-8899-aabbccddeeff";

// Builds a one-line document with opstamp 7. `segments` must be a complete JSON array, while
// `extra` goes in just before the closing brace and must therefore start with its own comma, as in
// `, "payload": null`.
std::string meta_with(std::string_view segments, std::string_view extra = "") {
  return "{\"segments\": " + std::string(segments) + ", \"schema\": " + kSchema + ", \"opstamp\": 7" +
         std::string(extra) + "}";
}

// Lists the input forms the parser accepts beyond what the writer produces. Structs may also come
// as arrays, with values in field order: the deletes [2, 9] mean 2 deleted documents at opstamp 9.
// In object form the order is free, so {"opstamp": 3, "num_deleted_docs": 5} gives DeleteMeta{5,
// 3}. That row also shows that the deleted count may equal max_doc, which is 5 here.
TEST(LoadMetas, LenientForms) {
  // Makes a segments array with a single segment whose max_doc is 5. As with meta_with, `rest`
  // needs a leading comma.
  const auto segment = [](std::string_view id, std::string_view rest = "") {
    return "[{\"segment_id\": \"" + std::string(id) + "\", \"max_doc\": 5" + std::string(rest) + "}]";
  };
  // The expected columns differ only where a row is about them; id, max_doc, opstamp and field
  // count are the same for all rows and checked in the loop. A settings array may be short:
  // ["none"] sets the compression and leaves true and 16384 for the other two. The top-level array
  // holds segments, settings, schema, opstamp and payload in that order.
  const struct {
    const char* name;
    std::string text;
    IndexSettings settings;
    std::optional<DeleteMeta> deletes;
    std::optional<std::string> payload;
  } rows[] = {
      {"no settings", meta_with(segment(kId)), IndexSettings(), std::nullopt, std::nullopt},
      {"empty settings", meta_with(segment(kId), R"(, "index_settings": {})"), IndexSettings(), std::nullopt,
       std::nullopt},
      {"one setting", meta_with(segment(kId), R"(, "index_settings": {"docstore_compress_dedicated_thread": false})"),
       IndexSettings{Compressor::Lz4, false, 16384}, std::nullopt, std::nullopt},
      {"settings array", meta_with(segment(kId), R"(, "index_settings": ["none"])"),
       IndexSettings{Compressor::None, true, 16384}, std::nullopt, std::nullopt},
      {"settings full array", meta_with(segment(kId), R"(, "index_settings": ["lz4", false, 4096])"),
       IndexSettings{Compressor::Lz4, false, 4096}, std::nullopt, std::nullopt},
      {"32 digits upper", meta_with(segment("00112233445566778899AABBCCDDEEFF")), IndexSettings(), std::nullopt,
       std::nullopt},
      {"braced", meta_with(segment("{00112233-4455-6677-8899-aabbccddeeff}")), IndexSettings(), std::nullopt,
       std::nullopt},
      {"urn", meta_with(segment("urn:uuid:00112233-4455-6677-8899-AABBCCDDEEFF")), IndexSettings(), std::nullopt,
       std::nullopt},
      {"deletes null", meta_with(segment(kId, R"(, "deletes": null)")), IndexSettings(), std::nullopt, std::nullopt},
      {"deletes", meta_with(segment(kId, R"(, "deletes": {"opstamp": 3, "num_deleted_docs": 5})")), IndexSettings(),
       DeleteMeta{5, 3}, std::nullopt},
      {"deletes array", meta_with(segment(kId, R"(, "deletes": [2, 9])")), IndexSettings(), DeleteMeta{2, 9},
       std::nullopt},
      {"segment array", meta_with(std::string("[[\"") + kId + "\", 5, null]]"), IndexSettings(), std::nullopt,
       std::nullopt},
      {"unknown members",
       meta_with(segment(kId, R"(, "x": {"deep": [1, 2]}, "deletes": {"num_deleted_docs": 1, "opstamp": 2, "y": 0})"),
                 R"(, "other": null, "index_settings": {"future": true})"),
       IndexSettings(), DeleteMeta{1, 2}, std::nullopt},
      {"payload null", meta_with(segment(kId), R"(, "payload": null)"), IndexSettings(), std::nullopt, std::nullopt},
      {"payload", meta_with(segment(kId), R"(, "payload": "p")"), IndexSettings(), std::nullopt, "p"},
      {"trailing white space", meta_with(segment(kId)) + " \t\r\n\n", IndexSettings(), std::nullopt, std::nullopt},
      {"top-level array", std::string("[[{\"segment_id\": \"") + kId + "\", \"max_doc\": 5}], {}, " + kSchema +
                              ", 7, null]",
       IndexSettings(), std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls the parser directly, without a directory or an inventory, so these rows test the JSON
    // forms alone.
    const auto parsed = parse_index_meta(row.text);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->index_settings, row.settings);
    // Fatal, because the lines below index the first segment and would read past the end of an
    // empty vector.
    ASSERT_EQ(parsed->segments.size(), 1u);
    EXPECT_EQ(parsed->segments[0].segment_id.hyphenated(), kId);
    EXPECT_EQ(parsed->segments[0].max_doc, 5u);
    EXPECT_EQ(parsed->segments[0].deletes, row.deletes);
    EXPECT_EQ(parsed->opstamp, 7u);
    EXPECT_EQ(parsed->payload, row.payload);
    EXPECT_EQ(parsed->schema.num_fields(), 1u);
  }
}

// Lists inputs the parser must refuse, mostly with the exact message. Array forms are stricter
// than objects about optional values: a segment array of 2 values or a top-level array of 4 is
// refused, although deletes and payload may be left out of an object. Number limits are tried one
// step too far: 4294967296 for a u32, -1 for a u64, and 4 deleted documents with max_doc 3.
TEST(LoadMetas, RefusedForms) {
  // Wraps the members of one segment object in braces and an array, so a row only spells out what
  // is inside.
  const auto one = [](std::string_view body) { return meta_with("[{" + std::string(body) + "}]"); };
  const std::string good_id = std::string("\"segment_id\": \"") + kId + "\"";
  // The "zstd with level" row uses the raw string delimiter x because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  const struct {
    const char* name;
    std::string text;
    // Null where the wording isn't fixed; such a row is then only checked for being refused and
    // for carrying a line number.
    const char* message;
  } rows[] = {
      {"missing segments", R"({"schema": [], "opstamp": 1})", "missing field `segments`"},
      {"missing schema", R"({"segments": [], "opstamp": 1})", "missing field `schema`"},
      {"missing opstamp", R"({"segments": [], "schema": []})", "missing field `opstamp`"},
      {"duplicate opstamp", meta_with("[]", R"(, "opstamp": 8)"), "duplicate field `opstamp`"},
      {"duplicate in settings",
       meta_with("[]", R"(, "index_settings": {"docstore_blocksize": 1, "docstore_blocksize": 2})"),
       "duplicate field `docstore_blocksize`"},
      {"not an object", "5", "invalid type: integer `5`, expected struct UntrackedIndexMeta"},
      {"settings not an object", meta_with("[]", R"(, "index_settings": true)"),
       "invalid type: boolean `true`, expected struct IndexSettings"},
      {"segment not an object", meta_with("[1]"), "invalid type: integer `1`, expected struct InnerSegmentMeta"},
      {"deletes not an object", one(good_id + R"(, "max_doc": 1, "deletes": "x")"),
       "invalid type: string \"x\", expected struct DeleteMeta"},
      {"deletes without opstamp", one(good_id + R"(, "max_doc": 1, "deletes": {"num_deleted_docs": 1})"),
       "missing field `opstamp`"},
      {"segment without max_doc", one(good_id), "missing field `max_doc`"},
      {"segment array too short", meta_with(std::string("[[\"") + kId + "\", 5]]"),
       "invalid length 2, expected struct InnerSegmentMeta with 3 elements"},
      {"top-level array too short", "[[], {}, [], 1]",
       "invalid length 4, expected struct UntrackedIndexMeta with 5 elements"},
      {"bad uuid", one(R"("segment_id": "0011", "max_doc": 1)"),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
      {"zstd", meta_with("[]", R"(, "index_settings": {"docstore_compression": "zstd"})"),
       "unsupported variant `zstd`, please enable Tessary's `zstd-compression` feature"},
      {"zstd with level", meta_with("[]", R"x(, "index_settings": {"docstore_compression": "zstd(compression_level=5)"})x"),
       "unsupported variant `zstd`, please enable Tessary's `zstd-compression` feature"},
      {"upper-case LZ4", meta_with("[]", R"(, "index_settings": {"docstore_compression": "LZ4"})"),
       "unknown variant `LZ4`, expected one of `none`, `lz4`"},
      {"brotli", meta_with("[]", R"(, "index_settings": {"docstore_compression": "brotli"})"),
       "unknown variant `brotli`, expected one of `none`, `lz4`"},
      {"max_doc above u32", one(good_id + R"(, "max_doc": 4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative opstamp", R"({"segments": [], "schema": [], "opstamp": -1})",
       "invalid value: integer `-1`, expected u64"},
      {"opstamp above u64", R"({"segments": [], "schema": [], "opstamp": 18446744073709551616})", nullptr},
      {"deleted above max_doc",
       one(good_id + R"(, "max_doc": 3, "deletes": {"num_deleted_docs": 4, "opstamp": 1})"),
       "num_deleted_docs 4 is greater than max_doc 3"},
      {"trailing garbage", meta_with("[]") + " x", nullptr},
      {"second value", meta_with("[]") + meta_with("[]"), nullptr},
      {"schema error", R"({"segments": [], "schema": [{"name": "a", "type": "text"}], "opstamp": 1})",
       "missing field `options`"},
      {"payload not a string", meta_with("[]", R"(, "payload": 5)"), "invalid type: integer `5`, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parse_index_meta(row.text);
    ASSERT_FALSE(parsed);
    if (row.message != nullptr) {
      EXPECT_EQ(parsed.error().message(), row.message);
    }
    // Lines count from 1, so 0 would mean that the error came without a position. Errors about
    // values, such as too many deleted documents, need one too.
    EXPECT_GT(parsed.error().line(), 0u);
  }
}

// Every refused form reaches the caller of load_metas as DataCorruption of
// meta.json, never as a crash or another kind.
TEST(LoadMetas, DeletedAboveMaxDocIsCorruption) {
  RamDirectory directory;
  // Even an empty segment is checked: one deleted document is more than its max_doc of 0.
  const std::string text = meta_with(std::string("[{\"segment_id\": \"") + kId +
                                     R"(", "max_doc": 0, "deletes": {"num_deleted_docs": 1, "opstamp": 1}}])");
  ASSERT_TRUE(directory.atomic_write(META_FILEPATH, bytes_of(text)));
  const auto meta = load_metas(directory, SegmentMetaInventory());
  ASSERT_FALSE(meta);
  ASSERT_EQ(meta.error().kind(), TessaryError::Kind::DataCorruption);
  // Compares only the start, up to the column number, so the test fixes the message and the line
  // but not the exact column or the quoted content.
  EXPECT_TRUE(meta.error().data_corruption()->comment().starts_with(
      "Meta file cannot be deserialized. Error(\"num_deleted_docs 1 is greater than max_doc 0\", line: 1, column: "));
}

// The checksum member: any change to the text it covers, or to the member
// itself, is corruption of meta.json; a text without it reads as before.
TEST(LoadMetas, ChecksumTable) {
  // One serialized text serves as the base for the rows, each of which alters it in one way. Going
  // through serialize_index_meta gives the text with its checksum and without a directory.
  const SegmentMetaInventory inventory;
  IndexMeta meta = IndexMeta::with_schema(text_index_schema());
  meta.segments.push_back(inventory.new_segment_meta(SegmentId::generate_random(), 12).with_delete_meta(3, 41));
  meta.opstamp = 44;
  const auto serialized = serialize_index_meta(meta);
  ASSERT_TRUE(serialized);
  const std::string good = *serialized;
  // Position of the comma before the checksum member. Cutting here and adding a line feed, a
  // closing brace and a final line feed gives a well-formed text without a checksum.
  const std::size_t crc_at = good.rfind(",\n  \"crc\": ");
  ASSERT_NE(crc_at, std::string::npos);
  // Replaces the first match only and reports a failure if there is none, since an unchanged text
  // would load and hide that the row tests nothing. For the indentation row the first match is the
  // opstamp inside the segment's deletes, which comes before the top-level one.
  const auto changed = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  std::string changed_crc = good;
  // The text ends in a digit, a line feed, a brace and a line feed, so the last digit is the
  // fourth character from the end. Turning 0 into 1 and any other digit into 0 always changes the
  // number and keeps it within a u32, so the row reaches the comparison and not the range check.
  char& last_digit = changed_crc[good.size() - 4];
  last_digit = last_digit == '0' ? '1' : '0';
  // A count of 2 is still valid for max_doc 12, and a tab instead of a space doesn't alter the
  // JSON value, so only the checksum can catch those two rows. With a checksum the text must end
  // right after its brace and line feed: one more line feed is refused, though LenientForms
  // accepts trailing white space without a checksum. The cut-off row keeps the 11 characters of
  // the member's start and two more.
  struct Row {
    const char* name;
    std::string text;
    const char* comment;  // the start of the DataCorruption comment; null: loads
  } rows[] = {
      {"as written", good, nullptr},
      {"without the member", good.substr(0, crc_at) + "\n}\n", nullptr},
      {"deleted count changed", changed("\"num_deleted_docs\": 3", "\"num_deleted_docs\": 2"),
       "Meta file checksum mismatch: the content's CRC-32 is "},
      {"indentation changed", changed("  \"opstamp\"", " \t\"opstamp\""), "Meta file checksum mismatch"},
      {"checksum changed", changed_crc, "Meta file checksum mismatch"},
      {"checksum above u32", good.substr(0, crc_at) + ",\n  \"crc\": 4294967296\n}\n",
       "Meta file checksum is not a u32 closing the file"},
      {"text after the checksum", good + "\n", "Meta file checksum is not a u32 closing the file"},
      {"checksum cut off", good.substr(0, crc_at + 13), "Meta file checksum is not a u32 closing the file"},
  };
  for (const Row& row : rows) {
    RamDirectory directory;
    ASSERT_TRUE(directory.atomic_write(META_FILEPATH, bytes_of(row.text)));
    const auto loaded = load_metas(directory, SegmentMetaInventory());
    if (row.comment == nullptr) {
      ASSERT_TRUE(loaded) << row.name << ": " << loaded.error().to_string();
      EXPECT_EQ(loaded->segments, meta.segments) << row.name;
      EXPECT_EQ(loaded->opstamp, 44u) << row.name;
      continue;
    }
    ASSERT_FALSE(loaded) << row.name;
    ASSERT_EQ(loaded.error().kind(), TessaryError::Kind::DataCorruption) << row.name;
    EXPECT_EQ(loaded.error().data_corruption()->filepath(), std::optional<std::string>(META_FILEPATH)) << row.name;
    EXPECT_TRUE(loaded.error().data_corruption()->comment().starts_with(row.comment))
        << row.name << ": " << loaded.error().data_corruption()->comment();
  }
}

// Forwards to a RAM directory and records the calls that make meta.json
// durable; `fail_sync` and `fail_write` make those calls fail.
class RecordingDirectory final : public Directory {
 public:
  RecordingDirectory() : inner_(std::make_shared<RamDirectory>()), calls_(std::make_shared<std::vector<std::string>>()) {}

  // Hands out a modifiable reference from a const method so that tests can clear the log between
  // steps. The log sits behind a pointer, which also lets the const overrides below append to it.
  std::vector<std::string>& calls() const { return *calls_; }
  bool fail_sync = false;
  bool fail_write = false;

  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<RecordingDirectory>(*this); }
  std::string fmt() const override { return "RecordingDirectory"; }
  quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override {
    return inner_->get_file_handle(path);
  }
  quorvex::Result<void, DeleteError> delete_file(const std::string& path) const override {
    return inner_->delete_file(path);
  }
  quorvex::Result<bool, OpenReadError> exists(const std::string& path) const override { return inner_->exists(path); }
  quorvex::Result<WritePtr, OpenWriteError> open_write(const std::string& path) const override {
    return inner_->open_write(path);
  }
  quorvex::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::string& path) const override {
    return inner_->atomic_read(path);
  }
  IoResult<void> atomic_write(const std::string& path, std::span<const std::uint8_t> bytes) const override {
    // Logged before the failure check, so a refused write still appears in the log. With
    // fail_write set the inner directory is never reached and its content stays as it was.
    calls_->push_back("atomic_write " + path);
    if (fail_write) return quorvex::make_error(IoError(IoErrorKind::Other, "disk full"));
    return inner_->atomic_write(path, bytes);
  }
  IoResult<void> sync_directory() const override {
    // As with the write, the attempt is logged even when it is made to fail.
    calls_->push_back("sync_directory");
    if (fail_sync) return quorvex::make_error(IoError(IoErrorKind::PermissionDenied, "no sync"));
    return inner_->sync_directory();
  }
  quorvex::Result<WatchHandle, TessaryError> watch(WatchCallback callback) const override {
    return inner_->watch(std::move(callback));
  }

 private:
  std::shared_ptr<RamDirectory> inner_;
  std::shared_ptr<std::vector<std::string>> calls_;
};

// Both functions sync the directory before replacing meta.json, so that files created earlier are
// durable before a new meta.json can refer to them. save_new_metas syncs once more after the
// write; save_metas does not, and the exact lists below would fail if either changed.
TEST(SaveMetas, SyncsBeforeAndAfterTheReplacement) {
  RecordingDirectory directory;
  ASSERT_TRUE(save_metas(IndexMeta::with_schema(Schema()), directory));
  EXPECT_EQ(directory.calls(), (std::vector<std::string>{"sync_directory", "atomic_write meta.json"}));

  // The log grows across calls, so it is emptied to compare the second save by itself.
  directory.calls().clear();
  ASSERT_TRUE(save_new_metas(Schema(), IndexSettings(), directory));
  EXPECT_EQ(directory.calls(),
            (std::vector<std::string>{"sync_directory", "atomic_write meta.json", "sync_directory"}));
}

// Makes the sync and then the write fail, and expects the directory's own message to reach the
// caller inside an IoError in both cases.
TEST(SaveMetas, DirectoryFailuresAreIoErrors) {
  RecordingDirectory directory;
  directory.fail_sync = true;
  auto saved = save_metas(IndexMeta::with_schema(Schema()), directory);
  ASSERT_FALSE(saved);
  ASSERT_EQ(saved.error().kind(), TessaryError::Kind::IoError);
  EXPECT_EQ((*saved.error().io_error())->message(), "no sync");
  // Nothing is written when the sync before it failed.
  EXPECT_EQ(directory.calls(), std::vector<std::string>{"sync_directory"});
  EXPECT_FALSE(directory.exists(META_FILEPATH).value());

  // The sync has to succeed now, otherwise save_new_metas would stop there and never get to the
  // failing write.
  directory.fail_sync = false;
  directory.fail_write = true;
  saved = save_new_metas(Schema(), IndexSettings(), directory);
  ASSERT_FALSE(saved);
  ASSERT_EQ(saved.error().kind(), TessaryError::Kind::IoError);
  EXPECT_EQ((*saved.error().io_error())->message(), "disk full");
}

// A payload that can't be stored as UTF-8 is refused on saving, before meta.json exists. The error
// kind is IoError here, whereas the same fault found in a file on loading is DataCorruption.
TEST(SaveMetas, RefusesTextThatIsNotUtf8) {
  RamDirectory directory;
  IndexMeta meta = IndexMeta::with_schema(Schema());
  meta.payload = "\xff";
  const auto saved = save_metas(meta, directory);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), TessaryError::Kind::IoError);
  EXPECT_FALSE(directory.exists(META_FILEPATH).value());
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Damaged copies of a real meta.json (every truncation, and each byte
// replaced by a few others) must load or fail as DataCorruption of
// meta.json: never a crash, never another kind of error.
TEST(LoadMetas, DamagedFilesNeverCrash) {
  // The file is written once, and its bytes are copied out so that each damaged version starts
  // from the same intact content. The segment with deletes and the payload bring the optional
  // parts of the format under test too.
  RamDirectory source;
  const SegmentMetaInventory inventory;
  IndexMeta meta = IndexMeta::with_schema(text_index_schema());
  meta.segments.push_back(inventory.new_segment_meta(SegmentId::generate_random(), 9).with_delete_meta(2, 4));
  meta.payload = "p";
  ASSERT_TRUE(save_metas(meta, source));
  const auto original = source.atomic_read(META_FILEPATH).value();

  // Each call uses a fresh directory and inventory, so nothing carries over between versions. A
  // fatal assertion leaves only this lambda, so the loops go on to the remaining versions after a
  // failure.
  const auto check = [](std::span<const std::uint8_t> bytes) {
    RamDirectory directory;
    ASSERT_TRUE(directory.atomic_write(META_FILEPATH, bytes));
    const auto loaded = load_metas(directory, SegmentMetaInventory());
    // Loading is a valid outcome, since some replacements change nothing: putting a quote where a
    // quote already stood gives back the original file.
    if (loaded) return;
    ASSERT_EQ(loaded.error().kind(), TessaryError::Kind::DataCorruption);
    EXPECT_EQ(loaded.error().data_corruption()->filepath(), "meta.json");
  };
  // Starts at length 0, the empty file, and stops one byte short of the full text.
  for (std::size_t len = 0; len < original.size(); ++len) {
    check(std::span<const std::uint8_t>(original).first(len));
  }
  for (std::size_t i = 0; i < original.size(); ++i) {
    // The replacements aim at different layers: a digit alters numbers, the quote and the brace
    // break the JSON structure, 0x00 is a control character, and 0xC3 opens a two-byte UTF-8
    // sequence that the ASCII byte after it doesn't complete. A file of 400 bytes would give 2000
    // versions here.
    for (const std::uint8_t replacement : {std::uint8_t{'9'}, std::uint8_t{'"'}, std::uint8_t{'}'},
                                           std::uint8_t{0x00}, std::uint8_t{0xC3}}) {
      std::vector<std::uint8_t> damaged = original;
      damaged[i] = replacement;
      check(damaged);
    }
  }
}

}  // namespace
}  // namespace tessary
