// Small segments with fast fields of every type, written by the segment
// writer, and the walk of a weight's scorer over one of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/document/owned_value.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/weight.h"
#include "tests/cpp/support/engine_index.h"

namespace tessary::query::testing {

// One document: (field, value) pairs; a field given twice has two values.
using FieldValues = std::vector<std::pair<Field, document::OwnedValue>>;

struct FastFields {
  Field u64, i64, f64, date, str, bytes, ip, flag, json;
};

inline Schema fast_field_schema(FastFields& f) {
  SchemaBuilder b;
  f.u64 = b.add_field(FieldEntry("u", FieldType::u64(NumericOptions().set_fast())));
  f.i64 = b.add_field(FieldEntry("i", FieldType::i64(NumericOptions().set_fast())));
  f.f64 = b.add_field(FieldEntry("f", FieldType::f64(NumericOptions().set_fast())));
  f.date = b.add_field(FieldEntry("d", FieldType::date(DateOptions().set_fast())));
  f.str = b.add_text_field("s", TextOptions().set_fast(FastFieldTextOptions::IsEnabled{true}));
  f.bytes = b.add_field(FieldEntry("b", FieldType::bytes(BytesOptions().set_fast())));
  f.ip = b.add_field(FieldEntry("ip", FieldType::ip_addr(IpAddrOptions().set_fast())));
  f.flag = b.add_field(FieldEntry("flag", FieldType::boolean(NumericOptions().set_fast())));
  f.json = b.add_field(
      FieldEntry("j", FieldType::json_object(JsonObjectOptions().set_fast(FastFieldTextOptions::IsEnabled{true}))));
  return std::move(b).build();
}

// Writes `docs` as a new segment of `index` and opens it.
inline SegmentReader write_segment(const Index& index, const std::vector<FieldValues>& docs) {
  std::vector<document::CompactDoc> compact(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    for (const auto& [field, value] : docs[i]) compact[i].add_field_value(field, value);
  }
  auto reader = SegmentReader::open(quorvex::test_support::write_segment(index, std::move(compact), 1));
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().to_string());
  return std::move(*reader);
}

struct Walk {
  std::vector<DocId> docs;
  std::vector<Score> scores;
};

// The documents and scores of `weight`'s scorer, walked with advance.
inline TessaryResult<Walk> walk(const Weight& weight, const SegmentReader& reader, Score boost = 1.0f) {
  ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, weight.scorer(reader, boost));
  Walk out;
  for (DocId d = scorer->doc(); d != TERMINATED; d = scorer->advance()) {
    out.docs.push_back(d);
    out.scores.push_back(scorer->score());
  }
  return out;
}

inline Term json_term(Field field, std::string_view path) { return Term::from_field_json_path(field, path, false); }

template <class V>
Term json_number(Field field, std::string_view path, V value) {
  Term t = json_term(field, path);
  t.append_type_and_fast_value(value);
  return t;
}

inline Term json_str(Field field, std::string_view path, std::string_view text) {
  Term t = json_term(field, path);
  t.append_type_and_str(text);
  return t;
}

}  // namespace tessary::query::testing
