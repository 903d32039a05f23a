#include "src/vask/records_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/common/durable_file.h"
#include "src/common/utf8.h"
#include "src/vask/header.h"

namespace quorvex::vask {
namespace {

constexpr std::size_t WRITE_BUFFER = 1 << 20;

IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

IoError over_limit(std::string what) {
  return invalid_data("Records snapshot exceeds the records file limits: " + what);
}

// Sequential writer through a fixed buffer.
class BufferedWriter {
 public:
  explicit BufferedWriter(File& file) : file_(file) { buffer_.reserve(WRITE_BUFFER); }

  IoResult<void> put(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      if (buffer_.size() == WRITE_BUFFER) TRY(flush());
      const std::size_t take = std::min(n, WRITE_BUFFER - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + take);
      p += take;
      n -= take;
    }
    return {};
  }
  IoResult<void> put_u32(std::uint32_t v) {
    std::uint8_t b[4];
    put_le32(b, v);
    return put(b, 4);
  }
  IoResult<void> put_u64(std::uint64_t v) {
    std::uint8_t b[8];
    put_le64(b, v);
    return put(b, 8);
  }
  IoResult<void> flush() {
    TRY(file_.pwrite_all(buffer_, offset_));
    offset_ += buffer_.size();
    buffer_.clear();
    return {};
  }

 private:
  File& file_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t offset_ = 0;
};

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  std::size_t remaining() const { return bytes.size() - pos; }
  IoResult<std::uint32_t> u32() {
    if (remaining() < 4) return make_error(IoError::unexpected_eof());
    const std::uint32_t v = get_le32(bytes.data() + pos);
    pos += 4;
    return v;
  }
  IoResult<std::span<const std::uint8_t>> raw(std::size_t n) {
    if (remaining() < n) return make_error(IoError::unexpected_eof());
    auto out = bytes.subspan(pos, n);
    pos += n;
    return out;
  }
};

using Loaded = std::optional<SlimRecordsSnapshot>;

IoResult<std::optional<RoaringBitmap>> read_bitmap(Reader& r) {
  ASSIGN_OR_RETURN(const std::uint32_t len, r.u32());
  if (len > RECORDS_MAX_BLOB_LEN) return std::optional<RoaringBitmap>();
  ASSIGN_OR_RETURN(const auto bytes, r.raw(len));
  auto bitmap = RoaringBitmap::from_portable_bytes(bytes);
  if (!bitmap) return make_error(invalid_data("invalid bitmap in records file: " + bitmap.error()));
  return std::optional<RoaringBitmap>(std::move(*bitmap));
}

}  // namespace

Result<std::string, std::string> compact_json(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return make_error(std::string(e.what()));
  }
}

IoResult<PreparedRecords> prepare_records_snapshot(const RecordSource& records, const RoaringBitmap& dirty,
                                                   std::uint64_t epoch) {
  PreparedRecords out;
  out.epoch = epoch;
  out.ids = records.id_to_slot_ref();
  if (out.ids.size() > RECORDS_MAX_COUNT) {
    return make_error(over_limit(fmt::format("{} ids (max {})", out.ids.size(), RECORDS_MAX_COUNT)));
  }
  for (const auto& [id, slot] : out.ids) {
    if (id.size() > RECORDS_MAX_ID_LEN) {
      return make_error(over_limit(fmt::format("an id of {} bytes (max {})", id.size(), RECORDS_MAX_ID_LEN)));
    }
  }
  out.deleted = records.deleted_bitmap().to_portable_bytes();
  out.dirty = dirty.to_portable_bytes();
  if (out.deleted.size() > RECORDS_MAX_BLOB_LEN || out.dirty.size() > RECORDS_MAX_BLOB_LEN) {
    return make_error(over_limit(fmt::format("a bitmap of {} bytes (max {})",
                                             std::max(out.deleted.size(), out.dirty.size()), RECORDS_MAX_BLOB_LEN)));
  }
  auto metadata = records.iter_metadata();
  if (metadata.size() > RECORDS_MAX_COUNT) {
    return make_error(over_limit(fmt::format("{} metadata entries (max {})", metadata.size(), RECORDS_MAX_COUNT)));
  }
  out.metadata.reserve(metadata.size());
  for (auto& [slot, value] : metadata) {
    auto text = compact_json(value);
    if (!text) return make_error(invalid_data(text.error()));
    if (text->size() > RECORDS_MAX_BLOB_LEN) {
      return make_error(over_limit(fmt::format("metadata of {} bytes (max {})", text->size(), RECORDS_MAX_BLOB_LEN)));
    }
    out.metadata.emplace_back(slot, std::move(*text));
  }
  return out;
}

IoResult<void> write_records_file(const std::filesystem::path& path, const PreparedRecords& records) {
  const std::filesystem::path tmp = tmp_sibling_path(path);
  {
    ASSIGN_OR_RETURN(File file, File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    BufferedWriter w(file);
    TRY(w.put("VREC", 4));
    TRY(w.put_u32(RECORDS_VERSION));
    TRY(w.put_u32(static_cast<std::uint32_t>(records.ids.size())));
    for (const auto& [id, slot] : records.ids) {
      TRY(w.put_u32(static_cast<std::uint32_t>(id.size())));
      TRY(w.put(id.data(), id.size()));
      TRY(w.put_u32(slot));
    }
    TRY(w.put_u32(static_cast<std::uint32_t>(records.deleted.size())));
    TRY(w.put(records.deleted.data(), records.deleted.size()));
    TRY(w.put_u32(static_cast<std::uint32_t>(records.metadata.size())));
    for (const auto& [slot, text] : records.metadata) {
      TRY(w.put_u32(slot));
      TRY(w.put_u32(static_cast<std::uint32_t>(text.size())));
      TRY(w.put(text.data(), text.size()));
    }
    TRY(w.put_u32(static_cast<std::uint32_t>(records.dirty.size())));
    TRY(w.put(records.dirty.data(), records.dirty.size()));
    TRY(w.put_u64(records.epoch));
    TRY(w.flush());
    TRY(file.sync());
  }
  return commit_replacement(tmp, path);
}

IoResult<std::optional<SlimRecordsSnapshot>> load_records_file(const std::filesystem::path& path) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return Loaded();
  auto size = file->size();
  if (!size || *size > SIZE_MAX / 2) return Loaded();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  auto read = file->pread_some(bytes, 0);
  if (!read) return Loaded();
  bytes.resize(*read);

  Reader r{bytes};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "VREC", 4) != 0 || get_le32(bytes.data() + 4) != RECORDS_VERSION) {
    return Loaded();
  }
  r.pos = 8;
  SlimRecordsSnapshot snap;
  ASSIGN_OR_RETURN(const std::uint32_t id_count, r.u32());
  if (id_count > RECORDS_MAX_COUNT) return Loaded();
  // An id entry takes at least 8 bytes; never reserve more than could fit.
  snap.id_to_slot.reserve(std::min<std::size_t>(id_count, r.remaining() / 8));
  for (std::uint32_t i = 0; i < id_count; ++i) {
    ASSIGN_OR_RETURN(const std::uint32_t len, r.u32());
    if (len > RECORDS_MAX_ID_LEN) return Loaded();
    ASSIGN_OR_RETURN(const auto id_bytes, r.raw(len));
    std::string id(reinterpret_cast<const char*>(id_bytes.data()), id_bytes.size());
    if (auto bad = find_utf8_error(id)) return make_error(invalid_data(bad->to_string()));
    ASSIGN_OR_RETURN(const std::uint32_t slot, r.u32());
    snap.id_to_slot.insert_or_assign(std::move(id), slot);
  }
  ASSIGN_OR_RETURN(auto deleted, read_bitmap(r));
  if (!deleted) return Loaded();
  snap.deleted = deleted->to_vector();
  ASSIGN_OR_RETURN(const std::uint32_t meta_count, r.u32());
  if (meta_count > RECORDS_MAX_COUNT) return Loaded();
  snap.metadata.reserve(std::min<std::size_t>(meta_count, r.remaining() / 8));
  for (std::uint32_t i = 0; i < meta_count; ++i) {
    ASSIGN_OR_RETURN(const std::uint32_t slot, r.u32());
    ASSIGN_OR_RETURN(const std::uint32_t len, r.u32());
    if (len > RECORDS_MAX_BLOB_LEN) return Loaded();
    ASSIGN_OR_RETURN(const auto text, r.raw(len));
    auto value = parse_stored_json(text);
    if (!value) continue;
    snap.metadata.insert_or_assign(slot, std::move(*value));
  }
  ASSIGN_OR_RETURN(auto dirty, read_bitmap(r));
  if (!dirty) return Loaded();
  snap.dirty_since_flush = std::move(*dirty);
  snap.wal_truncation_epoch = r.remaining() >= 8 ? get_le64(bytes.data() + r.pos) : 0;
  return Loaded(std::move(snap));
}

}  // namespace quorvex::vask
