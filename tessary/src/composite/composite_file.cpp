/*
 * Stores several sub-files back to back behind one counting writer, and reads them back as slices
 * of that one file. Only start offsets are recorded, so a sub-file ends where the next entry
 * starts and the last one ends where the index begins. Reading works from the end: the last 4
 * bytes give the index length, the index gives the ranges, and later lookups need only the hash
 * map built from them.
 */
#include "tessary/src/composite/composite_file.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "src/common/invariant.h"

namespace tessary::composite {

CompositeWrite::Writer& CompositeWrite::for_field_with_idx(Field field, std::uint64_t idx) {
  const FileAddr file_addr{field, idx};
  // The entries stay in a plain list in start order because close() stores unsigned differences,
  // which would wrap if an offset were lower than the one before it.
  for (const auto& entry : offsets_) {
    quorvex::check_invariant(!(entry.first == file_addr),
                             "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
  // No end is recorded. The same writer is returned for each sub-file, so bytes written through an
  // older reference land in the sub-file started last.
  offsets_.emplace_back(file_addr, write_.written_bytes());
  return write_;
}

IoResult<void> CompositeWrite::close() && {
  const std::uint64_t index_start = write_.written_bytes();
  TRY(serialize(VInt{offsets_.size()}, write_));
  std::uint64_t prev_offset = 0;
  for (const auto& [file_addr, offset] : offsets_) {
    // Starts of 0, 10 and 25 are stored as 0, 10 and 15.
    TRY(serialize(VInt{offset - prev_offset}, write_));
    TRY(serialize(file_addr.field, write_));
    TRY(serialize(VInt{file_addr.idx}, write_));
    prev_offset = offset;
  }
  // Measured before the length itself is written, so it covers the entry count and the entries but
  // not its own 4 bytes, which open() subtracts separately.
  const auto index_len = static_cast<std::uint32_t>(write_.written_bytes() - index_start);
  TRY(serialize(index_len, write_));
  return TerminatingWrite::terminate(std::move(write_));
}

IoResult<CompositeFile> CompositeFile::open(const FileSlice& file) {
  const std::size_t len = file.len();
  if (len < 4) {
    return quorvex::make_error(invalid_data(fmt::format("composite file of {} bytes is shorter than its index length", len)));
  }
  ASSIGN_OR_RETURN(OwnedBytes footer, file.read_bytes_slice(len - 4, len));
  const std::uint32_t index_len = footer.read_u32();
  if (index_len > len - 4) {
    return quorvex::make_error(
        invalid_data(fmt::format("composite file index of {} bytes is longer than the {} bytes before it", index_len, len - 4)));
  }
  // With 100 bytes and an index of 20, the data is bytes 0 to 76 and the index 76 to 96. The check
  // above keeps this subtraction from wrapping.
  const std::size_t data_len = len - 4 - index_len;
  ASSIGN_OR_RETURN(OwnedBytes index, file.read_bytes_slice(data_len, len - 4));

  ASSIGN_OR_RETURN(const std::uint64_t num_entries, VInt::deserialize_u64(index));
  std::vector<std::pair<FileAddr, std::uint64_t>> entries;
  // An entry takes at least 6 bytes: never reserve beyond what the index holds.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(num_entries, index.len() / 6)));
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < num_entries; ++i) {
    ASSIGN_OR_RETURN(const std::uint64_t delta, VInt::deserialize_u64(index));
    ASSIGN_OR_RETURN(const Field field, deserialize<Field>(index));
    ASSIGN_OR_RETURN(const std::uint64_t idx, VInt::deserialize_u64(index));
    // Written as a subtraction because offset + delta could wrap; offset never exceeds data_len
    // here. With 76 data bytes and offset 70, a delta of 6 passes as an empty sub-file at the end
    // and 7 is refused.
    if (delta > data_len - offset) {
      return quorvex::make_error(
          invalid_data(fmt::format("composite file sub-file starts beyond its {} data bytes", data_len)));
    }
    offset += delta;
    entries.emplace_back(FileAddr{field, idx}, offset);
  }

  CompositeFile composite;
  composite.data_ = file.slice_to(data_len);
  composite.offsets_index_.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t start = static_cast<std::size_t>(entries[i].second);
    const std::size_t end = i + 1 < entries.size() ? static_cast<std::size_t>(entries[i + 1].second) : data_len;
    // If the index repeats a key, the later range replaces the earlier one.
    composite.offsets_index_.insert_or_assign(entries[i].first, std::make_pair(start, end));
  }
  return composite;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(Field field, std::uint64_t idx) const {
  const auto it = offsets_index_.find(FileAddr{field, idx});
  if (it == offsets_index_.end()) return std::nullopt;
  return data_.slice(it->second.first, it->second.second);
}

}  // namespace tessary::composite
