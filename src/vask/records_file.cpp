/*
 * Encodes a checkpoint's records into one little-endian file of length-prefixed sections, and
 * decodes such a file again. Preparation comes first and applies the caps the loader enforces; the
 * writer relies on them when it narrows sizes to 32 bits. Writing streams the sections through a
 * buffer with a running CRC and then swaps the finished file into place. Loading reads the whole
 * file into memory, checks the CRC where the version has one, and decodes the sections in the
 * order they were written, so a layout change must be made on both sides.
 */
#include "src/vask/records_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/common/durable_file.h"
#include "src/common/utf8.h"
#include "src/vask/header.h"
#include "src/vask/metadata_texts.h"

namespace quorvex::vask {
namespace {

constexpr std::size_t WRITE_BUFFER = 1 << 20;
// The vectors-check length of a file written without a vectors file.
constexpr std::uint64_t NO_VECTORS_CHECK = ~std::uint64_t{0};

IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

IoError over_limit(std::string what) {
  return invalid_data("Records snapshot exceeds the records file limits: " + what);
}

// Sequential writer through a fixed buffer.
class BufferedWriter {
 public:
  // Reserving the full size once means later inserts never reallocate, because `put` never lets
  // the buffer grow past WRITE_BUFFER.
  explicit BufferedWriter(File& file) : file_(file) { buffer_.reserve(WRITE_BUFFER); }

  // Extends the CRC over the whole input first, then copies it in pieces that fit. With 1048570
  // bytes buffered, a 10-byte put copies 6, flushes, and copies the other 4. A buffer that becomes
  // exactly full waits for the next byte, so the caller must flush at the end.
  IoResult<void> put(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    crc_ = crc32_extend(crc_, std::span(p, n));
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
  // The CRC-32 of everything put so far.
  [[nodiscard]] std::uint32_t crc() const { return crc_; }
  // The offset moves and the buffer empties only after the write succeeds. Clearing keeps the
  // vector's capacity for the next round.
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
  std::uint32_t crc_ = 0;
};

// Bounds-checked cursor over borrowed bytes. `pos` must never pass the end, or the unsigned
// subtraction in `remaining` would wrap; a failed read leaves it where it was.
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
  // Returns a view, not a copy, so the result is valid only while the underlying buffer lives.
  // Comparing against `remaining` avoids an addition that could overflow.
  IoResult<std::span<const std::uint8_t>> raw(std::size_t n) {
    if (remaining() < n) return make_error(IoError::unexpected_eof());
    auto out = bytes.subspan(pos, n);
    pos += n;
    return out;
  }
};

using Loaded = std::optional<SlimRecordsSnapshot>;

// An empty optional means the length is over the cap, which lets the caller name the bitmap
// concerned; a short or malformed one is an error instead.
IoResult<std::optional<RoaringBitmap>> read_bitmap(Reader& r) {
  ASSIGN_OR_RETURN(const std::uint32_t len, r.u32());
  if (len > RECORDS_MAX_BLOB_LEN) return std::optional<RoaringBitmap>();
  ASSIGN_OR_RETURN(const auto bytes, r.raw(len));
  auto bitmap = RoaringBitmap::from_portable_bytes(bytes);
  if (!bitmap) return make_error(invalid_data("invalid bitmap in records file: " + bitmap.error()));
  return std::optional<RoaringBitmap>(std::move(*bitmap));
}

}  // namespace

IoResult<PreparedRecords> prepare_records_snapshot(const RecordSource& records, const RoaringBitmap& dirty,
                                                   std::uint64_t epoch) {
  // `generation` and `vectors_check` keep their defaults here (0 and none); a caller that has them
  // must set them before writing.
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
  // One test covers both bitmaps, and the message reports the larger size, which is over the cap
  // whenever either is.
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
    // O_TRUNC discards what an interrupted earlier write may have left under the temporary name.
    // The enclosing block ends the file object's life before the rename.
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
    TRY(w.put_u64(records.generation));
    // A missing check is stored as an all-ones length with a zero hash, so the trailer has the
    // same width either way.
    TRY(w.put_u64(records.vectors_check ? records.vectors_check->length : NO_VECTORS_CHECK));
    TRY(w.put_u64(records.vectors_check ? records.vectors_check->hash : 0));
    // The argument is evaluated before `put_u32` extends the CRC, so the stored value covers every
    // byte before it but not itself.
    TRY(w.put_u32(w.crc()));
    // The last partial buffer must reach the file before the sync, and the sync must succeed
    // before the rename makes the file visible.
    TRY(w.flush());
    TRY(file.sync());
  }
  return commit_replacement(tmp, path);
}

IoResult<std::optional<SlimRecordsSnapshot>> load_records_file(const std::filesystem::path& path) {
  auto file = File::open(path, O_RDONLY);
  if (!file) {
    if (file.error().os_code() == std::optional<int>(ENOENT)) return Loaded();
    return make_error(file.error());
  }
  const auto damaged = [&](const std::string& what) {
    return make_error(invalid_data(fmt::format("{}: data corruption: {}", path.string(), what)));
  };
  ASSIGN_OR_RETURN(const std::uint64_t size, file->size());
  if (size > SIZE_MAX / 2) return damaged("file too large");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  TRY(file->pread_exact(bytes, 0));

  // The size test comes first so that neither the magic comparison nor the version read goes past
  // the end.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "VREC", 4) != 0) return damaged("not a records file");
  const std::uint32_t version = get_le32(bytes.data() + 4);
  if (version != RECORDS_VERSION && version != RECORDS_VERSION_UNCHECKED) {
    return damaged(fmt::format("unknown version {}", version));
  }
  const bool checked = version == RECORDS_VERSION;
  std::span<const std::uint8_t> body(bytes);
  if (checked) {
    // The CRC is checked before anything is decoded: a flipped count or
    // length must not be read as a different, shorter snapshot.
    if (bytes.size() < 8 + RECORDS_TRAILER_SIZE) return damaged("file cut short");
    // The file has at least 36 bytes here, so the subtraction cannot wrap.
    const std::size_t crc_at = bytes.size() - 4;
    if (crc32_of(std::span(bytes).first(crc_at)) != get_le32(bytes.data() + crc_at)) {
      return damaged("checksum mismatch");
    }
    body = std::span(bytes).first(bytes.size() - 4);
  }
  // Decoding runs in a lambda so that each early return passes through one place below, which adds
  // the path to the message.
  auto decoded = [&]() -> IoResult<SlimRecordsSnapshot> {
    Reader r{body};
    r.pos = 8;
    SlimRecordsSnapshot snap;
    const auto over = [](const char* what) { return make_error(invalid_data(what)); };
    ASSIGN_OR_RETURN(const std::uint32_t id_count, r.u32());
    if (id_count > RECORDS_MAX_COUNT) return over("id count over the limit");
    // An id entry takes at least 8 bytes; never reserve more than could fit.
    snap.id_to_slot.reserve(std::min<std::size_t>(id_count, r.remaining() / 8));
    for (std::uint32_t i = 0; i < id_count; ++i) {
      ASSIGN_OR_RETURN(const std::uint32_t len, r.u32());
      if (len > RECORDS_MAX_ID_LEN) return over("id length over the limit");
      ASSIGN_OR_RETURN(const auto id_bytes, r.raw(len));
      std::string id(reinterpret_cast<const char*>(id_bytes.data()), id_bytes.size());
      if (auto bad = find_utf8_error(id)) return make_error(invalid_data(bad->to_string()));
      ASSIGN_OR_RETURN(const std::uint32_t slot, r.u32());
      // If an id appears twice, the later slot wins.
      snap.id_to_slot.insert_or_assign(std::move(id), slot);
    }
    ASSIGN_OR_RETURN(auto deleted, read_bitmap(r));
    if (!deleted) return over("tombstone bitmap over the limit");
    snap.deleted = deleted->to_vector();
    ASSIGN_OR_RETURN(const std::uint32_t meta_count, r.u32());
    if (meta_count > RECORDS_MAX_COUNT) return over("metadata count over the limit");
    // The texts are found first and parsed together on the pool.
    const std::size_t meta_bound = std::min<std::size_t>(meta_count, r.remaining() / 8);
    std::vector<std::uint32_t> meta_slots;
    // These are views into `bytes`, which stays alive until the function returns.
    std::vector<std::span<const std::uint8_t>> texts;
    // With a claimed count of 100000000 but 800 bytes left, this reserves 100 places, since an
    // entry takes at least 8 bytes for slot and length.
    meta_slots.reserve(meta_bound);
    texts.reserve(meta_bound);
    const auto find_texts = [&]() -> IoResult<void> {
      for (std::uint32_t i = 0; i < meta_count; ++i) {
        ASSIGN_OR_RETURN(const std::uint32_t slot, r.u32());
        ASSIGN_OR_RETURN(const std::uint32_t len, r.u32());
        if (len > RECORDS_MAX_BLOB_LEN) return over("metadata length over the limit");
        ASSIGN_OR_RETURN(const auto text, r.raw(len));
        meta_slots.push_back(slot);
        texts.push_back(text);
      }
      return {};
    };
    if (auto found = find_texts(); !found) {
      // A text before the damaged entry that is not JSON was the first
      // damage when each text was parsed as it was read.
      for (const auto text : texts) {
        if (checked && !parse_stored_json(text)) return over("metadata that is not JSON");
      }
      return make_error(std::move(found).error());
    }
    std::vector<std::optional<Json>> parsed = parse_metadata_texts(texts);
    snap.metadata.reserve(meta_bound);
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      // Behind a matching CRC, text that is not JSON refuses the file; in an unchecked file only
      // that entry is dropped.
      if (!parsed[i]) {
        if (checked) return over("metadata that is not JSON");
        continue;
      }
      snap.metadata.insert_or_assign(meta_slots[i], std::move(*parsed[i]));
    }
    ASSIGN_OR_RETURN(auto dirty, read_bitmap(r));
    if (!dirty) return over("dirty-slot bitmap over the limit");
    snap.dirty_since_flush = std::move(*dirty);
    if (!checked) {
      // Version 2 writers ended the file with the epoch or with nothing;
      // anything else (a version 3 file whose version byte was damaged) is
      // not a version 2 file.
      if (r.remaining() != 0 && r.remaining() != 8) return over("bytes after the log epoch");
      // A file that ends without an epoch yields 0.
      snap.wal_truncation_epoch = r.remaining() == 8 ? get_le64(body.data() + r.pos) : 0;
      return snap;
    }
    // The CRC is already cut off `body`, so exactly 32 bytes must remain: epoch, generation, check
    // length and hash.
    if (r.remaining() != 8 + 8 + 8 + 8) return over("trailer of the wrong length");
    const std::uint8_t* t = body.data() + r.pos;
    snap.wal_truncation_epoch = get_le64(t);
    snap.generation = get_le64(t + 8);
    if (const std::uint64_t length = get_le64(t + 16); length != NO_VECTORS_CHECK) {
      snap.vectors_check = VectorsCheck{length, get_le64(t + 24)};
    }
    return snap;
  }();
  if (!decoded) return damaged(decoded.error().to_string());
  return Loaded(std::move(*decoded));
}

}  // namespace quorvex::vask
