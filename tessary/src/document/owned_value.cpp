/*
 * Turns parsed JSON into self-contained value trees, and shows such trees through the borrowed
 * view that document code reads. `from_json` recurses and finishes children before their parent,
 * while `as_value` opens one level only: for arrays and objects it returns an iterator, and the
 * caller views each item in turn.
 */
#include "tessary/src/document/owned_value.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "tessary/src/document/rfc3339.h"

namespace tessary::document {

OwnedValue OwnedValue::from_json(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null:
      return OwnedValue();
    case json::Kind::Bool:
      return OwnedValue(*value.as_bool());
    case json::Kind::U64: {
      const std::uint64_t v = *value.as_u64();
      // Non-negative integers up to 9223372036854775807 become I64, so 5 and -5 share a kind;
      // 9223372036854775808 is the first to stay U64.
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return OwnedValue(static_cast<std::int64_t>(v));
      }
      return OwnedValue(v);
    }
    case json::Kind::I64:
      return OwnedValue(*value.as_i64());
    case json::Kind::F64:
      return OwnedValue(*value.as_f64());
    case json::Kind::String: {
      const std::string& text = *value.as_string();
      // The date parser needs a four-digit year first, so this test only saves a call.
      // "2024-01-02T03:04:05Z" becomes a Date; "2024-01-02" does not parse and stays text.
      if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        if (const std::optional<DateTime> date = parse_rfc3339(text)) return OwnedValue(*date);
      }
      return OwnedValue(text);
    }
    case json::Kind::Array: {
      OwnedArray items;
      items.reserve(value.as_array()->size());
      for (const json::Value& item : *value.as_array()) items.push_back(from_json(item));
      return OwnedValue(std::move(items));
    }
    case json::Kind::Object: {
      // The order of a key-ordered map: ascending key bytes, one entry per
      // key, the last occurrence winning. A stable sort keeps repeated keys
      // in text order, so the last of each run is the one kept.
      std::vector<const json::Member*> members;
      members.reserve(value.as_object()->size());
      for (const json::Member& member : *value.as_object()) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      OwnedObject entries;
      entries.reserve(members.size());
      for (std::size_t i = 0; i < members.size(); ++i) {
        // Skips an entry while its successor has the same key: b=1, a=2, b=3 sorts to a=2, b=1,
        // b=3, and b=1 is dropped without being converted.
        if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
        entries.emplace_back(members[i]->key, from_json(members[i]->value));
      }
      return OwnedValue(std::move(entries));
    }
  }
  return OwnedValue();
}

OwnedReferenceValue OwnedValue::as_value() const {
  // The `std::get` indices follow the order of `Variant`, which `kind()` casts straight to `Kind`;
  // the three must change together.
  switch (kind()) {
    case Kind::Null:
      return ReferenceValueLeaf();
    case Kind::Str:
      return ReferenceValueLeaf(std::string_view(std::get<1>(v_)));
    case Kind::PreTokStr:
      // This leaf takes shared ownership, so each call makes a heap copy of the pre-tokenized
      // string, where the Str case only borrows.
      return ReferenceValueLeaf(std::shared_ptr<const PreTokenizedString>(
          std::make_shared<const PreTokenizedString>(std::get<2>(v_))));
    case Kind::U64:
      return ReferenceValueLeaf(std::get<3>(v_));
    case Kind::I64:
      return ReferenceValueLeaf(std::get<4>(v_));
    case Kind::F64:
      return ReferenceValueLeaf(std::get<5>(v_));
    case Kind::Bool:
      return ReferenceValueLeaf(std::get<6>(v_));
    case Kind::Date:
      return ReferenceValueLeaf(std::get<7>(v_));
    case Kind::Facet:
      return ReferenceValueLeaf(FacetStr{std::get<8>(v_).encoded_str()});
    case Kind::Bytes:
      return ReferenceValueLeaf(BytesView{std::get<9>(v_)});
    case Kind::Array:
      return OwnedArrayIter(std::get<10>(v_));
    case Kind::Object:
      return OwnedObjectIter(std::get<11>(v_));
    case Kind::IpAddr:
      return ReferenceValueLeaf(std::get<12>(v_));
  }
  return ReferenceValueLeaf();
}

}  // namespace tessary::document
