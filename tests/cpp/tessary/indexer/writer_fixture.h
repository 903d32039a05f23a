// Helpers of the index writer tests: documents of the text schema, the ids
// a commit left alive as read back from the files, and the names of this
// process's threads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessary/src/document/compact_doc.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tests/cpp/support/thread_names.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer::testing {

inline document::CompactDoc doc_of(std::string_view id, std::string_view text = "some text") {
  const TextSchema fields = text_schema();
  document::CompactDoc doc;
  doc.add_field_value(fields.id, id);
  doc.add_field_value(fields.text, text);
  return doc;
}

inline Term id_term(std::string_view id) { return Term::from_field_text(text_schema().id, id); }

// The stored ids of the alive documents of the committed segments, sorted.
// Holds the meta lock meanwhile, so that no garbage collection removes a
// segment between reading meta.json and opening it.
inline std::vector<std::string> committed_ids(const Index& index) {
  std::vector<std::string> out;
  auto lock = index.directory().acquire_lock(META_LOCK);
  EXPECT_TRUE(lock.has_value());
  auto segments = index.searchable_segments();
  EXPECT_TRUE(segments.has_value());
  if (!segments) return out;
  for (const Segment& segment : *segments) {
    auto reader = SegmentReader::open(segment);
    EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
    if (!reader) continue;
    auto store = reader->get_store_reader(0);
    EXPECT_TRUE(store.has_value());
    if (!store) continue;
    for (const DocId doc : reader->doc_ids_alive()) {
      auto stored = store->get(doc);
      EXPECT_TRUE(stored.has_value());
      if (!stored) continue;
      const auto id = stored->get_first(text_schema().id);
      EXPECT_TRUE(id.has_value());
      if (id) out.emplace_back(id->as_value().as_str().value_or(""));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until no merge of `writer` is running or queued; false after two
// minutes of merges.
inline bool wait_for_merges(const IndexWriter& writer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (writer.segment_updater().merge_operations().list().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

using quorvex::test_support::count_threads_named;
using quorvex::test_support::settled_thread_count;
using quorvex::test_support::thread_names;

}  // namespace tessary::indexer::testing
