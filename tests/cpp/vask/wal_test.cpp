/*
 * Exercises the log on three levels: the payload encoders and their parsers, the scan done when a
 * log is opened or read back, and the log's state after truncations, cuts and injected I/O
 * failures. Log images are put together by hand with entry_bytes and concat, written into a
 * temporary directory and opened with Wal::open, which lets a test present torn, foreign or
 * damaged bytes. The results are then compared through the entry count, the next timestamp, the
 * file length and entries_after_checkpoint. Failures come from a fault hook held by a FaultScope,
 * and the calls made after the scope check how the log recovers.
 */
#include <gmock/gmock.h>
#include <set>
#include <gtest/gtest.h>

#include "tests/cpp/vask/vask_test_util.h"

namespace quorvex::vask {
namespace {

using testing::Bytes;
using testing::TempDir;

// Builds one entry by hand: a 20-byte header with the type at byte 0, the timestamp at 4, the
// payload length at 12 and the payload's CRC at 16, all little-endian, then the payload. Bytes 1
// to 3 stay zero. Passing len or crc puts a false value in the header while the payload stays as
// given, which is how the tests make oversized lengths and bad checksums.
Bytes entry_bytes(std::uint8_t type, std::uint64_t ts, const Bytes& payload, std::optional<std::uint32_t> len = {},
                  std::optional<std::uint32_t> crc = {}) {
  Bytes out(20, 0);
  out[0] = type;
  put_le64(out.data() + 4, ts);
  put_le32(out.data() + 12, len.value_or(static_cast<std::uint32_t>(payload.size())));
  put_le32(out.data() + 16, crc.value_or(crc32_of(payload)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Joins the parts in the order given with nothing between them, as entries lie in the log.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Pins the on-disk bytes of an insert without text, so a change of layout fails here even if
// writer and parser still agree with each other.
TEST(WalEntryGolden, FirstInsertIs49Bytes) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  ASSERT_OK(vf->log_insert("a", std::vector<float>{1.0f, 2.0f}, Json::parse(R"({"k":1})")));
  ASSERT_OK(vf->sync());
  const Bytes log = testing::read_file(dir / "db.wal");
  // The 29 bytes are the id length (4), the id (1), the flags byte (1, zero here), the vector
  // count (4), two floats (8), the metadata length (4) and the metadata (7). With the 20-byte
  // header that makes 49.
  const Bytes payload = {0x01, 0x00, 0x00, 0x00, 0x61, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00,
                         0x00, 0x00, 0x40, 0x07, 0x00, 0x00, 0x00, '{',  '"',  'k',  '"',  ':',  '1',  '}'};
  ASSERT_EQ(log.size(), 49u);
  EXPECT_EQ(log, entry_bytes(1, 0, payload));
  EXPECT_EQ(testing::le32(log, 12), 29u);
  EXPECT_EQ(vf->wal_len(), 1u);
  // The first entry of a new log takes timestamp 0, so the next one is 1.
  EXPECT_EQ(vf->wal().next_timestamp(), 1u);
}

// The flags byte after the id says the write carried a text, which follows
// the metadata; docs/format/wal.md shows these bytes.
TEST(WalEntryGolden, InsertWithTextIs55Bytes) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  ASSERT_OK(vf->log_insert("a", std::vector<float>{1.0f, 2.0f}, Json::parse(R"({"k":1})"), "hi"));
  ASSERT_OK(vf->sync());
  const Bytes log = testing::read_file(dir / "db.wal");
  // Differs from the payload without text in two places: the flags byte at offset 5 is 1, and a
  // 4-byte length and the two text bytes follow the metadata. That is 29 + 6 = 35 bytes, or 55
  // with the header.
  const Bytes payload = {0x01, 0x00, 0x00, 0x00, 0x61, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x07, 0x00, 0x00, 0x00, '{',  '"',
                         'k',  '"',  ':',  '1',  '}',  0x02, 0x00, 0x00, 0x00, 'h',  'i'};
  ASSERT_EQ(log.size(), 55u);
  EXPECT_EQ(log, entry_bytes(1, 0, payload));
  // Reading the entry back through the log also checks that the scan accepts what the writer
  // produced, not only that the bytes match.
  auto entries = vf->wal().entries_after_checkpoint();
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 1u);
  auto parsed = wal::parse_wal_insert(entries->front().data);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->text, std::optional<std::string>("hi"));
}

// An absent text and an empty one must stay distinct: the flags byte records that a text was
// written, so a zero length is still a text.
TEST(WalPayloads, InsertTextRoundTrip) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"no text", std::nullopt},
      {"empty text", std::string()},
      {"text", std::string("caf\xC3\xA9 au lait")},
  };
  for (const auto& c : cases) {
    const auto payload = wal::insert_payload("id", std::vector<float>{1.0f}, R"({"text":"other"})",
                                             c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    auto parsed = wal::parse_wal_insert(payload);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed->text, c.text) << c.name;
    EXPECT_EQ(parsed->vector, std::vector<float>{1.0f}) << c.name;
    // The metadata's own "text" key is not the write's text.
    EXPECT_EQ(parsed->metadata->size(), 16u) << c.name;
  }
  // Flag bits this reader does not know are ignored, as readers before the
  // text ignored the whole byte.
  auto unknown = wal::insert_payload("id", {}, "{}");
  // Offset 6 is the flags byte: 4 bytes of id length and the 2 bytes of "id" come before it.
  unknown[6] = 0x08;
  auto parsed = wal::parse_wal_insert(unknown);
  ASSERT_OK(parsed);
  EXPECT_FALSE(parsed->text.has_value());
  EXPECT_FALSE(parsed->tokens.has_value());
  EXPECT_FALSE(parsed->sparse.has_value());
}

TEST(WalPayloads, InsertSparseRoundTrip) {
  // The indices reach past 16 bits and past the signed 32-bit maximum of 2147483647, so a narrower
  // or signed type on either side would show up as a changed value.
  const std::vector<std::uint32_t> indices = {3, 70000, 4000000000u};
  const std::vector<float> weights = {0.5f, -2.0f, 1e-30f};
  const std::vector<float> token = {1.0f, 2.0f};
  const std::vector<std::span<const float>> tokens = {token};
  struct Case {
    const char* name;
    std::optional<std::string_view> text;
    std::span<const std::span<const float>> tokens;
    std::vector<std::uint32_t> indices;
    std::vector<float> weights;
  };
  // The second case puts a text and tokens ahead of the sparse vector, which checks that the
  // parser steps over both before it reads the count. The third checks that an empty sparse vector
  // is still reported as present.
  const Case cases[] = {
      {"alone", std::nullopt, {}, indices, weights},
      {"after a text and tokens", "t", tokens, indices, weights},
      {"empty", std::nullopt, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const auto payload = wal::insert_payload("id", std::vector<float>{0.0f, 0.0f}, "{}", c.text, c.tokens,
                                             wal::LoggedSparse{c.indices, c.weights});
    auto parsed = wal::parse_wal_insert(payload);
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->text, c.text) << c.name;
    EXPECT_EQ(parsed->tokens.has_value(), !c.tokens.empty()) << c.name;
    ASSERT_TRUE(parsed->sparse.has_value()) << c.name;
    EXPECT_EQ(parsed->sparse->indices, c.indices) << c.name;
    EXPECT_EQ(parsed->sparse->values, c.weights) << c.name;
    // Cut anywhere inside the sparse vector, the entry is refused, never
    // read short.
    for (std::size_t cut = 1; cut <= 4 + 8 * c.indices.size(); ++cut) {
      const std::vector<std::uint8_t> torn(payload.begin(), payload.end() - static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(wal::parse_wal_insert(torn).has_value()) << c.name << " " << cut;
    }
  }
  // A count beyond what the entry holds is refused before anything is sized
  // by it.
  auto inflated = wal::insert_payload("id", {}, "{}", std::nullopt, {}, wal::LoggedSparse{indices, weights});
  // Counts back from the end over three 8-byte pairs and the 4-byte count to reach the count's
  // first byte. Setting its highest byte to 0x7F turns 3 into 2130706435, far more pairs than the
  // payload holds.
  const std::size_t count_at = inflated.size() - 4 - 8 * indices.size();
  inflated[count_at + 3] = 0x7F;
  EXPECT_FALSE(wal::parse_wal_insert(inflated).has_value());
}

TEST(WalPayloads, InsertTokensRoundTrip) {
  const std::vector<float> first = {1.0f, -2.0f, 3.5f};
  const std::vector<float> second = {0.0f, 4.0f, -0.25f};
  const std::vector<std::span<const float>> tokens = {first, second};
  // Runs with and without a text, because a text is stored ahead of the tokens and shifts where
  // they start.
  for (const std::optional<std::string_view> text : {std::optional<std::string_view>(), std::optional<std::string_view>("t")}) {
    const auto payload = wal::insert_payload("id", std::vector<float>{9.0f}, "{}", text, tokens);
    auto parsed = wal::parse_wal_insert(payload);
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->text, text);
    ASSERT_TRUE(parsed->tokens.has_value());
    EXPECT_EQ(parsed->tokens->width, 3u);
    // The tokens come back as one flat array in the order given, and width tells where each one
    // ends: 3 values each, 6 in all.
    EXPECT_EQ(parsed->tokens->values, (std::vector<float>{1.0f, -2.0f, 3.5f, 0.0f, 4.0f, -0.25f}));
    EXPECT_EQ(parsed->vector, std::vector<float>{9.0f});
    // Cut anywhere inside the tokens, the entry is refused, never read short.
    for (std::size_t cut = 1; cut <= 8 + 4 * 6; ++cut) {
      const std::vector<std::uint8_t> torn(payload.begin(), payload.end() - static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(wal::parse_wal_insert(torn).has_value()) << cut;
    }
  }
  // Neither no tokens nor tokens of no values are an entry's tokens.
  auto empty = wal::insert_payload("id", {}, "{}", std::nullopt, tokens);
  // Clears the whole 32-byte tokens part, so the token count and the width both read as zero. The
  // flags byte is left alone and still announces tokens, so the parser has to refuse the entry
  // rather than return an empty set.
  std::fill(empty.end() - 4 * 6 - 8, empty.end(), std::uint8_t{0});
  EXPECT_FALSE(wal::parse_wal_insert(empty).has_value());
}

TEST(WalPayloads, LengthsAndRoundTrip) {
  const Bytes meta = {'{', '}'};
  const auto ins = wal::insert_payload("id", std::vector<float>{1.5f, -2.0f, 3.0f}, "{}");
  // The fixed 13 bytes are the id length (4), the flags (1), the vector count (4) and the metadata
  // length (4). With a 2-byte id, three floats and 2 bytes of metadata the payload is 29 bytes.
  EXPECT_EQ(ins.size(), 2 + 4 * 3 + 2 + 13u);
  auto parsed = wal::parse_wal_insert(ins);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->id, "id");
  EXPECT_EQ(parsed->vector, (std::vector<float>{1.5f, -2.0f, 3.0f}));
  EXPECT_EQ(parsed->metadata, meta);

  EXPECT_EQ(wal::delete_payload("abc").size(), 3 + 4u);
  const auto edge = wal::insert_edge_payload("a", "bb", "t", 0.25f, std::span<const std::uint8_t>(meta));
  // The fixed 20 bytes are three string lengths (12), the weight (4) and the metadata length (4).
  // An edge payload has no flags byte.
  EXPECT_EQ(edge.size(), 1 + 2 + 1 + 2 + 20u);
  auto pe = wal::parse_wal_insert_edge(edge);
  ASSERT_OK(pe);
  EXPECT_EQ(pe->from_id, "a");
  EXPECT_EQ(pe->to_id, "bb");
  EXPECT_EQ(pe->edge_type, "t");
  EXPECT_EQ(pe->weight, 0.25f);
  EXPECT_EQ(pe->metadata, meta);
  // Edge metadata that was not given comes back as absent rather than as an empty byte array.
  auto no_meta = wal::parse_wal_insert_edge(wal::insert_edge_payload("a", "b", "t", 1.0f, std::nullopt));
  ASSERT_OK(no_meta);
  EXPECT_FALSE(no_meta->metadata.has_value());
  const auto del_edge = wal::delete_edge_payload("a", "b", "ccc");
  // Only the three 4-byte string lengths are added to the 5 bytes of text, since deleting an edge
  // needs no weight or metadata.
  EXPECT_EQ(del_edge.size(), 5 + 12u);
  auto pd = wal::parse_wal_delete_edge(del_edge);
  ASSERT_OK(pd);
  EXPECT_EQ(pd->edge_type, "ccc");
  // For an insert, a metadata length of zero is read as no metadata, so an empty string does not
  // survive the round trip as an empty value.
  auto ins_empty_meta = wal::parse_wal_insert(wal::insert_payload("x", {}, ""));
  ASSERT_OK(ins_empty_meta);
  EXPECT_FALSE(ins_empty_meta->metadata.has_value());
}

// Holds both the kind and the exact text of each decode error. Input that ends early gives
// UnexpectedEof, while a length above its limit or text that is not UTF-8 gives InvalidData.
TEST(WalPayloads, DecodeErrors) {
  const auto u32 = [](std::uint32_t v) {
    Bytes b(4);
    put_le32(b.data(), v);
    return b;
  };
  struct Case {
    std::string name;
    Bytes payload;
    int kind;  // 0 insert, 1 delete, 2 insert edge
    IoErrorKind error_kind;
    std::string message;
  };
  const std::string eof = "failed to fill whole buffer";
  // The "too long" cases stop right after the length field, so getting InvalidData rather than
  // UnexpectedEof proves that the limit is checked before the missing bytes are looked for. Each
  // such length is one above its limit, for example 65537 against 65536.
  const std::vector<Case> cases = {
      {"short length", {1, 0}, 1, IoErrorKind::UnexpectedEof, eof},
      {"id too long", u32(65537), 1, IoErrorKind::InvalidData, "String ID length 65537 exceeds maximum 65536"},
      {"id cut", concat({u32(3), {'a'}}), 1, IoErrorKind::UnexpectedEof, eof},
      {"id not utf8", concat({u32(1), {0xFF}}), 1, IoErrorKind::InvalidData, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"no reserved byte", concat({u32(1), {'a'}}), 0, IoErrorKind::UnexpectedEof, eof},
      {"vector too long", concat({u32(1), {'a', 0}, u32(1048577)}), 0, IoErrorKind::InvalidData,
       "Vector dimension 1048577 exceeds maximum 1048576"},
      {"vector cut", concat({u32(1), {'a', 0}, u32(2), u32(0)}), 0, IoErrorKind::UnexpectedEof, eof},
      {"metadata too long", concat({u32(1), {'a', 0}, u32(0), u32(16777217)}), 0, IoErrorKind::InvalidData,
       "Metadata length 16777217 exceeds maximum 16777216"},
      {"metadata cut", concat({u32(1), {'a', 0}, u32(0), u32(5), {'{'}}), 0, IoErrorKind::UnexpectedEof, eof},
      {"text length missing", concat({u32(1), {'a', 1}, u32(0), u32(0)}), 0, IoErrorKind::UnexpectedEof, eof},
      {"text too long", concat({u32(1), {'a', 1}, u32(0), u32(0), u32(16777217)}), 0, IoErrorKind::InvalidData,
       "Text length 16777217 exceeds maximum 16777216"},
      {"text cut", concat({u32(1), {'a', 1}, u32(0), u32(0), u32(3), {'x'}}), 0, IoErrorKind::UnexpectedEof, eof},
      {"text not utf8", concat({u32(1), {'a', 1}, u32(0), u32(0), u32(1), {0xFF}}), 0, IoErrorKind::InvalidData,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"edge weight cut", concat({u32(1), {'a'}, u32(1), {'b'}, u32(1), {'t'}, u32(0)}), 2,
       IoErrorKind::UnexpectedEof, eof},
      {"edge metadata too long", concat({u32(1), {'a'}, u32(1), {'b'}, u32(1), {'t'}, u32(0), u32(16777217)}), 2,
       IoErrorKind::InvalidData, "Edge metadata length 16777217 exceeds maximum 16777216"},
  };
  for (const auto& c : cases) {
    std::optional<IoError> error;
    if (c.kind == 0) {
      auto r = wal::parse_wal_insert(c.payload);
      if (!r) error = r.error();
    } else if (c.kind == 1) {
      auto r = wal::parse_wal_delete(c.payload);
      if (!r) error = r.error();
    } else {
      auto r = wal::parse_wal_insert_edge(c.payload);
      if (!r) error = r.error();
    }
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->kind(), c.error_kind) << c.name;
    EXPECT_EQ(error->message(), c.message) << c.name;
  }
  wal::Cursor cursor{std::span<const std::uint8_t>(u32(9))};
  cursor.bytes = std::span<const std::uint8_t>(cursor.bytes.data(), 2);
  EXPECT_FALSE(wal::read_string_id(cursor));
  EXPECT_EQ(cursor.pos, 2u);
}

// An unknown type byte fails header parsing, with the number in the message. An entry with no
// payload still carries a checksum that verify compares, so changing that field alone makes it
// fail.
TEST(WalEntryHeaderBytes, UnknownTypeAndVerify) {
  Bytes h = entry_bytes(7, 1, {});
  auto parsed = WalEntryHeader::from_bytes(h);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "Unknown WAL entry type: 7");
  WalEntry empty = WalEntry::make(WalEntryType::DeleteNode, {});
  EXPECT_TRUE(empty.verify());
  empty.header.checksum = 1;
  EXPECT_FALSE(empty.verify());
}

// One log image with the state expected after opening it. entry_count and pending differ when the
// log holds checkpoints or entries whose checksum does not match, and length is set only where the
// file length matters.
struct ScanCase {
  std::string name;
  Bytes log;
  std::uint64_t next_timestamp;
  std::uint64_t entry_count;
  std::size_t pending;                  // entries_after_checkpoint
  std::optional<std::uint64_t> length;  // log length after open
};

// Opening works out the next timestamp as one more than the highest timestamp counted, so entries
// at 0, 1 and 7 give 8 and two entries at 0 give 1.
TEST(WalOpen, Scanning) {
  const Bytes p = wal::delete_payload("x");
  const Bytes second = entry_bytes(2, 4, p);
  // Loses the last 2 of its 25 bytes, so the header is whole but promises more payload than the
  // file holds.
  const Bytes cut(second.begin(), second.end() - 2);
  // An entry of unknown type is stepped over by its length and adds neither to the count nor to
  // the timestamp: 50 is ignored and the next is 4. Torn tails are cut back to the 25 bytes of the
  // first entry. A bad checksum still counts as an entry but is not returned. The last case has
  // checkpoints at 1 and 3, and only the two entries after the later one are pending, though all
  // six are counted.
  const std::vector<ScanCase> cases = {
      {"empty", {}, 0, 0, 0, 0},
      {"timestamps 0 1 7", concat({entry_bytes(2, 0, p), entry_bytes(2, 1, p), entry_bytes(2, 7, p)}), 8, 3, 3, {}},
      {"all zero", concat({entry_bytes(2, 0, p), entry_bytes(2, 0, p)}), 1, 2, 2, {}},
      {"unknown type skipped", concat({entry_bytes(2, 3, p), entry_bytes(7, 50, Bytes(10, 1))}), 4, 1, 1, {}},
      {"partial header", concat({entry_bytes(2, 3, p), Bytes(12, 1)}), 4, 1, 1, 25},
      {"payload cut", concat({entry_bytes(2, 3, p), cut}), 4, 1, 1, 25},
      {"bad checksum counted, not read", concat({entry_bytes(2, 3, p, {}, 5), entry_bytes(2, 4, p)}), 5, 2, 1, {}},
      {"checkpoints", concat({entry_bytes(1, 0, wal::insert_payload("a", {}, "")), entry_bytes(100, 1, {}),
                              entry_bytes(2, 2, p), entry_bytes(100, 3, {}), entry_bytes(2, 4, p), entry_bytes(2, 5, p)}),
       6, 6, 2, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_file(dir / "db.wal", c.log);
    auto wal = Wal::open(dir / "db.wal");
    ASSERT_OK(wal);
    EXPECT_EQ(wal->next_timestamp(), c.next_timestamp) << c.name;
    EXPECT_EQ(wal->entry_count(), c.entry_count) << c.name;
    auto entries = wal->entries_after_checkpoint();
    ASSERT_OK(entries);
    EXPECT_EQ(entries->size(), c.pending) << c.name;
    if (c.length) {
      EXPECT_EQ(std::filesystem::file_size(dir / "db.wal"), *c.length) << c.name;
    }
  }
}

// The entry before the checkpoint is dropped and the later ones come back in file order, which
// replay depends on. Type 100 marks the checkpoint.
TEST(WalOpen, CheckpointKeepsOnlyLaterEntriesInOrder) {
  TempDir dir;
  testing::write_file(dir / "db.wal", concat({entry_bytes(2, 0, wal::delete_payload("A")), entry_bytes(100, 1, {}),
                                              entry_bytes(2, 2, wal::delete_payload("B")),
                                              entry_bytes(2, 3, wal::delete_payload("C"))}));
  auto wal = Wal::open(dir / "db.wal");
  ASSERT_OK(wal);
  auto entries = wal->entries_after_checkpoint();
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(wal::parse_wal_delete((*entries)[0].data)->id, "B");
  EXPECT_EQ(wal::parse_wal_delete((*entries)[1].data)->id, "C");
  EXPECT_EQ((*entries)[1].header.timestamp, 3u);
}

TEST(WalOpen, SuspiciousLengths) {
  {
    TempDir dir;
    // The length is one byte over the limit of 104857600 and no payload follows it. The open must
    // report it as an error rather than take it for a torn tail and cut it, and this holds for an
    // unknown entry type too.
    testing::write_file(dir / "db.wal", entry_bytes(7, 0, {}, 104857601));
    auto wal = Wal::open(dir / "db.wal");
    ASSERT_FALSE(wal);
    EXPECT_EQ(wal.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(wal.error().message(), "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)");
  }
  {
    // Written after open (as a foreign writer would): the reader's own text.
    TempDir dir;
    auto wal = Wal::open(dir / "db.wal");
    ASSERT_OK(wal);
    // The log was empty when it was opened, so the scan at open never saw this header, and the
    // check has to be made again by the reader.
    testing::write_file(dir / "db.wal", entry_bytes(2, 0, {}, 104857601));
    auto entries = wal->entries_after_checkpoint();
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), "WAL entry has suspicious data_len: 104857601 bytes");
    // With an unknown type the reader gives the longer text that includes the limit, the same one
    // the open gives.
    testing::write_file(dir / "db.wal", entry_bytes(9, 0, {}, 104857601));
    entries = wal->entries_after_checkpoint();
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)");
  }
}

// The torn entry also carries timestamp 4 but does not count, so the next append takes 5. If the
// append landed after the torn bytes instead of at the end of the whole entry, the scan could not
// reach it.
TEST(WalOpen, AppendsFollowTheLastWholeEntryAfterATornTail) {
  TempDir dir;
  const Bytes whole = entry_bytes(2, 4, wal::delete_payload("x"));
  const Bytes torn(whole.begin(), whole.end() - 3);
  testing::write_file(dir / "db.wal", concat({whole, torn}));
  auto wal = Wal::open(dir / "db.wal");
  ASSERT_OK(wal);
  ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("y")));
  auto entries = wal->entries_after_checkpoint();
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(wal::parse_wal_delete((*entries)[1].data)->id, "y");
  EXPECT_EQ((*entries)[1].header.timestamp, 5u);
}

// Each truncation raises the epoch by one and stores it in the meta file, so it outlives the
// emptied log. Timestamps carry on across a truncation while the log is open.
TEST(WalEpoch, TruncateAdvancesAndEmptyLogKeepsTheMetaEpoch) {
  TempDir dir;
  const auto path = dir / "db.wal";
  {
    auto wal = Wal::open(path);
    ASSERT_OK(wal);
    EXPECT_EQ(wal->truncation_epoch(), 0u);
    ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("a")));
    ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("b")));
    EXPECT_EQ(wal->max_timestamp(), 1u);
    ASSERT_OK(wal->truncate());
    EXPECT_EQ(wal->entry_count(), 0u);
    EXPECT_FALSE(wal->max_timestamp().has_value());
    EXPECT_EQ(wal->truncation_epoch(), 1u);
    ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("c")));
    auto entries = wal->entries_after_checkpoint();
    ASSERT_OK(entries);
    ASSERT_EQ(entries->size(), 1u);
    // Timestamps 0 and 1 were used before the truncation, and the count is not reset by it.
    EXPECT_EQ((*entries)[0].header.timestamp, 2u);
    ASSERT_OK(wal->truncate());
  }
  const Bytes meta = testing::read_file(wal::meta_path(path));
  ASSERT_EQ(meta.size(), 32u);
  // The 32-byte meta record holds the epoch in its last 8 bytes, and the 24 bytes before it are
  // zero.
  EXPECT_EQ(testing::le64(meta, 24), 2u);
  EXPECT_EQ(std::count(meta.begin(), meta.begin() + 24, 0), 24);
  auto wal = Wal::open(path);
  ASSERT_OK(wal);
  // Timestamps are found by scanning the log, so reopening an empty one starts again at 0. Only
  // the epoch is carried over.
  EXPECT_EQ(wal->next_timestamp(), 0u);
  EXPECT_EQ(wal->entry_count(), 0u);
  // The empty log keeps the epoch its meta record holds.
  EXPECT_EQ(wal->truncation_epoch(), 2u);
}

// Lengths no writer produces are damage: read as epoch 0 they would make
// recovery skip or misplace the log, so they are errors naming the file.
TEST(WalEpoch, MetaRecordLengths) {
  struct Case {
    std::size_t length;
    std::optional<std::uint64_t> epoch;  // none: the open fails
  };
  // An empty record and one of 24 bytes, which ends before the epoch field, both read as epoch 0.
  // At 32 bytes the stored 7 is used. The 40-byte record has the same readable 7 at offset 24 and
  // is still refused, since its length is wrong.
  for (const Case c : {Case{0, 0}, Case{24, 0}, Case{32, 7}, Case{31, std::nullopt}, Case{40, std::nullopt},
                       Case{1, std::nullopt}}) {
    TempDir dir;
    Bytes meta(c.length, 0);
    if (c.length >= 32) put_le64(meta.data() + 24, 7);
    testing::write_file(dir / "db.wal.meta", meta);
    testing::write_file(dir / "db.wal", entry_bytes(2, 0, wal::delete_payload("a")));
    auto wal = Wal::open(dir / "db.wal");
    if (!c.epoch) {
      ASSERT_FALSE(wal) << c.length;
      EXPECT_EQ(wal.error().kind(), IoErrorKind::InvalidData);
      // The message gives the exact length of a short record, but for a longer one it says only
      // "more than 32".
      EXPECT_EQ(wal.error().message(),
                (dir / "db.wal.meta").string() + ": data corruption: log meta record of " +
                    (c.length > 32 ? std::string("more than 32") : std::to_string(c.length)) +
                    " bytes (expected 32)");
      continue;
    }
    ASSERT_OK(wal);
    EXPECT_EQ(wal->truncation_epoch(), *c.epoch) << c.length;
  }
}

TEST(WalFaults, FailedAppendLeavesNothingBehind) {
  TempDir dir;
  auto wal = Wal::open(dir / "db.wal");
  ASSERT_OK(wal);
  ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("a")));
  {
    // The suffix matches the log itself and not its ".wal.meta" file, and the hook starts counting
    // here, so the earlier append does not use up the one failure.
    testing::FaultScope fault(testing::fail_nth(SysOp::Write, ".wal", 1, ENOSPC));
    auto failed = wal->append(WalEntryType::DeleteNode, wal::delete_payload("lost"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_code(), ENOSPC);
  }
  EXPECT_EQ(wal->entry_count(), 1u);
  EXPECT_EQ(wal->next_timestamp(), 2u);  // the failed append consumed one
  ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("b")));
  auto entries = wal->entries_after_checkpoint();
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 2u);
  // The gap between timestamps 0 and 2 is harmless to the reader, because they need to rise but
  // not to be consecutive.
  EXPECT_EQ((*entries)[1].header.timestamp, 2u);
}

TEST(WalFaults, AppendsWaitForAnOutstandingCut) {
  TempDir dir;
  auto wal = Wal::open(dir / "db.wal");
  ASSERT_OK(wal);
  ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("a")));
  {
    // Both the write and the cut back fail: the partial entry may remain.
    int writes = 0;
    int truncates = 0;
    // The first write fails, and so do the first two truncates. The first append uses up the
    // failing write and one truncate, the second is refused when its retry of the cut fails, and
    // the third gets its cut done before it writes.
    testing::FaultScope fault([&](SysOp op, const std::string&) {
      if (op == SysOp::Write && ++writes == 1) return EIO;
      if (op == SysOp::Truncate) return ++truncates <= 2 ? EIO : 0;
      return 0;
    });
    ASSERT_FALSE(wal->append(WalEntryType::DeleteNode, wal::delete_payload("lost")));
    EXPECT_TRUE(wal->cut_pending());
    // Refused while the cut keeps failing.
    ASSERT_FALSE(wal->append(WalEntryType::DeleteNode, wal::delete_payload("refused")));
    // The cut succeeds now, and the append goes through.
    ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("b")));
  }
  EXPECT_FALSE(wal->cut_pending());
  auto entries = wal->entries_after_checkpoint();
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(wal::parse_wal_delete((*entries)[1].data)->id, "b");
}

// Returns the ids of the pending entries in log order. It suits only logs that hold nothing but
// deletes, since each parse result is used without a check. A failed read is recorded as a test
// failure and gives an empty list.
std::vector<std::string> deleted_ids(const Wal& wal) {
  std::vector<std::string> out;
  auto entries = wal.entries_after_checkpoint();
  EXPECT_TRUE(entries.has_value());
  if (!entries) return out;
  for (const WalEntry& e : *entries) out.push_back(wal::parse_wal_delete(e.data)->id);
  return out;
}

TEST(WalCut, EntriesAfterTheMarkAreRemoved) {
  TempDir dir;
  auto wal = Wal::open(dir / "db.wal");
  ASSERT_OK(wal);
  ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("a")));
  const WalMark mark = wal->mark();
  ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("b")));
  ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("c")));
  ASSERT_OK(wal->cut_to(mark));
  EXPECT_EQ(wal->entry_count(), 1u);
  // With one 25-byte entry before the mark, the file must be exactly that long again. The cut
  // shortens the file and does more than lower the count.
  EXPECT_EQ(std::filesystem::file_size(dir / "db.wal"), mark.offset);
  // A cut with nothing after the mark changes nothing.
  ASSERT_OK(wal->cut_to(wal->mark()));
  ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("d")));
  EXPECT_EQ(deleted_ids(*wal), (std::vector<std::string>{"a", "d"}));

  // A truncation after the mark: everything in the log is newer than it.
  const WalMark old = wal->mark();
  ASSERT_OK(wal->truncate());
  ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("e")));
  ASSERT_OK(wal->cut_to(old));
  EXPECT_EQ(wal->entry_count(), 0u);
  EXPECT_TRUE(deleted_ids(*wal).empty());
}

TEST(WalCut, FailedCutRefusesAppendsUntilItIsDone) {
  // A cut is done only when both the shortening and the sync have succeeded. When only the sync
  // fails the file may already be short, but the cut still counts as outstanding.
  for (const SysOp op : {SysOp::Truncate, SysOp::Sync}) {
    TempDir dir;
    auto wal = Wal::open(dir / "db.wal");
    ASSERT_OK(wal);
    ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("a")));
    const WalMark mark = wal->mark();
    ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("stray")));
    {
      testing::FaultScope fault(testing::fail_nth(op, ".wal", 1));
      ASSERT_FALSE(wal->cut_to(mark));
    }
    EXPECT_TRUE(wal->cut_pending());
    {
      // The next append retries the cut before it writes, so making the truncate fail is enough to
      // refuse it, whichever step failed at first.
      testing::FaultScope fault(testing::fail_nth(SysOp::Truncate, ".wal", 1));
      ASSERT_FALSE(wal->append(WalEntryType::DeleteNode, wal::delete_payload("refused")));
    }
    ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("b")));
    ASSERT_OK(wal->sync());
    EXPECT_EQ(deleted_ids(*wal), (std::vector<std::string>{"a", "b"}));
  }
}

TEST(WalFaults, FailedTruncationStepsKeepTheEpochAndBlockAppendsUntilRetried) {
  struct Case {
    SysOp op;
    std::string suffix;
  };
  // Covers the four steps that can fail: shortening the log, syncing it, writing the meta record
  // and syncing that. After a failure in any of them the epoch stays at 0 and the truncation
  // remains pending.
  for (const auto& c : std::vector<Case>{{SysOp::Truncate, ".wal"}, {SysOp::Sync, ".wal"}, {SysOp::Write, ".meta"},
                                         {SysOp::Sync, ".meta"}}) {
    TempDir dir;
    auto wal = Wal::open(dir / "db.wal");
    ASSERT_OK(wal);
    ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("a")));
    {
      testing::FaultScope fault(testing::fail_nth(c.op, c.suffix, 1));
      ASSERT_FALSE(wal->truncate());
    }
    EXPECT_EQ(wal->truncation_epoch(), 0u);
    EXPECT_TRUE(wal->cut_pending());
    {
      // While the truncation cannot complete, appends are refused.
      testing::FaultScope fault(testing::fail_nth(c.op, c.suffix, 1));
      ASSERT_FALSE(wal->append(WalEntryType::DeleteNode, wal::delete_payload("refused")));
    }
    // This append first completes the pending truncation, which is why the epoch becomes 1 without
    // another call to truncate and "a" is gone from the log.
    ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("b")));
    EXPECT_EQ(wal->truncation_epoch(), 1u);
    auto entries = wal->entries_after_checkpoint();
    ASSERT_OK(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(wal::parse_wal_delete((*entries)[0].data)->id, "b");
  }
}

// What a crash can leave in space reserved ahead of the entries: the
// unwritten part of an append reads as zeros. Each tail ends the log where
// its whole entries end; zeros alone stay (they are reserved space), any
// other byte after the end is cut so that nothing of it can reappear behind
// a later entry. The reader and both open modes agree, and an append after
// the open follows the last whole entry.
TEST(WalReservedTail, ZerosAndTornAppendsEndTheLog) {
  const Bytes a = entry_bytes(2, 0, wal::delete_payload("a"));
  const Bytes b = entry_bytes(2, 1, wal::delete_payload("b"));
  // A whole entry whose payload ends in zero bytes (empty metadata).
  const Bytes ends_in_zeros = entry_bytes(1, 1, wal::insert_payload("z", std::vector<float>{0.0f}, ""));
  const Bytes zeros(3000, 0);
  const auto first = [](const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); };
  struct Case {
    std::string name;
    Bytes log;
    std::vector<std::string> kept;  // ids of the entries read back
    std::uint64_t end;              // where the log ends
    bool cut;                       // bytes after the end are cut at open
  };
  // b is 25 bytes, and its prefixes of 9, 16, 20 and 24 bytes stop within the timestamp, before
  // the CRC, before the payload and before the last payload byte. An entry with an empty payload
  // followed by zeros cannot be told from a torn header, so it is cut as well. In the last case b
  // is whole but lies behind a gap of zeros, so it must not be read.
  const std::vector<Case> cases = {
      {"reserved zeros", concat({a, b, zeros}), {"a", "b"}, a.size() + b.size(), false},
      {"fewer zeros than a header", concat({a, b, Bytes(7, 0)}), {"a", "b"}, a.size() + b.size(), false},
      {"entry ending in zeros", concat({a, ends_in_zeros, zeros}), {"a", "z"}, a.size() + ends_in_zeros.size(), false},
      {"header cut before its length", concat({a, first(b, 9), zeros}), {"a"}, a.size(), true},
      {"header cut before its CRC", concat({a, first(b, 16), zeros}), {"a"}, a.size(), true},
      {"header without its payload", concat({a, first(b, 20), zeros}), {"a"}, a.size(), true},
      {"payload cut short", concat({a, first(b, b.size() - 1), zeros}), {"a"}, a.size(), true},
      {"empty payload before zeros", concat({a, entry_bytes(2, 1, {}), zeros}), {"a"}, a.size(), true},
      {"lost page before a written one", concat({a, Bytes(b.size(), 0), b, zeros}), {"a"}, a.size(), true},
  };
  for (const auto& c : cases) {
    // CutAtOpen shortens the file at once, while CutLater leaves the bytes in place and reports a
    // pending cut. The count, the end offset and the entries read back must be the same in both
    // modes.
    for (const TornTail mode : {TornTail::CutAtOpen, TornTail::CutLater}) {
      TempDir dir;
      const auto path = dir / "db.wal";
      testing::write_file(path, c.log);
      {
        auto wal = Wal::open(path, mode);
        ASSERT_OK(wal);
        EXPECT_EQ(wal->mark().offset, c.end) << c.name;
        EXPECT_EQ(wal->entry_count(), c.kept.size()) << c.name;
        EXPECT_EQ(wal->cut_pending(), c.cut && mode == TornTail::CutLater) << c.name;
        const bool cut_now = c.cut && mode == TornTail::CutAtOpen;
        // Bytes leave the file during open only when there is something to cut and the mode allows
        // it. Zeros alone leave the length unchanged in either mode.
        EXPECT_EQ(std::filesystem::file_size(path), cut_now ? c.end : c.log.size()) << c.name;
        auto entries = wal->entries_after_checkpoint();
        ASSERT_OK(entries);
        std::vector<std::string> ids;
        for (const WalEntry& e : *entries) {
          ids.push_back(e.header.entry_type == WalEntryType::InsertNode ? wal::parse_wal_insert(e.data)->id
                                                                        : wal::parse_wal_delete(e.data)->id);
        }
        EXPECT_EQ(ids, c.kept) << c.name;
        // In CutLater mode this append must carry out the cut first. In the lost page case the new
        // entry takes bytes 25 to 53 while the old b lies at 50 to 75, so without the cut part of
        // b would stay behind it.
        ASSERT_OK(wal->append(WalEntryType::DeleteNode, wal::delete_payload("next")));
        ASSERT_OK(wal->sync());
      }
      auto wal = Wal::open(path);
      ASSERT_OK(wal);
      // Exactly one more entry than before shows that none of the cut bytes came back as an entry
      // after the reopen.
      EXPECT_EQ(wal->entry_count(), c.kept.size() + 1) << c.name;
      auto entries = wal->entries_after_checkpoint();
      ASSERT_OK(entries);
      ASSERT_EQ(entries->size(), c.kept.size() + 1) << c.name;
      EXPECT_EQ(wal::parse_wal_delete(entries->back().data)->id, "next") << c.name;
    }
  }
}

// Past `WAL_RESERVE_FROM` bytes appends reserve zeroed space in growing
// steps, so the file length changes a few times per MiB rather than once
// per append; the reserved space reads as the end of the log while open,
// and closing gives it back.
TEST(WalReservedTail, AppendsReserveAheadAndCloseGivesItBack) {
  TempDir dir;
  const auto path = dir / "db.wal";
  // The payload is 617 bytes, so each append adds 637 with its header, and about 1646 of them fit
  // in a MiB. Against that, the few file lengths allowed below show that space is reserved in
  // large steps.
  const std::vector<std::uint8_t> payload = wal::insert_payload("id", std::vector<float>(150, 0.5f), "{}");
  std::uint64_t end = 0;
  std::size_t appends = 0;
  std::set<std::uintmax_t> sizes;
  {
    auto wal = Wal::open(path);
    ASSERT_OK(wal);
    while (wal->mark().offset < WAL_RESERVE_FROM + 2 * WAL_RESERVE_CHUNK) {
      // Whether space is reserved depends on where the append starts, so only appends that began
      // at or past the threshold are checked for a length that is a multiple of 64 KiB.
      const std::uint64_t before = wal->mark().offset;
      ASSERT_OK(wal->append(WalEntryType::InsertNode, payload));
      ++appends;
      const auto size = std::filesystem::file_size(path);
      ASSERT_GE(size, wal->mark().offset);
      if (before >= WAL_RESERVE_FROM) {
        sizes.insert(size);
        EXPECT_EQ(size % (std::uint64_t{64} << 10), 0u);
      }
    }
    ASSERT_OK(wal->sync());
    end = wal->mark().offset;
    // 64 KiB steps up to 128 KiB, then 128, 256, 512 KiB and 1 MiB steps.
    EXPECT_LE(sizes.size(), 9u) << appends << " appends";
    EXPECT_GT(std::filesystem::file_size(path), end);

    // A second open of the same file (as after a crash) reads the zeros as
    // the end of the log and leaves them.
    auto again = Wal::open(path);
    ASSERT_OK(again);
    EXPECT_EQ(again->mark().offset, end);
    EXPECT_EQ(again->entry_count(), appends);
    EXPECT_GT(std::filesystem::file_size(path), end);
  }
  // Both logs have been closed by now, and the file ends exactly where the last entry does.
  EXPECT_EQ(std::filesystem::file_size(path), end);
  auto wal = Wal::open(path);
  ASSERT_OK(wal);
  EXPECT_EQ(wal->entry_count(), appends);
  auto entries = wal->entries_after_checkpoint();
  ASSERT_OK(entries);
  EXPECT_EQ(entries->size(), appends);
}

// Each oversized input is one unit above its limit and has to be refused before anything reaches
// the log, so that no entry is stored which the parser would later reject.
TEST(WalLimits, OverLongEntriesAreRefusedBeforeWriting) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  const std::string long_id(65537, 'x');
  auto r = vf->log_delete(long_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "String ID length 65537 exceeds maximum 65536");
  // The limit on ids applies to the edge type as well.
  r = vf->log_insert_edge("a", "b", long_id, 1.0f, std::nullopt);
  ASSERT_FALSE(r);
  const std::vector<float> big(1048577);
  r = vf->log_insert("a", big, Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Vector dimension 1048577 exceeds maximum 1048576");
  EXPECT_EQ(vf->wal_len(), 0u);
  // The zero file length shows that the refusals wrote no partial bytes, which the entry count
  // alone would not reveal.
  EXPECT_EQ(std::filesystem::file_size(dir / "db.wal"), 0u);
  // Metadata that cannot be encoded is refused too.
  r = vf->log_insert("a", std::vector<float>{1, 2}, Json(std::string("\xFF")));
  ASSERT_FALSE(r);
  EXPECT_EQ(vf->wal_len(), 0u);
  const std::string long_text(16777217, 't');
  r = vf->log_insert("a", std::vector<float>{1, 2}, Json::object(), long_text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Text length 16777217 exceeds maximum 16777216");
  EXPECT_EQ(vf->wal_len(), 0u);
}

}  // namespace
}  // namespace quorvex::vask
