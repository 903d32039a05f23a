// The child process of the reader exit test:
//   reader_exit_child <folder>
// opens the index in <folder> (creating it when there is none) with a reader
// that reloads on every change of meta.json, adds and commits one document
// and returns from main at once, while the watcher may still be reloading.
// Exits with 2 when something fails.
#include <filesystem>
#include <string>
#include <string_view>

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/reader/index_reader.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/schema/text_options.h"

namespace {

using namespace tessary;

Schema schema() {
  SchemaBuilder builder;
  builder.add_text_field("text", TextOptions().set_stored().set_indexing_options(TextFieldIndexing()));
  return std::move(builder).build();
}

int run(const std::string& folder) {
  const bool exists = std::filesystem::exists(std::filesystem::path(folder) / "meta.json");
  auto index = exists ? Index::open_in_dir(folder) : Index::create_in_dir(folder, schema());
  if (!index) return 2;
  auto reader = index->reader_builder().reload_policy(ReloadPolicy::OnCommitWithDelay).try_into();
  if (!reader) return 2;
  auto writer = index->writer_with_num_threads(1, 15'000'000);
  if (!writer) return 2;
  document::CompactDoc doc;
  doc.add_field_value(*index->schema().get_field("text"), std::string_view("exit"));
  if (!writer->add_document(std::move(doc))) return 2;
  if (!writer->commit()) return 2;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return run(argv[1]);
}
