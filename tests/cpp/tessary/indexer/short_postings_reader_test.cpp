// The merge's reader of short postings against the general cursor, the
// oracle: on written terms and on every truncation and many byte flips of
// their bytes, under every requested option, both give the same error, or
// the same documents, frequencies and positions, and refuse positions at
// the same document. Terms beyond a tail must be declined.
#include "tessary/src/indexer/short_postings_reader.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::indexer {
namespace {

using postings::testing::Bytes;
using postings::testing::TermInput;

// What a merge sees of one term: an open error, or per document its id,
// frequency (when read) and position gaps, up to the first document whose
// positions are damaged (the merge stops there).
struct Walk {
  // When this is set, the lists stay empty. The message itself is compared, so both readers must
  // fail with the same words.
  std::optional<std::string> error;
  std::vector<DocId> docs;
  std::vector<std::uint32_t> freqs;
  // One entry per document whose positions were read. Gaps are kept instead of positions because
  // that is what the short reader returns.
  std::vector<std::vector<std::uint32_t>> gaps;
  // When this is set, the last document is in docs and freqs but has no entry in gaps.
  bool damaged_positions = false;

  friend bool operator==(const Walk&, const Walk&) = default;
  friend void PrintTo(const Walk& walk, std::ostream* out) {
    *out << "{error " << walk.error.value_or("none") << ", docs " << ::testing::PrintToString(walk.docs) << ", freqs "
         << ::testing::PrintToString(walk.freqs) << ", gaps " << ::testing::PrintToString(walk.gaps)
         << (walk.damaged_positions ? ", damaged positions}" : "}");
  }
};

// Builds a reader over one term's bytes. The postings get 8 bytes in front, and the term ranges
// used by the tests count from 0 after them. The dictionary can be empty because callers pass the
// TermInfo themselves and look up no term.
InvertedIndexReader field_over(const Bytes& postings, const Bytes& positions, IndexRecordOption record_option) {
  Bytes with_count(8, 0);
  with_count.insert(with_count.end(), postings.begin(), postings.end());
  auto reader = InvertedIndexReader::create(termdict::TermDictionary::empty(), FileSlice::from_bytes(with_count),
                                            FileSlice::from_bytes(positions), record_option);
  EXPECT_TRUE(reader.has_value());
  return std::move(*reader);
}

// The expected walk, taken with the general cursor. It must stop at the same point as short_walk,
// or the two results would differ for reasons that have nothing to do with the readers.
Walk cursor_walk(const InvertedIndexReader& field, const termdict::TermInfo& info, IndexRecordOption requested) {
  Walk walk;
  auto opened = field.read_postings_from_terminfo(info, requested);
  if (!opened) {
    walk.error = opened.error().message();
    return walk;
  }
  postings::SegmentPostings& cursor = *opened;
  // Decided once before the walk: if the block has no frequencies, neither frequencies nor
  // positions are collected for the term.
  const bool freqs = !cursor.block_cursor().freqs().empty();
  std::vector<std::uint32_t> positions;
  for (DocId doc = cursor.doc(); doc != TERMINATED; doc = cursor.advance()) {
    walk.docs.push_back(doc);
    if (!freqs) continue;
    walk.freqs.push_back(cursor.term_freq());
    // The next call appends, so positions left from the previous document would be mixed in.
    positions.clear();
    cursor.append_positions_with_offset(0, positions);
    // Damage is reported by the cursor's state and not by the append, so it has to be checked
    // before the positions are used.
    if (cursor.corrupted()) {
      walk.damaged_positions = true;
      break;
    }
    walk.gaps.push_back(postings::testing::deltas_of(positions));
  }
  return walk;
}

// None when the reader declines the term.
std::optional<Walk> short_walk(const InvertedIndexReader& field, const termdict::TermInfo& info,
                               IndexRecordOption requested) {
  Walk walk;
  auto reader = ShortPostingsReader::open(field, requested);
  EXPECT_TRUE(reader.has_value());
  // There are three outcomes: an error, false for a term the reader declines, and true for a term
  // it has loaded. Declining becomes nullopt, which keeps it apart from a walk without documents.
  auto loaded = reader->load(info);
  if (!loaded) {
    walk.error = loaded.error().message();
    return walk;
  }
  if (!*loaded) return std::nullopt;
  const auto docs = reader->docs();
  const auto freqs = reader->freqs();
  // Same order as in cursor_walk: the id and the frequency are recorded before the positions are
  // tried, so a damaged document appears in both lists on either side.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    walk.docs.push_back(docs[i]);
    if (freqs.empty()) continue;
    walk.freqs.push_back(freqs[i]);
    const auto gaps = reader->position_gaps(i);
    if (!gaps) {
      walk.damaged_positions = true;
      break;
    }
    walk.gaps.emplace_back(gaps->begin(), gaps->end());
  }
  return walk;
}

TermInput spread_term(std::size_t n, std::uint32_t max_tf, bool with_positions, bool record_freqs = true) {
  TermInput term{"t", {}, {}, {}, record_freqs};
  DocId doc = 3;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Gaps between ids run from 1 to 7, and every thirteenth is 300 larger, so some need more than
    // seven bits. The first ids are 304 and 306.
    doc += 1 + i % 7 + (i % 13 == 0 ? 300 : 0);
    term.docs.push_back(doc);
    // Frequencies cycle from 1 to max_tf, which must not be 0.
    term.tfs.push_back(1 + i % max_tf);
    if (with_positions) {
      std::vector<std::uint32_t> positions;
      for (std::uint32_t k = 0; k < term.tfs.back(); ++k) positions.push_back(5 * k + i % 3 + (k == 1 ? 200 : 0));
      term.positions.push_back(positions);
    }
  }
  return term;
}

// Whenever the short reader accepts a term, damaged or not, its walk must equal the cursor's.
// Declining is allowed for the variants but not for the term as written, which is checked
// separately at the end of each case.
TEST(ShortPostingsReader, SameWalkAsTheCursorOnWrittenAndDamagedTerms) {
  struct Case {
    const char* name;
    Field field;
    TermInput term;
  };
  const std::vector<Case> cases = {
      {"one document, basic", postings::testing::BASIC, spread_term(1, 1, false)},
      {"five documents, frequencies", postings::testing::FREQ, spread_term(5, 3, false)},
      {"no frequencies written in a frequency field", postings::testing::FREQ, spread_term(4, 1, false, false)},
      {"one document, positions", postings::testing::POSITION, spread_term(1, 1, true)},
      {"three documents, positions", postings::testing::POSITION, spread_term(3, 4, true)},
      {"127 documents, 127 positions", postings::testing::POSITION, spread_term(127, 1, true)},
  };
  const IndexRecordOption options[] = {IndexRecordOption::Basic, IndexRecordOption::WithFreqs,
                                       IndexRecordOption::WithFreqsAndPositions};
  std::size_t compared = 0;
  for (const Case& c : cases) {
    const auto written =
        postings::testing::write_field(postings::testing::layouts_schema_without_json(), c.field, {c.term});
    const Bytes good_postings = written.postings_of(0);
    const Bytes good_positions = written.positions_of(0);
    // Damaged variants: every cut and a flip of the end bit and of a low
    // bit of every byte, of each part, and counts one off.
    std::vector<std::pair<Bytes, Bytes>> variants = {{good_postings, good_positions}};
    // The address of part tells which half is being damaged; the other half stays as written, so
    // one variant has one fault. Each byte adds four variants: three flips and one cut.
    for (const Bytes* part : {&good_postings, &good_positions}) {
      for (std::size_t at = 0; at < part->size(); ++at) {
        // The cut keeps the bytes before this one, so the first cut is empty and the last lacks a
        // single byte.
        Bytes cut(part->begin(), part->begin() + static_cast<std::ptrdiff_t>(at));
        for (const std::uint8_t flip : {0x80, 0x01, 0x7F}) {
          Bytes flipped = *part;
          flipped[at] ^= flip;
          variants.emplace_back(part == &good_postings ? flipped : good_postings,
                                part == &good_postings ? good_positions : flipped);
        }
        variants.emplace_back(part == &good_postings ? cut : good_postings,
                              part == &good_postings ? good_positions : cut);
      }
    }
    const auto doc_freq = static_cast<std::uint32_t>(c.term.docs.size());
    for (const auto& [postings_bytes, positions_bytes] : variants) {
      const InvertedIndexReader field = field_over(postings_bytes, positions_bytes, written.record_option);
      // With one document the lowest count is 0, and with 127 the highest is 128, which is beyond
      // a tail.
      for (const std::uint32_t freq : {doc_freq, doc_freq + 1, doc_freq - 1}) {
        // The ranges cover just the bytes the variant has, so a cut shows up as data that ends
        // early and not as a range past the end of the file.
        const termdict::TermInfo info{freq, {0, postings_bytes.size()}, {0, positions_bytes.size()}};
        for (const IndexRecordOption requested : options) {
          const std::optional<Walk> fast = short_walk(field, info, requested);
          // Declined variants are not counted in compared.
          if (!fast) continue;
          EXPECT_EQ(*fast, cursor_walk(field, info, requested))
              << c.name << ", " << postings_bytes.size() << " postings bytes, " << positions_bytes.size()
              << " positions bytes, doc_freq " << freq << ", requested " << static_cast<int>(requested);
          ++compared;
        }
      }
    }
    // The written term itself is read, not declined.
    const InvertedIndexReader field = field_over(good_postings, good_positions, written.record_option);
    const std::optional<Walk> fast = short_walk(field, written.infos[0], IndexRecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(fast.has_value()) << c.name;
    EXPECT_FALSE(fast->error.has_value()) << c.name;
    EXPECT_EQ(fast->docs, c.term.docs) << c.name;
  }
  // Without this check, a reader that declined nearly all variants would pass with hardly any
  // comparison made.
  EXPECT_GT(compared, 5'000u);
}

std::vector<std::uint32_t> ascending(std::uint32_t n) {
  std::vector<std::uint32_t> values(n);
  std::iota(values.begin(), values.end(), 0u);
  return values;
}

TEST(ShortPostingsReader, DeclinesTermsBeyondATail) {
  struct Case {
    const char* name;
    TermInput term;
  };
  // 128 is one more than the largest count read above. In the last case the frequencies alternate
  // between 1 and 2, which makes 150 positions although there are just 100 documents.
  const std::vector<Case> cases = {
      {"128 documents", spread_term(128, 1, true)},
      {"129 positions in one document", TermInput{"t", {9}, {129}, {ascending(129)}}},
      {"100 documents of two positions", spread_term(100, 2, true)},
  };
  for (const Case& c : cases) {
    const auto written = postings::testing::write_field(postings::testing::layouts_schema_without_json(),
                                                        postings::testing::POSITION, {c.term});
    const InvertedIndexReader field =
        field_over(written.postings_of(0), written.positions_of(0), written.record_option);
    termdict::TermInfo info = written.infos[0];
    // field_over receives this term's bytes alone, so both ranges are moved to start at 0 with
    // their lengths kept: {8, 20} would become {0, 12}.
    info.postings_range = {0, info.postings_range.end - info.postings_range.start};
    info.positions_range = {0, info.positions_range.end - info.positions_range.start};
    // An error from load() would come back as a walk and fail here, so the term has to be declined
    // and not merely refused.
    EXPECT_FALSE(short_walk(field, info, IndexRecordOption::WithFreqsAndPositions).has_value()) << c.name;
    // Without positions asked for, only the document count matters.
    EXPECT_EQ(short_walk(field, info, IndexRecordOption::WithFreqs).has_value(), c.term.docs.size() < 128) << c.name;
  }
}

}  // namespace
}  // namespace tessary::indexer
