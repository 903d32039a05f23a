#include "tessary/src/directory/meta_checksum.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/common/read_all.h"
#include "src/common/utf8.h"
#include "tessary/src/directory/posix_file.h"

namespace tessary {
namespace {

constexpr std::size_t READ_BUFFER_SIZE = 8192;

class LineCrc {
 public:
  // Feeds bytes of the file; a CR is held back until the next byte shows
  // whether it ends a line.
  void feed(const unsigned char* data, std::size_t len) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < len; ++i) {
      unsigned char b = data[i];
      if (b == '\n') {
        add(data + run, i - run);
        run = i + 1;
        pending_cr_ = false;
      } else if (b == '\r') {
        add(data + run, i - run);
        run = i + 1;
        if (pending_cr_) add_cr();
        pending_cr_ = true;
      } else if (pending_cr_) {
        add_cr();
        pending_cr_ = false;
      }
    }
    add(data + run, len - run);
  }

  std::uint32_t finish() {
    // A CR on the last line without a line feed is part of that line.
    if (pending_cr_) add_cr();
    pending_cr_ = false;
    return static_cast<std::uint32_t>(crc_);
  }

 private:
  void add(const unsigned char* data, std::size_t len) {
    if (len > 0) crc_ = ::crc32_z(crc_, data, len);
  }
  void add_cr() {
    static const unsigned char CR = '\r';
    crc_ = ::crc32_z(crc_, &CR, 1);
  }

  uLong crc_ = ::crc32_z(0, nullptr, 0);
  bool pending_cr_ = false;
};

}  // namespace

std::optional<std::uint32_t> meta_file_checksum(const std::string& path) noexcept {
  try {
    posix::UniqueFd fd;
    if (posix::open_file(path, O_RDONLY, 0, fd) != 0) return std::nullopt;
    LineCrc crc;
    // Bytes of a UTF-8 sequence cut by the end of a read, carried over.
    std::string utf8_tail;
    std::string chunk;
    unsigned char buffer[READ_BUFFER_SIZE];
    for (;;) {
      const auto read = quorvex::read_some(fd.get(), std::span<std::uint8_t>(buffer, sizeof buffer));
      if (!read) return std::nullopt;
      const std::size_t count = *read;
      if (count == 0) break;
      chunk.assign(utf8_tail);
      chunk.append(reinterpret_cast<const char*>(buffer), count);
      utf8_tail.clear();
      if (auto error = quorvex::find_utf8_error(chunk)) {
        if (error->error_len.has_value()) return std::nullopt;
        utf8_tail = chunk.substr(error->valid_up_to);
      }
      crc.feed(buffer, count);
    }
    if (!utf8_tail.empty()) return std::nullopt;
    return crc.finish();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tessary
