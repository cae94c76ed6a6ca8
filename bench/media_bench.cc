// The media thumbnails in-process, as a long-lived decoder makes them: one
// file opened, sniffed and made into a 512-pixel JPEG per iteration. The
// files are bench/run.sh's, in the folder given by --media.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "media.h"

namespace {

std::string g_media;
const char* const kFiles[] = {"minute.mp4", "song.mp3", "camera.dng",
                              "leaflet.pdf"};

void BM_Media(benchmark::State& state) {
  std::string path = g_media + "/" + kFiles[state.range(0)];
  state.SetLabel(kFiles[state.range(0)]);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the file");
      break;
    }
    std::string jpeg;
    int code = 0;
    bool ok = thumbnail_media::Thumbnail(fd, thumbnail_media::Sniff(fd), 512,
                                         {100LL * 1000 * 1000, 1LL << 30, 0},
                                         &jpeg, &code);
    close(fd);
    if (!ok) {
      state.SkipWithError(("failed with " + std::to_string(code)).c_str());
      break;
    }
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_Media)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--media=", 8) == 0) g_media = argv[i] + 8;
  }
  if (!thumbnail_media::Init()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
