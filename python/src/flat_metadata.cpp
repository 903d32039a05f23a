/*
 * Writes JSON values into a byte string and reads them back as Python objects. An entry is one tag
 * byte followed by what the tag calls for: nothing, a raw number, a length with text, or a count
 * with nested entries. No offsets are stored, so entries can only be read in the order they were
 * written, with `pos` carried from one read to the next.
 */
#include "python/src/flat_metadata.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "src/common/invariant.h"

namespace quorvex::python {

namespace {

// The value is the byte stored in the buffer, so a new kind needs a case in both flatten and
// unflatten.
enum class Tag : std::uint8_t { Absent, Null, False, True, Unsigned, Signed, Float, String, Array, Object };

void put_tag(Tag tag, std::string& out) { out.push_back(static_cast<char>(tag)); }

template <class T>
void put_raw(T value, std::string& out) {
  // Copied bytewise because a number follows a one-byte tag or text of any length and so may lie
  // unaligned.
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// The length goes first, so text may contain zero bytes: "ab" takes 8 + 2 = 10 bytes.
void put_text(std::string_view text, std::string& out) {
  put_raw<std::uint64_t>(text.size(), out);
  out.append(text);
}

// Recurses depth first. An array of true and an unsigned 5 takes 19 bytes: 1 + 8 for tag and
// count, 1 for true, 1 + 8 for the number.
void flatten(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::boolean:
      put_tag(value.get<bool>() ? Tag::True : Tag::False, out);
      return;
    case Json::value_t::number_unsigned:
      put_tag(Tag::Unsigned, out);
      put_raw(value.get<std::uint64_t>(), out);
      return;
    case Json::value_t::number_integer:
      put_tag(Tag::Signed, out);
      put_raw(value.get<std::int64_t>(), out);
      return;
    case Json::value_t::number_float:
      put_tag(Tag::Float, out);
      put_raw(value.get<double>(), out);
      return;
    case Json::value_t::string:
      put_tag(Tag::String, out);
      put_text(value.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::array:
      put_tag(Tag::Array, out);
      put_raw<std::uint64_t>(value.size(), out);
      for (const Json& element : value) flatten(element, out);
      return;
    case Json::value_t::object:
      put_tag(Tag::Object, out);
      put_raw<std::uint64_t>(value.size(), out);
      for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
        put_text(key, out);
        flatten(element, out);
      }
      return;
    default:
      // Null, and the kinds that `json_to_pyobject` also reads as None.
      put_tag(Tag::Null, out);
      return;
  }
}

// T must be the type written at `pos`, since its size alone decides where the next read starts.
template <class T>
T take_raw(const std::string& flat, std::size_t& pos) {
  T value;
  std::memcpy(&value, flat.data() + pos, sizeof(T));
  pos += sizeof(T);
  return value;
}

// The view points into `flat` and holds only while that string is unchanged.
std::string_view take_text(const std::string& flat, std::size_t& pos) {
  const auto size = static_cast<std::size_t>(take_raw<std::uint64_t>(flat, pos));
  const std::string_view text(flat.data() + pos, size);
  pos += size;
  return text;
}

// Returns a new reference. After a failure `pos` may stand inside an entry, so the rest of the
// buffer can no longer be read.
PyObject* unflatten(const std::string& flat, std::size_t& pos) {
  const auto tag = static_cast<Tag>(flat[pos++]);
  switch (tag) {
    // Written only for a whole entry: a hit without metadata reads as {}, one whose metadata is
    // JSON null as None.
    case Tag::Absent:
      return PyDict_New();
    case Tag::Null:
      Py_RETURN_NONE;
    case Tag::False:
      Py_RETURN_FALSE;
    case Tag::True:
      Py_RETURN_TRUE;
    case Tag::Unsigned: {
      const auto n = take_raw<std::uint64_t>(flat, pos);
      // 9223372036854775807 stays an int; 9223372036854775808 becomes a float.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return PyFloat_FromDouble(static_cast<double>(n));
      }
      return PyLong_FromUnsignedLongLong(n);
    }
    case Tag::Signed:
      return PyLong_FromLongLong(take_raw<std::int64_t>(flat, pos));
    case Tag::Float:
      return PyFloat_FromDouble(take_raw<double>(flat, pos));
    case Tag::String: {
      const std::string_view text = take_text(flat, pos);
      // Invalid UTF-8 turns into replacement characters instead of raising.
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
    case Tag::Array: {
      const auto size = static_cast<Py_ssize_t>(take_raw<std::uint64_t>(flat, pos));
      Ref list(PyList_New(size));
      if (!list) return nullptr;
      for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = unflatten(flat, pos);
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the reference, so `item` is not wrapped in a Ref;
        // PyDict_SetItem below adds its own, so there key and item are.
        PyList_SET_ITEM(list.get(), i, item);
      }
      return list.release();
    }
    case Tag::Object: {
      const auto size = take_raw<std::uint64_t>(flat, pos);
      Ref dict(PyDict_New());
      if (!dict) return nullptr;
      for (std::uint64_t i = 0; i < size; ++i) {
        // The key must be read before its value, as flatten wrote them; both reads advance `pos`.
        Ref key(metadata_key(take_text(flat, pos)));
        if (!key) return nullptr;
        Ref item(unflatten(flat, pos));
        if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) return nullptr;
      }
      return dict.release();
    }
  }
  // Reached when the byte at `pos` is no known tag; this leaves as a C++ exception, not a Python
  // error.
  throw InvariantViolation("next_hit_metadata: unknown entry");
}

}  // namespace

// Hits without metadata get an entry too, so the nth entry belongs to the nth hit.
void flatten_hit_metadata(std::span<const store::SearchHit> hits, std::string& out) {
  for (const store::SearchHit& hit : hits) flatten_metadata(&hit.metadata, out);
}

void flatten_metadata(const std::optional<Json>* metadata, std::string& out) {
  if (metadata != nullptr && metadata->has_value()) {
    flatten(**metadata, out);
  } else {
    put_tag(Tag::Absent, out);
  }
}

PyObject* next_hit_metadata(const std::string& flat, std::size_t& pos) { return unflatten(flat, pos); }

}  // namespace quorvex::python
