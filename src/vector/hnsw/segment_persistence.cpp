/*
 * Converts the state of a segment set to JSON and back, and does the directory work around it:
 * writing the manifest, clearing leftovers and finding ids already in use. Reads go through one
 * path, where a size-capped file read is followed by a parse that turns exceptions into string
 * errors, which the callers wrap with their own message. Above that path parsing is lenient: a
 * missing or wrongly typed member becomes a default, and a manifest that parses is refused only
 * for its dimensions. The sweep deletes segment files by id, so its keep set has to cover whatever
 * the directory must still hold.
 */
#include "src/vector/hnsw/segment_persistence.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "src/common/durable_file.h"
#include "src/vector/hnsw/segment_file.h"

namespace quorvex::hnsw {
namespace {

using Json = nlohmann::json;
// Named apart from the segment manager's equal helpers: a unity build may
// compile both files as one.
constexpr std::uint64_t NO_SEGMENT_ID = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping: 7 gives 8, but the largest u64 stays itself. A wrap to 0 would
// make that id vanish from the maximum taken in `scan_directory_ids`.
std::uint64_t id_after(std::uint64_t id) { return id == NO_SEGMENT_ID ? id : id + 1; }

// The result points into `object`, so it is valid only while that value lives unchanged. A
// non-object gives null, which lets callers pass whatever JSON they were handed without checking
// its type first.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::uint64_t unsigned_or(const Json& object, const char* key, std::uint64_t fallback) {
  const Json* v = member(object, key);
  // The parser stores non-negative integer literals as unsigned, so 3 is accepted while -3, 3.0,
  // "3" and an integer beyond u64 (parsed as floating point) give the fallback.
  return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : fallback;
}

bool bool_or(const Json& object, const char* key, bool fallback) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

// Elements of another type are dropped one by one, not the whole array: [1, -2, "x", 3] gives 1
// and 3. Order and duplicates are kept, and an absent or non-array member gives an empty list.
std::vector<std::uint64_t> unsigned_array(const Json& object, const char* key) {
  std::vector<std::uint64_t> out;
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& element : *v) {
    if (element.is_number_unsigned()) out.push_back(element.get<std::uint64_t>());
  }
  return out;
}

// Reads a small file whole; refuses one above MAX_MANIFEST_BYTES unread.
Result<std::string, std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The size is taken before opening so that the limit applies before any buffer is allocated.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return make_error(fmt::format("{} (os error {})", ec.message(), ec.value()));
  if (size > MAX_MANIFEST_BYTES) {
    return make_error(fmt::format("file is {} bytes (max {})", size, MAX_MANIFEST_BYTES));
  }
  std::ifstream in(path, std::ios::binary);
  // A failed stream open need not set errno; EIO stands in so that the message never reports error
  // 0.
  if (!in) return make_error(IoError::from_os(errno != 0 ? errno : EIO).to_string());
  std::string text;
  text.resize(static_cast<std::size_t>(size));
  in.read(text.data(), static_cast<std::streamsize>(size));
  // The file can shrink after its size was taken, so the text is cut to the bytes that arrived.
  // Such a short read sets only the eof and fail bits, which is why the check below asks for
  // `bad()` alone; a truncated text is left for the JSON parser to judge.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return make_error(IoError::from_os(EIO).to_string());
  return text;
}

Result<Json, std::string> parse_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return make_error(std::string(e.what()));
  }
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length test must come first: without it the unsigned subtraction would wrap for a text
  // shorter than the suffix, and `substr` would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Manifest writing and load checks

// Replaces the manifest durably through its ".tmp" sibling (MANIFEST_TMP_FILE),
// with the crash point between the synced temporary file and the rename.
Result<void, HNSWError> write_manifest(const std::filesystem::path& dir, const std::string& text) {
  ReplaceHooks hooks;
  hooks.before_rename = "save.manifest_tmp_written";
  auto replaced = durable_replace(
      dir / MANIFEST_FILE, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), hooks);
  if (replaced) return {};
  ReplaceFailure& failure = replaced.error();
  switch (failure.step) {
    case ReplaceStep::CreateTemporary:
      return make_error(HNSWError::storage(
          fmt::format("Failed to create manifest temp file: {}", failure.error.to_string())));
    case ReplaceStep::Write:
      // A write that takes no byte is reported as EIO here.
      return make_error(HNSWError(failure.error.os_code().has_value() ? std::move(failure.error)
                                                                      : IoError::from_os(EIO)));
    case ReplaceStep::Sync:
    case ReplaceStep::Close:
      return make_error(HNSWError(std::move(failure.error)));
    case ReplaceStep::Rename:
      return make_error(HNSWError::storage(
          fmt::format("Failed to rename manifest file: {}", failure.error.to_string())));
    case ReplaceStep::SyncDirectory:
      // Some file systems cannot sync a folder, and the rename has taken
      // effect.
      return {};
  }
  return {};
}

// Two tests decide: the temporary suffixes go whatever `keep` says, and otherwise only names that
// parse as segment files are candidates. With keep = {3}, "segment_3.bin", "manifest.json" and
// "pending_merge.meta" stay, while "segment_2.bin" and "manifest.json.tmp" go. No write through a
// temporary file may be under way in `dir` meanwhile, as its file would be removed.
void sweep_segment_dir(const std::filesystem::path& dir,
                       const absl::flat_hash_set<std::uint64_t>& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    bool remove = ends_with(name, ".bin.tmp") || ends_with(name, ".json.tmp");
    if (!remove) {
      const std::optional<std::uint64_t> id = parse_segment_file_name(name);
      remove = id.has_value() && !keep.contains(*id);
    }
    if (remove) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

// The id is compared because the file name alone doesn't prove the content: a file copied or
// renamed to another id would otherwise load under the wrong one. Only id, dimensions and metric
// are compared; graph parameters and quantization may differ from the manifest without an error.
Result<void, HNSWError> check_loaded_segment(const FrozenSegment& segment, std::uint64_t id,
                                             const SegmentConfig& config) {
  if (segment.id() != id) {
    return make_error(HNSWError::storage(
        fmt::format("Segment file {} holds segment {}", segment_file_name(id), segment.id())));
  }
  if (segment.index().dimensions() != config.dimensions) {
    return make_error(HNSWError::storage(fmt::format(
        "Segment {} has {} dimensions, the manifest {}", id, segment.index().dimensions(),
        config.dimensions)));
  }
  if (segment.index().distance_fn() != config.distance_fn) {
    return make_error(HNSWError::storage(fmt::format(
        "Segment {} uses metric {}, the manifest {}", id,
        distance::metric_name(segment.index().distance_fn()),
        distance::metric_name(config.distance_fn))));
  }
  return {};
}

// Names, manifest and record

std::string segment_file_name(std::uint64_t id) { return fmt::format("segment_{}.bin", id); }

// Leading zeros are accepted, so "segment_007.bin" gives 7 although `segment_file_name(7)` writes
// "segment_7.bin".
std::optional<std::uint64_t> parse_segment_file_name(std::string_view name) {
  constexpr std::string_view prefix = "segment_";
  constexpr std::string_view suffix = ".bin";
  // Prefix and suffix take 8 + 4 = 12 characters, so `<=` demands at least one digit:
  // "segment_.bin" has exactly 12 and is refused. It also keeps the length computed for `digits`
  // from wrapping.
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      !ends_with(name, suffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Catches overflow: 18446744073709551615 is still an id, 18446744073709551616 is out of range
  // and gives none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// Counterpart of `parse_config`, `parse_merge_policy` and `read_manifest`: a key renamed here is
// not an error there but silently reads as its default. `segment_ids` keeps the order it is given.
Json build_manifest(const SegmentConfig& config, const MergePolicy& policy,
                    std::uint64_t generation, std::uint64_t next_segment_id,
                    std::span<const std::uint64_t> segment_ids) {
  Json manifest = Json::object();
  manifest["dimensions"] = static_cast<std::uint64_t>(config.dimensions);
  manifest["distance_fn"] = distance::metric_name(config.distance_fn);
  manifest["generation"] = generation;
  Json merge = Json::object();
  merge["enabled"] = policy.enabled;
  merge["max_segments"] = static_cast<std::uint64_t>(policy.max_segments);
  merge["min_segments"] = static_cast<std::uint64_t>(policy.min_segments);
  merge["min_vectors"] = static_cast<std::uint64_t>(policy.min_vectors);
  const double ratio = policy.size_ratio_threshold;
  // JSON has no infinity or NaN, so such a ratio is stored as null, which `parse_merge_policy`
  // reads as 4.0.
  merge["size_ratio_threshold"] = std::isfinite(ratio) ? Json(ratio) : Json(nullptr);
  manifest["merge_policy"] = std::move(merge);
  manifest["next_segment_id"] = next_segment_id;
  Json params = Json::object();
  params["ef_construction"] = static_cast<std::uint64_t>(config.params.ef_construction);
  params["m"] = static_cast<std::uint64_t>(config.params.m);
  params["max_level"] = static_cast<std::uint64_t>(config.params.max_level);
  manifest["params"] = std::move(params);
  manifest["quantization_mode"] = config.quantization ? "sq8" : "none";
  manifest["segment_capacity"] = static_cast<std::uint64_t>(config.segment_capacity);
  Json ids = Json::array();
  for (const std::uint64_t id : segment_ids) ids.push_back(id);
  manifest["segment_ids"] = std::move(ids);
  // The same flag as "quantization_mode" in a second form; `parse_config` accepts either, so both
  // must be written from the same value.
  manifest["use_quantization"] = config.quantization;
  manifest["version"] = std::uint64_t{1};
  return manifest;
}

SegmentConfig parse_config(const Json& manifest) {
  SegmentConfig config;
  config.dimensions = unsigned_or(manifest, "dimensions", 128);
  // Set before the name is looked at, so a missing, non-string or unknown metric name leaves L2.
  config.distance_fn = Metric::L2;
  if (const Json* name = member(manifest, "distance_fn"); name != nullptr && name->is_string()) {
    const std::string& text = name->get_ref<const std::string&>();
    if (text == "Cosine") {
      config.distance_fn = Metric::Cosine;
    } else if (text == "InnerProduct" || text == "NegativeDotProduct") {
      config.distance_fn = Metric::InnerProduct;
    }
  }
  HNSWParams params;  // seed 42, ml 1/ln 16, quantized construction off
  // Never destroyed: a thread that outlives `exit` may still load segments.
  static const Json* const EMPTY = new Json(Json::object());
  const Json* stored = member(manifest, "params");
  // The empty object lets the three reads below run unconditionally, each falling back to its own
  // default when "params" is absent.
  const Json& p = stored != nullptr ? *stored : *EMPTY;
  params.m = unsigned_or(p, "m", 16);
  params.ef_construction = unsigned_or(p, "ef_construction", 100);
  // Keeps the low eight bits so the value fits the field: 8 stays 8, 264 becomes 8.
  params.max_level = static_cast<std::uint8_t>(unsigned_or(p, "max_level", 8) & 0xFF);
  config.params = params;
  config.segment_capacity = unsigned_or(manifest, "segment_capacity", DEFAULT_SEGMENT_CAPACITY);
  const Json* mode = member(manifest, "quantization_mode");
  // Either key is enough to turn quantization on; "none" does not override a true
  // "use_quantization".
  config.quantization = (mode != nullptr && mode->is_string() && mode->get<std::string>() == "sq8") ||
                        bool_or(manifest, "use_quantization", false);
  return config;
}

MergePolicy parse_merge_policy(const Json& manifest) {
  MergePolicy policy;
  const Json* stored = member(manifest, "merge_policy");
  // Without the member, the defaults are those of `MergePolicy` itself; with it, each missing
  // field takes the literal given below. A change of defaults has to consider both places.
  if (stored == nullptr) return policy;
  policy.enabled = bool_or(*stored, "enabled", true);
  policy.min_segments = unsigned_or(*stored, "min_segments", 2);
  policy.max_segments = unsigned_or(*stored, "max_segments", 8);
  policy.min_vectors = unsigned_or(*stored, "min_vectors", 1000);
  const Json* ratio = member(*stored, "size_ratio_threshold");
  policy.size_ratio_threshold =
      ratio != nullptr && ratio->is_number() ? static_cast<float>(ratio->get<double>()) : 4.0f;
  return policy;
}

std::string serialize_pending_merge(const PendingMergeRecord& record) {
  Json json = Json::object();
  json["merged_segment_id"] = record.merged_segment_id;
  Json ids = Json::array();
  for (const std::uint64_t id : record.source_ids) ids.push_back(id);
  json["source_ids"] = std::move(ids);
  json["total_vectors"] = record.total_vectors;
  return json.dump(2);
}

// Only an unreadable file or malformed JSON is an error. A record lacking its members still
// succeeds, with no sources, a total of 0 and `NO_SEGMENT_ID` as the merged id, so callers must
// test for these before acting on it.
Result<PendingMergeRecord, std::string> read_pending_merge(const std::filesystem::path& dir) {
  Result<std::string, std::string> text = read_small_file(dir / PENDING_MERGE_FILE);
  if (!text) return make_error(fmt::format("Failed to read pending_merge.meta: {}", text.error()));
  Result<Json, std::string> json = parse_json(*text);
  if (!json) return make_error(fmt::format("Failed to parse pending_merge.meta: {}", json.error()));
  PendingMergeRecord record;
  record.source_ids = unsigned_array(*json, "source_ids");
  record.total_vectors = unsigned_or(*json, "total_vectors", 0);
  record.merged_segment_id = unsigned_or(*json, "merged_segment_id", NO_SEGMENT_ID);
  return record;
}

// Saved-file tracking

void SavedSegmentFiles::mark(const std::filesystem::path& in,
                             const std::shared_ptr<const FrozenSegment>& segment) {
  // One directory is tracked at a time: marking in another one forgets every earlier entry, and
  // the first mark differs from the empty optional and so sets it. Paths compare by spelling, so
  // the same directory written differently counts as another, which costs rewriting but never
  // skips a write.
  if (dir != in) {
    dir = in;
    segments.clear();
  }
  segments[segment->id()] = segment;
}

bool SavedSegmentFiles::is_saved(const std::filesystem::path& in,
                                 const std::shared_ptr<const FrozenSegment>& segment) const {
  if (dir != in) return false;
  const auto it = segments.find(segment->id());
  // Identity decides, not the id: another segment object under the same id is not saved. An
  // expired entry locks to null and cannot equal `segment`, which was dereferenced above and so is
  // not null.
  return it != segments.end() && it->second.lock() == segment;
}

// Each source can only raise the floor, so their order doesn't matter. With files 3 and 5, a
// manifest whose next id is 9 and a pending record with merged id 11, the floor goes 4, 6, 9, 12.
// A missing directory gives floor 0 and no generation.
DirectoryIds scan_directory_ids(const std::filesystem::path& dir) {
  DirectoryIds ids;
  const auto raise = [&ids](std::uint64_t id) {
    ids.next_id_floor = std::max(ids.next_id_floor, id_after(id));
  };
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      // Drops the 4 characters of ".tmp" so that an unfinished "segment_9.bin.tmp" counts as id 9
      // and raises the floor to 10.
      if (ends_with(name, ".tmp")) name.resize(name.size() - 4);
      if (const auto id = parse_segment_file_name(name)) raise(*id);
    }
  }
  if (Result<std::string, std::string> text = read_small_file(dir / MANIFEST_FILE)) {
    if (Result<Json, std::string> manifest = parse_json(*text)) {
      // Taken as it is, without `id_after`, because it already names the first unused id; the
      // listed segment ids are used ones and go through `raise`.
      ids.next_id_floor = std::max(ids.next_id_floor, unsigned_or(*manifest, "next_segment_id", 0));
      for (const std::uint64_t id : unsigned_array(*manifest, "segment_ids")) raise(id);
      // Read through `member` rather than `unsigned_or` so that a manifest without a generation
      // stays distinct from one at generation 0.
      if (const Json* g = member(*manifest, "generation"); g != nullptr && g->is_number_unsigned()) {
        ids.manifest_generation = g->get<std::uint64_t>();
      }
    }
  }
  if (Result<PendingMergeRecord, std::string> record = read_pending_merge(dir)) {
    // The sentinel means the record named no merged segment. Raising it would saturate the floor
    // at the largest u64 and leave no further ids to hand out.
    if (record->merged_segment_id != NO_SEGMENT_ID) raise(record->merged_segment_id);
    for (const std::uint64_t id : record->source_ids) raise(id);
  }
  return ids;
}

// Directory upkeep

Result<StoredManifest, HNSWError> read_manifest(const std::filesystem::path& dir) {
  Result<std::string, std::string> text = read_small_file(dir / MANIFEST_FILE);
  if (!text) {
    return make_error(HNSWError::storage(fmt::format("Failed to read manifest: {}", text.error())));
  }
  Result<Json, std::string> manifest = parse_json(*text);
  if (!manifest) {
    return make_error(
        HNSWError::storage(fmt::format("Failed to parse manifest: {}", manifest.error())));
  }
  StoredManifest stored;
  stored.config = parse_config(*manifest);
  // Catches a stored 0 or a value beyond 32 bits; a missing member has already become 128 and
  // passes. Nothing here compares `next_segment_id` with the listed ids, and the segment files are
  // not opened.
  if (stored.config.dimensions == 0 || stored.config.dimensions > UINT32_MAX) {
    return make_error(HNSWError::storage(
        fmt::format("Invalid manifest: dimensions {} out of range", stored.config.dimensions)));
  }
  stored.policy = parse_merge_policy(*manifest);
  stored.next_segment_id = unsigned_or(*manifest, "next_segment_id", 0);
  stored.generation = unsigned_or(*manifest, "generation", 0);
  stored.segment_ids = unsigned_array(*manifest, "segment_ids");
  return stored;
}

}  // namespace quorvex::hnsw
