// The child process of the index writer crash test:
//   writer_crash_child <folder> <first round>
// opens the index in <folder> (creating it when there is none) and runs
// rounds until it is killed: round r adds the 20 documents "r-0" .. "r-19",
// deletes the first half of round r - 1, commits, and then writes "r\n" to
// standard output. Exits with 2 when something fails.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/schema/text_options.h"

namespace {

using namespace tessary;

constexpr int kDocsPerRound = 20;

// The text index's two fields, "id" first.
Schema schema() {
  SchemaBuilder builder;
  builder.add_text_field("id",
                         TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")));
  builder.add_text_field("text", TextOptions().set_indexing_options(
                                     TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  return std::move(builder).build();
}

int run(const std::string& folder, int first_round) {
  const bool exists = std::filesystem::exists(std::filesystem::path(folder) / "meta.json");
  auto index = exists ? Index::open_in_dir(folder) : Index::create_in_dir(folder, schema());
  if (!index) return 2;
  auto writer = index->writer_with_num_threads(2, 15'000'000);
  if (!writer) return 2;
  const Field id = *index->schema().get_field("id");
  const Field text = *index->schema().get_field("text");
  for (int round = first_round; round < first_round + 100'000; ++round) {
    for (int i = 0; i < kDocsPerRound; ++i) {
      document::CompactDoc doc;
      doc.add_field_value(id, std::string_view(fmt::format("{}-{}", round, i)));
      doc.add_field_value(text, std::string_view("crash test words"));
      if (!writer->add_document(std::move(doc))) return 2;
    }
    for (int i = 0; round > 0 && i < kDocsPerRound / 2; ++i) {
      (void)writer->delete_term(Term::from_field_text(id, fmt::format("{}-{}", round - 1, i)));
    }
    if (!writer->commit()) return 2;
    const std::string line = fmt::format("{}\n", round);
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  return run(argv[1], std::atoi(argv[2]));
}
