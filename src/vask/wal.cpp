#include "src/vask/wal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "src/common/utf8.h"
#include "src/vask/header.h"

namespace quorvex::vask {
namespace {

IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A missing or empty record (a log never truncated) and the 24-byte record
// of old files read as epoch 0; 32 bytes carry the epoch at bytes 24..31.
// Any other length is damage: read as 0 it would make recovery skip or
// misplace the whole log, so it is an error naming the file.
IoResult<std::uint64_t> read_meta_epoch(const std::filesystem::path& meta) {
  auto file = File::open(meta, O_RDONLY);
  if (!file) {
    if (file.error().os_code() == std::optional<int>(ENOENT)) return std::uint64_t{0};
    return make_error(file.error());
  }
  std::uint8_t buf[33];
  ASSIGN_OR_RETURN(const std::size_t n, file->pread_some(std::span(buf), 0));
  if (n == 0 || n == 24) return std::uint64_t{0};
  if (n != 32) {
    return make_error(invalid_data(fmt::format("{}: data corruption: log meta record of {} bytes (expected 32)",
                                               meta.string(), n > 32 ? std::string("more than 32")
                                                                     : std::to_string(n))));
  }
  return get_le64(buf + 24);
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The offset after the last byte that is not zero: space reserved ahead of
// the entries, and the unwritten part of an append a crash interrupted,
// read as zeros. Read backwards in growing blocks, so a log without such a
// tail costs one small read.
IoResult<std::uint64_t> written_end(const File& file, std::uint64_t size) {
  std::vector<std::uint8_t> block;
  std::uint64_t block_size = 4096;
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t len = std::min(end, block_size);
    block.resize(static_cast<std::size_t>(len));
    ASSIGN_OR_RETURN(const std::size_t n, file.pread_some(block, end - len));
    // A file that shrank under the reader ends where it now ends.
    if (n < len) return end - len + n;
    for (std::size_t i = block.size(); i > 0; --i) {
      if (block[i - 1] != 0) return end - len + i;
    }
    end -= len;
    block_size = std::min<std::uint64_t>(block_size * 2, std::uint64_t{1} << 20);
  }
  return 0;
}

// Whether the entry at `offset` with header `head`, which runs into the
// zeros at the end of the file, is whole: writers never write an empty
// payload, and a payload whose tail was never written fails its CRC.
IoResult<bool> whole_before_zeros(const File& file, std::span<const std::uint8_t> head, std::uint64_t offset) {
  const std::uint32_t data_len = get_le32(head.data() + 12);
  if (data_len == 0) return false;
  std::vector<std::uint8_t> payload(data_len);
  TRY(file.pread_exact(payload, offset + WAL_HEADER_SIZE));
  return crc32_of(payload) == get_le32(head.data() + 16);
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  put_le32(b, v);
  out.insert(out.end(), b, b + 4);
}

void append_str(std::vector<std::uint8_t>& out, std::string_view s) {
  append_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void append_f32(std::vector<std::uint8_t>& out, float f) { append_u32(out, std::bit_cast<std::uint32_t>(f)); }

IoResult<std::uint32_t> read_u32(wal::Cursor& c) {
  if (c.remaining() < 4) {
    c.pos = c.bytes.size();
    return make_error(IoError::unexpected_eof());
  }
  const std::uint32_t v = get_le32(c.bytes.data() + c.pos);
  c.pos += 4;
  return v;
}

IoResult<std::span<const std::uint8_t>> read_raw(wal::Cursor& c, std::size_t n) {
  if (c.remaining() < n) {
    c.pos = c.bytes.size();
    return make_error(IoError::unexpected_eof());
  }
  auto out = c.bytes.subspan(c.pos, n);
  c.pos += n;
  return out;
}

IoResult<std::optional<std::vector<std::uint8_t>>> read_metadata(wal::Cursor& c, const char* what) {
  ASSIGN_OR_RETURN(const std::uint32_t len, read_u32(c));
  if (len == 0) return std::optional<std::vector<std::uint8_t>>();
  if (len > WAL_MAX_METADATA_LEN) {
    return make_error(invalid_data(metadata_length_exceeded(what, len)));
  }
  ASSIGN_OR_RETURN(const auto bytes, read_raw(c, len));
  return std::optional<std::vector<std::uint8_t>>(std::in_place, bytes.begin(), bytes.end());
}

}  // namespace

std::string id_length_exceeded(std::size_t length) {
  return fmt::format("String ID length {} exceeds maximum {}", length, WAL_MAX_STRING_LEN);
}

std::string vector_length_exceeded(std::size_t length) {
  return fmt::format("Vector dimension {} exceeds maximum {}", length, WAL_MAX_VECTOR_LEN);
}

std::string metadata_length_exceeded(std::string_view what, std::size_t length) {
  return fmt::format("{} length {} exceeds maximum {}", what, length, WAL_MAX_METADATA_LEN);
}

std::optional<WalEntryType> wal_entry_type_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 100:
      return static_cast<WalEntryType>(byte);
    default:
      return std::nullopt;
  }
}

std::array<std::uint8_t, WAL_HEADER_SIZE> WalEntryHeader::to_bytes() const {
  std::array<std::uint8_t, WAL_HEADER_SIZE> out{};
  out[0] = static_cast<std::uint8_t>(entry_type);
  put_le64(out.data() + 4, timestamp);
  put_le32(out.data() + 12, data_len);
  put_le32(out.data() + 16, checksum);
  return out;
}

Result<WalEntryHeader, IoError> WalEntryHeader::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto type = wal_entry_type_from_byte(bytes[0]);
  if (!type) return make_error(invalid_data(fmt::format("Unknown WAL entry type: {}", bytes[0])));
  WalEntryHeader h;
  h.entry_type = *type;
  h.timestamp = get_le64(bytes.data() + 4);
  h.data_len = get_le32(bytes.data() + 12);
  h.checksum = get_le32(bytes.data() + 16);
  return h;
}

WalEntry WalEntry::make(WalEntryType type, std::vector<std::uint8_t> data) {
  WalEntry e;
  e.header.entry_type = type;
  e.header.data_len = static_cast<std::uint32_t>(data.size());
  e.header.checksum = crc32_of(data);
  e.data = std::move(data);
  return e;
}

bool WalEntry::verify() const { return crc32_of(data) == header.checksum; }

IoResult<Wal> Wal::open(const std::filesystem::path& path, TornTail torn_tail) {
  const std::filesystem::path meta = wal::meta_path(path);
  const bool created = !path_exists(path) || !path_exists(meta);
  Wal wal;
  wal.path_ = path;
  ASSIGN_OR_RETURN(wal.file_, File::open(path, O_RDWR | O_CREAT, 0666));
  ASSIGN_OR_RETURN(const std::uint64_t size, wal.file_.size());
  if (auto meta_file = File::open(meta, O_WRONLY | O_CREAT, 0666)) wal.meta_file_ = std::move(*meta_file);
  // A new name is durable only once its directory is synced.
  if (created) sync_directory_of(path);

  // The epoch is read even for an empty log: a manifest written after this
  // open records it, and it must match what the meta record says.
  ASSIGN_OR_RETURN(wal.truncation_epoch_, read_meta_epoch(meta));

  ASSIGN_OR_RETURN(const std::uint64_t written, written_end(wal.file_, size));
  std::uint64_t offset = 0;
  std::uint64_t max_ts = 0;
  std::uint64_t counted = 0;
  while (offset < size) {
    std::array<std::uint8_t, WAL_HEADER_SIZE> head{};
    ASSIGN_OR_RETURN(const std::size_t n, wal.file_.pread_some(head, offset));
    if (n < WAL_HEADER_SIZE || all_zero(head)) break;
    const std::uint32_t data_len = get_le32(head.data() + 12);
    if (data_len > WAL_MAX_DATA_LEN) {
      return make_error(invalid_data(
          fmt::format("WAL entry has suspicious data_len: {} bytes (max: {})", data_len, WAL_MAX_DATA_LEN)));
    }
    if (size - offset - WAL_HEADER_SIZE < data_len) break;
    if (offset + WAL_HEADER_SIZE + data_len > written) {
      ASSIGN_OR_RETURN(const bool whole, whole_before_zeros(wal.file_, head, offset));
      if (!whole) break;
    }
    if (wal_entry_type_from_byte(head[0])) {
      max_ts = counted == 0 ? get_le64(head.data() + 4) : std::max(max_ts, get_le64(head.data() + 4));
      ++counted;
    }
    offset += WAL_HEADER_SIZE + data_len;
  }
  wal.end_offset_ = offset;
  wal.file_size_ = size;
  // Bytes other than zeros after the last whole entry belong to an append
  // that never completed, so never acknowledged. They are cut, so that later
  // appends follow the last whole entry and nothing of them can reappear
  // behind a later entry. Zeros alone (reserved space) stay.
  wal.tail_dirty_ = offset < written;
  if (torn_tail == TornTail::CutAtOpen && wal.tail_dirty_) {
    TRY(wal.truncate_file(offset));
    TRY(wal.file_.sync());
    wal.tail_dirty_ = false;
  }
  wal.entry_count_ = counted;
  wal.next_timestamp_ = counted == 0 ? 0 : max_ts + 1;
  return wal;
}

Wal::~Wal() {
  if (!file_.is_open() || !reserved_ || tail_dirty_ || truncation_pending_ || file_size_ <= end_offset_) return;
  (void)file_.truncate(end_offset_);
}

IoResult<void> Wal::truncate_file(std::uint64_t length) {
  // Whatever happens, the file is no longer known to be longer than this.
  file_size_ = std::min(file_size_, length);
  TRY(file_.truncate(length));
  file_size_ = length;
  return {};
}

void Wal::cut_torn_tail() {
  if (!tail_dirty_ || !truncate_file(end_offset_) || !file_.sync()) return;
  tail_dirty_ = false;
}

void Wal::reserve_ahead(std::uint64_t needed) {
  if (needed <= file_size_ || end_offset_ < WAL_RESERVE_FROM) return;
  // The step doubles with the log (64 KiB, 128 KiB, ... 1 MiB), so a small
  // log holds little reserved space; the reservation leaves at least half a
  // step of headroom and ends on a step boundary.
  std::uint64_t step = std::uint64_t{64} << 10;
  while (step < WAL_RESERVE_CHUNK && step < needed) step *= 2;
  const std::uint64_t target = (needed + step / 2 + step - 1) / step * step;
  reserved_ = true;
  // Zeros written rather than blocks allocated: on extent-based file
  // systems an allocated but unwritten block turns written at the first
  // append into it, a change fdatasync must then commit too.
  if (file_.write_zeros(file_size_, target)) {
    file_size_ = target;
    return;
  }
  // A full disk may have reserved part of it; the append reports the error.
  if (auto size = file_.size()) file_size_ = *size;
}

std::optional<std::uint64_t> Wal::max_timestamp() const {
  if (entry_count_ == 0) return std::nullopt;
  return next_timestamp_ == 0 ? 0 : next_timestamp_ - 1;
}

void Wal::ensure_next_timestamp_at_least(std::uint64_t timestamp) {
  next_timestamp_ = std::max(next_timestamp_, timestamp);
}

IoResult<void> Wal::repair_before_append() {
  if (truncation_pending_) return truncate();
  if (tail_dirty_) {
    TRY(truncate_file(end_offset_));
    tail_dirty_ = false;
  }
  return {};
}

IoResult<void> Wal::append(const WalEntry& entry) { return append(entry.header.entry_type, entry.data); }

IoResult<void> Wal::append(WalEntryType type, std::span<const std::uint8_t> payload) {
  TRY(repair_before_append());
  WalEntryHeader header;
  header.entry_type = type;
  header.timestamp = next_timestamp_++;
  header.data_len = static_cast<std::uint32_t>(payload.size());
  header.checksum = crc32_of(payload);
  const auto head = header.to_bytes();
  const std::uint64_t end = end_offset_ + WAL_HEADER_SIZE + payload.size();
  reserve_ahead(end);
  if (auto written = file_.pwrite2_all(head, payload, end_offset_); !written) {
    // Nothing of a failed entry may stay: a later entry written behind a
    // partial one would be unreadable.
    if (!truncate_file(end_offset_)) tail_dirty_ = true;
    return written;
  }
  end_offset_ = end;
  file_size_ = std::max(file_size_, end);
  ++entry_count_;
  return {};
}

IoResult<void> Wal::sync() { return file_.datasync(); }

IoResult<void> Wal::cut_to(const WalMark& mark) {
  // A truncation still owed has refused every append since; nothing to cut.
  if (truncation_pending_) return {};
  const bool same_epoch = mark.epoch == truncation_epoch_;
  const std::uint64_t offset = same_epoch ? mark.offset : 0;
  if (offset >= end_offset_ && !tail_dirty_) return {};
  end_offset_ = std::min(offset, end_offset_);
  entry_count_ = same_epoch ? std::min(mark.entries, entry_count_) : 0;
  tail_dirty_ = true;
  TRY(truncate_file(end_offset_));
  TRY(file_.sync());
  tail_dirty_ = false;
  return {};
}

IoResult<void> Wal::truncate() {
  // Until a truncation completes, appends are refused: after a vectors-only
  // checkpoint the records file claims the current epoch, so an entry written
  // under it would never be replayed.
  truncation_pending_ = true;
  TRY(truncate_file(0));
  end_offset_ = 0;
  tail_dirty_ = false;
  entry_count_ = 0;
  TRY(file_.sync());
  const std::uint64_t next_epoch = truncation_epoch_ + 1;
  TRY(write_meta(next_epoch));
  truncation_epoch_ = next_epoch;
  truncation_pending_ = false;
  return {};
}

IoResult<void> Wal::advance_epoch_past(std::uint64_t epoch) {
  if (truncation_epoch_ > epoch && !truncation_pending_) return {};
  truncation_pending_ = true;
  TRY(truncate_file(0));
  end_offset_ = 0;
  tail_dirty_ = false;
  entry_count_ = 0;
  TRY(file_.sync());
  const std::uint64_t next_epoch = std::max(truncation_epoch_, epoch) + 1;
  TRY(write_meta(next_epoch));
  truncation_epoch_ = next_epoch;
  truncation_pending_ = false;
  return {};
}

IoResult<void> Wal::write_meta(std::uint64_t epoch) {
  std::array<std::uint8_t, 32> record{};
  put_le64(record.data() + 24, epoch);
  if (meta_file_) {
    TRY(meta_file_->pwrite_all(record, 0));
    return meta_file_->sync();
  }
  const std::filesystem::path meta = wal::meta_path(path_);
  ASSIGN_OR_RETURN(File file, File::open(meta, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  TRY(file.pwrite_all(record, 0));
  TRY(file.sync());
  sync_directory_of(meta);
  return {};
}

IoResult<std::vector<WalEntry>> Wal::entries_after_checkpoint() const {
  std::vector<WalEntry> entries;
  std::optional<std::size_t> last_checkpoint;
  ASSIGN_OR_RETURN(const std::uint64_t size, file_.size());
  ASSIGN_OR_RETURN(const std::uint64_t written, written_end(file_, size));
  std::uint64_t offset = 0;
  while (offset < size) {
    std::array<std::uint8_t, WAL_HEADER_SIZE> head{};
    ASSIGN_OR_RETURN(const std::size_t n, file_.pread_some(head, offset));
    if (n < WAL_HEADER_SIZE || all_zero(head)) break;
    const std::uint32_t data_len = get_le32(head.data() + 12);
    auto header = WalEntryHeader::from_bytes(head);
    if (!header) {
      if (data_len > WAL_MAX_DATA_LEN) {
        return make_error(invalid_data(
            fmt::format("WAL entry has suspicious data_len: {} bytes (max: {})", data_len, WAL_MAX_DATA_LEN)));
      }
      offset += WAL_HEADER_SIZE + data_len;
      continue;
    }
    if (data_len > WAL_MAX_DATA_LEN) {
      return make_error(invalid_data(fmt::format("WAL entry has suspicious data_len: {} bytes", data_len)));
    }
    // An entry the end of the file cuts short was never acknowledged: it
    // ends the log rather than failing the read.
    if (size - offset - WAL_HEADER_SIZE < data_len) break;
    WalEntry entry;
    entry.header = *header;
    entry.data.resize(data_len);
    TRY(file_.pread_exact(entry.data, offset + WAL_HEADER_SIZE));
    const bool verified = entry.verify();
    // An append a crash left partly unwritten, like one the end of the file
    // cuts short, ends the log.
    if (offset + WAL_HEADER_SIZE + data_len > written && (data_len == 0 || !verified)) break;
    offset += WAL_HEADER_SIZE + data_len;
    if (!verified) continue;
    if (entry.header.entry_type == WalEntryType::Checkpoint) last_checkpoint = entries.size();
    entries.push_back(std::move(entry));
  }
  if (last_checkpoint) {
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(*last_checkpoint + 1));
  }
  return entries;
}

namespace wal {

std::filesystem::path meta_path(const std::filesystem::path& wal_path) {
  std::filesystem::path p = wal_path;
  p += ".meta";
  return p;
}

IoResult<std::string> read_string_id(Cursor& cursor) {
  ASSIGN_OR_RETURN(const std::uint32_t len, read_u32(cursor));
  if (len > WAL_MAX_STRING_LEN) {
    return make_error(invalid_data(id_length_exceeded(len)));
  }
  ASSIGN_OR_RETURN(const auto bytes, read_raw(cursor, len));
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto bad = find_utf8_error(text)) return make_error(invalid_data(bad->to_string()));
  return text;
}

std::vector<float> read_vector_from_bytes(std::span<const std::uint8_t> bytes, std::size_t n) {
  const std::size_t count = std::min(n, bytes.size() / 4);
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = std::bit_cast<float>(get_le32(bytes.data() + 4 * i));
  return out;
}

IoResult<WalInsertData> parse_wal_insert(std::span<const std::uint8_t> payload) {
  Cursor c{payload};
  WalInsertData out;
  ASSIGN_OR_RETURN(out.id, read_string_id(c));
  ASSIGN_OR_RETURN(const auto flags, read_raw(c, 1));
  ASSIGN_OR_RETURN(const std::uint32_t n, read_u32(c));
  if (n > WAL_MAX_VECTOR_LEN) {
    return make_error(invalid_data(vector_length_exceeded(n)));
  }
  ASSIGN_OR_RETURN(const auto floats, read_raw(c, std::size_t{n} * 4));
  out.vector = read_vector_from_bytes(floats, n);
  ASSIGN_OR_RETURN(out.metadata, read_metadata(c, "Metadata"));
  if ((flags[0] & WAL_INSERT_HAS_TEXT) != 0) {
    ASSIGN_OR_RETURN(const std::uint32_t len, read_u32(c));
    if (len > WAL_MAX_TEXT_LEN) return make_error(invalid_data(metadata_length_exceeded("Text", len)));
    ASSIGN_OR_RETURN(const auto bytes, read_raw(c, len));
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto bad = find_utf8_error(text)) return make_error(invalid_data(bad->to_string()));
    out.text = std::move(text);
  }
  if ((flags[0] & WAL_INSERT_HAS_TOKENS) != 0) {
    ASSIGN_OR_RETURN(const std::uint32_t count, read_u32(c));
    ASSIGN_OR_RETURN(const std::uint32_t width, read_u32(c));
    if (count == 0 || width == 0) return make_error(invalid_data("Logged token vectors are empty"));
    const std::uint64_t floats = std::uint64_t{count} * width;
    if (floats > c.remaining() / 4) {
      c.pos = c.bytes.size();
      return make_error(IoError::unexpected_eof());
    }
    ASSIGN_OR_RETURN(const auto bytes, read_raw(c, static_cast<std::size_t>(floats) * 4));
    out.tokens = WalTokens{width, read_vector_from_bytes(bytes, static_cast<std::size_t>(floats))};
  }
  if ((flags[0] & WAL_INSERT_HAS_SPARSE) != 0) {
    ASSIGN_OR_RETURN(const std::uint32_t count, read_u32(c));
    if (count > c.remaining() / 8) {
      c.pos = c.bytes.size();
      return make_error(IoError::unexpected_eof());
    }
    WalSparse sparse;
    sparse.indices.resize(count);
    ASSIGN_OR_RETURN(const auto indices, read_raw(c, std::size_t{count} * 4));
    for (std::size_t i = 0; i < count; ++i) sparse.indices[i] = get_le32(indices.data() + 4 * i);
    ASSIGN_OR_RETURN(const auto weights, read_raw(c, std::size_t{count} * 4));
    sparse.values = read_vector_from_bytes(weights, count);
    out.sparse = std::move(sparse);
  }
  return out;
}

IoResult<WalDeleteData> parse_wal_delete(std::span<const std::uint8_t> payload) {
  Cursor c{payload};
  WalDeleteData out;
  ASSIGN_OR_RETURN(out.id, read_string_id(c));
  return out;
}

IoResult<WalInsertEdgeData> parse_wal_insert_edge(std::span<const std::uint8_t> payload) {
  Cursor c{payload};
  WalInsertEdgeData out;
  ASSIGN_OR_RETURN(out.from_id, read_string_id(c));
  ASSIGN_OR_RETURN(out.to_id, read_string_id(c));
  ASSIGN_OR_RETURN(out.edge_type, read_string_id(c));
  if (c.remaining() < 8) {
    c.pos = c.bytes.size();
    return make_error(IoError::unexpected_eof());
  }
  ASSIGN_OR_RETURN(const std::uint32_t weight_bits, read_u32(c));
  out.weight = std::bit_cast<float>(weight_bits);
  ASSIGN_OR_RETURN(out.metadata, read_metadata(c, "Edge metadata"));
  return out;
}

IoResult<WalDeleteEdgeData> parse_wal_delete_edge(std::span<const std::uint8_t> payload) {
  Cursor c{payload};
  WalDeleteEdgeData out;
  ASSIGN_OR_RETURN(out.from_id, read_string_id(c));
  ASSIGN_OR_RETURN(out.to_id, read_string_id(c));
  ASSIGN_OR_RETURN(out.edge_type, read_string_id(c));
  return out;
}

namespace {

void append_floats(std::vector<std::uint8_t>& out, std::span<const float> values) {
  if constexpr (std::endian::native == std::endian::little) {
    // The floats' own bytes are their little-endian encoding.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
    out.insert(out.end(), bytes, bytes + values.size_bytes());
  } else {
    for (const float f : values) append_f32(out, f);
  }
}

}  // namespace

std::vector<std::uint8_t> insert_payload(std::string_view id, std::span<const float> vector,
                                         std::string_view metadata_json, std::optional<std::string_view> text,
                                         LoggedTokens tokens, std::optional<LoggedSparse> sparse) {
  const std::size_t width = tokens.empty() ? 0 : tokens.front().size();
  std::vector<std::uint8_t> out;
  out.reserve(id.size() + 4 * vector.size() + metadata_json.size() + 13 + (text ? text->size() + 4 : 0) +
              (tokens.empty() ? 0 : 8 + 4 * width * tokens.size()) + (sparse ? 4 + 8 * sparse->indices.size() : 0));
  append_str(out, id);
  out.push_back(static_cast<std::uint8_t>((text ? WAL_INSERT_HAS_TEXT : 0) |
                                          (tokens.empty() ? 0 : WAL_INSERT_HAS_TOKENS) |
                                          (sparse ? WAL_INSERT_HAS_SPARSE : 0)));
  append_u32(out, static_cast<std::uint32_t>(vector.size()));
  append_floats(out, vector);
  append_str(out, metadata_json);
  if (text) append_str(out, *text);
  if (!tokens.empty()) {
    append_u32(out, static_cast<std::uint32_t>(tokens.size()));
    append_u32(out, static_cast<std::uint32_t>(width));
    for (const std::span<const float> token : tokens) append_floats(out, token);
  }
  if (sparse) {
    append_u32(out, static_cast<std::uint32_t>(sparse->indices.size()));
    for (const std::uint32_t index : sparse->indices) append_u32(out, index);
    append_floats(out, sparse->values);
  }
  return out;
}

std::vector<std::uint8_t> delete_payload(std::string_view id) {
  std::vector<std::uint8_t> out;
  append_str(out, id);
  return out;
}

std::vector<std::uint8_t> insert_edge_payload(std::string_view from, std::string_view to, std::string_view edge_type,
                                              float weight, std::optional<std::span<const std::uint8_t>> metadata) {
  std::vector<std::uint8_t> out;
  append_str(out, from);
  append_str(out, to);
  append_str(out, edge_type);
  append_f32(out, weight);
  if (metadata) {
    append_u32(out, static_cast<std::uint32_t>(metadata->size()));
    out.insert(out.end(), metadata->begin(), metadata->end());
  } else {
    append_u32(out, 0);
  }
  return out;
}

std::vector<std::uint8_t> delete_edge_payload(std::string_view from, std::string_view to, std::string_view edge_type) {
  std::vector<std::uint8_t> out;
  append_str(out, from);
  append_str(out, to);
  append_str(out, edge_type);
  return out;
}

}  // namespace wal
}  // namespace quorvex::vask
