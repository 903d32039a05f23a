// The "default" analyzer against an ICU word break iterator with per-word
// lowercasing, over generated English-like ASCII text (100 MB) and mixed
// accented Latin, Greek, Cyrillic and CJK text (50 MB), cut into documents
// of about 4 KiB. A counting allocator reports allocations per token once
// the analyzer is warm; "en_stem" is measured over the ASCII text to show
// the cost of stemming.

#include <benchmark/benchmark.h>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/src/tokenizer/tokenizer_manager.h"

namespace {

// Each benchmark builds or reuses a seeded corpus, walks its documents in order and reports bytes
// and tokens per pass. The corpora are function-local statics passed in as arguments, so they are
// generated before the timed loop starts and shared by the benchmarks that read the same text. The
// replaced global operator new adds to one process-wide counter, and the analyzer runs read it
// before and after each pass to get their allocation figures. The ICU run does not read the
// counter; it feeds the same documents through one reused iterator and fixed conversion buffers.
std::atomic<std::uint64_t> ALLOCATIONS{0};

}  // namespace

// Out of line, so that the compiler never pairs an inlined free() with a
// new-expression at the call sites.
__attribute__((noinline)) void* operator new(std::size_t size) {
  // Relaxed order is enough because the counter guards no other data. The default array form of
  // new forwards here, so arrays are counted too.
  ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for running out of memory, so a request for
  // zero bytes asks for one.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tessary::tokenizer::TokenizerManager;
using tessary::tokenizer_api::Token;

// A lower bound rather than a maximum: a document runs on to the next space, and only the last one
// can be shorter.
constexpr std::size_t DOC_BYTES = 4096;

struct Corpus {
  std::string text;
  // Views into the buffer of `text`, so `text` must not change once they are made. A copied Corpus
  // would still have views into the original's buffer.
  std::vector<std::string_view> docs;
};

// Documents lie back to back and cover every byte once. With 5,000 bytes of text and the first
// space from offset 4096 on at 4100, the first document is bytes 0 to 4099 and the second starts
// with that space and ends at 5000. Empty text gives no documents.
void cut_into_docs(Corpus& corpus) {
  std::size_t start = 0;
  while (start < corpus.text.size()) {
    std::size_t end = std::min(corpus.text.size(), start + DOC_BYTES);
    while (end < corpus.text.size() && corpus.text[end] != ' ') ++end;  // never split a character
    corpus.docs.emplace_back(corpus.text.data() + start, end - start);
    start = end;
  }
}

// Picks words with the raw generator and a modulo instead of a library distribution, so a given
// seed yields the same text on every platform. `words` must not be empty.
Corpus make_corpus(const std::vector<std::string>& words, std::size_t bytes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Corpus corpus;
  // The last round can overshoot `bytes` by one word and its separator, at most 10 bytes for the
  // number form, so the slack avoids a late regrowth of a very large string.
  corpus.text.reserve(bytes + 64);
  std::size_t in_sentence = 0;
  while (corpus.text.size() < bytes) {
    std::string word = words[rng() % words.size()];
    // Capitalises the first word of a sentence, "the" to "The". Words starting with a multi-byte
    // character fail the range test and stay as they are.
    if (in_sentence == 0 && !word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
    corpus.text += word;
    ++in_sentence;
    // One draw picks the separator: 0 to 5 ends the sentence, 6 to 11 adds a comma, 12 adds a
    // number such as "2024-517", and the other 87 values give a plain space.
    const auto r = rng() % 100;
    if (r < 6) {
      corpus.text += ". ";
      in_sentence = 0;
    } else if (r < 12) {
      corpus.text += ", ";
    } else if (r < 13) {
      corpus.text += " 2024-";
      corpus.text += std::to_string(rng() % 1000);
      corpus.text += ' ';
    } else {
      corpus.text += ' ';
    }
  }
  cut_into_docs(corpus);
  return corpus;
}

const Corpus& ascii_corpus() {
  static const Corpus corpus = make_corpus(
      {"the",      "of",        "and",     "to",       "in",       "a",         "is",       "that",    "for",
       "it",       "as",        "was",     "with",     "be",       "by",       "on",        "not",      "he",
       "this",     "are",       "or",      "his",      "from",     "at",       "which",     "but",      "have",
       "an",       "had",       "they",    "you",      "were",     "their",    "one",       "all",      "we",
       "can",      "her",       "has",     "there",    "been",     "if",       "more",      "when",     "will",
       "would",    "who",       "so",      "no",       "database", "vector",   "search",    "running",  "indexes",
       "quickly",  "information", "retrieval", "engineering", "documents", "queries", "embedding", "similarity",
       "nearest",  "neighbours", "approximate", "performance", "throughput", "latency", "memory", "storage",
       "analysis", "tokenizer", "language", "international", "organization", "development", "government",
       "Python",   "HNSW",      "BM25",    "API"},
      100u << 20, 1);
  return corpus;
}

const Corpus& mixed_corpus() {
  static const Corpus corpus = make_corpus(
      {"café",    "naïve",   "Müller",   "straße",  "façade",  "señor",   "Ångström", "crème",   "élève",
       "Ζεύς",    "ΣΟΦΟΣ",   "λόγος",    "Αθήνα",   "φιλοσοφία", "Москва", "ПРИВЕТ",  "словарь", "программа",
       "Россия",  "日本語",  "東京都",   "検索エンジン", "中华人民共和国", "数据库", "한국어", "the",    "and",
       "data",    "Zürich",  "Øresund",  "İstanbul", "Łódź",    "Ελλάδα",  "кошка",   "собака",  "ベクトル"},
      50u << 20, 2);
  return corpus;
}

void run_analyzer(benchmark::State& state, const Corpus& corpus, const char* name) {
  auto analyzer = TokenizerManager::default_manager().get(name);
  if (!analyzer) {
    state.SkipWithError("analyzer missing");
    return;
  }
  std::uint64_t tokens = 0;
  std::uint64_t sink = 0;
  // Warm-up: tables built, token and scratch buffers grown.
  for (std::string_view doc : corpus.docs) analyzer->token_stream(doc).process([&](const Token& t) { sink += t.text.size(); });
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    // Read inside the loop, so that only allocations made during the pass are counted, not those
    // of the warm-up.
    const std::uint64_t before = ALLOCATIONS.load(std::memory_order_relaxed);
    for (std::string_view doc : corpus.docs) {
      auto stream = analyzer->token_stream(doc);
      while (stream.advance()) {
        sink += stream.token().text.size();
        ++tokens;
      }
    }
    allocations += ALLOCATIONS.load(std::memory_order_relaxed) - before;
  }
  benchmark::DoNotOptimize(sink);
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(corpus.text.size() * state.iterations()));
  state.counters["tokens"] = static_cast<double>(tokens) / iterations;
  // One boxed stream per document; nothing per token.
  state.counters["allocs_per_doc"] = static_cast<double>(allocations) / iterations / static_cast<double>(corpus.docs.size());
  state.counters["allocs_per_token"] = static_cast<double>(allocations) / static_cast<double>(tokens);
}

// ICU's word break iterator over the UTF-8 text (no conversion of the whole
// text), and each word lowercased with u_strToLower and turned back into
// UTF-8, which is what a token needs to become a term.
void run_icu(benchmark::State& state, const Corpus& corpus) {
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* iterator = ubrk_open(UBRK_WORD, "en", nullptr, 0, &status);
  UText* utext = nullptr;
  std::vector<UChar> word16(256);
  std::vector<UChar> lower16(256);
  std::string token(256, '\0');
  std::uint64_t tokens = 0;
  std::uint64_t sink = 0;
  for (auto _ : state) {
    for (std::string_view doc : corpus.docs) {
      // ICU calls return at once when the status already holds an error, so a failure left by the
      // last word must be cleared first.
      status = U_ZERO_ERROR;
      // The first call allocates the UText because the pointer is null; later calls reuse it.
      utext = utext_openUTF8(utext, doc.data(), static_cast<int64_t>(doc.size()), &status);
      ubrk_setUText(iterator, utext, &status);
      int32_t start = ubrk_first(iterator);
      // Boundaries over a UTF-8 UText are byte offsets, so they index `doc` directly. "The cat"
      // gives 0, 3, 4 and 7. Since `continue` still runs the loop's step, a skipped space moves
      // `start` forward too.
      for (int32_t end = ubrk_next(iterator); end != UBRK_DONE; start = end, end = ubrk_next(iterator)) {
        if (ubrk_getRuleStatus(iterator) == UBRK_WORD_NONE) continue;
        int32_t len16 = 0;
        status = U_ZERO_ERROR;
        u_strFromUTF8(word16.data(), static_cast<int32_t>(word16.size()), &len16, doc.data() + start, end - start,
                      &status);
        int32_t lower_len = u_strToLower(lower16.data(), static_cast<int32_t>(lower16.size()), word16.data(), len16,
                                         "", &status);
        int32_t out_len = 0;
        u_strToUTF8(token.data(), static_cast<int32_t>(token.size()), &out_len, lower16.data(), lower_len, &status);
        // A word too long for the buffers leaves an error in `status`, which makes the later
        // conversions do nothing; its length is left out but it still counts as a token.
        if (U_SUCCESS(status)) sink += static_cast<std::uint64_t>(out_len);
        ++tokens;
      }
    }
  }
  utext_close(utext);
  ubrk_close(iterator);
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(corpus.text.size() * state.iterations()));
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}

void BM_DefaultAscii(benchmark::State& state) { run_analyzer(state, ascii_corpus(), "default"); }
void BM_IcuWordsAscii(benchmark::State& state) { run_icu(state, ascii_corpus()); }
void BM_DefaultMixed(benchmark::State& state) { run_analyzer(state, mixed_corpus(), "default"); }
void BM_IcuWordsMixed(benchmark::State& state) { run_icu(state, mixed_corpus()); }
void BM_EnStemAscii(benchmark::State& state) { run_analyzer(state, ascii_corpus(), "en_stem"); }

// One iteration is a pass over the whole corpus, so the counts are fixed and small.
BENCHMARK(BM_DefaultAscii)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IcuWordsAscii)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DefaultMixed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IcuWordsMixed)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_EnStemAscii)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
