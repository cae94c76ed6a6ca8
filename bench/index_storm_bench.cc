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
//
//   index_storm_bench poll ROOT FOLDERS WATCHES
//     a tree of FOLDERS empty folders (ten in each, made at ROOT when it
//     is missing), indexed in-process with at most WATCHES watches, so
//     that the rest is polled; then 12 new names, one every 5 s, each in
//     a random folder, and the time until each is in the answers, the
//     indexer stepping as serve's does. Prints one row: folders, watches,
//     polled folders, the first walk, until visible (p50 / max), the
//     indexer's CPU while polling, the peak RSS.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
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

// Folder k of the tree (0 the root): its children are 10k+1 .. 10k+10,
// named d0 .. d9.
std::string TreePath(int64_t k) {
  std::string path;
  while (k > 0) {
    path = "/d" + std::to_string((k - 1) % 10) + path;
    k = (k - 1) / 10;
  }
  return path;
}

bool MakeTree(const std::string& root, int64_t folders) {
  if (mkdir(root.c_str(), 0755) != 0) return false;
  // In order, so that each folder's parent is there before it.
  for (int64_t k = 1; k < folders; ++k) {
    if (mkdir((root + TreePath(k)).c_str(), 0755) != 0) return false;
  }
  return true;
}

int Poll(const std::string& root, int64_t folders, size_t watches) {
  struct stat st;
  int64_t make_ms = 0;
  if (stat(root.c_str(), &st) != 0) {
    int64_t start = NowMs();
    if (!MakeTree(root, folders)) {
      perror(root.c_str());
      return 1;
    }
    make_ms = NowMs() - start;
  }
  std::string index = root + ".index";
  std::filesystem::remove_all(index);
  std::filesystem::create_directories(index);
  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string error;
  quarn_index::IndexerOptions options;
  options.query_threads = 0;
  options.max_watches = watches;
  auto store = quarn_index::Store::Open(index, &error);
  if (!store) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  quarn_index::Indexer indexer(store.get(), root_fd, options);
  int64_t start = NowMs();
  if (!indexer.Start(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  indexer.Settle();
  const int64_t walk_ms = NowMs() - start;
  const size_t indexed = store->folder_count();
  const size_t watched = indexer.watches();
  // The probes: one new name every 5 s in a random folder, looked for
  // every 100 ms while the indexer steps.
  constexpr int kProbes = 12;
  std::mt19937_64 rng(folders);
  std::vector<int64_t> made_at(kProbes, 0), visible;
  int next = 0;
  const double cpu_before = CpuMs();
  const int64_t poll_start = NowMs();
  int64_t last_look = 0;
  std::vector<bool> seen(kProbes, false);
  while (static_cast<int>(visible.size()) < kProbes &&
         NowMs() - poll_start < kProbes * 5000 + 120000) {
    int64_t now = NowMs();
    if (next < kProbes && now - poll_start >= next * 5000) {
      std::string path = root +
                         TreePath(static_cast<int64_t>(
                             rng() % static_cast<uint64_t>(folders))) +
                         "/zqprobe" + std::to_string(next);
      close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      made_at[next++] = NowMs();
    }
    indexer.DrainEvents();
    while (indexer.StepWalk()) {
    }
    indexer.PollFolders();
    if (now - last_look >= 100) {
      last_look = now;
      quarn_index::QueryRequest request;
      request.q = "zqprobe";
      request.limit = kProbes;
      quarn_index::QueryReply reply;
      indexer.Answer(request, &reply);
      for (const auto& hit : reply.candidates) {
        int n = atoi(hit.path.substr(hit.path.rfind("zqprobe") + 7).c_str());
        if (n >= 0 && n < kProbes && !seen[n]) {
          seen[n] = true;
          visible.push_back(NowMs() - made_at[n]);
        }
      }
    }
    usleep(10000);
  }
  const double poll_cpu =
      (CpuMs() - cpu_before) / static_cast<double>(NowMs() - poll_start) * 100;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf(
      "| %zu%s | %zu | %zu | %lld s | %.1f / %.1f s (%zu of %d) | %.0f%% of a "
      "core | %.0f MiB |\n",
      indexed,
      make_ms > 0
          ? (" (made in " + std::to_string(make_ms / 1000) + " s)").c_str()
          : "",
      watched, indexed - watched, static_cast<long long>(walk_ms / 1000),
      Percentile(visible, 50) / 1000, Percentile(visible, 100) / 1000,
      visible.size(), kProbes, poll_cpu, usage.ru_maxrss / 1024.0);
  store.reset();
  std::filesystem::remove_all(index);
  return static_cast<int>(visible.size()) == kProbes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "storm" && argc > 2) {
    return Storm(atoll(argv[2]),
                 argc > 3 ? strtoull(argv[3], nullptr, 10) : 1000);
  }
  if (mode == "pass" && argc > 2) return Pass(argv[2]);
  if (mode == "poll" && argc > 4) {
    return Poll(argv[2], atoll(argv[3]), static_cast<size_t>(atoll(argv[4])));
  }
  fprintf(stderr,
          "usage: index_storm_bench storm SECONDS [FIRST_SEED]\n"
          "       index_storm_bench pass ROOT\n"
          "       index_storm_bench poll ROOT FOLDERS WATCHES\n");
  return 2;
}
