// `VectorDatabase.search_batch` (many vector queries searched in parallel
// with the interpreter lock released once) and `_debug_search_timing` (the
// search path timed against direct searches of the vector index).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <span>
#include <string>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/store_call.h"
#include "python/src/filter_parse.h"
#include "python/src/flat_metadata.h"
#include "python/src/search_args.h"
#include "src/common/invariant.h"

namespace quorvex::python {

namespace {

using Clock = std::chrono::steady_clock;

// One query's hits, or its error.
using QueryHits = StoreResult<std::vector<store::SearchHit>>;

// The ef of the direct index searches that `_debug_search_timing` times.
constexpr std::size_t DEBUG_TIMING_EF = 100;

// The queries of one batch: the rows of a C-contiguous 2-D float32 array,
// read in place while `buffer` holds the array, else one vector per item of
// a sequence of sequences of floats.
struct BatchQueries {
  F32Buffer buffer;
  std::optional<store::QueryRows> rows;
  std::vector<store::Vector> listed;

  [[nodiscard]] std::size_t size() const { return rows ? rows->count : listed.size(); }
};

bool read_queries(PyObject* o, BatchQueries& out) {
  if (out.buffer.acquire(o, 2)) {
    if (!out.buffer.c_contiguous()) {
      PyErr_SetString(PyExc_ValueError, "2D array must be contiguous");
      return false;
    }
    out.rows = store::QueryRows{out.buffer.data(), static_cast<std::size_t>(out.buffer.shape(0)),
                                static_cast<std::size_t>(out.buffer.shape(1))};
    return true;
  }
  std::vector<std::vector<float>> rows;
  if (!to_f32_vectors(o, rows)) {
    if (!discard_conversion_error()) return false;
    PyErr_SetString(PyExc_ValueError, "queries must be a 2D numpy array or list of lists");
    return false;
  }
  out.listed.reserve(rows.size());
  for (std::vector<float>& row : rows) out.listed.push_back(store::Vector{std::move(row)});
  return true;
}

// `search_batch_hits_into` over whichever form the queries came in.
void search_hits_into(const store::VectorStore& store, const BatchQueries& queries, std::size_t k,
                      std::optional<std::size_t> ef, const std::optional<metadata::MetadataFilter>& filter,
                      std::optional<float> max_distance, std::span<QueryHits> outcomes,
                      const std::function<void(std::size_t, std::size_t)>& searched) {
  if (queries.rows) {
    store.search_batch_hits_into(*queries.rows, k, ef, filter, max_distance, outcomes, searched);
  } else {
    store.search_batch_hits_into(std::span<const store::Vector>(queries.listed), k, ef, filter, max_distance,
                                 outcomes, searched);
  }
}

// Builds the vector index when it is missing and enough records are live.
bool ensure_index(StoreCall& call) {
  return call.run(BUILD_IN_MEMORY, [](store::VectorStore& store) { return store.ensure_index_ready(); }).has_value();
}

double elapsed_us(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0.0;
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// One direct search of the published index view, its outcome discarded.
void search_view_once(const store::VectorStore& store, std::span<const float> query,
                      std::size_t k) {
  if (const store::VectorStore::ViewPtr view = store.published_view()) {
    (void)view->search(query, k, DEBUG_TIMING_EF);
  }
}

bool put_float(PyObject* dict, const char* key, double value) {
  Ref owned(PyFloat_FromDouble(value));
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}


// Batches of at least this many queries are turned into Python objects while
// the later ones are still searched; below it, converting after the search
// is sooner. The overlap adds a converting thread to a pool that already
// keeps every processor busy, so the search stretches by about what the
// conversion takes: on four processors a 500-query batch was searched in
// 3.5 ms and converted in 1.0 ms after it, or searched in 4.5-4.8 ms with
// the conversion beside it, and took up to a quarter longer in all, while
// 5,000-query batches gained a tenth. Nor can the calling thread convert
// between the pieces of the search it runs itself: it would wait for the
// interpreter lock while the holder of the database lock waits for its
// pieces.
constexpr std::size_t PIPELINED_BATCH = 1024;

// Flattens the metadata of the searched queries [begin, end) into their
// entries of `flat` and drops the hits' own copies. Runs on the pool thread
// that searched them, so that the thread that makes the Python objects reads
// one buffer per query instead of walking, and then freeing, a JSON tree
// that another thread made for every hit.
void flatten_searched(std::span<QueryHits> outcomes, std::span<std::string> flat, std::size_t begin,
                      std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (!outcomes[i]) continue;
    flatten_hit_metadata(*outcomes[i], flat[i]);
    for (store::SearchHit& hit : *outcomes[i]) hit.metadata.reset();
  }
}

// The batch's result list, or the first query's error in query order; each
// query's metadata is read from its entry of `flat`.
PyObject* batch_results_to_py(std::span<const QueryHits> outcomes, std::span<const std::string> flat,
                              distance::Metric metric) {
  for (const auto& outcome : outcomes) {
    if (!outcome) return convert_error(outcome.error());
  }
  // Thousands of new dictionaries that can hold no cycle: the collector
  // would otherwise scan the growing result over and over.
  GcPause paused;
  Ref list(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    PyObject* results = flat_hits_to_py(*outcomes[i], flat[i], metric);
    if (results == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), results);
  }
  return list.release();
}

// The ranges of queries whose outcomes the pool has written, handed from the
// pool's threads to the converting thread; `finish` marks the end of the
// search (also a failed one), after which no range comes.
class SearchedRanges {
 public:
  using Range = std::pair<std::size_t, std::size_t>;

  void push(std::size_t begin, std::size_t end) {
    bool wake = false;
    {
      std::lock_guard guard(mutex_);
      ranges_.emplace_back(begin, end);
      const std::size_t before = pending_;
      pending_ += end - begin;
      wake = before < WAKE_AT && pending_ >= WAKE_AT;
    }
    if (wake) ready_.notify_one();
  }
  void finish() {
    {
      std::lock_guard guard(mutex_);
      finished_ = true;
    }
    ready_.notify_one();
  }
  // Takes the ranges pushed so far into `out` (emptied first) once they
  // hold `WAKE_AT` queries or the search has finished, else none; true when
  // the search has finished and none remain. With `wait`, waits for that
  // first; the caller has released the interpreter lock then.
  bool take(std::vector<Range>& out, bool wait) {
    out.clear();
    std::unique_lock guard(mutex_);
    const auto ready = [&] { return pending_ >= WAKE_AT || finished_; };
    if (wait) ready_.wait(guard, ready);
    if (ready()) {
      out.swap(ranges_);
      pending_ = 0;
    }
    return out.empty() && finished_;
  }

 private:
  // The converter takes queries in runs of this many, not as each comes:
  // every wake-up preempts a searching thread on a busy machine and costs a
  // context switch on both sides, while the run left to convert after the
  // last query is searched stays well under a millisecond. The count is of
  // queries, not ranges: a batch searched out of arrival order hands most
  // queries over one at a time.
  static constexpr std::size_t WAKE_AT = 128;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Range> ranges_;
  std::size_t pending_ = 0;
  bool finished_ = false;
};

// A large batch: the pool searches under the shared database lock on a
// helper thread while this thread, keeping the interpreter lock, turns each
// finished query's hits into Python objects, so that the conversion (a fifth
// of a batch's time when it followed the search) overlaps the search. The
// result and its errors are those of the plain path: the first query's error
// in query order wins and no partial list is returned.
PyObject* search_batch_pipelined(StoreCall& call, const BatchQueries& queries, std::size_t k,
                                 std::optional<std::size_t> ef,
                                 const std::optional<metadata::MetadataFilter>& filter,
                                 std::optional<float> max_distance) {
  std::vector<QueryHits> outcomes(queries.size(), QueryHits(std::vector<store::SearchHit>{}));
  // Each query's metadata, flattened by the pool thread that searched it,
  // whose copy of every record's metadata it then frees.
  std::vector<std::string> flat(queries.size());
  // Written by the helper before its first range is pushed, read after one
  // is taken: the ranges' mutex orders the two.
  distance::Metric metric{};
  SearchedRanges ranges;
  const auto search = [&](const store::VectorStore& store) {
    struct Finish {
      SearchedRanges& ranges;
      ~Finish() { ranges.finish(); }
    } finish{ranges};
    metric = store.metric();
    search_hits_into(store, queries, k, ef, filter, max_distance, outcomes,
                     [&](std::size_t begin, std::size_t end) {
                       flatten_searched(outcomes, flat, begin, end);
                       ranges.push(begin, end);
                     });
  };
  // The list is owned until it is returned, so that it is released when the
  // search itself failed and `run_shared_beside` rethrows.
  const auto convert = [&]() -> Ref {
    // Paused only while this thread holds the interpreter lock: the threads
    // that run while it waits for hits must find the collector as the
    // program set it, and a setting they make must hold after the batch.
    std::optional<GcPause> paused(std::in_place);
    Ref list(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
    if (!list) return Ref();
    std::vector<SearchedRanges::Range> taken;
    std::size_t handed = 0;
    bool failed = false;
    for (;;) {
      bool finished = ranges.take(taken, false);
      if (taken.empty() && !finished) {
        paused.reset();
        {
          GilRelease released;
          finished = ranges.take(taken, true);
        }
        paused.emplace();
      }
      if (finished) break;
      // The pool hands queries over in its locality order, scattered over
      // the list. Converted in list order, each run's objects lie in memory
      // in the order the list is freed in, and freeing a dropped result
      // (the caller's work while the pool idles) walks memory in runs
      // instead of at random: a third faster.
      std::sort(taken.begin(), taken.end());
      for (const auto& [begin, end] : taken) {
        handed += end - begin;
        // After a conversion failure the rest of the search is waited for
        // but not converted.
        for (std::size_t i = begin; i < end && !failed; ++i) {
          // A failed query's error is raised below; the rest need no list.
          if (!outcomes[i]) continue;
          PyObject* results = flat_hits_to_py(*outcomes[i], flat[i], metric);
          if (results == nullptr) {
            failed = true;
            break;
          }
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), results);
          // Released here, while later queries are still searched, rather
          // than all at once after the last one, when the pool would idle.
          std::vector<store::SearchHit>().swap(*outcomes[i]);
          std::string().swap(flat[i]);
        }
      }
    }
    // Queries never handed over mean that the search stopped on an
    // exception, which `run_shared_beside` raises.
    if (failed || handed != outcomes.size()) return Ref();
    for (const auto& outcome : outcomes) {
      if (!outcome) return Ref(convert_error(outcome.error()));
    }
    return list;
  };
  return call.run_shared_beside(search, convert).release();
}

}  // namespace

PyObject* database_search_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 5> NAMES = {"queries", "k", "ef", "filter",
                                                         "max_distance"};
    std::array<PyObject*, 5> a{};
    if (!bind_arguments({"search_batch", NAMES, 2, 5}, args, kwargs, a)) return nullptr;
    SearchLimits limits;
    if (!read_search_limits(a[1], a[2], a[3], a[4], limits)) return nullptr;
    if (!check_search_limits(limits)) return nullptr;
    BatchQueries queries;
    if (!read_queries(a[0], queries)) return nullptr;

    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;
    std::optional<metadata::MetadataFilter> filter;
    if (limits.filter != nullptr) {
      filter = parse_filter(limits.filter);
      if (!filter) return nullptr;
    }
    if (!ensure_index(call)) return nullptr;

    const std::optional<std::size_t> ef =
        limits.ef ? std::optional<std::size_t>(static_cast<std::size_t>(*limits.ef))
                  : std::nullopt;
    const auto k = static_cast<std::size_t>(limits.k);
    // An array of rows without values takes no memory however many rows it
    // claims, while a batch keeps state for each query: before that state is
    // made, its first row answers for all of them when that row fails, as
    // every row then fails alike.
    if (queries.rows && queries.rows->dimensions == 0 && queries.size() > 1) {
      BatchQueries first;
      first.rows = store::QueryRows{queries.rows->values, 1, 0};
      std::vector<QueryHits> outcome(1, QueryHits(std::vector<store::SearchHit>{}));
      const auto searched = call.run(READ_RELEASING_GIL, [&](const store::VectorStore& store) {
        search_hits_into(store, first, k, ef, filter, limits.max_distance, outcome, [](std::size_t, std::size_t) {});
        return Done{};
      });
      if (!searched) return nullptr;
      if (!outcome[0]) return convert_error(outcome[0].error());
    }
    if (queries.size() < PIPELINED_BATCH) {
      // One outcome per query: their errors are turned into the Python
      // exception below, the first one in query order. The metric is read
      // in the same hold of the shared lock.
      std::vector<QueryHits> outcomes(queries.size(), QueryHits(std::vector<store::SearchHit>{}));
      std::vector<std::string> flat(queries.size());
      std::atomic<std::size_t> flattened{0};
      const auto metric = call.run(READ_RELEASING_GIL, [&](const store::VectorStore& store) {
        search_hits_into(store, queries, k, ef, filter, limits.max_distance, outcomes,
                         [&](std::size_t begin, std::size_t end) {
                           flatten_searched(outcomes, flat, begin, end);
                           flattened.fetch_add(end - begin, std::memory_order_relaxed);
                         });
        return store.metric();
      });
      if (!metric) return nullptr;
      // An entry never flattened would read as a hit without metadata.
      if (flattened.load(std::memory_order_relaxed) != outcomes.size()) {
        throw InvariantViolation("search_batch: a query's hits were not handed over");
      }
      return batch_results_to_py(outcomes, flat, *metric);
    }
    return search_batch_pipelined(call, queries, k, ef, filter, limits.max_distance);
  });
}

PyObject* database_debug_search_timing(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> NAMES = {"query", "k", "n_iterations"};
    std::array<PyObject*, 3> a{};
    if (!bind_arguments({"_debug_search_timing", NAMES, 2, 3}, args, kwargs, a)) return nullptr;
    std::vector<float> vector;
    if (!extract_query_vector(a[0], vector)) return nullptr;
    std::uint64_t k = 0;
    if (!to_u64(a[1], k)) return argument_error("k"), nullptr;
    std::uint64_t iterations = 100;
    if (a[2] != nullptr && !to_u64(a[2], iterations)) return argument_error("n_iterations"), nullptr;

    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;
    if (!ensure_index(call)) return nullptr;

    const store::Vector query{std::move(vector)};
    const auto kk = static_cast<std::size_t>(k);

    // Through the store, the locks changed per call.
    Clock::time_point start = Clock::now();
    for (std::uint64_t i = 0; i < iterations; ++i) {
      (void)call.run(READ_RELEASING_GIL, [&](const store::VectorStore& store) {
        (void)store.search_with_options(query, kk, std::nullopt, std::nullopt, std::nullopt);
        return Done{};
      });
    }
    const double store_us = elapsed_us(start);

    // The index view directly, the locks changed per call.
    start = Clock::now();
    for (std::uint64_t i = 0; i < iterations; ++i) {
      (void)call.run(READ_RELEASING_GIL, [&](const store::VectorStore& store) {
        search_view_once(store, query.data, kk);
        return Done{};
      });
    }
    const double view_us = elapsed_us(start);

    // The index view directly under one hold of the locks.
    start = Clock::now();
    (void)call.run(READ_RELEASING_GIL, [&](const store::VectorStore& store) {
      const store::VectorStore::ViewPtr view = store.published_view();
      for (std::uint64_t i = 0; view && i < iterations; ++i) {
        (void)view->search(query.data, kk, DEBUG_TIMING_EF);
      }
      return Done{};
    });
    const double tight_us = elapsed_us(start);

    const auto n = static_cast<double>(iterations);
    Ref d(PyDict_New());
    if (!d) return nullptr;
    const bool ok = put_float(d.get(), "search_per_call_us", store_us / n) &&
                    put_float(d.get(), "hnsw_per_call_us", view_us / n) &&
                    put_float(d.get(), "hnsw_tight_per_call_us", tight_us / n) &&
                    put_float(d.get(), "overhead_per_call_us", (store_us - view_us) / n) &&
                    put_float(d.get(), "gil_overhead_per_call_us", (view_us - tight_us) / n) &&
                    put_float(d.get(), "n_iterations", n);
    return ok ? d.release() : nullptr;
  });
}

}  // namespace quorvex::python
