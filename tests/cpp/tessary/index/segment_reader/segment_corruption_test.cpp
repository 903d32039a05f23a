// Damaged segment and delete files, swept: every file of a segment cut at
// many lengths and with many single bytes flipped, then opened and read
// through everything the readers offer (every field's terms, postings,
// positions and block cursors, field norms, stored documents, alive ids).
// Damage must come back as error values or as different contents, never as
// an exception, an out-of-bounds read or a hang; no cut file reads back as
// the intact one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tests/cpp/tessary/index/segment_reader/segment_fixture.h"

namespace tessary::sweep {
namespace {

using segment_reader_testing::build_segment;
using segment_reader_testing::read_payload;
using segment_reader_testing::replace_file;
using segment_reader_testing::SegmentFixture;
using segment_reader_testing::with_deletes;

// More documents or terms than these only come from damage; the walk stops
// there so that a damaged dictionary cannot keep it busy.
constexpr std::size_t MAX_TERMS = 1'000;
constexpr std::size_t MAX_STEPS = 10'000;

// Reads everything and lists what it read: contents, and "!" for every
// error or corrupted cursor met on the way.
std::string read_everything(const Segment& segment) {
  std::string out;
  auto opened = SegmentReader::open(segment);
  if (!opened) return "!open";
  const SegmentReader& reader = *opened;
  std::size_t alive = 0;
  for (const DocId doc : reader.doc_ids_alive()) {
    EXPECT_LT(doc, reader.max_doc());
    out += fmt::format("a{} ", doc);
    if (++alive > reader.max_doc()) break;
  }
  EXPECT_EQ(alive, reader.num_docs());
  for (std::uint32_t id = 0; id < reader.schema().num_fields(); ++id) {
    const Field field = Field::from_field_id(id);
    out += fmt::format("\nfield {}: ", id);
    if (auto norms = reader.get_fieldnorms_reader(field)) {
      for (DocId doc = 0; doc < reader.max_doc(); ++doc) out += fmt::format("n{} ", norms->fieldnorm_id(doc));
    } else {
      // Fields recorded without norms have none (a SchemaError).
      out += norms.error().kind() == TessaryError::Kind::SchemaError ? "-norms " : "!norms ";
    }
    auto inverted = reader.inverted_index(field);
    if (!inverted) {
      out += "!inverted";
      continue;
    }
    auto stream = (*inverted)->terms().stream();
    if (!stream) {
      out += "!stream";
      continue;
    }
    const IndexRecordOption option = (*inverted)->record_option();
    std::vector<std::uint32_t> positions;
    for (std::size_t terms = 0; terms < MAX_TERMS; ++terms) {
      auto more = stream->advance();
      if (!more) out += "!advance";
      if (!more || !*more) break;
      out += "\n  " + std::string(stream->key().begin(), stream->key().end()) + ":";
      const termdict::TermInfo info = stream->value();
      auto postings = (*inverted)->read_postings_from_terminfo(info, option);
      if (!postings) {
        out += "!postings";
        continue;
      }
      std::size_t steps = 0;
      for (DocId doc = postings->doc(); doc != TERMINATED && steps < MAX_STEPS; doc = postings->advance(), ++steps) {
        const bool is_alive = doc < reader.max_doc() && (!reader.alive_bitset() || reader.alive_bitset()->is_alive(doc));
        out += fmt::format(" {}{}", doc, is_alive ? "" : "x");
        if (has_freq(option)) out += fmt::format("*{}", postings->term_freq());
        postings->positions(positions);
        for (const std::uint32_t position : positions) out += fmt::format("@{}", position);
      }
      (void)postings->seek(TERMINATED);
      if (postings->corrupted()) out += "!cursor";
      auto blocks = (*inverted)->read_block_postings_from_terminfo(info, option);
      if (!blocks) {
        out += "!blocks";
        continue;
      }
      for (std::size_t step = 0; step < MAX_STEPS && !blocks->docs().empty(); ++step) {
        out += fmt::format(" b{}", blocks->docs().size());
        blocks->advance();
      }
      if (blocks->corrupted()) out += "!blocks";
    }
  }
  auto store = reader.get_store_reader(2);
  if (!store) return out + "!store";
  for (DocId doc = 0; doc < reader.max_doc(); ++doc) {
    auto stored = store->get(doc);
    out += stored ? fmt::format(" s{}", stored->len()) : std::string("!doc");
  }
  return out;
}

// Up to `samples` offsets spread over 0 .. len - 1, with both ends dense.
std::vector<std::size_t> offsets(std::size_t len, std::size_t samples) {
  std::vector<std::size_t> out;
  const std::size_t stride = len <= samples ? 1 : len / samples;
  for (std::size_t i = 0; i < len; i += stride) out.push_back(i);
  for (std::size_t i = 0; i < 24 && i < len; ++i) {
    out.push_back(i);
    out.push_back(len - 1 - i);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST(SegmentCorruptionSweep, DamagedFilesGiveErrorsOnly) {
  const SegmentFixture fx = build_segment(300, {1, 127, 129});
  const Segment segment = with_deletes(fx.segment, {0, 64, 65, 299}, 7);
  const std::string intact = read_everything(segment);
  ASSERT_EQ(intact.find('!'), std::string::npos);
  const std::vector<std::pair<SegmentComponent, const char*>> components = {
      {SegmentComponent::Terms, "terms"},       {SegmentComponent::Postings, "postings"},
      {SegmentComponent::Positions, "positions"}, {SegmentComponent::FieldNorms, "field norms"},
      {SegmentComponent::Store, "store"},       {SegmentComponent::FastFields, "fast fields"},
      {SegmentComponent::Delete, "delete"}};
  for (const auto& [component, name] : components) {
    const std::string path = segment.relative_path(component);
    const std::vector<std::uint8_t> original = read_payload(segment, component);
    for (const std::size_t len : offsets(original.size(), 120)) {
      SCOPED_TRACE(fmt::format("{} cut to {} of {} bytes", name, len, original.size()));
      replace_file(fx.index, path, std::span(original.data(), len));
      std::string read;
      EXPECT_NO_THROW(read = read_everything(segment));
      EXPECT_NE(read, intact);
    }
    for (const std::size_t at : offsets(original.size(), 120)) {
      for (const std::uint8_t mask : {std::uint8_t{0xFF}, std::uint8_t{0x01}}) {
        SCOPED_TRACE(fmt::format("{} byte {} of {} xor {:#x}", name, at, original.size(), mask));
        std::vector<std::uint8_t> damaged = original;
        damaged[at] ^= mask;
        replace_file(fx.index, path, damaged);
        EXPECT_NO_THROW((void)read_everything(segment));
      }
    }
    replace_file(fx.index, path, original);
  }
  EXPECT_EQ(read_everything(segment), intact);
}

}  // namespace
}  // namespace tessary::sweep
