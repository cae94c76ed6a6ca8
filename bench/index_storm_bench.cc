// The indexer against the filesystem, two ways.
//
//   index_storm_bench storm SECONDS [FIRST_SEED]
//     seeded storms (tests/index/storm.h) one after the other for about
//     SECONDS: changes of every kind, kills of the indexer, a full disk
//     midway, a small event queue; at every pause the index must equal a
//     walk. Prints one Markdown row: storms, operations, pauses, kills,
//     failures (with their seeds), the time from a burst's end until the
//     index equalled the filesystem and until a single new name showed, at
//     p50 and p99.
//
//   index_storm_bench pass ROOT
//     the index of ROOT built in-process (a fresh store), then an indexer
//     started again on it: its reconcile by the folders' mtimes, then the
//     pass that stats every file, unbounded. Prints one row: names, the
//     first walk, the reconcile, the pass (ms and names a second), the
//     pass's CPU, the peak RSS.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/base/clock.h"
#include "host/index/indexer.h"
#include "tests/index/storm.h"

namespace {

using quarn::NowMs;

double Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>((values.size() - 1) * p / 100 + 0.5);
  return static_cast<double>(values[std::min(at, values.size() - 1)]);
}

int Storm(int64_t seconds, uint64_t first_seed) {
  const int64_t end = NowMs() + seconds * 1000;
  int storms = 0, operations = 0, pauses = 0, kills = 0, full = 0;
  std::string failures;
  std::vector<int64_t> settle, visible;
  for (uint64_t seed = first_seed; NowMs() < end; ++seed) {
    quarn_index_testing::StormOptions options;
    options.seed = seed;
    options.operations = 3000;
    options.pause_every = 150;
    options.kill_permille = 5;
    options.full_disk = true;
    options.max_queued_events = seed % 2 == 0 ? 64 : 0;
    options.folders = 40;
    options.files = 25;
    quarn_index_testing::StormResult result = RunStorm(options);
    ++storms;
    operations += result.operations;
    pauses += result.pauses;
    kills += result.kills;
    full += result.disk_was_full ? 1 : 0;
    if (!result.ok ||
        result.visible_ms.size() != static_cast<size_t>(result.probes)) {
      failures += " " + std::to_string(seed);
      fprintf(stderr, "%s%s", result.failure.c_str(), result.missed.c_str());
    }
    settle.insert(settle.end(), result.settle_ms.begin(),
                  result.settle_ms.end());
    visible.insert(visible.end(), result.visible_ms.begin(),
                   result.visible_ms.end());
  }
  printf(
      "| %d storms (seeds %llu..) | %d | %d | %d | %d | %s | %.0f / %.0f ms | "
      "%.0f / %.0f ms |\n",
      storms, static_cast<unsigned long long>(first_seed), operations, pauses,
      kills, full, failures.empty() ? "none" : failures.c_str(),
      Percentile(settle, 50), Percentile(settle, 99), Percentile(visible, 50),
      Percentile(visible, 99));
  return failures.empty() ? 0 : 1;
}

double CpuMs() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

int Pass(const std::string& root) {
  std::string index = root + ".index";
  std::filesystem::remove_all(index);
  std::filesystem::create_directories(index);
  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    perror(root.c_str());
    return 1;
  }
  std::string error;
  quarn_index::IndexerOptions options;
  options.query_threads = 0;
  int64_t first_ms, reconcile_ms, pass_ms;
  double pass_cpu;
  int64_t names;
  {
    auto store = quarn_index::Store::Open(index, &error);
    quarn_index::Indexer indexer(store.get(), root_fd, options);
    int64_t start = NowMs();
    if (!store || !indexer.Start(&error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    indexer.Settle();
    first_ms = NowMs() - start;
    names = store->RowCount();
  }
  {
    auto store = quarn_index::Store::Open(index, &error);
    quarn_index::Indexer indexer(store.get(), root_fd, options);
    int64_t start = NowMs();
    if (!store || !indexer.Start(&error)) return 1;
    while (indexer.StepWalk()) {
    }
    reconcile_ms = NowMs() - start;
    start = NowMs();
    double cpu = CpuMs();
    indexer.Settle();
    pass_ms = NowMs() - start;
    pass_cpu = CpuMs() - cpu;
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf(
      "| %lld | %lld ms | %lld ms | %lld ms (%.0f names/s) | %.0f ms | %.0f "
      "MiB |\n",
      static_cast<long long>(names), static_cast<long long>(first_ms),
      static_cast<long long>(reconcile_ms), static_cast<long long>(pass_ms),
      pass_ms > 0 ? names * 1000.0 / pass_ms : 0.0, pass_cpu,
      usage.ru_maxrss / 1024.0);
  std::filesystem::remove_all(index);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "storm" && argc > 2) {
    return Storm(atoll(argv[2]),
                 argc > 3 ? strtoull(argv[3], nullptr, 10) : 1000);
  }
  if (mode == "pass" && argc > 2) return Pass(argv[2]);
  fprintf(stderr,
          "usage: index_storm_bench storm SECONDS [FIRST_SEED]\n"
          "       index_storm_bench pass ROOT\n");
  return 2;
}
