// Text-engine indexes for tests: segments written by the segment writer,
// committed by replacing meta.json the way a commit does, in an index over
// RAM or over a fresh folder. Header-only; a test that includes it links
// tessary::test_support_index.
//
// Every helper fails the current test on an error, so a fixture needs no
// error paths of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/document/compact_doc.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/index_meta.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/schema/schema.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::test_support {

// The segment writer's memory budget in tests: far more than their
// documents need, so no test segment is cut short by it.
inline constexpr std::size_t SEGMENT_WRITER_BUDGET = 15'000'000;

// Writes `docs` as one new segment of `index`, document i stamped
// `first_opstamp + i`, and returns the segment with its document count.
// The segment is not committed: no meta.json lists it yet.
inline tessary::Segment write_segment(const tessary::Index& index, std::vector<tessary::document::CompactDoc> docs,
                                      tessary::Opstamp first_opstamp = 0) {
  const tessary::Segment fresh = index.new_segment();
  auto writer = tessary::indexer::SegmentWriter::for_segment(SEGMENT_WRITER_BUDGET, fresh);
  EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().to_string());
  if (!writer) return fresh.with_max_doc(0);
  const auto max_doc = static_cast<std::uint32_t>(docs.size());
  tessary::Opstamp opstamp = first_opstamp;
  for (auto& doc : docs) {
    auto added = writer->add_document(tessary::indexer::AddOperation{opstamp++, std::move(doc)});
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().to_string());
  }
  auto done = std::move(*writer).finalize();
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
  return fresh.with_max_doc(max_doc);
}

// Replaces meta.json with one listing `segments` at `opstamp`.
inline void commit_segments(const tessary::Index& index, const std::vector<tessary::SegmentMeta>& segments,
                            tessary::Opstamp opstamp) {
  tessary::IndexMeta meta = tessary::IndexMeta::with_schema(index.schema());
  meta.segments = segments;
  meta.opstamp = opstamp;
  const auto saved = tessary::save_metas(meta, index.directory());
  EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().to_string());
}

enum class IndexBackend { Ram, Disk };

// An index and, on disk, the folder that holds it (removed with it).
struct EngineIndex {
  std::unique_ptr<TempDir> folder;
  tessary::Index index;
};

// An index with `schema` over RAM or over a fresh folder whose last commit
// lists one segment per entry of `segments`, in that order; the documents
// are stamped 0, 1, 2, ... across the segments and the commit's opstamp is
// their count.
inline EngineIndex make_engine_index(IndexBackend backend, const tessary::Schema& schema,
                                     std::vector<std::vector<tessary::document::CompactDoc>> segments = {}) {
  std::unique_ptr<TempDir> folder;
  tessary::Index index = tessary::Index::create_in_ram(schema);
  if (backend == IndexBackend::Disk) {
    folder = std::make_unique<TempDir>("tessary-index");
    auto created = tessary::Index::create_in_dir(folder->path().string(), schema);
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().to_string());
    if (created) index = std::move(*created);
  }
  std::vector<tessary::SegmentMeta> metas;
  tessary::Opstamp opstamp = 0;
  for (auto& docs : segments) {
    const std::size_t count = docs.size();
    metas.push_back(write_segment(index, std::move(docs), opstamp).meta());
    opstamp += count;
  }
  if (!segments.empty()) commit_segments(index, metas, opstamp);
  return EngineIndex{std::move(folder), std::move(index)};
}

}  // namespace quorvex::test_support
