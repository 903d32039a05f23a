#include "src/vask/vask_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "src/common/durable_file.h"
#include "src/common/heap_footprint.h"
#include "src/vask/segment_writer.h"

namespace quorvex::vask {
namespace {

IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

const char* const FOOTER_MESSAGE = "Invalid or missing VaskFooter. Legacy V1 files are no longer supported.";

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The storage file opened twice: `lock` holds the flock and is never mapped,
// `data` is read, written and mapped. A mapping keeps its open file
// description alive until the address space is torn down, which for a killed
// process may be after its exit was reported (a reader of its /proc files
// delays it); a lock on that description would refuse the next open until then.
struct LockedFile {
  File lock;
  File data;
};

// Opens `path` and takes its lock, then checks that the path still names the
// locked file: a rewrite in another handle may have renamed a new file over
// it between our open and our lock, and a lock on the replaced file guards
// nothing. Retried once; a second mismatch is reported as the lock error.
IoResult<LockedFile> open_locked(const std::filesystem::path& path, int flags) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSIGN_OR_RETURN(File lock, File::open(path, O_RDONLY | (flags & O_CREAT), 0666));
    TRY(lock.lock_exclusive());
    auto mine = lock.identity();
    auto named = path_identity(path);
    if (!mine || !named || *mine != *named) continue;
    // While the lock is ours no other handle renames a file over the path, so
    // this names the locked file; checked all the same.
    ASSIGN_OR_RETURN(File data, File::open(path, flags & ~O_CREAT, 0666));
    auto opened = data.identity();
    if (opened && *opened == *mine) return LockedFile{std::move(lock), std::move(data)};
  }
  return make_error(IoError(IoErrorKind::WouldBlock, LOCKED_MESSAGE));
}

std::uint32_t saturate_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

StorageError storage_error(const IoError& e) { return StorageError::from_io(e); }

// Files that did not exist when an operation began and are removed again
// unless `keep` is called: a failed open leaves the directory as it found it.
class NewFilesGuard {
 public:
  explicit NewFilesGuard(std::initializer_list<std::filesystem::path> paths) {
    for (const auto& path : paths) {
      if (!path_exists(path)) created_.push_back(path);
    }
  }
  NewFilesGuard(const NewFilesGuard&) = delete;
  NewFilesGuard& operator=(const NewFilesGuard&) = delete;
  ~NewFilesGuard() {
    for (const auto& path : created_) ::unlink(path.c_str());
  }
  // Also removes `path`, which the caller made after the guard was set up.
  void add(const std::filesystem::path& path) { created_.push_back(path); }
  void keep() { created_.clear(); }

 private:
  std::vector<std::filesystem::path> created_;
};

}  // namespace

std::filesystem::path VaskFile::compute_vask_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!name.empty() && name != "." && name != "..") {
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "vask") == 0) {
      return path;
    }
  }
  return with_suffix(path, ".vask");
}

std::filesystem::path VaskFile::compute_wal_path(const std::filesystem::path& path) {
  return with_suffix(path, ".wal");
}
std::filesystem::path VaskFile::compute_vecs_path(const std::filesystem::path& path) {
  return with_suffix(path, ".vecs");
}
std::filesystem::path VaskFile::compute_records_path(const std::filesystem::path& path) {
  return with_suffix(path, ".records");
}

std::uint64_t VaskFile::new_file_size() {
  const auto encoded = VaskManifest::new_manifest().encode();
  return encoded ? HEADER_PAGE_SIZE + 8 + encoded->size() + FOOTER_SIZE : 0;
}

IoResult<VaskFile> VaskFile::create(const std::filesystem::path& path, std::uint32_t dimensions) {
  const std::filesystem::path vask_path = compute_vask_path(path);
  const bool existed = path_exists(vask_path);
  // Truncate only once the lock is ours: a create refused by the lock must
  // leave the holder's file as it is.
  ASSIGN_OR_RETURN(LockedFile locked, open_locked(vask_path, O_RDWR | O_CREAT));
  // The caller saw no database at the path, but another process may have
  // created one since and released its lock: a complete storage file found
  // under the lock holds that database, which truncation would destroy. A
  // shorter one is what an interrupted creation left, and is made anew.
  ASSIGN_OR_RETURN(const std::uint64_t found_size, locked.data.size());
  if (found_size >= new_file_size()) {
    return make_error(IoError(IoErrorKind::AlreadyExists, CREATED_MEANWHILE_MESSAGE));
  }
  // From here the lock is ours, and a create that fails (a full disk)
  // removes the files it made: an empty or partial storage file would
  // refuse every later open and create of the path.
  const std::filesystem::path wal_path = compute_wal_path(path);
  NewFilesGuard made{wal_path, wal::meta_path(wal_path)};
  if (!existed) made.add(vask_path);
  File& file = locked.data;
  TRY(file.truncate(0));

  VaskHeader header;
  header.dimensions = dimensions;
  const VaskManifest manifest = VaskManifest::new_manifest();
  ASSIGN_OR_RETURN(const Bytes encoded, manifest.encode());
  const ManifestHeader mh = ManifestHeader::new_header(encoded);
  const std::uint64_t total_len = HEADER_PAGE_SIZE + 8 + encoded.size();
  Bytes image;
  image.reserve(total_len + FOOTER_SIZE);
  const auto page = header.to_bytes();
  image.insert(image.end(), page.begin(), page.end());
  const auto mh_bytes = mh.to_bytes();
  image.insert(image.end(), mh_bytes.begin(), mh_bytes.end());
  image.insert(image.end(), encoded.begin(), encoded.end());
  const auto footer = VaskFooter::new_footer(HEADER_PAGE_SIZE, total_len).to_bytes();
  image.insert(image.end(), footer.begin(), footer.end());
  TRY(file.pwrite_all(image, 0));
  TRY(file.sync());
  if (!existed) sync_directory_of(vask_path);

  ASSIGN_OR_RETURN(Wal wal, Wal::open(wal_path));
  made.keep();
  VaskFile vf(std::move(wal));
  vf.path_ = vask_path;
  vf.lock_ = std::move(locked.lock);
  vf.file_ = std::move(file);
  vf.header_ = header;
  vf.config_ = {{"dimensions", dimensions}};
  vf.manifest_ = manifest;
  vf.vec_path_ = compute_vecs_path(path);
  vf.records_path_ = compute_records_path(path);
  return vf;
}

IoResult<VaskFile> VaskFile::open(const std::filesystem::path& path) {
  const std::filesystem::path vask_path = compute_vask_path(path);
  ASSIGN_OR_RETURN(LockedFile locked, open_locked(vask_path, O_RDWR));
  File& file = locked.data;
  ASSIGN_OR_RETURN(const std::uint64_t size, file.size());
  if (size < MIN_STORAGE_FILE_SIZE) return make_error(invalid_data(FOOTER_MESSAGE));
  std::array<std::uint8_t, FOOTER_SIZE> footer_bytes{};
  TRY(file.pread_exact(footer_bytes, size - FOOTER_SIZE));
  const VaskFooter footer = VaskFooter::from_bytes(footer_bytes);
  if (!footer.verify()) return make_error(invalid_data(FOOTER_MESSAGE));
  std::array<std::uint8_t, HEADER_PAGE_SIZE> page{};
  TRY(file.pread_exact(page, 0));
  ASSIGN_OR_RETURN(VaskHeader header, VaskHeader::from_bytes(page));
  ASSIGN_OR_RETURN(Mapping map, Mapping::map(file, size));
  // The log is opened before the manifest is checked, but a failed open must
  // change nothing on disk: log files it creates are removed again and a
  // torn tail is cut only once the open has succeeded.
  const std::filesystem::path wal_path = compute_wal_path(path);
  NewFilesGuard new_log_files{wal_path, wal::meta_path(wal_path)};
  ASSIGN_OR_RETURN(Wal wal, Wal::open(wal_path, TornTail::CutLater));

  const std::uint64_t map_len = map.size();
  const std::uint64_t mo = footer.manifest_offset;
  if (mo > std::numeric_limits<std::uint64_t>::max() - 8) return make_error(invalid_data("Manifest offset overflow"));
  if (map_len < mo + 8) return make_error(invalid_data("Manifest header out of bounds"));
  const ManifestHeader mh = ManifestHeader::from_bytes(map.bytes().subspan(mo, 8));
  if (mo + 8 > std::numeric_limits<std::uint64_t>::max() - mh.length) {
    return make_error(invalid_data("Manifest length overflow"));
  }
  if (map_len < mo + 8 + mh.length) return make_error(invalid_data("Manifest data out of bounds"));
  const auto manifest_bytes = map.bytes().subspan(mo + 8, mh.length);
  if (!mh.verify(manifest_bytes)) return make_error(invalid_data("Manifest CRC mismatch - data may be corrupted"));
  // The reverse ids and the metadata texts stay in the mapping: the open
  // reads them once, and copying them into maps was a third of its time.
  DeferredRecordSections deferred;
  auto decoded = VaskManifest::decode_deferring_records(manifest_bytes, deferred);
  if (!decoded) return make_error(invalid_data(fmt::format("Failed to decode manifest: {}", decoded.error().message())));

  VaskFile vf(std::move(wal));
  vf.path_ = vask_path;
  vf.vec_path_ = compute_vecs_path(path);
  vf.records_path_ = compute_records_path(path);
  vf.manifest_ = std::move(*decoded);
  vf.deferred_records_ = deferred;
  vf.config_ = vf.manifest_.config;
  const auto u32_override = [&](const char* key, std::uint32_t& field) {
    if (auto it = vf.config_.find(key); it != vf.config_.end() && it->second <= 0xFFFFFFFFull) {
      field = static_cast<std::uint32_t>(it->second);
    }
  };
  if (auto it = vf.config_.find("count"); it != vf.config_.end()) {
    header.count = it->second;
  } else {
    header.count = vf.manifest_.id_to_index.size();
  }
  u32_override("dimensions", header.dimensions);
  u32_override("hnsw_m", header.hnsw_m);
  u32_override("hnsw_ef_construction", header.hnsw_ef_construction);
  u32_override("hnsw_ef_search", header.hnsw_ef_search);
  if (auto it = vf.config_.find("metric"); it != vf.config_.end()) {
    header.metric = distance::metric_from(static_cast<std::uint8_t>(it->second & 0xFF));
  }
  vf.header_ = header;
  for (const NodeLocation& node : vf.manifest_.nodes) {
    if (node.segment_type == SegmentType::IndexMetadata && node.within(map.size())) {
      const auto blob = map.bytes().subspan(node.offset, node.length);
      vf.hnsw_index_bytes_ = Bytes(blob.begin(), blob.end());
      break;
    }
  }
  // Entries written from now on must sort after every entry the manifest
  // declares covered, even when the log was found empty.
  if (auto it = vf.config_.find("manifest_wal_max_ts"); it != vf.config_.end() &&
                                                        it->second < std::numeric_limits<std::uint64_t>::max()) {
    vf.wal_.ensure_next_timestamp_at_least(it->second + 1);
  }
  if (auto it = vf.config_.find("vec_file_install"); it != vf.config_.end()) vf.vec_install_seq_ = it->second;
  vf.checkpoint_generation_ = vf.get_config("checkpoint_generation").value_or(0);
  vf.finish_vectors_install();

  if (auto it = vf.config_.find("vec_file"); it != vf.config_.end() && it->second == 1) {
    struct stat st {};
    if (::stat(vf.vec_path_.c_str(), &st) == 0) {
      ASSIGN_OR_RETURN(vf.vec_file_, File::open(vf.vec_path_, O_RDWR));
      ASSIGN_OR_RETURN(const std::uint64_t vec_size, vf.vec_file_.size());
      if (vec_size > 0) {
        ASSIGN_OR_RETURN(vf.vec_mmap_, Mapping::map(vf.vec_file_, vec_size));
      }
    }
  }
  vf.lock_ = std::move(locked.lock);
  vf.file_ = std::move(file);
  vf.mmap_ = std::move(map);
  new_log_files.keep();
  vf.wal_.cut_torn_tail();
  return vf;
}

std::filesystem::path VaskFile::vec_install_path(std::uint64_t seq) const {
  return with_suffix(vec_path_, fmt::format(".{}.new", seq).c_str());
}

// A full checkpoint writes "<vecs>.<seq>.new", commits a manifest naming
// <seq>, then renames the file into place. A crash after the commit leaves
// the file under its new name; it is moved into place here. Files of other
// sequence numbers were never committed and are removed.
void VaskFile::finish_vectors_install() {
  const std::string prefix = vec_path_.filename().string() + ".";
  std::filesystem::path dir = vec_path_.parent_path();
  if (dir.empty()) dir = ".";
  const auto committed = get_config("vec_file_install");
  std::error_code ec;
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".new") != 0) {
      continue;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    leftovers.push_back(it->path());
  }
  bool changed = false;
  for (const auto& file : leftovers) {
    if (committed && file == vec_install_path(*committed)) {
      if (rename_file(file, vec_path_)) changed = true;
    } else if (::unlink(file.c_str()) == 0) {
      changed = true;
    }
  }
  if (changed) sync_directory_of(vec_path_);
}

StorageResult<void> VaskFile::set_dimensions(std::uint32_t dimensions) {
  header_.dimensions = dimensions;
  return {};
}

StorageResult<void> VaskFile::set_metric(distance::Metric metric) {
  header_.metric = metric;
  return {};
}

StorageResult<void> VaskFile::set_hnsw_params(std::uint64_t m, std::uint64_t ef_construction,
                                              std::uint64_t ef_search) {
  header_.hnsw_m = saturate_u32(m);
  header_.hnsw_ef_construction = saturate_u32(ef_construction);
  header_.hnsw_ef_search = saturate_u32(ef_search);
  return {};
}

StorageResult<void> VaskFile::append_entry(WalEntryType type, std::vector<std::uint8_t> payload) {
  if (payload.size() > WAL_MAX_DATA_LEN) {
    return make_error(StorageError{
        fmt::format("WAL entry has suspicious data_len: {} bytes (max: {})", payload.size(), WAL_MAX_DATA_LEN)});
  }
  if (auto appended = wal_.append(type, payload); !appended) return make_error(storage_error(appended.error()));
  return {};
}

namespace {

// The log reader refuses these on replay, which would fail every later open;
// refuse them before they are acknowledged instead.
std::optional<StorageError> check_string(std::string_view s) {
  if (s.size() > WAL_MAX_STRING_LEN) {
    return StorageError{id_length_exceeded(s.size())};
  }
  return std::nullopt;
}

std::optional<StorageError> check_metadata(std::size_t len, const char* what) {
  if (len > WAL_MAX_METADATA_LEN) {
    return StorageError{metadata_length_exceeded(what, len)};
  }
  return std::nullopt;
}

}  // namespace

StorageResult<void> VaskFile::log_insert_encoded(std::string_view id, std::span<const float> vector,
                                                 std::string_view metadata_json,
                                                 std::optional<std::string_view> text, wal::LoggedTokens tokens,
                                                 std::optional<wal::LoggedSparse> sparse) {
  if (auto bad = check_string(id)) return make_error(*bad);
  if (vector.size() > WAL_MAX_VECTOR_LEN) {
    return make_error(StorageError{vector_length_exceeded(vector.size())});
  }
  if (auto bad = check_metadata(metadata_json.size(), "Metadata")) return make_error(*bad);
  if (text) {
    if (auto bad = check_metadata(text->size(), "Text")) return make_error(*bad);
  }
  return append_entry(WalEntryType::InsertNode, wal::insert_payload(id, vector, metadata_json, text, tokens, sparse));
}

StorageResult<void> VaskFile::log_delete(std::string_view id) {
  if (auto bad = check_string(id)) return make_error(*bad);
  return append_entry(WalEntryType::DeleteNode, wal::delete_payload(id));
}

StorageResult<void> VaskFile::log_insert_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                                              float weight, std::optional<std::span<const std::uint8_t>> metadata) {
  for (const auto s : {from, to, edge_type}) {
    if (auto bad = check_string(s)) return make_error(*bad);
  }
  if (metadata) {
    if (auto bad = check_metadata(metadata->size(), "Edge metadata")) return make_error(*bad);
  }
  return append_entry(WalEntryType::InsertEdge, wal::insert_edge_payload(from, to, edge_type, weight, metadata));
}

StorageResult<void> VaskFile::log_delete_edge(std::string_view from, std::string_view to,
                                              std::string_view edge_type) {
  for (const auto s : {from, to, edge_type}) {
    if (auto bad = check_string(s)) return make_error(*bad);
  }
  return append_entry(WalEntryType::DeleteEdge, wal::delete_edge_payload(from, to, edge_type));
}

StorageResult<void> VaskFile::checkpoint() {
  return make_error(StorageError{"VaskFile::checkpoint requires a snapshot (use checkpoint_from_snapshot)"});
}

StorageResult<void> VaskFile::sync() {
  if (auto synced = wal_.sync(); !synced) return make_error(storage_error(synced.error()));
  return {};
}

LogMark VaskFile::log_mark() const {
  const WalMark mark = wal_.mark();
  return {mark.epoch, mark.offset, mark.entries};
}

StorageResult<void> VaskFile::cut_log(const LogMark& mark) {
  if (auto cut = wal_.cut_to({mark.epoch, mark.offset, mark.entries}); !cut) {
    return make_error(storage_error(cut.error()));
  }
  return {};
}

StorageResult<void> VaskFile::put_config(std::string_view key, std::uint64_t value) {
  config_.insert_or_assign(std::string(key), value);
  if (key == "quantization") {
    header_.quantization = quantization_from_byte(static_cast<std::uint8_t>(value & 0xFF));
  } else if (key == "dimensions") {
    if (value > 0xFFFFFFFFull) return make_error(StorageError{"dimensions overflow u32"});
    header_.dimensions = static_cast<std::uint32_t>(value);
  }
  return {};
}

std::optional<std::uint64_t> VaskFile::get_config(std::string_view key) const {
  if (auto it = config_.find(std::string(key)); it != config_.end()) return it->second;
  return std::nullopt;
}

std::uint64_t VaskFile::manifest_reverse_slot_bound() const {
  std::uint64_t bound = deferred_records_ ? deferred_records_->reverse_slot_bound : 0;
  for (const auto& [slot, id] : manifest_.index_to_id) bound = std::max(bound, std::uint64_t{slot} + 1);
  return bound;
}

std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> VaskFile::manifest_wal_replay_cutoff() const {
  const auto epoch = get_config("manifest_wal_epoch");
  if (!epoch) return std::nullopt;
  return std::pair{*epoch, get_config("manifest_wal_max_ts")};
}

IoResult<void> VaskFile::write_vask_manifest(const RecordSource& records, const CheckpointOptions& options) {
  RewriteOutcome outcome;
  // The vectors file is not touched: the check of its last checkpoint holds.
  return rewrite(records, options, std::nullopt, vec_mmap_.is_mapped() ? vec_check_ : std::nullopt, outcome);
}

IoResult<void> VaskFile::rewrite(const RecordSource& records, const CheckpointOptions& options,
                                 std::optional<std::uint64_t> vec_install_seq, std::optional<VectorsCheck> vec_check,
                                 RewriteOutcome& outcome) {
  // The deferred sections borrow the mapping: a rewrite that fails after the
  // unmap keeps the old manifest, which must then hold them itself.
  if (deferred_records_) {
    deferred_records_->fill(manifest_);
    deferred_records_.reset();
  }
  mmap_.unmap();
  const std::filesystem::path tmp = tmp_sibling_path(path_);
  // The new file is locked before it is renamed over the old one, so that no
  // other handle can lock the path in between; the lock goes on a descriptor
  // of its own that is never mapped, as in `open_locked`.
  ASSIGN_OR_RETURN(File out, File::open(tmp, O_RDWR | O_CREAT, 0666));
  ASSIGN_OR_RETURN(File out_lock, File::open(tmp, O_RDONLY));
  TRY(out_lock.lock_exclusive());
  TRY(out.truncate(0));
  TRY(out.pwrite_all(header_.to_bytes(), 0));

  VaskManifest manifest;
  SegmentWriter blobs(out);
  const auto write_blob = [&](std::span<const std::uint8_t> blob, SegmentType type) -> IoResult<void> {
    ASSIGN_OR_RETURN(const auto placed, blobs.write_aligned(blob));
    manifest.nodes.push_back({placed.first, placed.second, type});
    return {};
  };
  if (options.hnsw_bytes) TRY(write_blob(*options.hnsw_bytes, SegmentType::IndexMetadata));
  if (options.multivec_bytes) TRY(write_blob(*options.multivec_bytes, SegmentType::MultiVectors));

  manifest.id_to_index = records.id_to_slot_ref();
  manifest.index_to_id.reserve(manifest.id_to_index.size());
  for (const auto& [id, slot] : manifest.id_to_index) {
    manifest.index_to_id.insert_or_assign(slot, id);
    manifest.max_node_id = std::max(manifest.max_node_id, slot);
  }
  manifest.deleted = records.deleted_bitmap();
  for (auto& [slot, value] : records.iter_metadata()) {
    if (manifest.deleted.contains(slot)) continue;
    auto text = compact_json(value);
    if (!text) continue;
    manifest.metadata.insert_or_assign(slot, Bytes(text->begin(), text->end()));
  }
  const auto copy_blob = [](const std::optional<std::span<const std::uint8_t>>& blob) -> std::optional<Bytes> {
    if (!blob) return std::nullopt;
    return Bytes(blob->begin(), blob->end());
  };
  manifest.metadata_index = copy_blob(options.metadata_index_bytes);
  manifest.multivec_offsets = copy_blob(options.multivec_offsets);
  manifest.sparse_index_bytes = copy_blob(options.sparse_index_bytes);
  manifest.edge_store_bytes = copy_blob(options.edge_store_bytes);

  const std::uint32_t live = records.len();
  auto& config = manifest.config;
  config = config_;
  config["count"] = live;
  config["dimensions"] = header_.dimensions;
  config["hnsw_m"] = header_.hnsw_m;
  config["hnsw_ef_construction"] = header_.hnsw_ef_construction;
  config["hnsw_ef_search"] = header_.hnsw_ef_search;
  config["metric"] = distance::metric_byte(header_.metric);
  config["manifest_wal_epoch"] = wal_.truncation_epoch();
  if (const auto max_ts = wal_.max_timestamp()) {
    config["manifest_wal_max_ts"] = *max_ts;
  } else {
    config.erase("manifest_wal_max_ts");
  }
  if (vec_install_seq) {
    config["vec_file"] = 1;
    config["vec_file_install"] = *vec_install_seq;
  } else if (vec_mmap_.is_mapped()) {
    config["vec_file"] = 1;
  }
  const std::uint64_t generation = checkpoint_generation_ + 1;
  config["checkpoint_generation"] = generation;
  if (vec_check) {
    config["vec_file_check_len"] = vec_check->length;
    config["vec_file_check_hash"] = vec_check->hash;
  } else {
    config.erase("vec_file_check_len");
    config.erase("vec_file_check_hash");
  }
  if (const auto& mv = options.multivec_config) {
    config["muvera_repetitions"] = mv->repetitions;
    config["muvera_partition_bits"] = mv->partition_bits;
    config["muvera_seed"] = mv->seed;
    config["muvera_token_dim"] = mv->token_dim;
    if (mv->d_proj) config["muvera_d_proj"] = *mv->d_proj;
    if (mv->pool_factor) config["muvera_pool_factor"] = *mv->pool_factor;
    if (mv->max_tokens) config["muvera_max_tokens"] = *mv->max_tokens;
  }

  ASSIGN_OR_RETURN(const Bytes encoded, manifest.encode());
  // The length field is 32 bits wide: a larger manifest could never be read
  // back, so it fails here, before the committed file is touched.
  if (encoded.size() > manifest_limit_) return make_error(invalid_data("Manifest data exceeds u32::MAX bytes"));
  const ManifestHeader mh = ManifestHeader::new_header(encoded);
  const std::uint64_t manifest_offset = align_to_page(blobs.current_offset());
  TRY(out.pwrite2_all(mh.to_bytes(), encoded, manifest_offset));
  const std::uint64_t total_len = manifest_offset + 8 + encoded.size();
  TRY(out.pwrite_all(VaskFooter::new_footer(manifest_offset, total_len).to_bytes(), total_len));
  TRY(out.truncate(total_len + FOOTER_SIZE));
  TRY(out.sync());

  TRY(commit_replacement(tmp, path_));
  outcome.committed = true;
  out.note_renamed(path_);
  out_lock.note_renamed(path_);
  // The old descriptors (and the old lock) go only now; the new file already
  // holds the lock under the path.
  lock_ = std::move(out_lock);
  file_ = std::move(out);
  manifest_ = std::move(manifest);
  config_ = manifest_.config;
  header_.count = live;
  if (vec_install_seq) vec_install_seq_ = *vec_install_seq;
  checkpoint_generation_ = generation;
  vec_check_ = vec_check;
  // A records file is older than this manifest; its generation says so, but
  // one left behind by files written before generations could pass for
  // newer within one tick of the file clock.
  if (::unlink(records_path_.c_str()) == 0) sync_directory_of(records_path_);
  ASSIGN_OR_RETURN(mmap_, Mapping::map(file_, total_len + FOOTER_SIZE));
  TRY(wal_.truncate());
  accumulated_dirty_.clear();
  return {};
}

void VaskFile::release_loaded_tables() {
  // Assigned rather than cleared: a cleared table keeps its buckets.
  manifest_.id_to_index = {};
  manifest_.index_to_id = {};
  manifest_.metadata = {};
  // The open read the whole manifest through the map; a later rewrite reads
  // its record sections again, and until then its pages need not stay
  // resident.
  if (mmap_.is_mapped()) mmap_.release_resident();
}

std::size_t VaskFile::memory_usage() const {
  // Each table holds one control byte per bucket beside the bucket itself.
  const auto table = [](const auto& map) {
    using Entry = typename std::decay_t<decltype(map)>::value_type;
    return heap_block_bytes(map.capacity() * (sizeof(Entry) + 1));
  };
  std::size_t bytes = heap_block_bytes(manifest_.nodes.capacity() * sizeof(NodeLocation)) +
                      table(manifest_.id_to_index) + table(manifest_.index_to_id) + table(manifest_.metadata) +
                      table(manifest_.config);
  for (const auto& [id, index] : manifest_.id_to_index) bytes += string_heap_bytes(id);
  for (const auto& [index, id] : manifest_.index_to_id) bytes += string_heap_bytes(id);
  for (const auto& [index, encoded] : manifest_.metadata) bytes += heap_block_bytes(encoded.capacity());
  for (const std::optional<Bytes>* blob : {&manifest_.metadata_index, &manifest_.multivec_offsets,
                                           &manifest_.sparse_index_bytes, &manifest_.edge_store_bytes}) {
    if (blob->has_value()) bytes += heap_block_bytes((*blob)->capacity());
  }
  return bytes;
}

}  // namespace quorvex::vask
