// MetadataIndex::to_bytes and MetadataIndex::from_bytes; the byte layout is
// docs/format/metadata_index.md.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "src/common/bucket_prefetch.h"
#include "src/common/utf8.h"
#include "src/vector/metadata/metadata_index.h"

namespace quorvex::metadata {
namespace {

constexpr uint32_t MAX_FIELDS = 10'000;
constexpr uint32_t MAX_NAME_LENGTH = 65'536;
constexpr uint32_t MAX_TERMS = 100'000'000;
constexpr uint32_t MAX_TERM_LENGTH = 65'536;
constexpr uint32_t MAX_BITMAP_LENGTH = 16'777'216;
constexpr uint32_t MAX_ENTRIES = 100'000'000;
// Smallest encodings: a field is a name length and a kind byte; a term is a
// term length, a bitmap length and the 8-byte empty bitmap.
constexpr size_t MIN_FIELD_BYTES = 5;
constexpr size_t MIN_TERM_BYTES = 16;

enum KindByte : uint8_t { KEYWORD = 0, BOOLEAN = 1, NUMERIC = 2 };

IoError invalid_data(std::string message) {
  return IoError(IoErrorKind::InvalidData, std::move(message));
}

class Writer {
 public:
  explicit Writer(uint64_t limit) : limit_(limit) {}

  Result<void, IoError> put_length(std::string_view label, size_t value) {
    if (value > limit_) {
      return make_error(invalid_data(fmt::format("{} exceeds u32::MAX: {}", label, value)));
    }
    put_u32(static_cast<uint32_t>(value));
    return {};
  }
  void put_u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void put_u8(uint8_t v) { out_.push_back(v); }
  void put_f64(double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  void put_bytes(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  Result<void, IoError> put_string(std::string_view label, std::string_view text) {
    TRY(put_length(label, text.size()));
    put_bytes(text);
    return {};
  }
  Result<void, IoError> put_bitmap(std::string_view label, const RoaringBitmap& bitmap) {
    TRY(put_length(label, bitmap.portable_size_in_bytes()));
    bitmap.append_portable(out_);
    return {};
  }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  uint64_t limit_;
  std::vector<uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - offset_; }

  Result<uint8_t, IoError> u8() {
    if (remaining() < 1) return make_error(IoError::unexpected_eof());
    return bytes_[offset_++];
  }
  Result<uint32_t, IoError> u32() {
    if (remaining() < 4) return make_error(IoError::unexpected_eof());
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes_[offset_ + i]) << (8 * i);
    offset_ += 4;
    return v;
  }
  Result<double, IoError> f64() {
    if (remaining() < 8) return make_error(IoError::unexpected_eof());
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(bytes_[offset_ + i]) << (8 * i);
    offset_ += 8;
    return std::bit_cast<double>(bits);
  }
  // A count or length, checked against its limit (a value equal to the
  // limit passes).
  Result<uint32_t, IoError> bounded(std::string_view label, uint32_t limit) {
    ASSIGN_OR_RETURN(const uint32_t value, u32());
    if (value > limit) {
      return make_error(invalid_data(fmt::format("{} too large: {} > {}", label, value, limit)));
    }
    return value;
  }
  // `length` bytes, checked against what is left before anything is copied.
  Result<std::span<const uint8_t>, IoError> take(uint32_t length) {
    if (remaining() < length) return make_error(IoError::unexpected_eof());
    std::span<const uint8_t> out = bytes_.subspan(offset_, length);
    offset_ += length;
    return out;
  }
  Result<std::string, IoError> utf8_string(std::string_view label, uint32_t limit) {
    ASSIGN_OR_RETURN(const uint32_t length, bounded(label, limit));
    ASSIGN_OR_RETURN(const auto bytes, take(length));
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const auto error = find_utf8_error(text)) return make_error(invalid_data(error->to_string()));
    return text;
  }
  Result<RoaringBitmap, IoError> bitmap(std::string_view label) {
    ASSIGN_OR_RETURN(const uint32_t length, bounded(label, MAX_BITMAP_LENGTH));
    ASSIGN_OR_RETURN(const auto bytes, take(length));
    auto decoded = RoaringBitmap::from_portable_bytes(bytes);
    if (!decoded.has_value()) return make_error(invalid_data(std::move(decoded).error()));
    return std::move(*decoded);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

}  // namespace

Result<std::vector<uint8_t>, IoError> MetadataIndex::to_bytes() const {
  Writer out(length_limit_);
  TRY(out.put_length("field count", fields_.size()));
  for (const auto& [name, field] : fields_) {
    TRY(out.put_string("field name", name));
    if (const auto* keyword = std::get_if<KeywordIndex>(&field)) {
      out.put_u8(KEYWORD);
      TRY(out.put_length("term count", keyword->terms_.size()));
      for (const auto& [term, bitmap] : keyword->terms_) {
        TRY(out.put_string("term length", term));
        TRY(out.put_bitmap("bitmap length", bitmap));
      }
    } else if (const auto* boolean = std::get_if<BooleanIndex>(&field)) {
      out.put_u8(BOOLEAN);
      TRY(out.put_bitmap("true bitmap", boolean->true_docs_));
      TRY(out.put_bitmap("false bitmap", boolean->false_docs_));
    } else if (const auto* numeric = std::get_if<NumericIndex>(&field)) {
      out.put_u8(NUMERIC);
      TRY(out.put_length("entries count", numeric->entries_.size()));
      for (const auto& [key, bitmap] : numeric->entries_) {
        out.put_f64(key);
        TRY(out.put_bitmap("bitmap length", bitmap));
      }
    }
  }
  return out.take();
}

Result<MetadataIndex, IoError> MetadataIndex::from_bytes(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  MetadataIndex index;
  // The keyword and boolean memberships, counted while their bitmaps are at
  // hand; valid only while no field or term has been written twice (a later
  // one replaces the earlier, whose count would remain).
  uint64_t memberships = 0;
  bool counted = true;
  ASSIGN_OR_RETURN(const uint32_t field_count, in.bounded("field count", MAX_FIELDS));
  index.fields_.reserve(std::min<size_t>(field_count, in.remaining() / MIN_FIELD_BYTES));
  for (uint32_t f = 0; f < field_count; ++f) {
    ASSIGN_OR_RETURN(std::string name, in.utf8_string("field name length", MAX_NAME_LENGTH));
    ASSIGN_OR_RETURN(const uint8_t kind, in.u8());
    switch (kind) {
      case KEYWORD: {
        KeywordIndex keyword;
        ASSIGN_OR_RETURN(const uint32_t count, in.bounded("term count", MAX_TERMS));
        // Every term takes at least MIN_TERM_BYTES, so a count the input
        // cannot hold reserves no more than the input could fill; reserved
        // whole, a field of a distinct value per record is not rehashed
        // once per doubling.
        keyword.terms_.reserve(std::min<size_t>(count, in.remaining() / MIN_TERM_BYTES));
        // A field of a distinct value per record outgrows the caches: each
        // term's bucket is fetched a few terms before its insert, the terms
        // still inserted in the order they are read.
        constexpr size_t AHEAD = BUCKET_PREFETCH_AHEAD;
        std::array<std::pair<std::string, RoaringBitmap>, AHEAD> window;
        for (uint32_t t = 0; t < count; ++t) {
          ASSIGN_OR_RETURN(std::string term, in.utf8_string("term length", MAX_TERM_LENGTH));
          ASSIGN_OR_RETURN(RoaringBitmap bitmap, in.bitmap("bitmap length"));
          memberships += bitmap.cardinality();
          auto& [pending_term, pending_bitmap] = window[t % AHEAD];
          if (t >= AHEAD) keyword.terms_.insert_or_assign(std::move(pending_term), std::move(pending_bitmap));
          keyword.terms_.prefetch(term);
          pending_term = std::move(term);
          pending_bitmap = std::move(bitmap);
        }
        for (uint32_t t = count > AHEAD ? count - static_cast<uint32_t>(AHEAD) : 0; t < count; ++t) {
          auto& [pending_term, pending_bitmap] = window[t % AHEAD];
          keyword.terms_.insert_or_assign(std::move(pending_term), std::move(pending_bitmap));
        }
        if (keyword.terms_.size() != count) counted = false;
        counted &= index.fields_.insert_or_assign(std::move(name), FieldIndex(std::move(keyword))).second;
        break;
      }
      case BOOLEAN: {
        BooleanIndex boolean;
        ASSIGN_OR_RETURN(boolean.true_docs_, in.bitmap("true bitmap"));
        ASSIGN_OR_RETURN(boolean.false_docs_, in.bitmap("false bitmap"));
        memberships += boolean.true_docs_.cardinality() + boolean.false_docs_.cardinality();
        counted &= index.fields_.insert_or_assign(std::move(name), FieldIndex(std::move(boolean))).second;
        break;
      }
      case NUMERIC: {
        NumericIndex numeric;
        // The bytes hold no kinds of number: the store learns them from the
        // records (`learn_number_kinds`).
        numeric.kinds_known_ = false;
        ASSIGN_OR_RETURN(const uint32_t count, in.bounded("entries count", MAX_ENTRIES));
        for (uint32_t e = 0; e < count; ++e) {
          ASSIGN_OR_RETURN(const double key, in.f64());
          if (std::isnan(key)) return make_error(invalid_data("NaN key in numeric field index"));
          ASSIGN_OR_RETURN(RoaringBitmap bitmap, in.bitmap("bitmap length"));
          // Entries are written in key order: the end is the place of each.
          numeric.entries_.insert_or_assign(numeric.entries_.end(), key, std::move(bitmap));
        }
        counted &= index.fields_.insert_or_assign(std::move(name), FieldIndex(std::move(numeric))).second;
        break;
      }
      default:
        return make_error(invalid_data(fmt::format("Unknown field index type: {}", unsigned{kind})));
    }
  }
  index.defer_postings(counted ? std::optional<uint64_t>(memberships) : std::nullopt);
  return index;
}

}  // namespace quorvex::metadata
