// The write-ahead log beside the storage file, its meta record, and the
// payloads of its entries (byte layout: docs/format/wal.md).
//
// A `Wal` owns the open log file and, when it could be opened, the meta file.
// Appends go to the end of the last whole entry (a tracked offset, written
// with pwrite), never to wherever a read left the file position, and are not
// synced: the caller appends what one operation logs and then calls `sync`
// (fdatasync).
//
// Reserved space: once the log holds `WAL_RESERVE_FROM` bytes, an append
// that would lengthen the file first writes zeros ahead of it, in steps that
// grow with the log up to `WAL_RESERVE_CHUNK`, so most appends rewrite bytes
// of a file whose length and blocks stay the same and fdatasync has only the
// data to write.
// Every byte after the last whole entry is zero or belongs to an append not
// yet acknowledged. Closing the log gives back space it reserved.
//
// Torn tails: `open` cuts the log at the first entry that the end of the file
// cuts short (a partial header or payload) and syncs the cut, so a crash in
// the middle of an append never blocks the next open. In the reserved space
// the log also ends at a header of 20 zero bytes, and an entry that runs
// into the zeros at the end of the file ends it unless its payload is not
// empty and matches its CRC (a crash may leave any part of an unacknowledged
// append unwritten, and unwritten bytes read as zeros). A failed append cuts
// the log back to where the entry began; when even that fails, and after any
// failed `truncate`, further appends first retry the outstanding cut and are
// refused while it keeps failing. This keeps every acknowledged entry
// readable and keeps entries from being written under an epoch that a
// checkpoint has already declared covered.
//
// Errors are `IoError` values with the texts listed in docs/format/wal.md.
// Not thread-safe: the storage backend's lock serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/vask/posix_file.h"

namespace quorvex::vask {

enum class WalEntryType : std::uint8_t {
  InsertNode = 1,
  DeleteNode = 2,
  InsertEdge = 3,
  DeleteEdge = 4,
  Checkpoint = 100,
};

// The five known type bytes; none for any other.
[[nodiscard]] std::optional<WalEntryType> wal_entry_type_from_byte(std::uint8_t byte);

inline constexpr std::size_t WAL_HEADER_SIZE = 20;
inline constexpr std::uint32_t WAL_MAX_DATA_LEN = 104857600;
inline constexpr std::uint32_t WAL_MAX_STRING_LEN = 65536;
inline constexpr std::uint32_t WAL_MAX_VECTOR_LEN = 1048576;
inline constexpr std::uint32_t WAL_MAX_METADATA_LEN = 16777216;
// An insert's text has the metadata's cap.
inline constexpr std::uint32_t WAL_MAX_TEXT_LEN = WAL_MAX_METADATA_LEN;
// Bit 0 of an insert's flags byte: the write carried a text, which follows
// the metadata. Readers ignore the other bits.
inline constexpr std::uint8_t WAL_INSERT_HAS_TEXT = 0x01;
// Bit 1: the write stored a multi-vector document, whose token vectors
// follow the text (or the metadata): their count and width as two u32,
// then count x width f32. Without them a crash would leave the record of an
// acknowledged document with nothing to score it by.
inline constexpr std::uint8_t WAL_INSERT_HAS_TOKENS = 0x02;
// Bit 2: the write attached a sparse vector, which follows the tokens (or
// what comes before them): its entry count n u32, n u32 indices, n f32
// weights. A record written by `set_sparse` alone holds zeros in place of a
// dense vector and is kept out of the graph because it holds a sparse
// vector; replayed without it, it would come back as a dense record of
// zeros and top every dense search.
inline constexpr std::uint8_t WAL_INSERT_HAS_SPARSE = 0x04;
// Log length from which appends reserve space ahead, and the largest
// reservation step (steps grow with the log from 64 KiB).
inline constexpr std::uint64_t WAL_RESERVE_FROM = std::uint64_t{4} << 10;
inline constexpr std::uint64_t WAL_RESERVE_CHUNK = std::uint64_t{1} << 20;

// The texts of a breached limit, shared by the log reader, the log appends
// and the store's record checks: "String ID length {} exceeds maximum
// 65536", "Vector dimension {} exceeds maximum 1048576" and "{what} length
// {} exceeds maximum 16777216" (`what`: "Metadata", "Edge metadata",
// "Text").
[[nodiscard]] std::string id_length_exceeded(std::size_t length);
[[nodiscard]] std::string vector_length_exceeded(std::size_t length);
[[nodiscard]] std::string metadata_length_exceeded(std::string_view what, std::size_t length);

struct WalEntryHeader {
  WalEntryType entry_type = WalEntryType::InsertNode;
  std::uint64_t timestamp = 0;
  std::uint32_t data_len = 0;
  std::uint32_t checksum = 0;

  [[nodiscard]] std::array<std::uint8_t, WAL_HEADER_SIZE> to_bytes() const;
  // "Unknown WAL entry type: {}" (invalid data) for an unmapped type byte.
  // Precondition: bytes.size() >= 20.
  [[nodiscard]] static Result<WalEntryHeader, IoError> from_bytes(std::span<const std::uint8_t> bytes);
};

// Where the log ended at some moment: its epoch, byte length and entry count.
struct WalMark {
  std::uint64_t epoch = 0;
  std::uint64_t offset = 0;
  std::uint64_t entries = 0;
};

struct WalEntry {
  WalEntryHeader header;
  std::vector<std::uint8_t> data;

  // An entry of `type` over `data` with its length and CRC-32 filled in.
  // Precondition: data.size() fits 32 bits.
  [[nodiscard]] static WalEntry make(WalEntryType type, std::vector<std::uint8_t> data);
  // The CRC-32 of `data` equals the header's checksum (0 for empty data).
  [[nodiscard]] bool verify() const;
};

// When `Wal::open` cuts a torn tail: at once, or only when the caller calls
// `cut_torn_tail` (an open that may still fail must leave the log as it was).
enum class TornTail { CutAtOpen, CutLater };

class Wal {
 public:
  Wal(Wal&&) noexcept = default;
  Wal& operator=(Wal&&) noexcept = default;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  // Gives back the space this session reserved after the last entry
  // (nothing else is written; a failure is ignored).
  ~Wal();

  // Opens or creates the log at `path` (and its meta record), reads the
  // epoch, scans the entries and cuts a torn tail. Errors: OS errors,
  // "WAL entry has suspicious data_len: {} bytes (max: {})", and
  // "<meta path>: data corruption: log meta record of {} bytes (expected
  // 32)" for a meta record of a length no writer produces.
  [[nodiscard]] static IoResult<Wal> open(const std::filesystem::path& path,
                                          TornTail torn_tail = TornTail::CutAtOpen);
  // Cuts a torn tail left by `open` with `TornTail::CutLater` and syncs the
  // cut. A failure is not reported: the cut stays outstanding and the next
  // append retries it first, so a torn tail never blocks opening.
  void cut_torn_tail();

  // Appends one entry with the next timestamp (consumed even on failure; the
  // entry's own timestamp is ignored), reserving space ahead first when the
  // log is long enough (a failed reservation is not an error: the append
  // then lengthens the file itself). Not synced.
  [[nodiscard]] IoResult<void> append(const WalEntry& entry);
  [[nodiscard]] IoResult<void> append(WalEntryType type, std::span<const std::uint8_t> payload);
  // fdatasync of the log, retried while interrupted: the appended entries and
  // the file length are durable when it returns.
  [[nodiscard]] IoResult<void> sync();
  // Empties the log, syncs it, and records the next epoch in the meta record.
  [[nodiscard]] IoResult<void> truncate();
  // Empties the log and moves its epoch above `epoch` (nothing when it is
  // already above). Used at open when a snapshot already holds every entry
  // of the log's epoch: entries written under that epoch afterwards would
  // never be replayed.
  [[nodiscard]] IoResult<void> advance_epoch_past(std::uint64_t epoch);
  // The current end of the log, for `cut_to`.
  [[nodiscard]] WalMark mark() const { return {truncation_epoch_, end_offset_, entry_count_}; }
  // Removes every entry appended after `mark` was taken (all of them when a
  // truncation came in between) and syncs the shorter file, so entries of an
  // operation that failed can never be replayed. When the cut fails, further
  // appends retry it first and are refused while it keeps failing.
  [[nodiscard]] IoResult<void> cut_to(const WalMark& mark);

  [[nodiscard]] std::uint64_t truncation_epoch() const { return truncation_epoch_; }
  [[nodiscard]] std::uint64_t next_timestamp() const { return next_timestamp_; }
  [[nodiscard]] std::uint64_t entry_count() const { return entry_count_; }
  // Absent for an empty log, else next_timestamp - 1 (0 when that is 0).
  [[nodiscard]] std::optional<std::uint64_t> max_timestamp() const;
  // True while a failed truncation or a failed cut of a torn append is
  // outstanding; appends retry it first.
  [[nodiscard]] bool cut_pending() const { return truncation_pending_ || tail_dirty_; }
  // Raises the next timestamp to at least `timestamp` (used at open so that
  // new entries always sort after those a manifest declares covered).
  void ensure_next_timestamp_at_least(std::uint64_t timestamp);

  // The verified entries after the last Checkpoint entry, in log order.
  // Entries whose checksum does not match are dropped; an entry cut short by
  // the end of the file ends the log, and so do a header of zeros and an
  // entry running into the zeros at the end of the file that is not whole
  // (the rules of `open`). Errors: OS errors and
  // "WAL entry has suspicious data_len: {} bytes" (with "(max: {})" for an
  // entry of unknown type).
  [[nodiscard]] IoResult<std::vector<WalEntry>> entries_after_checkpoint() const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  Wal() = default;
  IoResult<void> write_meta(std::uint64_t epoch);
  IoResult<void> repair_before_append();
  void reserve_ahead(std::uint64_t needed);
  IoResult<void> truncate_file(std::uint64_t length);

  std::filesystem::path path_;
  std::uint64_t next_timestamp_ = 0;
  std::uint64_t entry_count_ = 0;
  std::uint64_t truncation_epoch_ = 0;
  File file_;
  std::optional<File> meta_file_;
  std::uint64_t end_offset_ = 0;
  // The file's length: at least end_offset_, more with reserved space.
  std::uint64_t file_size_ = 0;
  bool reserved_ = false;
  bool tail_dirty_ = false;
  bool truncation_pending_ = false;
};

namespace wal {

// The log path with ".meta" appended.
[[nodiscard]] std::filesystem::path meta_path(const std::filesystem::path& wal_path);

// A read position over one payload.
struct Cursor {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  [[nodiscard]] std::size_t remaining() const { return bytes.size() - pos; }
};

// u32 length and UTF-8 bytes. Errors: "failed to fill whole buffer" (cursor
// moved to the end), "String ID length {} exceeds maximum {}", the UTF-8
// error's text.
[[nodiscard]] IoResult<std::string> read_string_id(Cursor& cursor);
// The first min(n, bytes.size() / 4) little-endian floats.
[[nodiscard]] std::vector<float> read_vector_from_bytes(std::span<const std::uint8_t> bytes, std::size_t n);

// A multi-vector document's token vectors as logged: `width` floats each,
// one after another.
struct WalTokens {
  std::uint32_t width = 0;
  std::vector<float> values;

  [[nodiscard]] std::size_t count() const { return width == 0 ? 0 : values.size() / width; }
  [[nodiscard]] std::span<const float> token(std::size_t i) const {
    return std::span<const float>(values).subspan(i * width, width);
  }
};

// The token vectors a write logs, each `std::span` one token; empty for a
// write without them.
using LoggedTokens = std::span<const std::span<const float>>;

// A sparse vector as logged and as read back: one weight per index.
struct WalSparse {
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
};
struct LoggedSparse {
  std::span<const std::uint32_t> indices;
  std::span<const float> values;
};

struct WalInsertData {
  std::string id;
  std::vector<float> vector;
  std::optional<std::vector<std::uint8_t>> metadata;
  // The text the write carried, for the text index; none for a write that
  // carried none (which leaves an indexed document as it was).
  std::optional<std::string> text;
  // The token vectors of a multi-vector document; none for any other write.
  std::optional<WalTokens> tokens;
  // The sparse vector the write attached; none for a write without one.
  std::optional<WalSparse> sparse;
};
struct WalDeleteData {
  std::string id;
};
struct WalInsertEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 0;
  std::optional<std::vector<std::uint8_t>> metadata;
};
struct WalDeleteEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
};

// An insert's text, when its flags byte says it has one, must be whole and
// UTF-8: "Text length {} exceeds maximum 16777216", "failed to fill whole
// buffer", the UTF-8 error's text.
[[nodiscard]] IoResult<WalInsertData> parse_wal_insert(std::span<const std::uint8_t> payload);
[[nodiscard]] IoResult<WalDeleteData> parse_wal_delete(std::span<const std::uint8_t> payload);
[[nodiscard]] IoResult<WalInsertEdgeData> parse_wal_insert_edge(std::span<const std::uint8_t> payload);
[[nodiscard]] IoResult<WalDeleteEdgeData> parse_wal_delete_edge(std::span<const std::uint8_t> payload);

// Payload builders; string and vector lengths are written as their low 32 bits.
// An insert without `text` is byte for byte what writers before texts wrote;
// tokens of differing widths are not the caller's to log.
[[nodiscard]] std::vector<std::uint8_t> insert_payload(std::string_view id, std::span<const float> vector,
                                                       std::string_view metadata_json,
                                                       std::optional<std::string_view> text = std::nullopt,
                                                       LoggedTokens tokens = {},
                                                       std::optional<LoggedSparse> sparse = std::nullopt);
[[nodiscard]] std::vector<std::uint8_t> delete_payload(std::string_view id);
[[nodiscard]] std::vector<std::uint8_t> insert_edge_payload(std::string_view from, std::string_view to,
                                                            std::string_view edge_type, float weight,
                                                            std::optional<std::span<const std::uint8_t>> metadata);
[[nodiscard]] std::vector<std::uint8_t> delete_edge_payload(std::string_view from, std::string_view to,
                                                            std::string_view edge_type);

}  // namespace wal
}  // namespace quorvex::vask
