/*
 * Writes and checks the footer that closes a stored file. On the way out, FooterProxy::write
 * hashes the bytes the inner writer accepts, and terminate_ref appends JSON, JSON length and magic
 * number in that order. On the way in, extract_footer works backwards from the end of the file:
 * the last 8 bytes give the magic number and the length, and the length locates the JSON and the
 * payload before it. extract_footer neither compares the CRC nor judges the version, so a caller
 * has to run check_crc and is_compatible itself.
 */
#include "tessary/src/directory/footer.h"

#include <zlib.h>

#include <array>
#include <string_view>

#include "src/common/invariant.h"
#include "tessary/common/json.h"
#include "tessary/common/json_record.h"
#include "tessary/src/directory/io_util.h"

namespace tessary {
namespace {

// Lowest byte first, whatever the host's byte order: 1337 (0x539) becomes 39 05 00 00.
std::array<std::uint8_t, 4> u32_le(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The inverse of u32_le. Each byte is widened before it is shifted, so the top byte cannot
// overflow a signed int.
std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

json::Result<Version> read_version(const json::Value& value) {
  ASSIGN_OR_RETURN(auto record,
                   json::RecordReader::open(value, "Version", {"major", "minor", "patch", "index_format_version"}, 4));
  Version version;
  // require(i) looks a key up by its position in the list given to open, so this array must keep
  // the same order as those names.
  std::uint32_t* fields[] = {&version.major, &version.minor, &version.patch, &version.index_format_version};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSIGN_OR_RETURN(const json::Value* field, record.require(i));
    ASSIGN_OR_RETURN(*fields[i], json::read_u32(*field));
  }
  return version;
}

// The indexes 0 and 1 refer to the key list passed to open. The first failing step returns its
// JSON error, which extract_footer turns into an I/O error.
json::Result<Footer> parse_footer(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  ASSIGN_OR_RETURN(auto record, json::RecordReader::open(value, "Footer", {"version", "crc"}, 2));
  Footer footer;
  ASSIGN_OR_RETURN(const json::Value* version, record.require(0));
  ASSIGN_OR_RETURN(footer.version, read_version(*version));
  ASSIGN_OR_RETURN(const json::Value* crc, record.require(1));
  ASSIGN_OR_RETURN(footer.crc, json::read_u32(*crc));
  return footer;
}

}  // namespace

std::string Footer::to_json() const {
  json::Value v = json::Value::object();
  json::Value version_value = json::Value::object();
  version_value.insert("major", version.major)
      .insert("minor", version.minor)
      .insert("patch", version.patch)
      .insert("index_format_version", version.index_format_version);
  v.insert("version", std::move(version_value)).insert("crc", crc);
  // Only numbers and fixed ASCII keys: the writer cannot refuse this value.
  auto text = json::to_string(v);
  return text ? std::move(*text) : std::string();
}

IoResult<std::pair<Footer, FileSlice>> Footer::extract_footer(const FileSlice& file) {
  const std::size_t len = file.len();
  if (len < 4) {
    return quorvex::make_error(IoError(
        IoErrorKind::UnexpectedEof, fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", len)));
  }
  // A file of 4 to 7 bytes is read whole here and then fails the length test below with a plain
  // end-of-file error; from 8 bytes on, exactly the last 8 are read.
  const std::size_t tail_len = len < 8 ? len : 8;
  auto tail = file.read_bytes_slice(len - tail_len, len);
  if (!tail) return quorvex::make_error(std::move(tail.error()));
  if (tail->len() < 8) return quorvex::make_error(IoError::unexpected_eof());
  const std::uint32_t footer_len = read_u32_le(tail->data());
  const std::uint32_t magic = read_u32_le(tail->data() + 4);
  if (magic != FOOTER_MAGIC_NUMBER) {
    return quorvex::make_error(IoError(
        IoErrorKind::InvalidData,
        "Footer magic byte mismatch. File corrupted or index was created using old an tessary version which is "
        "not supported anymore. Please use tessary 0.15 or above to recreate the index."));
  }
  // Tested before the JSON is read, so a corrupt length cannot cause a huge read. A length of
  // exactly 50,000 still passes.
  if (footer_len > FOOTER_MAX_LEN) {
    return quorvex::make_error(IoError(
        IoErrorKind::InvalidData,
        fmt::format("Footer seems invalid as it suggests a footer len of {}. File is corrupted, or the index was "
                    "created with a different & old version of tessary.",
                    footer_len)));
  }
  const std::size_t total_footer_len = static_cast<std::size_t>(footer_len) + 8;
  if (len < total_footer_len) {
    return quorvex::make_error(IoError(
        IoErrorKind::UnexpectedEof,
        fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).", total_footer_len)));
  }
  // For a file of 200 bytes with footer_len 90, the footer takes 98 bytes: the payload is bytes 0
  // to 102 and the JSON is bytes 102 to 192, ends excluded.
  const std::size_t payload_len = len - total_footer_len;
  auto json_bytes = file.read_bytes_slice(payload_len, len - 8);
  if (!json_bytes) return quorvex::make_error(std::move(json_bytes.error()));
  auto view = json_bytes->as_slice();
  auto footer = parse_footer(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
  if (!footer) return quorvex::make_error(io_error_from_json(footer.error()));
  return std::make_pair(*footer, file.slice_to(payload_len));
}

IoResult<void> Footer::check_crc(std::span<const std::uint8_t> payload) const {
  // crc32_z takes a size_t length, so a payload of more than 4 GiB is hashed in one call. An empty
  // payload gives 0, the same value a FooterProxy records when nothing was written.
  const auto actual = static_cast<std::uint32_t>(::crc32_z(::crc32_z(0, nullptr, 0), payload.data(), payload.size()));
  if (actual != crc) {
    return quorvex::make_error(IoError(
        IoErrorKind::InvalidData,
        fmt::format("File corrupted. The CRC-32 of its {} payload bytes is {}, its footer records {}.",
                    payload.size(), actual, crc)));
  }
  return {};
}

quorvex::Result<void, Incompatibility> Footer::is_compatible() const {
  if (version.index_format_version < INDEX_FORMAT_OLDEST_SUPPORTED_VERSION ||
      version.index_format_version > INDEX_FORMAT_VERSION) {
    // Carries both this engine's version and the file's, so that the error can name the two.
    return quorvex::make_error(Incompatibility(Incompatibility::IndexMismatch{VERSION, version}));
  }
  return {};
}

FooterProxy::FooterProxy(std::unique_ptr<TerminatingWrite> writer)
    : hasher_(::crc32_z(0, nullptr, 0)), writer_(std::move(writer)) {}

IoResult<std::size_t> FooterProxy::write(std::span<const std::uint8_t> bytes) {
  quorvex::check_invariant(writer_ != nullptr && hasher_.has_value(), "footer proxy used after terminate");
  ASSIGN_OR_RETURN(std::size_t written, writer_->write(bytes));
  // Only the accepted part is hashed, since after a short write the caller offers the rest again.
  // The test for zero matters: zlib returns its initial value for a null buffer, so an empty span
  // would otherwise reset the running CRC.
  if (written > 0) *hasher_ = ::crc32_z(*hasher_, bytes.data(), written);
  return written;
}

IoResult<void> FooterProxy::flush() {
  quorvex::check_invariant(writer_ != nullptr, "footer proxy used after terminate");
  return writer_->flush();
}

IoResult<void> FooterProxy::terminate_ref(AntiCallToken) {
  quorvex::check_invariant(writer_ != nullptr && hasher_.has_value(), "footer proxy terminated twice");
  const auto crc = static_cast<std::uint32_t>(*hasher_);
  // Both members are emptied before the first write that can fail. A terminate that fails halfway
  // therefore cannot be repeated, and a later write or flush trips the invariant too.
  hasher_.reset();
  std::unique_ptr<TerminatingWrite> writer = std::move(writer_);
  const std::string json = Footer{VERSION, crc}.to_json();
  // Goes straight to the inner writer, not through write(), so the footer's own bytes stay out of
  // the CRC.
  TRY(writer->write_all(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
  TRY(writer->write_all(u32_le(static_cast<std::uint32_t>(json.size()))));
  TRY(writer->write_all(u32_le(FOOTER_MAGIC_NUMBER)));
  return TerminatingWrite::terminate(std::move(writer));
}

}  // namespace tessary
