// The module's own cost per request, through the host as a request comes,
// against its floor in the same process: the platform calls a request
// cannot do without (the user lookups, the switch to the login user and
// back, one fork whose child exits at once) and nothing else.
//
// Run as root; the login user is an ordinary account (--user, "nobody" by
// default), so every request really switches identity. The file manager
// only records its calls, so no file work is counted, but the image library
// is started as in a serving host. --rss_mb=N first allocates and touches
// N MiB of small pages, since the fork's cost grows with the resident
// memory it has to map into the child.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/request_runner.h"
#include "qeld/credentials.h"
#include "qeld/env.h"
#include "qeld/proc.h"
#include "qeld/user.h"
#include "thumbnail.h"

namespace {

std::string g_user = "nobody";
std::string g_self;  // the account the process runs as (root)
std::unique_ptr<quarn_host::Host> g_host;
uid_t g_uid = 0;

// No child at all: the fork wrapper answers as a parent would. Shows what a
// request costs besides its fork.
class NoForkEnv : public qeld::EnvWrapper {
 public:
  NoForkEnv() : EnvWrapper(qeld::Env::Default()) {}
  pid_t Fork(int /*option*/) override { return getpid(); }
};

quarn_host::Request MakeRequest(int api) {
  quarn_host::Request request;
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
  const quarn_host::Request request = MakeRequest(api);
  qeld::Env* previous = qeld::SetEnv(env);
  quarn_host::Outcome outcome;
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
  if (!quarn_host::RealUserName(&g_self, &error) ||
      !quarn_host::LookUpUser(g_user, &g_uid, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // Neither side waits for its child's exit: the kernel reaps them.
  signal(SIGCHLD, SIG_IGN);

  quarn_host::HostOptions options;
  options.module_path = QUARN_MODULE_PATH;
  options.root = "/";
  options.record_only = true;
  g_host = quarn_host::Host::Create(options, &error);
  if (!g_host) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // A serving host has started the image library, whose mappings every
  // fork copies too; the record-only file manager would not start it.
  if (!harbex::InitImageLibrary(1)) {
    fprintf(stderr, "cannot start the image library\n");
    return 2;
  }
  void* ballast = AllocateResident(static_cast<size_t>(rss_mb) << 20);
  if (rss_mb > 0 && ballast == nullptr) {
    fprintf(stderr, "cannot allocate %ld MiB\n", rss_mb);
    return 2;
  }
  benchmark::AddCustomContext("rss_mb", std::to_string(MaxRssMiB()));
  benchmark::AddCustomContext("login_user", g_user);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_host.reset();
  return 0;
}
