// The merge that a loop of "write one text, then search it" keeps running:
// one segment of N short documents and seven segments of one document each
// merged into one. Such merges rewrite every distinct term of the large
// input for a handful of new documents, so their cost is per term, not per
// posting. Texts are WordNet glosses when /usr/share/wordnet holds them,
// else synthetic texts of 4 to 20 words from a skewed 50,000-word
// vocabulary; the schema is the text index's own (an id and a text with
// positions). RAM directory, inputs written beforehand. Prints the median
// and the best wall time per merge over the runs, the median CPU time of
// the process's threads per merge, the median per merged term, and a
// digest of the merged postings, positions, terms and norms files, which
// must not change with the merge's speed. Usage:
//   tessary_tiny_segments_merge_bench [large_docs] [runs]   (default 4,000 and 200)
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_merger.h"
#include "bench/tessary_merge/corpus.h"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;
using tessary_bench::Doc;

constexpr std::size_t TINY_SEGMENTS = 7;
constexpr const char* WORDNET = "/usr/share/wordnet";

// The glosses of one WordNet data file, lower-cased and cut to their words.
void append_glosses(const std::filesystem::path& path, std::vector<std::string>& out) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t bar = line.find(" | ");
    if (line.starts_with("  ") || bar == std::string::npos) continue;
    std::string text;
    bool in_word = false;
    for (std::size_t i = bar + 3; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (std::isalnum(c) && c < 0x80) {
        if (!in_word && !text.empty()) text += ' ';
        text += static_cast<char>(std::tolower(c));
        in_word = true;
      } else {
        in_word = false;
      }
    }
    out.push_back(std::move(text));
  }
}

// n texts spread over the whole list of glosses, or synthetic ones.
std::vector<std::string> texts(std::size_t n, const char** source) {
  std::vector<std::string> glosses;
  if (std::filesystem::is_directory(WORDNET)) {
    for (const char* part : {"data.noun", "data.verb", "data.adj", "data.adv"}) {
      append_glosses(std::filesystem::path(WORDNET) / part, glosses);
    }
  }
  std::vector<std::string> out;
  if (glosses.size() >= n && n > 0) {
    *source = "WordNet glosses";
    const std::size_t stride = glosses.size() / n;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(glosses[i * stride]));
    return out;
  }
  *source = "synthetic texts";
  constexpr std::size_t VOCABULARY = 50'000;
  std::mt19937_64 rng(7);
  std::vector<double> cumulative(VOCABULARY);
  double sum = 0;
  for (std::size_t r = 0; r < VOCABULARY; ++r) cumulative[r] = (sum += 1.0 / static_cast<double>(r + 1));
  std::uniform_real_distribution<double> unit(0, sum);
  std::uniform_int_distribution<int> length(4, 20);
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    for (int w = length(rng); w > 0; --w) {
      const auto rank = static_cast<std::size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), unit(rng)) -
                                                 cumulative.begin());
      text += fmt::format("{}w{}x", text.empty() ? "" : " ", std::min(rank, VOCABULARY - 1));
    }
    out.push_back(std::move(text));
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The CPU time of all the process's threads (the merge's store compressor
// runs on one of its own).
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::uint64_t count_terms(const Segment& segment, const Schema& schema) {
  auto reader = SegmentReader::open(segment);
  if (!reader) std::abort();
  std::uint64_t terms = 0;
  for (const auto& [field, entry] : schema.fields()) {
    if (!entry->is_indexed()) continue;
    auto inverted = reader->inverted_index(field);
    if (!inverted) std::abort();
    terms += (*inverted)->terms().num_terms();
  }
  return terms;
}

// FNV-1a over the files that hold what a search reads.
std::uint64_t digest(const Segment& segment) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const SegmentComponent component : {SegmentComponent::Postings, SegmentComponent::Positions,
                                           SegmentComponent::Terms, SegmentComponent::FieldNorms}) {
    auto file = segment.open_read(component);
    if (!file) std::abort();
    auto bytes = file->read_bytes();
    if (!bytes) std::abort();
    for (const std::uint8_t byte : bytes->as_slice()) h = (h ^ byte) * 1099511628211ULL;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t large_docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const Schema schema = tessary_bench::merge_schema();
  const Index index = Index::create_in_ram(schema);

  const char* source = nullptr;
  const std::vector<std::string> all_texts = texts(large_docs + TINY_SEGMENTS, &source);
  std::vector<Doc> docs(all_texts.size());
  for (std::size_t i = 0; i < docs.size(); ++i) docs[i] = Doc{fmt::format("doc-{}", i), all_texts[i]};

  std::vector<Segment> inputs;
  std::vector<const Doc*> large;
  for (std::size_t i = 0; i < large_docs; ++i) large.push_back(&docs[i]);
  inputs.push_back(tessary_bench::write_segment(index, schema, large));
  for (std::size_t i = large_docs; i < docs.size(); ++i) {
    inputs.push_back(tessary_bench::write_segment(index, schema, {&docs[i]}));
  }

  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  std::uint64_t terms = 0;
  std::uint64_t files_digest = 0;
  for (int run = 0; run < runs; ++run) {
    const Segment output = index.new_segment();
    const auto start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    auto merger = indexer::IndexMerger::open(schema, inputs);
    if (!merger) std::abort();
    auto serializer = indexer::SegmentSerializer::for_segment(output);
    if (!serializer) std::abort();
    auto merged = std::move(*merger).write(std::move(*serializer));
    if (!merged || *merged != docs.size()) std::abort();
    seconds.push_back(seconds_since(start));
    cpu_seconds.push_back(process_cpu_seconds() - cpu_start);
    if (run == 0) {
      terms = count_terms(output.with_max_doc(*merged), schema);
      files_digest = digest(output);
    }
  }
  const double wall = median(seconds);
  const double cpu = median(cpu_seconds);
  std::printf(
      "%zu + %zu x 1 docs (%s), %llu terms, %d runs: merge median %7.3f ms (best %7.3f ms), CPU %7.3f ms, "
      "%6.1f ns/term, files %016llx\n",
      large_docs, TINY_SEGMENTS, source, static_cast<unsigned long long>(terms), runs, wall * 1e3,
      *std::min_element(seconds.begin(), seconds.end()) * 1e3, cpu * 1e3, cpu * 1e9 / static_cast<double>(terms),
      static_cast<unsigned long long>(files_digest));
  return 0;
}
