// A durable single write's graph work, without the store: for each vector, a
// companion thread makes the insert plan while the caller waits out a
// simulated log sync of --sync-us microseconds; then the caller either waits
// for the plan ("alone") or takes part in its re-selections first
// ("helped"), and writes it. Rounds alternate between the two, each building
// a graph of --n uniform vectors from empty; prints the median microseconds
// per write of each, their ratio, and whether both built the same graph.
//
//   bench_shared_plan [--n 2000] [--dims 128] [--rounds 7] [--sync-us 100]
//
// Needs two processors (taskset -c 6,7): the companion spins between tasks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "src/common/spin_wait.h"
#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/insert_plan_share.h"

namespace {

using quorvex::hnsw::HNSWIndex;
using quorvex::hnsw::HNSWParams;
using quorvex::hnsw::InsertPlan;
using quorvex::hnsw::InsertPlanShare;
using quorvex::hnsw::Metric;
using Clock = std::chrono::steady_clock;

// A thread that runs one posted task at a time and spins in between.
class Companion {
 public:
  Companion() : thread_([this] { run(); }) {}
  ~Companion() {
    stop_.store(true);
    thread_.join();
  }
  void post(std::function<void()> task) {
    task_ = std::move(task);
    done_.store(false);
    posted_.store(true, std::memory_order_release);
  }
  void wait() const {
    while (!done_.load(std::memory_order_acquire)) quorvex::cpu_relax();
  }

 private:
  void run() {
    while (!stop_.load()) {
      if (!posted_.load(std::memory_order_acquire)) {
        quorvex::cpu_relax();
        continue;
      }
      posted_.store(false);
      task_();
      done_.store(true, std::memory_order_release);
    }
  }
  std::function<void()> task_;
  std::atomic<bool> posted_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint64_t digest(const HNSWIndex& index) {
  std::uint64_t h = 1469598103934665603ULL;
  const auto mix = [&h](const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  };
  for (std::uint32_t id = 0; id < index.len(); ++id) {
    const std::uint8_t level = index.storage().level(id);
    mix(&level, 1);
    for (std::size_t l = 0; l <= level; ++l) {
      const auto list = index.storage().neighbors_at_level_cow(id, l);
      mix(list.ids().data(), list.ids().size_bytes());
    }
  }
  return h;
}

// Microseconds per write of one round; the graph's digest in `out_digest`.
double round_us(const std::vector<float>& rows, std::size_t n, std::size_t d, bool helped,
                std::chrono::microseconds sync, Companion& companion, std::uint64_t& out_digest) {
  HNSWParams params;
  params.m = 16;
  params.ef_construction = 100;
  auto index = HNSWIndex::create(d, params, Metric::L2);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const float> v(rows.data() + i * d, d);
    InsertPlanShare share;
    std::optional<InsertPlan> plan;
    companion.post([&] {
      auto made = quorvex::hnsw::plan_insert(*index, v, &share);
      if (made && made->has_value()) plan = std::move(**made);
      share.close();
    });
    const auto synced = Clock::now() + sync;
    while (Clock::now() < synced) quorvex::cpu_relax();
    if (helped) share.help();
    companion.wait();
    if (!plan || !quorvex::hnsw::apply_insert_plan(*index, v, *plan)) {
      std::fprintf(stderr, "insert failed\n");
      std::exit(1);
    }
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  out_digest = digest(*index);
  return us / static_cast<double>(n);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 2000;
  std::size_t d = 128;
  std::size_t rounds = 7;
  long sync_us = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--n") {
      n = std::strtoull(value, nullptr, 10);
    } else if (flag == "--dims") {
      d = std::strtoull(value, nullptr, 10);
    } else if (flag == "--rounds") {
      rounds = std::strtoull(value, nullptr, 10);
    } else if (flag == "--sync-us") {
      sync_us = std::strtol(value, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--n N] [--dims D] [--rounds R] [--sync-us S]\n", argv[0]);
      return 2;
    }
  }
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> rows(n * d);
  for (float& x : rows) x = unit(rng);

  Companion companion;
  std::vector<double> alone;
  std::vector<double> helped;
  std::uint64_t alone_digest = 0;
  std::uint64_t helped_digest = 0;
  const std::chrono::microseconds sync(sync_us);
  for (std::size_t r = 0; r < rounds; ++r) {
    const bool helped_first = r % 2 == 1;
    for (int k = 0; k < 2; ++k) {
      const bool help = (k == 0) == helped_first;
      (help ? helped : alone)
          .push_back(round_us(rows, n, d, help, sync, companion, help ? helped_digest : alone_digest));
    }
  }
  const double a = median(alone);
  const double h = median(helped);
  std::printf("%zu-d n %zu sync %ld us: alone %.1f us/write, helped %.1f us/write, alone / helped %.3f, %s\n",
              d, n, sync_us, a, h, a / h,
              alone_digest == helped_digest ? "same graph" : "GRAPHS DIFFER");
  return alone_digest == helped_digest ? 0 : 1;
}
