// Indexing workers run side by side on one index: each has its own segment
// writer (with its store's compressor thread) over the shared directory,
// schema and tokenizer registry. Every segment must come out whole.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tests/cpp/tessary/indexer/segment_contents.h"

namespace tessary::indexer {
namespace {

// Workers report through strings and the main thread does the checks after the join, so a worker
// that fails stops early and leaves the name of the step that failed.
TEST(SegmentWriterStress, ParallelWritersOnOneIndex) {
  SchemaBuilder builder;
  const Field text = builder.add_text_field("text", TextOptions().set_stored().set_indexing_options(TextFieldIndexing()));
  const Index index = Index::create_in_ram(std::move(builder).build());
  constexpr int WORKERS = 4;
  constexpr DocId DOCS = 200;
  std::vector<Segment> segments;
  // All segments exist before the first thread starts, so the workers index into a vector that no
  // longer changes size.
  for (int w = 0; w < WORKERS; ++w) segments.push_back(index.new_segment());
  // Each worker writes to its own element, so no lock is needed. A slot left untouched means
  // success.
  std::vector<std::string> failures(WORKERS);
  std::vector<std::thread> threads;
  for (int w = 0; w < WORKERS; ++w) {
    // The loop changes w, so it is copied. The other captures refer to locals, which stay alive
    // because the threads are joined before the test ends.
    threads.emplace_back([&, w] {
      auto writer = SegmentWriter::for_segment(15'000'000, segments[static_cast<std::size_t>(w)]);
      if (!writer) return void(failures[static_cast<std::size_t>(w)] = "for_segment");
      for (DocId d = 0; d < DOCS; ++d) {
        document::CompactDoc doc;
        const std::string body = "worker" + std::to_string(w) + " doc" + std::to_string(d) + " shared";
        doc.add_field_value(text, std::string_view(body));
        if (!writer->add_document(AddOperation{d, std::move(doc)})) {
          return void(failures[static_cast<std::size_t>(w)] = "add_document");
        }
      }
      if (!std::move(*writer).finalize()) failures[static_cast<std::size_t>(w)] = "finalize";
    });
  }
  // The join must come before the checks: it makes the workers' writes to failures visible here
  // and ensures that finalize() has returned in every worker that got that far.
  for (std::thread& t : threads) t.join();
  for (int w = 0; w < WORKERS; ++w) {
    EXPECT_EQ(failures[static_cast<std::size_t>(w)], "") << w;
    const testing::FieldTerms terms =
        testing::read_field_terms(segments[static_cast<std::size_t>(w)], text, IndexRecordOption::Basic);
    EXPECT_EQ(terms.size(), DOCS + 2u) << w;  // doc0..doc199, the worker's word and "shared"
    EXPECT_EQ(terms.at("shared").size(), DOCS) << w;
    EXPECT_EQ(terms.at("worker" + std::to_string(w)).size(), DOCS) << w;
    auto last = testing::open_store(segments[static_cast<std::size_t>(w)]).get(DOCS - 1);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->get_first(text)->as_value().as_str(),
              "worker" + std::to_string(w) + " doc" + std::to_string(DOCS - 1) + " shared");
  }
}

}  // namespace
}  // namespace tessary::indexer
