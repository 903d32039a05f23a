#include "src/common/json_value.h"
#include "src/common/flat_json.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvex {
namespace {

bool is_integer(const Json& v) { return v.is_number_integer(); }

// Compares two integers by value whatever their storage.
bool integers_equal(const Json& a, const Json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) {
    return a.get_ref<const Json::number_unsigned_t&>() == b.get_ref<const Json::number_unsigned_t&>();
  }
  if (!a_unsigned && !b_unsigned) {
    return a.get_ref<const Json::number_integer_t&>() == b.get_ref<const Json::number_integer_t&>();
  }
  const Json& u = a_unsigned ? a : b;
  const Json& s = a_unsigned ? b : a;
  const int64_t signed_value = s.get_ref<const Json::number_integer_t&>();
  return signed_value >= 0 &&
         static_cast<uint64_t>(signed_value) == u.get_ref<const Json::number_unsigned_t&>();
}

}  // namespace

bool strict_equal(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (is_integer(*x) || is_integer(*y)) {
      if (!is_integer(*x) || !is_integer(*y) || !integers_equal(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Json::value_t::null:
        break;
      case Json::value_t::boolean:
        if (x->get<bool>() != y->get<bool>()) return false;
        break;
      case Json::value_t::number_float:
        if (x->get_ref<const Json::number_float_t&>() != y->get_ref<const Json::number_float_t&>()) {
          return false;
        }
        break;
      case Json::value_t::string:
        if (x->get_ref<const Json::string_t&>() != y->get_ref<const Json::string_t&>()) return false;
        break;
      case Json::value_t::array: {
        const auto& xs = x->get_ref<const Json::array_t&>();
        const auto& ys = y->get_ref<const Json::array_t&>();
        if (xs.size() != ys.size()) return false;
        for (size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Json::value_t::object: {
        const auto& xs = x->get_ref<const Json::object_t&>();
        const auto& ys = y->get_ref<const Json::object_t&>();
        if (xs.size() != ys.size()) return false;
        // Both maps are ordered by key, so equal key sets line up.
        auto yi = ys.begin();
        for (auto xi = xs.begin(); xi != xs.end(); ++xi, ++yi) {
          if (xi->first != yi->first) return false;
          pending.emplace_back(&xi->second, &yi->second);
        }
        break;
      }
      case Json::value_t::binary:
        if (x->get_binary() != y->get_binary()) return false;
        break;
      default:
        // Discarded values (a parser artefact) equal nothing.
        return false;
    }
  }
  return true;
}

void normalize(Json& value) {
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      const int64_t n = v->get_ref<const Json::number_integer_t&>();
      if (n >= 0) *v = static_cast<uint64_t>(n);
    } else if (v->is_array()) {
      for (Json& element : v->get_ref<Json::array_t&>()) pending.push_back(&element);
    } else if (v->is_object()) {
      for (auto& [key, element] : v->get_ref<Json::object_t&>()) pending.push_back(&element);
    }
  }
}

Json normalized(Json value) {
  normalize(value);
  return value;
}

std::optional<double> number_as_double(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_integer:
      return static_cast<double>(value.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_float:
      return value.get_ref<const Json::number_float_t&>();
    default:
      return std::nullopt;
  }
}

namespace {

// The deepest nesting of arrays and objects in `text`, counting brackets
// outside strings: exact for valid JSON, and a text that is not JSON is
// refused by either parser whatever this returns.
std::size_t bracket_depth(std::span<const std::uint8_t> text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<Json> parse_stored_json(std::span<const std::uint8_t> text) {
  // Most records carry a flat object of plain values: read that form
  // directly, and anything else in full.
  if (std::optional<Json> flat = parse_flat_json_object(text)) return flat;
  // The parser reports a depth no greater than the nesting of brackets, so a
  // text nested no deeper than the limit needs no depth callback, which
  // cost a third of the parse of the short texts records carry.
  if (bracket_depth(text) <= static_cast<std::size_t>(MAX_STORED_JSON_DEPTH)) {
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    normalize(value);
    return value;
  }
  bool too_deep = false;
  Json value = Json::parse(
      text.begin(), text.end(),
      [&](int depth, Json::parse_event_t, Json&) {
        if (depth > MAX_STORED_JSON_DEPTH) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  normalize(value);
  return value;
}

Result<std::string, std::string> compact_json(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return make_error(std::string(e.what()));
  }
}

}  // namespace quorvex
