/*
 * Parses one flat JSON object in a single forward pass and answers none as soon as the text leaves
 * the narrow form it knows. object() drives the pass: for each member it reads a key with
 * string(), then a value with scalar(), which picks the reader from the value's first byte. The
 * readers share one cursor and do not put it back after a refusal, so a refusal anywhere ends the
 * whole parse.
 */
#include "src/common/flat_json.h"

#include <string>
#include <utility>

namespace quorvex {
namespace {

// Each read through at_ is preceded by a check against end_, so the text needs no terminating
// zero.
class FlatReader {
 public:
  explicit FlatReader(std::span<const std::uint8_t> text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> object() {
    skip_space();
    if (!take('{')) return std::nullopt;
    Json value(Json::value_t::object);
    auto& members = value.get_ref<Json::object_t&>();
    skip_space();
    if (!take('}')) {
      while (true) {
        std::string key;
        // A quote is required here even after a comma, so {"a":1,} is refused.
        if (!string(key)) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        std::optional<Json> member = scalar();
        if (!member) return std::nullopt;
        // Compact text lists keys in ascending order, so the hint is
        // usually right; a repeated key is left to the general parser.
        const auto before = members.size();
        members.emplace_hint(members.end(), std::move(key), std::move(*member));
        // An unchanged size means the key was already present and nothing was inserted.
        if (members.size() == before) return std::nullopt;
        skip_space();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
        skip_space();
      }
    }
    skip_space();
    // Anything but white space after the closing brace refuses the whole text.
    if (at_ != end_) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool take(std::uint8_t c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // Moves the cursor only on a full match. What follows the word is left to object(), which
  // refuses "truex" because neither a comma nor a brace comes next.
  bool take_word(const char* word) {
    const std::uint8_t* p = at_;
    for (; *word != '\0'; ++word, ++p) {
      if (p == end_ || *p != static_cast<std::uint8_t>(*word)) return false;
    }
    at_ = p;
    return true;
  }

  // Printable ASCII only: escapes, control bytes (which JSON refuses) and
  // multi-byte characters (which the general parser checks) are its job.
  bool string(std::string& out) {
    if (!take('"')) return false;
    const std::uint8_t* start = at_;
    while (at_ != end_ && *at_ != '"') {
      if (*at_ < 0x20 || *at_ >= 0x7F || *at_ == '\\') return false;
      ++at_;
    }
    if (at_ == end_) return false;
    out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most 18 digits, which always fits: stored
  // unsigned when not negative (so "-0" too), as `normalize` leaves it.
  std::optional<Json> integer() {
    const bool negative = take('-');
    const std::uint8_t* start = at_;
    std::uint64_t magnitude = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      // A very long run of digits may wrap around here, which is harmless: unsigned wrapping is
      // defined and the digit count below refuses the run.
      magnitude = magnitude * 10 + (*at_ - '0');
      ++at_;
    }
    const auto digits = at_ - start;
    // The zero count is tested first, so *start is read only when a digit is there. "007" is
    // refused for its leading zero, while "0" passes.
    if (digits == 0 || digits > 18 || (*start == '0' && digits > 1)) return std::nullopt;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return std::nullopt;
    if (!negative || magnitude == 0) return Json(magnitude);
    // Eighteen digits stay below 10^18, well inside the signed range, so both the cast and the
    // negation are exact: "-42" gives magnitude 42, then -42.
    return Json(-static_cast<std::int64_t>(magnitude));
  }

  std::optional<Json> scalar() {
    if (at_ == end_) return std::nullopt;
    switch (*at_) {
      case '"': {
        std::string text;
        if (!string(text)) return std::nullopt;
        return Json(std::move(text));
      }
      case 't':
        return take_word("true") ? std::optional<Json>(Json(true)) : std::nullopt;
      case 'f':
        return take_word("false") ? std::optional<Json>(Json(false)) : std::nullopt;
      case 'n':
        return take_word("null") ? std::optional<Json>(Json(nullptr)) : std::nullopt;
      default:
        // An opening brace or bracket also lands here and is refused for having no digits.
        return integer();
    }
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

}  // namespace

std::optional<Json> parse_flat_json_object(std::span<const std::uint8_t> text) {
  return FlatReader(text).object();
}

}  // namespace quorvex
