#include "src/vector/hnsw/segment_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "src/common/debug_format.h"
#include "src/common/durable_file.h"
#include "src/common/read_all.h"
#include "src/common/unique_fd.h"
#include "src/common/write_all.h"
#include "src/common/crash_points.h"

namespace quorvex::hnsw {
namespace {

std::uint32_t load_le_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::string data_too_short(std::size_t need, std::size_t pos, std::size_t have) {
  return fmt::format("Data too short: need {} bytes at position {}, have {}", need, pos, have);
}

}  // namespace

namespace segment_persistence {
namespace {

constexpr std::array<std::uint8_t, 8> MAGIC = {'V', 'K', 'S', 'E', 'G', 0, 0, 0};
constexpr std::size_t WRITE_BUFFER = 8192;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_f32(std::vector<std::uint8_t>& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

std::uint64_t le_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}


// Writes through an 8 KiB buffer; large spans bypass it.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) { buffer_.reserve(WRITE_BUFFER); }

  Result<void, IoError> write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() <= WRITE_BUFFER) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      return {};
    }
    TRY(flush());
    if (bytes.size() < WRITE_BUFFER) {
      buffer_.assign(bytes.begin(), bytes.end());
      return {};
    }
    return write_all(bytes);
  }
  Result<void, IoError> flush() {
    TRY(write_all(buffer_));
    buffer_.clear();
    return {};
  }

 private:
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) { return quorvex::write_all(fd_, bytes); }

  int fd_;
  std::vector<std::uint8_t> buffer_;
};

std::vector<std::uint8_t> encode_auxiliary(const NodeStorage& storage) {
  std::vector<std::uint8_t> body;
  body.push_back(storage.is_sq8() ? 1 : 0);
  body.push_back(storage.sq8_trained() ? 1 : 0);
  const auto& params = storage.sq8_params();
  body.push_back(params.has_value() ? 1 : 0);
  if (params.has_value()) {
    put_f32(body, params->scale);
    put_f32(body, params->offset);
  }
  put_u64(body, storage.norms().size());
  for (const float v : storage.norms()) put_f32(body, v);
  put_u64(body, storage.sq8_sums().size());
  for (const std::int32_t v : storage.sq8_sums()) put_u32(body, static_cast<std::uint32_t>(v));
  // Legacy sections, written empty: (u8, u8, u64), (u8, u8, u64, u64), (u64).
  body.insert(body.end(), 10 + 18 + 8, 0);
  return body;
}

Result<std::uint64_t, IoError> file_size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
}

// Copies an unaligned version-1 node area into owned storage of the standard
// layout; the mapping cannot be used in place because records need 4-byte
// alignment.
Result<NodeStorage, HNSWError> copy_unaligned_v1(const SegmentHeader& h,
                                                 const ReadOnlyMapping& map) {
  const std::size_t m = h.max_neighbors / 2;
  if (h.max_neighbors % 2 != 0 || m == 0 || m > MAX_M || h.len > UINT32_MAX) {
    return make_error(HNSWError::storage(fmt::format(
        "Invalid segment: unaligned version-1 node area with max_neighbors {} and len {}",
        h.max_neighbors, h.len)));
  }
  NodeStorage storage = NodeStorage::create(h.dimensions, m, 8);
  if (storage.node_size() != h.node_size || storage.neighbors_offset() != h.neighbors_offset ||
      storage.vector_offset() != h.vector_offset ||
      storage.metadata_offset() != h.metadata_offset) {
    return make_error(HNSWError::storage(
        "Invalid segment: unaligned version-1 node area with a non-standard record layout"));
  }
  storage.reserve(h.len);
  for (std::size_t i = 0; i < h.len; ++i) {
    const std::uint32_t id = storage.allocate_node();
    std::memcpy(storage.node_ptr_mut(id), map.data() + i * h.node_size, h.node_size);
  }
  return storage;
}

// Upper links of a version-2 body: u64 entry count, then per entry a u32
// node id, a u8 level count and that many lists of a u16 count and u32 ids.
Result<UpperNeighborMap, std::string> read_legacy_upper(ByteReader& r, std::size_t len,
                                                        std::size_t max_upper) {
  ASSIGN_OR_RETURN(const std::uint64_t entries, r.read_u64());
  // Each entry takes at least 5 bytes, which bounds the count by the body.
  if (entries > r.remaining() / 5) {
    return make_error(fmt::format("Upper link entry count {} exceeds the body", entries));
  }
  UpperNeighborMap map;
  for (std::uint64_t e = 0; e < entries; ++e) {
    ASSIGN_OR_RETURN(const std::uint32_t node, r.read_u32());
    ASSIGN_OR_RETURN(const std::uint8_t levels, r.read_u8());
    if (node >= len) return make_error(fmt::format("Upper link entry for node {} out of range", node));
    std::vector<std::vector<std::uint32_t>> lists(levels);
    for (auto& list : lists) {
      ASSIGN_OR_RETURN(const std::uint16_t count, r.read_u16());
      if (count > max_upper) {
        return make_error(fmt::format("Upper link list of {} ids exceeds {}", count, max_upper));
      }
      list.resize(count);
      for (auto& id : list) {
        ASSIGN_OR_RETURN(id, r.read_u32());
      }
    }
    map[node] = std::move(lists);
  }
  return map;
}

}  // namespace

// Readers

Result<void, IoError> BufferedReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (next_ == filled_) {
      if (out.size() >= buffer_.size()) {
        ASSIGN_OR_RETURN(const std::size_t n, read_full_at(fd_, file_pos_, out));
        file_pos_ += n;
        if (n < out.size()) return make_error(IoError::unexpected_eof());
        return {};
      }
      const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(file_pos_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error(IoError::last_os_error());
      }
      if (n == 0) return make_error(IoError::unexpected_eof());
      next_ = 0;
      filled_ = static_cast<std::size_t>(n);
      file_pos_ += static_cast<std::uint64_t>(n);
    }
    const std::size_t take = std::min(out.size(), filled_ - next_);
    std::memcpy(out.data(), buffer_.data() + next_, take);
    next_ += take;
    out = out.subspan(take);
  }
  return {};
}

Result<std::uint8_t, IoError> BufferedReader::read_u8() {
  std::uint8_t b = 0;
  TRY(read_exact({&b, 1}));
  return b;
}

Result<std::uint32_t, IoError> BufferedReader::read_u32() {
  std::array<std::uint8_t, 4> b{};
  TRY(read_exact(b));
  return load_le_u32(b.data());
}

Result<std::uint64_t, IoError> BufferedReader::read_u64() {
  std::array<std::uint8_t, 8> b{};
  TRY(read_exact(b));
  return le_u64(b.data());
}

Result<void, IoError> BufferedReader::skip(std::size_t count) {
  std::array<std::uint8_t, 64> sink{};
  while (count > 0) {
    const std::size_t n = std::min(count, sink.size());
    TRY(read_exact({sink.data(), n}));
    count -= n;
  }
  return {};
}

void BufferedReader::seek(std::uint64_t position) {
  file_pos_ = position;
  next_ = 0;
  filled_ = 0;
}

Result<std::uint8_t, std::string> ByteReader::read_u8() {
  ASSIGN_OR_RETURN(const auto b, read_bytes(1));
  return b[0];
}

Result<std::uint16_t, std::string> ByteReader::read_u16() {
  ASSIGN_OR_RETURN(const auto b, read_bytes(2));
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

Result<std::uint32_t, std::string> ByteReader::read_u32() {
  ASSIGN_OR_RETURN(const auto b, read_bytes(4));
  return load_le_u32(b.data());
}

Result<std::uint64_t, std::string> ByteReader::read_u64() {
  ASSIGN_OR_RETURN(const auto b, read_bytes(8));
  return le_u64(b.data());
}

Result<float, std::string> ByteReader::read_f32() {
  ASSIGN_OR_RETURN(const std::uint32_t bits, read_u32());
  return std::bit_cast<float>(bits);
}

Result<std::span<const std::uint8_t>, std::string> ByteReader::read_bytes(std::size_t count) {
  if (count > remaining()) return make_error(data_too_short(count, pos_, bytes_.size()));
  const auto out = bytes_.subspan(pos_, count);
  pos_ += count;
  return out;
}

// Header

Result<SegmentHeader, HNSWError> parse_header(BufferedReader& reader) {
  std::array<std::uint8_t, 8> magic{};
  TRY(reader.read_exact(magic));
  if (magic != MAGIC) {
    return make_error(HNSWError::storage(fmt::format("Invalid segment magic: {}", debug_list(magic))));
  }
  SegmentHeader h;
  ASSIGN_OR_RETURN(h.version, reader.read_u32());
  if (h.version < 1 || h.version > SEGMENT_FORMAT_VERSION) {
    return make_error(HNSWError::storage(fmt::format(
        "Unsupported segment version: {} (expected 1 or {})", h.version, SEGMENT_FORMAT_VERSION)));
  }
  ASSIGN_OR_RETURN(h.id, reader.read_u64());
  ASSIGN_OR_RETURN(const std::uint8_t flag, reader.read_u8());
  if (flag == 1) {
    ASSIGN_OR_RETURN(const std::uint32_t ep, reader.read_u32());
    h.entry_point = ep;
  }

  ASSIGN_OR_RETURN(const std::uint32_t n1, reader.read_u32());
  if (n1 > MAX_HEADER_BLOB) {
    return make_error(HNSWError::storage(fmt::format(
        "Distance function data too large: {} bytes (max {})", n1, MAX_HEADER_BLOB)));
  }
  std::vector<std::uint8_t> blob(n1);
  TRY(reader.read_exact(blob));
  ASSIGN_OR_RETURN(h.distance_fn, distance::metric_deserialize(blob));

  ASSIGN_OR_RETURN(const std::uint32_t n2, reader.read_u32());
  if (n2 > MAX_HEADER_BLOB) {
    return make_error(HNSWError::storage(
        fmt::format("Params data too large: {} bytes (max {})", n2, MAX_HEADER_BLOB)));
  }
  blob.assign(n2, 0);
  TRY(reader.read_exact(blob));
  ASSIGN_OR_RETURN(h.params, HNSWParams::deserialize(blob));

  std::array<std::uint32_t, 7> layout{};
  for (std::uint32_t& word : layout) {
    ASSIGN_OR_RETURN(word, reader.read_u32());
  }
  h.len = layout[0];
  h.node_size = layout[1];
  h.neighbors_offset = layout[2];
  h.vector_offset = layout[3];
  h.metadata_offset = layout[4];
  h.dimensions = layout[5];
  h.max_neighbors = layout[6];

  const std::size_t header_len = 57 + (flag == 1 ? 4 : 0) + std::size_t{n1} + n2;
  h.data_offset = header_len;
  if (h.version >= 2) {
    const std::size_t padding = (64 - header_len % 64) % 64;
    TRY(reader.skip(padding));
    h.data_offset += padding;
  }
  return h;
}

std::vector<std::uint8_t> encode_header(const HNSWIndex& index, std::uint64_t id) {
  const NodeStorage& s = index.storage();
  std::vector<std::uint8_t> out(MAGIC.begin(), MAGIC.end());
  put_u32(out, SEGMENT_FORMAT_VERSION);
  put_u64(out, id);
  out.push_back(index.entry_point().has_value() ? 1 : 0);
  if (index.entry_point().has_value()) put_u32(out, *index.entry_point());
  const std::vector<std::uint8_t> metric = distance::metric_serialize(index.distance_fn());
  put_u32(out, static_cast<std::uint32_t>(metric.size()));
  out.insert(out.end(), metric.begin(), metric.end());
  const std::vector<std::uint8_t> params = index.params().serialize();
  put_u32(out, static_cast<std::uint32_t>(params.size()));
  out.insert(out.end(), params.begin(), params.end());
  for (const std::size_t word : {s.len(), s.node_size(), s.neighbors_offset(), s.vector_offset(),
                                 s.metadata_offset(), s.dimensions(), s.max_neighbors()}) {
    put_u32(out, static_cast<std::uint32_t>(word));
  }
  out.resize(out.size() + (64 - out.size() % 64) % 64, 0);
  return out;
}

// Bodies

Result<std::vector<std::uint8_t>, HNSWError> read_blob(BufferedReader& reader,
                                                       std::uint64_t file_size) {
  ASSIGN_OR_RETURN(const std::uint64_t length, reader.read_u64());
  if (length > MAX_AUXILIARY_BYTES) {
    return make_error(HNSWError::storage(fmt::format(
        "Auxiliary data too large: {} bytes (max {})", length, MAX_AUXILIARY_BYTES)));
  }
  const std::uint64_t position = reader.position();
  if (position > file_size || length > file_size - position) {
    return make_error(HNSWError(IoError::unexpected_eof()));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  TRY(reader.read_exact(bytes));
  return bytes;
}

Result<void, HNSWError> read_auxiliary_v2(BufferedReader& reader, std::uint64_t file_size,
                                          NodeStorage& storage) {
  const auto wrap = [](const std::string& text) {
    return HNSWError::storage(fmt::format("Failed to deserialize auxiliary data: {}", text));
  };
  Result<std::vector<std::uint8_t>, HNSWError> body = read_blob(reader, file_size);
  if (!body) return make_error(wrap(body.error().to_string()));
  if (body->empty()) return {};
  // The common fields come first; what follows them is the legacy link list.
  Result<std::size_t, std::string> consumed = storage.deserialize_segment_auxiliary(*body);
  if (!consumed) return make_error(wrap(consumed.error()));
  ByteReader links(std::span<const std::uint8_t>(*body).subspan(*consumed));
  Result<UpperNeighborMap, std::string> map =
      read_legacy_upper(links, storage.len(), storage.max_neighbors_upper());
  if (!map) return make_error(wrap(map.error()));
  storage.upper_neighbors().replace_owned(std::move(*map));
  return {};
}

// Save

Result<void, HNSWError> save(const FrozenSegment& segment, const std::filesystem::path& target) {
  const HNSWIndex& index = segment.index();
  const NodeStorage& storage = index.storage();
  if (storage.is_sq8() && !storage.sq8_trained() && !storage.training_buffer().empty()) {
    return make_error(HNSWError::storage(fmt::format(
        "Cannot save segment {}: {} SQ8 vectors are still waiting for training", segment.id(),
        storage.training_buffer().size() / std::max<std::size_t>(storage.dimensions(), 1))));
  }
  std::filesystem::path tmp = target;
  tmp.replace_extension("bin.tmp");

  int raw = -1;
  do {
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return make_error(HNSWError(IoError::last_os_error()));
  UniqueFd fd(raw);
  const auto fail = [&](IoError error) {
    (void)fd.close();
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return make_error(HNSWError(std::move(error)));
  };

  BufferedWriter out(fd.get());
  std::vector<std::uint8_t> bytes = encode_header(index, segment.id());
  if (auto r = out.write(bytes); !r) return fail(r.error());
  if (!storage.has_external_rows()) {
    if (auto r = out.write(storage.record_bytes()); !r) return fail(r.error());
  } else {
    // Records whose vectors live apart are composed a batch at a time into
    // the bytes an inline graph would write.
    constexpr std::size_t COMPOSE_BYTES = std::size_t{1} << 20;
    const std::size_t batch = std::max<std::size_t>(1, COMPOSE_BYTES / storage.node_size());
    std::vector<std::uint8_t> composed;
    for (std::size_t first = 0; first < storage.len(); first += batch) {
      const std::size_t count = std::min(batch, storage.len() - first);
      composed.resize(count * storage.node_size());
      storage.compose_file_records(first, count, composed);
      if (auto r = out.write(composed); !r) return fail(r.error());
    }
  }
  crash_points::reach("segment_file.records_written");
  bytes = encode_auxiliary(storage);
  std::vector<std::uint8_t> length;
  put_u64(length, bytes.size());
  if (auto r = out.write(length); !r) return fail(r.error());
  if (auto r = out.write(bytes); !r) return fail(r.error());
  bytes = storage.upper_neighbors().serialize_region(storage.len());
  length.clear();
  put_u64(length, bytes.size());
  if (auto r = out.write(length); !r) return fail(r.error());
  if (auto r = out.write(bytes); !r) return fail(r.error());
  if (auto r = out.flush(); !r) return fail(r.error());
  if (auto r = sync_fd(fd.get()); !r) return fail(r.error());
  if (auto r = fd.close(); !r) return fail(r.error());
  crash_points::reach("segment_file.before_rename");
  if (auto r = rename_into_place(tmp, target); !r) {
    return make_error(
        HNSWError::storage(fmt::format("Failed to rename segment file: {}", r.error().to_string())));
  }
  return {};
}

// Load

Result<FrozenSegment, HNSWError> load_mmap(const std::filesystem::path& path, const LoadRows* rows) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return make_error(HNSWError(IoError::last_os_error()));
  UniqueFd fd(raw);
  ASSIGN_OR_RETURN(const std::uint64_t file_size, file_size_of(fd.get()));

  BufferedReader reader(fd.get());
  ASSIGN_OR_RETURN(const SegmentHeader h, parse_header(reader));

  std::size_t data_size = 0;
  if (__builtin_mul_overflow(h.len, h.node_size, &data_size)) {
    return make_error(HNSWError::storage(fmt::format(
        "Segment data size overflow: len={} * node_size={}", h.len, h.node_size)));
  }

  std::optional<NodeStorage> storage;
  if (data_size == 0) {
    storage.emplace(NodeStorage::create(h.dimensions, std::clamp<std::size_t>(h.params.m, 1, MAX_M),
                                        8));
  } else {
    std::uint64_t needed = 0;
    if (__builtin_add_overflow(std::uint64_t{h.data_offset}, std::uint64_t{data_size}, &needed) ||
        file_size < needed) {
      return make_error(HNSWError::storage(fmt::format(
          "File too small: {} bytes, need {} bytes (data_offset={}, data_size={})", file_size,
          needed, h.data_offset, data_size)));
    }
    ASSIGN_OR_RETURN(ReadOnlyMapping map,
                     ReadOnlyMapping::map_file(fd.get(), h.data_offset, data_size));
    TRY(map.advise_random());
    TRY(map.advise_will_need());
    map.advise_huge_pages();
    if (h.version == 1 && h.data_offset % 4 != 0) {
      ASSIGN_OR_RETURN(NodeStorage copied, copy_unaligned_v1(h, map));
      storage.emplace(std::move(copied));
    } else {
      Result<NodeStorage, std::string> mapped =
          NodeStorage::from_mmap(std::move(map), h.len, h.node_size, h.neighbors_offset,
                                 h.vector_offset, h.metadata_offset, h.dimensions,
                                 h.max_neighbors);
      if (!mapped) return make_error(HNSWError::storage(std::move(mapped).error()));
      storage.emplace(std::move(*mapped));
    }
  }

  const std::uint64_t body_start = std::uint64_t{h.data_offset} + data_size;
  if (h.version == 2) {
    reader.seek(body_start);
    TRY(read_auxiliary_v2(reader, file_size, *storage));
  } else if (h.version == 3) {
    reader.seek(body_start);
    ASSIGN_OR_RETURN(const std::vector<std::uint8_t> body, read_blob(reader, file_size));
    if (!body.empty()) {
      if (auto r = storage->deserialize_segment_auxiliary(body); !r) {
        return make_error(HNSWError::storage(
            fmt::format("Failed to deserialize auxiliary data: {}", r.error())));
      }
    }
    ASSIGN_OR_RETURN(const std::uint64_t region_len, reader.read_u64());
    if (region_len > MAX_UPPER_REGION_BYTES) {
      return make_error(HNSWError::storage(fmt::format(
          "Upper-neighbor region too large: {} bytes (max {})", region_len,
          MAX_UPPER_REGION_BYTES)));
    }
    if (region_len > 0) {
      // body_start + 8 + A + 8 cannot overflow: A ≤ 1 GiB and the node area
      // lies inside the file.
      const std::uint64_t region_start = body_start + 16 + body.size();
      const std::uint64_t needed = region_start + region_len;
      if (file_size < needed) {
        return make_error(HNSWError::storage(fmt::format(
            "File too small for upper-neighbor region: {} bytes, need {} bytes", file_size,
            needed)));
      }
      ASSIGN_OR_RETURN(ReadOnlyMapping region,
                       ReadOnlyMapping::map_file(fd.get(), region_start,
                                                 static_cast<std::size_t>(region_len)));
      if (auto r = storage->mmap_upper_neighbors_region(std::move(region)); !r) {
        return make_error(HNSWError::storage(
            fmt::format("Failed to mmap upper-neighbor region: {}", r.error())));
      }
    }
  }

  // Checks that keep every later search inside the file: the entry point
  // names a node, and full-precision records hold their floats.
  if (h.entry_point.has_value() && *h.entry_point >= storage->len()) {
    return make_error(HNSWError::storage(fmt::format(
        "Invalid segment: entry point {} out of range (len={})", *h.entry_point, storage->len())));
  }
  if (storage->len() > 0 && !storage->is_sq8() &&
      (storage->vector_offset() + 4 * storage->dimensions() > storage->node_size())) {
    return make_error(HNSWError::storage(fmt::format(
        "Invalid segment: {} float values do not fit a record of {} bytes at offset {}",
        storage->dimensions(), storage->node_size(), storage->vector_offset())));
  }

  // Every search reads every record's links: a mapped float graph would
  // become resident whole, its floats beside the caller's copy of them.
  if (rows != nullptr && rows->owner != nullptr && storage->is_mmap() && !storage->is_sq8() &&
      storage->len() > 0) {
    storage.emplace(NodeStorage::with_external_rows_from(std::move(*storage), rows->owner, rows->row_of_slot));
  }
  HNSWIndex index(std::move(*storage), h.entry_point, h.params, h.distance_fn, h.params.seed);
  return FrozenSegment(std::move(index), h.id);
}

}  // namespace segment_persistence

Result<void, HNSWError> FrozenSegment::save(const std::filesystem::path& target) const {
  return segment_persistence::save(*this, target);
}

Result<FrozenSegment, HNSWError> FrozenSegment::load_mmap(const std::filesystem::path& path) {
  return segment_persistence::load_mmap(path);
}

// NodeStorage members that only the segment loader uses.

Result<std::size_t, std::string> NodeStorage::deserialize_segment_auxiliary(
    std::span<const std::uint8_t> body) {
  using segment_persistence::ByteReader;
  using segment_persistence::MAX_AUXILIARY_COUNT;
  ByteReader r(body);
  ASSIGN_OR_RETURN(const std::uint8_t mode, r.read_u8());
  bool sq8 = false;
  if (mode == 1) {
    sq8 = true;
  } else if (mode == 2) {
    return make_error(std::string("PQ storage mode is no longer supported"));
  } else if (mode > 3) {
    return make_error(fmt::format("Invalid storage mode: {}", mode));
  }
  ASSIGN_OR_RETURN(const std::uint8_t trained_byte, r.read_u8());
  const bool trained = trained_byte != 0;
  ASSIGN_OR_RETURN(const std::uint8_t params_flag, r.read_u8());
  std::optional<ScalarParams> params;
  if (params_flag != 0) {
    ScalarParams p;
    ASSIGN_OR_RETURN(p.scale, r.read_f32());
    ASSIGN_OR_RETURN(p.offset, r.read_f32());
    p.dimensions = dimensions_;
    params = p;
  }

  const auto read_count = [&r](const char* what) -> Result<std::size_t, std::string> {
    ASSIGN_OR_RETURN(const std::uint64_t count, r.read_u64());
    if (count > MAX_AUXILIARY_COUNT) {
      return make_error(fmt::format("{} length {} exceeds safety cap", what, count));
    }
    return static_cast<std::size_t>(count);
  };
  const auto skip_items = [&r](std::size_t count, std::size_t width) -> Result<void, std::string> {
    TRY(r.read_bytes(count * width));  // count ≤ 1e9, width ≤ 8: no overflow
    return {};
  };
  const auto skip_sized = [&r]() -> Result<void, std::string> {
    ASSIGN_OR_RETURN(const std::uint64_t n, r.read_u64());
    if (n > r.remaining()) return make_error(data_too_short(n, r.position(), r.position() + r.remaining()));
    TRY(r.read_bytes(static_cast<std::size_t>(n)));
    return {};
  };

  ASSIGN_OR_RETURN(const std::size_t norm_count, read_count("Norms"));
  ASSIGN_OR_RETURN(const auto norm_bytes, r.read_bytes(norm_count * 4));
  ASSIGN_OR_RETURN(const std::size_t sum_count, read_count("SQ8 sums"));
  ASSIGN_OR_RETURN(const auto sum_bytes, r.read_bytes(sum_count * 4));

  // First legacy section: u8, u8 flag (+ sized bytes), sized bytes.
  TRY(r.read_u8());
  ASSIGN_OR_RETURN(const std::uint8_t legacy_flag, r.read_u8());
  if (legacy_flag != 0) TRY(skip_sized());
  TRY(skip_sized());
  if (r.remaining() >= 2) {
    TRY(r.read_u8());
    ASSIGN_OR_RETURN(const std::uint8_t flag, r.read_u8());
    if (flag != 0) TRY(skip_sized());
    ASSIGN_OR_RETURN(const std::size_t codes, read_count("RaBitQ codes"));
    TRY(skip_items(codes, 8));
    ASSIGN_OR_RETURN(const std::size_t meta, read_count("RaBitQ metadata"));
    TRY(skip_items(meta, 4));
  }
  if (r.remaining() >= 8) {
    ASSIGN_OR_RETURN(const std::size_t originals, read_count("RaBitQ originals"));
    TRY(skip_items(originals, 4));
  }

  // A side array that covers only part of the nodes, or SQ8 records that no
  // parameters can decode, would make searches fail on every query.
  if (norm_count != 0 && norm_count != len_) {
    return make_error(fmt::format("Norms length {} does not match node count {}", norm_count, len_));
  }
  if (sum_count != 0 && sum_count != len_) {
    return make_error(
        fmt::format("SQ8 sums length {} does not match node count {}", sum_count, len_));
  }
  if (sq8 && len_ > 0 && (!trained || !params.has_value())) {
    return make_error(fmt::format("SQ8 segment with {} nodes lacks its trained parameters", len_));
  }
  if (sq8 && len_ > 0 && (vector_offset_ + dimensions_ > node_size_)) {
    return make_error(std::string("SQ8 codes do not fit the record"));
  }

  std::vector<float> norms(norm_count);
  for (std::size_t i = 0; i < norm_count; ++i) {
    norms[i] = std::bit_cast<float>(load_le_u32(norm_bytes.data() + 4 * i));
  }
  std::vector<std::int32_t> sums(sum_count);
  for (std::size_t i = 0; i < sum_count; ++i) {
    sums[i] = static_cast<std::int32_t>(load_le_u32(sum_bytes.data() + 4 * i));
  }
  sq8_ = sq8;
  sq8_trained_ = trained;
  sq8_params_ = params;
  norms_ = std::move(norms);
  sq8_sums_ = std::move(sums);
  return r.position();
}

Result<void, std::string> NodeStorage::mmap_upper_neighbors_region(ReadOnlyMapping region) {
  const std::span<const std::uint8_t> bytes = region.bytes();
  if (bytes.size() < 16) return make_error(std::string("Upper-neighbor region too short"));
  const std::uint32_t version = load_le_u32(bytes.data());
  if (version != 1) {
    return make_error(fmt::format("Unsupported upper-neighbor region version: {}", version));
  }
  std::uint64_t count = 0;
  for (int i = 7; i >= 0; --i) count = (count << 8) | bytes[8 + static_cast<std::size_t>(i)];
  if (count != len_) {
    return make_error(
        fmt::format("Upper-neighbor node count mismatch: expected {}, got {}", len_, count));
  }
  std::size_t table_end = 0;
  if (__builtin_mul_overflow(std::size_t{16}, count, &table_end) ||
      __builtin_add_overflow(table_end, std::size_t{16}, &table_end)) {
    return make_error(std::string("Upper-neighbor table size overflow"));
  }
  if (table_end > bytes.size()) {
    return make_error(std::string("Upper-neighbor entry table extends past region"));
  }
  std::size_t with_upper = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (load_le_u32(bytes.data() + 16 + 16 * i + 8) != 0) ++with_upper;
  }
  (void)region.lock();
  UpperNeighborsMmap mapped;
  mapped.mmap = std::move(region);
  mapped.node_count = static_cast<std::size_t>(count);
  mapped.payload_offset = table_end;
  mapped.nodes_with_upper = with_upper;
  mapped.max_neighbors_upper = max_neighbors_upper_;
  upper_neighbors_ = UpperNeighborsStorage(std::move(mapped));
  return {};
}

}  // namespace quorvex::hnsw
