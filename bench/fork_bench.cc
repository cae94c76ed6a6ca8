// What a worker's fork costs: a bare fork, the platform's fork wrapper
// (its middle process) and a single clone whose child goes to the
// supervisor, each in a fresh worker, after a listing of a large folder,
// and after that worker gave its free heap back. The process is laid out
// as under serve: a subreaper parent that reaps everything, and a worker
// child with the module loaded that forks.
//
//   fork_bench --entries=100000 [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/filemanager/listing.h"
#include "host/runner/module_runner.h"
#include "host/worker/worker.h"
#include "qeld/proc.h"

namespace {

int g_entries = 100000;
std::string g_folder;
int g_root_fd = -1;

double CpuSeconds() {
  struct rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto seconds = [](const struct timeval& t) {
    return t.tv_sec + t.tv_usec / 1e6;
  };
  return seconds(self.ru_utime) + seconds(self.ru_stime) +
         seconds(children.ru_utime) + seconds(children.ru_stime);
}

enum class Way { kFork, kPlatform, kCloneParent };

// One child per iteration that exits at once. The CPU counter is the
// worker's own with the children it reaps (the wrapper's middle), not the
// supervisor's reaping of the rest.
void ForkLoop(benchmark::State& state, Way way) {
  const double cpu_before = CpuSeconds();
  for (auto _ : state) {
    pid_t pid;
    if (way == Way::kFork) {
      pid = fork();
    } else if (way == Way::kPlatform) {
      pid = QLIBCProcForkEx(QELD_FORK_DETACHED);
    } else {
      pid = static_cast<pid_t>(syscall(SYS_clone, CLONE_PARENT | SIGCHLD,
                                       nullptr, nullptr, nullptr, nullptr));
    }
    if (pid == 0) _exit(0);
    if (pid < 0) {
      state.SkipWithError("fork failed");
      return;
    }
    if (way == Way::kFork) waitpid(pid, nullptr, 0);
  }
  state.counters["cpu_ms"] = benchmark::Counter((CpuSeconds() - cpu_before) *
                                                1e3 / state.iterations());
}

// The worker's answer to a listing of the large folder, made and dropped.
void ListLargeFolder() {
  Json::Value data;
  int code = 0;
  harbex::ListOrder order;
  if (!harbex::ListFolder(g_root_fd, "/large", order, &data, &code)) {
    fprintf(stderr, "listing failed: %d\n", code);
    exit(2);
  }
  Json::StreamWriterBuilder builder;
  std::string text = Json::writeString(builder, data);
  benchmark::DoNotOptimize(text.data());
}

void BM_Fresh(benchmark::State& state) {
  ForkLoop(state, static_cast<Way>(state.range(0)));
}
void BM_AfterListing(benchmark::State& state) {
  static bool listed = (ListLargeFolder(), true);
  benchmark::DoNotOptimize(listed);
  ForkLoop(state, static_cast<Way>(state.range(0)));
}
void BM_AfterListingReturned(benchmark::State& state) {
  static bool returned = (quarn_worker::ReturnFreeMemory(), true);
  benchmark::DoNotOptimize(returned);
  ForkLoop(state, static_cast<Way>(state.range(0)));
}
// What giving the heap back costs when there is little to give.
void BM_ReturnFreeMemory(benchmark::State& state) {
  for (auto _ : state) quarn_worker::ReturnFreeMemory();
}

BENCHMARK(BM_Fresh)->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_AfterListing)->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_AfterListingReturned)->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_ReturnFreeMemory)->UseRealTime();

bool MakeLargeFolder() {
  char pattern[] = "/var/tmp/quarn-fork-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  g_folder = pattern;
  const std::string large = g_folder + "/large";
  if (mkdir(large.c_str(), 0755) != 0) return false;
  int dir = open(large.c_str(), O_DIRECTORY | O_RDONLY);
  for (int i = 0; i < g_entries; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "entry-%06d.bin", i);
    int fd = openat(dir, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
  }
  close(dir);
  g_root_fd = open(g_folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  return g_root_fd >= 0;
}

int RunWorker(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quarn_runner::HostOptions options;
  options.module_path = QUARN_MODULE_PATH;
  options.root = "/";
  options.record_only = true;
  std::string error;
  std::unique_ptr<quarn_runner::Host> host =
      quarn_runner::Host::Create(options, &error);
  if (!host) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--entries=", 10) == 0) {
      g_entries = atoi(argv[i] + 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!MakeLargeFolder()) {
    perror("cannot make the large folder");
    return 2;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t worker = fork();
  if (worker == 0) {
    _exit(RunWorker(static_cast<int>(rest.size()), rest.data()));
  }
  int status = 0, worker_status = 2;
  for (;;) {
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) break;
    if (pid == worker) {
      worker_status = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    }
  }
  std::string command = "rm -rf '" + g_folder + "'";
  if (system(command.c_str()) != 0) return 2;
  return worker_status;
}
