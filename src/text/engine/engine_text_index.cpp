#include "src/text/engine/engine_text_index.h"

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "src/common/io_error.h"
#include "src/text/engine/stored_id.h"
#include "tessary/query-grammar/char_classes.h"
#include "tessary/src/collector/top_docs.h"
#include "tessary/src/core/searcher.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/schema/term.h"
#include "tessary/src/store/store_reader.h"
#include "tessary/src/tokenizer/unicode_tables.h"

namespace quorvex::text {

namespace {

using tessary::Field;

constexpr std::size_t BYTES_PER_MB = 1'000'000;
constexpr std::uint64_t DEFAULT_WRITER_BUFFER_MB = 50;
constexpr const char* META_JSON = "meta.json";
const Field ID_FIELD = Field::from_field_id(0);
const Field TEXT_FIELD = Field::from_field_id(1);
constexpr std::string_view NO_WRITER = "The text index has no writer: starting a new one failed";
// Every hit's record id is read from its segment's document store, which
// holds nothing but the ids: a segment's decompressed store is about the
// size of its ids, 16 KiB blocks of some 800 ids each. A cache of 1,024
// blocks (at most 16 MiB a segment, filled only by the blocks hits land in)
// keeps the whole store of a segment of up to about 800,000 records
// decompressed; at the engine's default of 100 blocks, hits spread over a
// larger segment decompress a block for every few ids.
constexpr std::size_t DOC_STORE_CACHE_BLOCKS = 1024;

// The White_Space character that ends at `end`, or 0 bytes when the
// character there is anything else (or not well-formed UTF-8).
std::size_t white_space_before(const unsigned char* begin, const unsigned char* end) noexcept {
  // White_Space characters are at most 3 bytes long in UTF-8.
  for (std::size_t len = 1; len <= 3 && len <= static_cast<std::size_t>(end - begin); ++len) {
    const unsigned char* start = end - len;
    if (len < 3 && (*start & 0xC0) == 0x80) continue;
    char32_t cp = 0;
    if (tessary::tokenizer::decode_utf8(start, end, cp) != len) return 0;
    return tessary::query_grammar::is_unicode_white_space(cp) ? len : 0;
  }
  return 0;
}

// An existing index is used only when its first two fields are the ones the
// documents are written to; anything else would put values in the wrong
// fields or address a field the schema does not have.
StoreResult<void> check_schema(const tessary::Schema& schema) {
  const Field expected[] = {ID_FIELD, TEXT_FIELD};
  const char* names[] = {"id", "text"};
  if (schema.num_fields() < 2) {
    return make_error(StoreError::format(
        "The text index schema does not match: expected the text fields \"id\" and \"text\", found {} field(s)",
        schema.num_fields()));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const tessary::FieldEntry& entry = schema.get_field_entry(expected[i]);
    if (entry.name() != names[i] || entry.field_type().value_type() != tessary::Type::Str) {
      return make_error(StoreError::format(
          "The text index schema does not match: field {} must be the text field \"{}\", found {}", i, names[i],
          entry.debug_string()));
    }
  }
  return {};
}

// The hits' ids, in the order of `scored`. Each id is read as
// `StoreReader::get_document_bytes` reads its document (checkpoint, block,
// index in the block), but a step at a time over all the hits: the blocks of
// consecutive hits in one segment are read together, under one hold of its
// cache, and each later step reads memory the previous one located (the
// block's document count, its entry in the block's index, the document), so
// every hit's next line is requested before any is read and their misses
// overlap instead of following one another. A hit whose document cannot be
// read, or carries no string id, is dropped.
std::vector<TextHit> read_hit_ids(const tessary::Searcher& searcher,
                                  std::span<const tessary::collector::ScoredAddress> scored, Field id_field) {
  const std::span<const tessary::store::StoreReader> stores = searcher.inner()->store_readers();
  const std::size_t n = scored.size();
  absl::InlinedVector<std::optional<tessary::OwnedBytes>, 16> blocks(n);
  absl::InlinedVector<std::uint32_t, 16> pos_in_block(n);
  absl::InlinedVector<tessary::store::Checkpoint, 16> run;
  for (std::size_t hit = 0; hit < n;) {
    const std::uint32_t segment_ord = scored[hit].second.segment_ord;
    static_cast<void>(searcher.segment_reader(segment_ord));  // checks the ordinal
    const tessary::store::StoreReader& store = stores[segment_ord];
    const std::size_t run_start = hit;
    bool unlocated = false;
    run.clear();
    for (; hit < n && scored[hit].second.segment_ord == segment_ord; ++hit) {
      const auto checkpoint = store.block_checkpoint(scored[hit].second.doc_id);
      if (!checkpoint) {
        unlocated = true;
        break;
      }
      run.push_back(*checkpoint);
      pos_in_block[hit] = scored[hit].second.doc_id - checkpoint->doc_start;
    }
    store.read_blocks(run, std::span(blocks).subspan(run_start, run.size()));
    if (unlocated) ++hit;  // its block stays empty
  }
  for (std::size_t hit = 0; hit < n; ++hit) {
    if (blocks[hit] && blocks[hit]->len() >= 4) __builtin_prefetch(blocks[hit]->data() + blocks[hit]->len() - 4);
  }
  for (std::size_t hit = 0; hit < n; ++hit) {
    if (!blocks[hit]) continue;
    const std::size_t len = blocks[hit]->len();
    if (len < 4) continue;
    const std::uint8_t* count_at = blocks[hit]->data() + len - 4;
    const std::size_t num_docs = static_cast<std::size_t>(count_at[0]) | (static_cast<std::size_t>(count_at[1]) << 8) |
                                 (static_cast<std::size_t>(count_at[2]) << 16) |
                                 (static_cast<std::size_t>(count_at[3]) << 24);
    // Only a hint: `block_read_index` checks the count before reading.
    if (num_docs <= (len - 4) / 4 && pos_in_block[hit] < num_docs) {
      __builtin_prefetch(count_at - 4 * (num_docs - pos_in_block[hit]));
    }
  }
  absl::InlinedVector<std::pair<std::size_t, std::size_t>, 16> ranges(n);
  for (std::size_t hit = 0; hit < n; ++hit) {
    if (!blocks[hit]) continue;
    const auto range = tessary::store::block_read_index(*blocks[hit], pos_in_block[hit]);
    if (!range) {
      blocks[hit].reset();
      continue;
    }
    ranges[hit] = *range;
    __builtin_prefetch(blocks[hit]->data() + range->first);
  }
  std::vector<TextHit> hits;
  hits.reserve(n);
  for (std::size_t hit = 0; hit < n; ++hit) {
    if (!blocks[hit]) continue;
    const auto [start, end] = ranges[hit];
    const std::span<const std::uint8_t> bytes = blocks[hit]->as_slice().subspan(start, end - start);
    std::optional<std::string> id =
        stored_id(bytes, stores[scored[hit].second.segment_ord].doc_store_version(), id_field);
    if (!id) continue;
    hits.push_back(TextHit{std::move(*id), scored[hit].first});
  }
  return hits;
}

}  // namespace

std::size_t writer_budget_bytes(const TextSearchConfig& config) noexcept {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  if (config.writer_buffer_mb > max / BYTES_PER_MB) return max;
  return static_cast<std::size_t>(config.writer_buffer_mb) * BYTES_PER_MB;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  while (begin < end) {
    char32_t cp = 0;
    const std::size_t len = tessary::tokenizer::decode_utf8(begin, end, cp);
    if (len == 0 || !tessary::query_grammar::is_unicode_white_space(cp)) break;
    begin += len;
  }
  while (begin < end) {
    const std::size_t len = white_space_before(begin, end);
    if (len == 0) break;
    end -= len;
  }
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

tessary::Schema EngineTextIndex::create_schema() {
  using namespace tessary;
  SchemaBuilder builder;
  builder.add_text_field(
      "id", TextOptions().set_indexing_options(
                TextFieldIndexing().set_tokenizer("raw").set_index_option(IndexRecordOption::Basic)) |
                STORED);
  builder.add_text_field("text", TextOptions().set_indexing_options(
                                     TextFieldIndexing().set_tokenizer("default").set_index_option(
                                         IndexRecordOption::WithFreqsAndPositions)));
  return std::move(builder).build();
}

StoreResult<std::unique_ptr<EngineTextIndex>> EngineTextIndex::open(const std::filesystem::path& directory) {
  return open_with_config(directory, TextSearchConfig{DEFAULT_WRITER_BUFFER_MB});
}

StoreResult<std::unique_ptr<EngineTextIndex>> EngineTextIndex::open_with_config(
    const std::filesystem::path& directory, const TextSearchConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return make_error(StoreError(IoError::from_os(ec.value())));
  const bool exists = std::filesystem::exists(directory / META_JSON, ec);
  if (ec) return make_error(StoreError(IoError::from_os(ec.value())));
  if (exists) {
    ASSIGN_OR_RETURN(tessary::Index index, tessary::Index::open_in_dir(directory.string()));
    TRY(check_schema(index.schema()));
    return assemble(std::move(index), config, tessary::ReloadPolicy::OnCommitWithDelay, false);
  }
  ASSIGN_OR_RETURN(tessary::Index index, tessary::Index::create_in_dir(directory.string(), create_schema()));
  return assemble(std::move(index), config, tessary::ReloadPolicy::OnCommitWithDelay, false);
}

StoreResult<std::unique_ptr<EngineTextIndex>> EngineTextIndex::open_in_memory_with_config(
    const TextSearchConfig& config) {
  // Nothing but this index's own commits, which reload the reader, can
  // change an index in memory, so it needs no watch. A watch here would
  // reload on a detached thread after every commit, and one still running
  // when the process exits reads engine statics that exit has destroyed.
  return assemble(tessary::Index::create_in_ram(create_schema()), config, tessary::ReloadPolicy::Manual, true);
}

StoreResult<std::unique_ptr<EngineTextIndex>> EngineTextIndex::assemble(tessary::Index index,
                                                                        const TextSearchConfig& config,
                                                                        tessary::ReloadPolicy reload_policy,
                                                                        bool in_memory) {
  // A failure below drops what was built so far: the writer joins its
  // threads and releases its lock before the error is returned.
  ASSIGN_OR_RETURN(tessary::IndexWriter writer, index.writer(writer_budget_bytes(config)));
  ASSIGN_OR_RETURN(tessary::IndexReader reader, index.reader_builder()
                                                    .reload_policy(reload_policy)
                                                    .doc_store_cache_num_blocks(DOC_STORE_CACHE_BLOCKS)
                                                    .try_into());
  return std::unique_ptr<EngineTextIndex>(new EngineTextIndex(std::move(index), std::move(writer), std::move(reader),
                                                               writer_budget_bytes(config), in_memory));
}

EngineTextIndex::EngineTextIndex(tessary::Index index, tessary::IndexWriter writer, tessary::IndexReader reader,
                                 std::size_t writer_budget, bool in_memory)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      index_(std::move(index)),
      writer_budget_(writer_budget),
      in_memory_(in_memory),
      commit_stamp_(writer_->committed_opstamp()),
      id_field_(ID_FIELD),
      text_field_(TEXT_FIELD),
      parser_(tessary::query::QueryParser::for_index(index_, {text_field_})) {}

EngineTextIndex::~EngineTextIndex() = default;

StoreResult<void> EngineTextIndex::index_document(std::string_view id, std::string_view text) {
  if (id.size() > MAX_TEXT_ID_BYTES) {
    return make_error(StoreError::format("Text document id is too long: {} bytes (at most {})", id.size(),
                                         MAX_TEXT_ID_BYTES));
  }
  // Taken from the documents the workers have finished with: one allocated
  // here and freed on a worker thread takes the allocator's slow paths on
  // both threads, about as long as indexing its id. Two text values: each
  // its bytes and a length of at most 5 bytes.
  if (!writer_) return make_error(StoreError(std::string(NO_WRITER)));
  tessary::document::CompactDoc document = writer_->document_pool().take(2, id.size() + text.size() + 10);
  document.add_field_value(id_field_, id);
  document.add_field_value(text_field_, text);
  const std::lock_guard replacing(replace_mutex_);
  delete_document(id);
  TRY(writer_->add_document(std::move(document)));
  return {};
}

void EngineTextIndex::delete_document(std::string_view id) {
  // Without a writer the next commit fails, and the caller queues the
  // deletion again after a successful reset.
  if (writer_) (void)writer_->delete_term(tessary::Term::from_field_text(id_field_, id));
}

StoreResult<std::uint64_t> EngineTextIndex::commit_writer(bool durable) {
  if (!writer_) return make_error(StoreError(std::string(NO_WRITER)));
  ASSIGN_OR_RETURN(const std::uint64_t stamp, writer_->commit(durable));
  TRY(reader_.reload());
  return stamp;
}

StoreResult<void> EngineTextIndex::commit() {
  ASSIGN_OR_RETURN(commit_stamp_, commit_writer(true));
  return {};
}

StoreResult<bool> EngineTextIndex::commit_visible() {
  if (in_memory_) {
    TRY(commit());
    return true;
  }
  TRY(commit_writer(false));
  return false;
}

StoreResult<void> EngineTextIndex::reset_writer() {
  writer_.reset();
  ASSIGN_OR_RETURN(tessary::IndexWriter writer, index_.writer(writer_budget_));
  writer_.emplace(std::move(writer));
  // A commit the old writer only made visible is not durable: the stamp of
  // the last durable one stands.
  return {};
}

std::uint64_t EngineTextIndex::commit_stamp() const { return commit_stamp_; }

StoreResult<std::vector<TextHit>> EngineTextIndex::search(std::string_view query_str, std::uint64_t limit) const {
  const std::string_view trimmed = trim_unicode_white_space(query_str);
  if (trimmed.empty()) return std::vector<TextHit>{};
  if (limit == 0) return make_error(StoreError("Limit must be greater than 0"));
  // One searcher for the whole search: one commit's state, whatever commits
  // land meanwhile.
  const tessary::Searcher searcher = reader_.searcher();
  auto query = parser_.parse_query(trimmed);
  if (!query) return make_error(StoreError::format("Invalid query: {}", query.error().to_string()));
  const auto collector = tessary::collector::TopDocs::with_limit(static_cast<std::size_t>(limit)).order_by_score();
  ASSIGN_OR_RETURN(std::vector<tessary::collector::ScoredAddress> scored, searcher.search(**query, collector));
  return read_hit_ids(searcher, scored, id_field_);
}

}  // namespace quorvex::text
