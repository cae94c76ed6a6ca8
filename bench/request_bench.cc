// The module's own cost per request, through the host as a request comes,
// against its floor in the same process: the platform calls a request
// cannot do without (the user lookups, the switch to the login user and
// back, one fork whose child exits at once) and nothing else.
//
// Run as root; the login user is an ordinary account (--user, "nobody" by
// default), so every request really switches identity. The file manager
// only records its calls, so no file work is counted. --image_library=1
// makes the process what a worker was while it decoded pictures itself (the
// image library started, one thumbnail made). --rss_mb=N first allocates and
// touches N MiB of small pages, since the fork's cost grows with the resident
// memory it has to map into the child.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/runner/module_runner.h"
#include "qeld/credentials.h"
#include "qeld/env.h"
#include "qeld/proc.h"
#include "qeld/user.h"

namespace {

std::string g_user = "nobody";
bool g_image_library = false;
std::string g_self;  // the account the process runs as (root)
std::unique_ptr<quarn_runner::Host> g_host;
uid_t g_uid = 0;

// No child at all: the fork wrapper answers as a parent would. Shows what a
// request costs besides its fork.
class NoForkEnv : public qeld::EnvWrapper {
 public:
  NoForkEnv() : EnvWrapper(qeld::Env::Default()) {}
  pid_t Fork(int /*option*/) override { return getpid(); }
};

quarn_runner::Request MakeRequest(int api) {
  quarn_runner::Request request;
  request.version = 1;
  request.method = "get";
  request.user = g_user;
  request.uid = g_uid;
  request.session_id = "bench";
  switch (api) {
    case 0:
      request.api = "QELD.Quarn.File";
      request.params["path"] = R"(["/pictures/photo.jpg"])";
      break;
    case 1:
      request.api = "QELD.Quarn.File.Thumbnail";
      request.params["full_path"] = "/pictures/photo.jpg";
      request.params["size"] = "medium";
      request.params["animate"] = "false";
      break;
    default:
      request.api = "QELD.Quarn.File.Cover";
      request.params["full_path"] = "/music/album/01 intro.flac";
      break;
  }
  return request;
}

const char* const kApiNames[] = {"File", "Thumbnail", "Cover"};

void RunModule(benchmark::State& state, qeld::Env* env) {
  const int api = static_cast<int>(state.range(0));
  state.SetLabel(kApiNames[api]);
  const quarn_runner::Request request = MakeRequest(api);
  qeld::Env* previous = qeld::SetEnv(env);
  quarn_runner::Outcome outcome;
  std::string error;
  for (auto _ : state) {
    if (!g_host->Run(request, nullptr, &outcome, &error) || outcome.is_error ||
        outcome.delegated.size() != 1 || outcome.post_action_children != 1 ||
        outcome.delegated[0].euid == geteuid()) {
      qeld::SetEnv(previous);
      state.SkipWithError("the request did not run as expected");
      return;
    }
  }
  qeld::SetEnv(previous);
}

// Through the host with the platform's own fork wrapper.
void BM_Module(benchmark::State& state) { RunModule(state, nullptr); }

void BM_ModuleWithoutFork(benchmark::State& state) {
  static NoForkEnv env;
  RunModule(state, &env);
}

// The platform calls one request makes, and nothing else. `platform_fork`
// forks through the platform's wrapper instead of a bare fork.
void RunFloor(benchmark::State& state, bool platform_fork) {
  const std::string user = g_user;
  for (auto _ : state) {
    QELDUserRecord* record = nullptr;
    if (QELDUserGetByUID(geteuid(), &record) != 0) {
      state.SkipWithError("user lookup failed");
      return;
    }
    QELDUserFree(record);
    if (QLIBGroupIsAdminGroupMem(user.c_str(), 0) != 0 ||
        !ResetCredentialsByName(user, true)) {
      state.SkipWithError("switch failed");
      return;
    }
    pid_t pid = platform_fork ? QLIBCProcForkEx(QELD_FORK_DETACHED) : fork();
    if (pid == 0) _exit(0);
    if (!ResetCredentialsByName(g_self, true) || pid < 0) {
      state.SkipWithError("fork or restore failed");
      return;
    }
  }
}

void BM_Floor(benchmark::State& state) { RunFloor(state, false); }

// The floor's parts, to see where its time goes.
void BM_FloorLookups(benchmark::State& state) {
  for (auto _ : state) {
    QELDUserRecord* record = nullptr;
    QELDUserGetByUID(geteuid(), &record);
    QELDUserFree(record);
    benchmark::DoNotOptimize(QLIBGroupIsAdminGroupMem(g_user.c_str(), 0));
  }
}
void BM_FloorSwitch(benchmark::State& state) {
  for (auto _ : state) {
    ResetCredentialsByName(g_user, true);
    ResetCredentialsByName(g_self, true);
  }
}
void BM_FloorFork(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
  }
}
void BM_FloorPlatformFork(benchmark::State& state) { RunFloor(state, true); }

// Small pages, touched: what a host's heap looks like to fork.
void* AllocateResident(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  madvise(memory, bytes, MADV_NOHUGEPAGE);
  const long page = sysconf(_SC_PAGESIZE);
  for (size_t offset = 0; offset < bytes; offset += page) {
    static_cast<char*>(memory)[offset] = 1;
  }
  return memory;
}

bool StartImageLibrary() {
  if (VIPS_INIT("request_bench") != 0) return false;
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  VipsImage* picture = nullptr;
  VipsImage* thumbnail = nullptr;
  void* buffer = nullptr;
  size_t length = 0;
  bool ok = vips_black(&picture, 4000, 3000, "bands", 3, nullptr) == 0 &&
            vips_thumbnail_image(picture, &thumbnail, 256, nullptr) == 0 &&
            vips_image_write_to_buffer(thumbnail, ".jpg", &buffer, &length,
                                       nullptr) == 0;
  if (thumbnail) g_object_unref(thumbnail);
  if (picture) g_object_unref(picture);
  g_free(buffer);
  return ok;
}

// Lines of /proc/self/maps, and of /proc/self/task.
int CountLines(const char* path) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) return -1;
  int lines = 0;
  for (int c; (c = fgetc(file)) != EOF;) lines += c == '\n';
  fclose(file);
  return lines;
}

int CountThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

long MaxRssMiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

BENCHMARK(BM_Floor)->UseRealTime();
BENCHMARK(BM_FloorPlatformFork)->UseRealTime();
BENCHMARK(BM_FloorLookups)->UseRealTime();
BENCHMARK(BM_FloorSwitch)->UseRealTime();
BENCHMARK(BM_FloorFork)->UseRealTime();
BENCHMARK(BM_Module)->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_ModuleWithoutFork)->DenseRange(0, 2)->UseRealTime();

int main(int argc, char** argv) {
  long rss_mb = 0;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--rss_mb=", 9) == 0) {
      rss_mb = atol(argv[i] + 9);
    } else if (strncmp(argv[i], "--image_library=", 16) == 0) {
      g_image_library = atoi(argv[i] + 16) != 0;
    } else if (strncmp(argv[i], "--user=", 7) == 0) {
      g_user = argv[i] + 7;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());

  std::string error;
  if (geteuid() != 0) {
    fprintf(stderr, "run as root: every request switches to --user\n");
    return 2;
  }
  if (!quarn_runner::RealUserName(&g_self, &error) ||
      !quarn_runner::LookUpUser(g_user, &g_uid, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // Neither side waits for its child's exit: the kernel reaps them.
  signal(SIGCHLD, SIG_IGN);

  quarn_runner::HostOptions options;
  options.module_path = QUARN_MODULE_PATH;
  options.root = "/";
  options.record_only = true;
  g_host = quarn_runner::Host::Create(options, &error);
  if (!g_host) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // --image_library=1 measures the worker as it was when it decoded
  // pictures itself: the image library started and one thumbnail made, so
  // its mappings, threads and leftovers are copied by every fork too.
  if (g_image_library && !StartImageLibrary()) {
    fprintf(stderr, "cannot start the image library\n");
    return 2;
  }
  // The worker's own size, before the ballast: what the image library
  // brought, or did not.
  fprintf(stderr, "worker: %ld MiB, %d mappings, %d threads\n", MaxRssMiB(),
          CountLines("/proc/self/maps"), CountThreads());
  void* ballast = AllocateResident(static_cast<size_t>(rss_mb) << 20);
  if (rss_mb > 0 && ballast == nullptr) {
    fprintf(stderr, "cannot allocate %ld MiB\n", rss_mb);
    return 2;
  }
  benchmark::AddCustomContext("rss_mb", std::to_string(MaxRssMiB()));
  benchmark::AddCustomContext("mappings",
                              std::to_string(CountLines("/proc/self/maps")));
  benchmark::AddCustomContext("threads", std::to_string(CountThreads()));
  benchmark::AddCustomContext("login_user", g_user);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_host.reset();
  return 0;
}
