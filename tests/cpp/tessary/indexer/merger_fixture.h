// Segments of random documents written by the segment writer and merged by
// the segment merger, shared by the merger's tests and its concurrent test.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/common/bitset.h"
#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_merger.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tests/cpp/support/engine_index.h"
#include "tests/cpp/support/thread_names.h"
#include "tests/cpp/tessary/indexer/merge_steps.h"

namespace tessary::indexer::merger_testing {

using document::CompactDoc;
using document::OwnedValue;

// The handles belong to the schema beside them, so use both from one `make_schema` call.
struct Fields {
  Schema schema;
  Field id, text, tag, num, pad;
};

// Handles are collected while fields are added, because `build` consumes the builder. Each field
// has its own mix of stored, indexed, frequencies and norms, so a merge passes through different
// paths.
inline Fields make_schema() {
  SchemaBuilder b;
  Fields f;
  f.id = b.add_text_field("id", TextOptions().set_stored().set_indexing_options(
                                    TextFieldIndexing().set_tokenizer("raw").set_index_option(IndexRecordOption::Basic)));
  f.text = b.add_text_field("text", TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_index_option(
                                        IndexRecordOption::WithFreqsAndPositions)));
  // Frequencies without positions, and no norms.
  f.tag = b.add_text_field("tag", TextOptions().set_indexing_options(
                                      TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs).set_fieldnorms(false)));
  f.num = b.add_field(FieldEntry("num", FieldType::u64(NumericOptions().set_indexed())));
  f.pad = b.add_text_field("pad", TextOptions().set_stored());
  f.schema = std::move(b).build();
  return f;
}

// One document's values; the model the segments are compared against.
struct Doc {
  std::string id, text, tag;
  std::uint64_t num;
  std::string pad;
};

// Documents follow from the arguments alone: a repeated call in one build gives the same list,
// which tests can keep as the expected model.
inline std::vector<Doc> make_docs(std::size_t n, std::uint32_t seed, std::size_t pad_len) {
  std::vector<Doc> docs;
  // Unsigned arithmetic wraps, so any seed works. Seed 0 starts at x = 1, and the first draw is
  // 1015568748 >> 8 = 3967065.
  std::uint32_t x = seed * 2'654'435'761u + 1;
  const auto next = [&] {
    x = x * 1'664'525u + 1'013'904'223u;
    // Drops the low bits, which repeat with short periods in a generator modulo a power of two.
    return x >> 8;
  };
  for (std::size_t i = 0; i < n; ++i) {
    Doc d;
    d.id = fmt::format("s{}-{}", seed, i);
    // Between 1 and 12 words, so the text is never empty; the draw 3967065 % 12 = 9 gives 10
    // words.
    const std::size_t words = 1 + next() % 12;
    for (std::size_t w = 0; w < words; ++w) {
      if (w > 0) d.text.push_back(' ');
      d.text.push_back('w');
      // Only 40 distinct words exist, so terms recur across documents and sometimes within one,
      // giving frequencies above 1.
      d.text.append(std::to_string(next() % 40));
    }
    // Both draws may match, as in "t3 t3", which puts the same word in twice.
    d.tag = fmt::format("t{} t{}", next() % 5, next() % 5);
    d.num = next() % 50;
    // One letter repeated `pad_len` times, then a number; the length sets how bulky the stored
    // document is, and 0 leaves just the number.
    d.pad = fmt::format("{}{}", std::string(pad_len, static_cast<char>('a' + next() % 26)), next());
    docs.push_back(std::move(d));
  }
  return docs;
}

inline Segment write_segment(const Index& index, const Fields& f, const std::vector<Doc>& docs) {
  std::vector<CompactDoc> compact;
  for (const Doc& d : docs) {
    // Taken afresh for each document, because a later `emplace_back` may move the elements and
    // leave an older reference dangling.
    CompactDoc& doc = compact.emplace_back();
    doc.add_field_value(f.id, std::string_view(d.id));
    doc.add_field_value(f.text, std::string_view(d.text));
    doc.add_field_value(f.tag, std::string_view(d.tag));
    doc.add_field_value(f.num, OwnedValue(d.num));
    doc.add_field_value(f.pad, std::string_view(d.pad));
  }
  return quorvex::test_support::write_segment(index, std::move(compact));
}

// Whether the store's compressor thread of some merge is still alive.
inline bool compressor_thread_running() {
  // Linux keeps at most 15 characters of a thread name, and this string is exactly that long; a
  // longer spelling would never match there.
  return quorvex::test_support::count_threads_called("docstore-compre") > 0;
}

}  // namespace tessary::indexer::merger_testing
