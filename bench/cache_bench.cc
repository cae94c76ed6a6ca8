// The thumbnail cache's costs: a lookup and a store through the keeper's
// socket (a keeper process of its own, as serve runs it), beside the same
// lookup in-process (the store alone, no socket), reading a file of the
// same size (the floor of any cache that keeps a file per thumbnail), and
// the decode a hit saves (--image=FILE: a 256-pixel thumbnail of it).
//
// --dir=DIR: where the caches go (default under $TMPDIR or /tmp); as root
// the keeper drops to nobody, so DIR must be passable by it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/decode_loop.h"
#include "host/cache/client.h"
#include "host/cache/key.h"
#include "host/cache/process.h"
#include "host/cache/store.h"
#include "host/thumbnailer/decode.h"

namespace {

using quarn_cache::Key;
using quarn_cache::LookupResult;

// Times cache lookups and stores through the keeper's socket beside an in-process store, a plain
// file read and a decode. main parses the flags, spawns the keeper, opens a local store and puts
// the same entries in both before it runs the benchmarks, which reach everything through these
// four globals. The lookups expect exactly the keys filled in there, so the numbers passed to
// KeyOf must agree in both places.
std::string g_dir;
std::string g_image;
quarn::UniqueFd g_queue;
std::unique_ptr<quarn_cache::Store> g_store;

// Sizes: a small JPEG thumbnail (inline) and a large one (a memfd).
const int64_t kSizes[] = {16 * 1024, 200 * 1024};

// `n` keeps the uses apart: 1 is the filled hits, 2 the remembered failure, 1000 and up the
// stores. The size is part of the key too, so 1 with 16384 and 1 with 204800 are two entries.
Key KeyOf(uint64_t n, int64_t size) {
  Key key;
  key.inode = n;
  key.size = static_cast<uint64_t>(size);
  key.edge = 256;
  return key;
}

void BM_KeeperLookupHit(benchmark::State& state) {
  quarn_cache::Client client(g_queue.get());
  Key key = KeyOf(1, state.range(0));
  for (auto _ : state) {
    quarn_cache::LookupReply reply = client.Lookup(key);
    if (reply.result != LookupResult::kHit) {
      state.SkipWithError("no hit");
      return;
    }
    benchmark::DoNotOptimize(reply.data.data());
  }
}
// Wall time, because the keeper's share of the work is done in another process and would not show
// in this one's CPU time.
BENCHMARK(BM_KeeperLookupHit)->Arg(kSizes[0])->Arg(kSizes[1])->UseRealTime();

void BM_KeeperLookupFailure(benchmark::State& state) {
  quarn_cache::Client client(g_queue.get());
  // Size 0 as in Prefill; another size would make another key.
  Key key = KeyOf(2, 0);
  for (auto _ : state) {
    if (client.Lookup(key).result != LookupResult::kFailure) {
      state.SkipWithError("no remembered failure");
      return;
    }
  }
}
BENCHMARK(BM_KeeperLookupFailure)->UseRealTime();

void BM_KeeperStore(benchmark::State& state) {
  quarn_cache::Client client(g_queue.get());
  std::string data(static_cast<size_t>(state.range(0)), 's');
  // Static, since the library may call this function several times while it settles the iteration
  // count: if one call stores 1000 to 1009, the next goes on at 1010, so every store has a new
  // key.
  static uint64_t next = 1000;
  for (auto _ : state) {
    if (!client.Store(KeyOf(next++, state.range(0)), "image/jpeg", data)) {
      state.SkipWithError("not stored");
      return;
    }
  }
}
BENCHMARK(BM_KeeperStore)->Arg(kSizes[0])->Arg(kSizes[1])->UseRealTime();

void BM_StoreLookupInProcess(benchmark::State& state) {
  std::string key = quarn_cache::KeyText(KeyOf(1, state.range(0)));
  for (auto _ : state) {
    quarn_cache::Entry entry;
    if (g_store->Lookup(key, &entry) != quarn_cache::Store::Found::kHit) {
      state.SkipWithError("no hit");
      return;
    }
    benchmark::DoNotOptimize(entry.data.data());
  }
}
BENCHMARK(BM_StoreLookupInProcess)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->UseRealTime();

void BM_ReadFile(benchmark::State& state) {
  std::string path = g_dir + "/plain-" + std::to_string(state.range(0));
  std::ofstream(path) << std::string(static_cast<size_t>(state.range(0)), 'f');
  // Kept across iterations, so that after the first one the resize allocates nothing and the calls
  // on the file are what is timed.
  std::string data;
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    data.resize(static_cast<size_t>(st.st_size));
    benchmark::DoNotOptimize(read(fd, &data[0], data.size()));
    close(fd);
  }
}
BENCHMARK(BM_ReadFile)->Arg(kSizes[0])->Arg(kSizes[1])->UseRealTime();

void BM_Decode(benchmark::State& state) {
  if (g_image.empty()) {
    state.SkipWithError("no --image");
    return;
  }
  // Opened once, outside the timing; DecodeEachIteration seeks back to the start before each
  // decode.
  int fd = open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
  quarn_ipc::DecodeRequest request;
  request.edge = 256;
  request.animate = false;
  request.max_bytes = int64_t{1} << 30;
  request.max_ms = 60 * 1000;
  quarn_bench::DecodeEachIteration(state, fd, request);
  close(fd);
}
BENCHMARK(BM_Decode)->UseRealTime()->Unit(benchmark::kMillisecond);

bool Prefill(quarn_cache::Client* client) {
  for (int64_t size : kSizes) {
    if (!client->Store(KeyOf(1, size), "image/jpeg",
                       std::string(static_cast<size_t>(size), 'h'))) {
      return false;
    }
  }
  return client->StoreFailure(KeyOf(2, 0), 1005);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the loop below because it takes the library's own flags out of argv; they would
  // otherwise end the program as unknown.
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0) {
      g_dir = arg.substr(6);
    } else if (arg.rfind("--image=", 0) == 0) {
      g_image = arg.substr(8);
    } else {
      fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  bool made_dir = g_dir.empty();
  if (made_dir) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr ? tmp : "/tmp") + "/cache-bench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return 1;
    // mkdtemp makes the folder 0700, which a keeper running as nobody could not pass through.
    chmod(pattern.c_str(), 0755);
    g_dir = pattern;
  }
  if (!g_image.empty() && !quarn_thumbnailer::InitImageLibrary()) return 1;

  quarn_cache::Options options;
  options.dir = g_dir + "/keeper";
  pid_t pid = 0;
  std::string error;
  if (!quarn_cache::SpawnKeeper(options, &g_queue, &pid, &error)) {
    fprintf(stderr, "cache_bench: %s\n", error.c_str());
    return 1;
  }
  std::string local = g_dir + "/local";
  mkdir(local.c_str(), 0700);
  g_store =
      quarn_cache::Store::Open(local, quarn_cache::StoreOptions(), &error);
  quarn_cache::Client client(g_queue.get());
  // A store that failed to open leaves `ready` false, which also keeps the loop below from
  // touching the null pointer.
  bool ready = g_store != nullptr && Prefill(&client);
  for (int64_t size : kSizes) {
    quarn_cache::Entry entry;
    entry.content_type = "image/jpeg";
    entry.data.assign(static_cast<size_t>(size), 'h');
    ready = ready &&
            g_store->Put(quarn_cache::KeyText(KeyOf(1, size)), entry, &error);
  }
  if (ready) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    fprintf(stderr, "cache_bench: cannot fill the caches: %s\n", error.c_str());
  }
  g_store.reset();
  // Given up before the wait, which has no timeout. The folders go only once the keeper has been
  // reaped, so it cannot still be writing in them.
  g_queue.Reset();
  waitpid(pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(g_dir + "/keeper", ignored);
  std::filesystem::remove_all(local, ignored);
  if (made_dir) std::filesystem::remove_all(g_dir, ignored);
  benchmark::Shutdown();
  return ready ? 0 : 1;
}
