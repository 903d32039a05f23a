// Benchmarks of the text engine's byte buffers, VInt coding and JSON layer,
// each against a plain baseline; after the runs the ratios are printed.
//
//   VInt encode+decode of 10M random values vs a naive LEB128 loop (baseline / ours, want >= 1.0)
//   OwnedBytes slice+clone+drop vs shared_ptr<vector> with offsets (ours / baseline, want <= 1.2)
//   JSON parse of a 20 KB meta.json-shaped text vs nlohmann::json::parse (ours / baseline, want <= 2.0)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tessary/common/binary_serializable.h"
#include "tessary/common/json.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace {

using tessary::OwnedBytes;

constexpr std::size_t NUM_VINTS = 10'000'000;

// Generated once from a fixed seed, before either timed loop, so both coders work on the same
// numbers in every run.
const std::vector<std::uint64_t>& random_values() {
  static const std::vector<std::uint64_t> values = [] {
    // Below, the shift is drawn evenly from 0 to 63, so all bit widths are about equally frequent:
    // a shift of 60 leaves a number under 16, a shift of 0 the full 64 bits.
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> v(NUM_VINTS);
    // Mixed magnitudes, as postings and offsets have: mostly small numbers.
    for (auto& x : v) x = rng() >> (rng() % 64);
    return v;
  }();
  return values;
}

void BM_VIntEncodeDecode(benchmark::State& state) {
  const auto& values = random_values();
  std::vector<std::uint8_t> buf;
  // Seven payload bits per byte make at most ten bytes for a 64-bit value, so the buffer never has
  // to grow inside the timed loop; clear() keeps the capacity.
  buf.reserve(NUM_VINTS * 10);
  for (auto _ : state) {
    buf.clear();
    for (std::uint64_t v : values) tessary::vint_serialize_into_vec(v, buf);
    std::span<const std::uint8_t> cursor(buf);
    std::uint64_t sum = 0;
    // Decoding takes the cursor by reference and moves it past the bytes it has read, so an empty
    // cursor marks the end of the data.
    while (!cursor.empty()) {
      auto v = tessary::VInt::deserialize_u64(cursor);
      // Stops at a value that cannot be decoded, since carrying on could leave the cursor where it
      // is and loop for ever.
      if (!v) break;
      sum += *v;
    }
    // The sum may wrap, which is harmless: it exists so that the decoding has a visible result and
    // cannot be optimised away.
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_VIntEncodeDecode)->Unit(benchmark::kMillisecond);

void BM_NaiveLeb128EncodeDecode(benchmark::State& state) {
  const auto& values = random_values();
  std::vector<std::uint8_t> buf;
  buf.reserve(NUM_VINTS * 10);
  for (auto _ : state) {
    buf.clear();
    for (std::uint64_t v : values) {
      // The low seven bits go first, and 0x80 marks that more bytes follow: 300 becomes 0xAC 0x02,
      // read back as 44 + (2 << 7). The body runs before the test, so zero still takes one byte. v
      // is a copy, which leaves the shared input unchanged.
      do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v != 0) b |= 0x80;
        buf.push_back(b);
      } while (v != 0);
    }
    std::size_t pos = 0;
    std::uint64_t sum = 0;
    while (pos < buf.size()) {
      std::uint64_t v = 0;
      unsigned shift = 0;
      for (;;) {
        if (pos >= buf.size()) break;
        const std::uint8_t b = buf[pos++];
        // The tenth byte of a value arrives with shift 63. The guard ignores bits beyond that,
        // because shifting a 64-bit number by 64 or more is undefined.
        if (shift < 64) v |= std::uint64_t{b & 0x7Fu} << shift;
        shift += 7;
        if (!(b & 0x80)) break;
      }
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_NaiveLeb128EncodeDecode)->Unit(benchmark::kMillisecond);

void BM_OwnedBytesSliceCloneDrop(benchmark::State& state) {
  OwnedBytes bytes(std::vector<std::uint8_t>(4096, 7));
  std::size_t i = 0;
  for (auto _ : state) {
    // The offset cycles through 0 to 1023, so successive slices differ and cannot be computed once
    // ahead of the loop. The baseline uses the same two numbers.
    OwnedBytes piece = bytes.slice(i & 1023, 2048 + (i & 1023));
    OwnedBytes copy = piece;
    benchmark::DoNotOptimize(copy.data());
    ++i;
  }
}
BENCHMARK(BM_OwnedBytesSliceCloneDrop);

// Shares ownership of the whole vector and only narrows the offsets, so making or copying a view
// costs a reference count update and no byte copy.
struct SharedVecView {
  std::shared_ptr<const std::vector<std::uint8_t>> owner;
  std::size_t start;
  std::size_t end;
};

void BM_SharedVectorWithOffsets(benchmark::State& state) {
  SharedVecView bytes{std::make_shared<const std::vector<std::uint8_t>>(4096, 7), 0, 4096};
  std::size_t i = 0;
  for (auto _ : state) {
    // The end reaches at most 2048 + 1023 = 3071, inside the 4096 bytes. Both piece and copy are
    // dropped at the end of each pass, so releasing them is part of the measured time.
    SharedVecView piece{bytes.owner, bytes.start + (i & 1023), bytes.start + 2048 + (i & 1023)};
    SharedVecView copy = piece;
    benchmark::DoNotOptimize(copy.owner->data() + copy.start);
    ++i;
  }
}
BENCHMARK(BM_SharedVectorWithOffsets);

const std::string& meta_json_text() {
  static const std::string text = [] {
    using tessary::json::Value;
    Value meta = Value::object();
    meta.insert("index_settings",
                Value::object().insert("docstore_compression", "lz4").insert("docstore_blocksize", 16384));
    Value segments = Value::array();
    std::mt19937_64 rng(7);
    for (int i = 0; i < 80; ++i) {
      // Every third segment, starting with the first, has a null here and the others an object, so
      // the parsers meet both shapes.
      Value deletes = (i % 3 == 0) ? Value(nullptr)
                                   : Value::object().insert("num_deleted_docs", rng() % 1000).insert("opstamp", rng());
      // The shifts leave exactly as many bits as the zero-padded hex fields hold, for example
      // rng() >> 52 leaves 12 bits for three digits, so all the ids have the same length.
      segments.push(Value::object()
                        .insert("segment_id", fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", rng() >> 32,
                                                          rng() >> 48, rng() >> 52, rng() >> 52, rng() >> 16))
                        .insert("max_doc", rng() % 100000)
                        .insert("deletes", std::move(deletes)));
    }
    meta.insert("segments", std::move(segments));
    Value schema = Value::array();
    for (int i = 0; i < 25; ++i) {
      Value indexing = Value::object().insert("record", "position").insert("fieldnorms", true).insert("tokenizer",
                                                                                                     "default");
      schema.push(Value::object()
                      .insert("name", fmt::format("field_{}", i))
                      .insert("type", "text")
                      .insert("options", Value::object()
                                             .insert("indexing", std::move(indexing))
                                             .insert("stored", i % 2 == 0)
                                             .insert("fast", false)));
    }
    meta.insert("schema", std::move(schema));
    meta.insert("opstamp", 123456789);
    // Pretty printing puts line breaks and indentation into the text, so skipping whitespace is
    // part of what both parsers are timed on.
    auto out = tessary::json::to_string_pretty(meta);
    return out ? *out + "\n" : std::string();
  }();
  return text;
}

void BM_JsonLayerParse(benchmark::State& state) {
  const std::string& text = meta_json_text();
  for (auto _ : state) {
    // The parsed value goes out of scope in each iteration, so freeing the tree is timed as well
    // as building it, here and in the baseline.
    auto v = tessary::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonLayerParse)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = meta_json_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);

// Keeps the per-iteration real time of every run so the ratios can be
// printed after the console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Skips the mean, median and similar summary rows that repetitions add; only real
      // measurements may enter the minimum.
      if (run.run_type != Run::RT_Iteration) continue;
      // With --benchmark_repetitions the fastest repetition counts: on a
      // shared machine the slower ones measure the neighbours.
      const double t = run.GetAdjustedRealTime();
      // The time is expressed in the benchmark's own unit. Both members of a ratio must therefore
      // be registered with the same Unit, as the pairs here are.
      auto [it, fresh] = times_.try_emplace(run.benchmark_name(), t);
      if (!fresh && t < it->second) it->second = t;
    }
    // Passes the runs on to the base class, which prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    ratio("VInt: naive LEB128 / VInt (want >= 1.0)", "BM_NaiveLeb128EncodeDecode", "BM_VIntEncodeDecode");
    ratio("OwnedBytes / shared_ptr<vector> (want <= 1.2)", "BM_OwnedBytesSliceCloneDrop", "BM_SharedVectorWithOffsets");
    ratio("JSON layer / nlohmann (want <= 2.0)", "BM_JsonLayerParse", "BM_NlohmannParse");
  }

 private:
  void ratio(const char* label, const char* numerator, const char* denominator) const {
    const auto n = times_.find(numerator);
    const auto d = times_.find(denominator);
    // A benchmark that a filter left out has no entry, and its ratio is then skipped silently. The
    // lookup needs the exact name, so giving one of these benchmarks an argument would make its
    // line disappear.
    if (n == times_.end() || d == times_.end() || d->second == 0) return;
    std::printf("%s: %.3f\n", label, n->second / d->second);
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, because times_ is filled only while the benchmarks report.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
