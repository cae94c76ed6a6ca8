// The file manager's thumbnail, made by a decoder process over its socket,
// against the decoder's own work in this process (the same decode without
// the round trip) and a bare vips_thumbnail of the same picture to the same
// size and format (the floor). The in-process runs use the image library
// settings a decoder makes (one worker thread, no operation cache), since
// those are process-wide. BM_RoundTrip is a request the decoder refuses at
// once (a few bytes of text): the socket round trip and nothing else.
// The benchmark runs with one OpenMP thread unless OMP_NUM_THREADS says
// otherwise, as the decoders do (the pool sets it): the GIF encoder's
// colour quantisation would otherwise spread over every core, and the
// floor would do on several cores what a decoder does on one.
//
// --images=DIR names the folder with photo12.jpg, photo24.jpg and
// anim30.gif (bench/run.sh makes them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/decode_loop.h"
#include "host/decoder/client.h"
#include "host/thumbnailer/decode.h"
#include "share.h"
#include "thumbnail.h"

namespace {

std::string g_images;
std::unique_ptr<harbex::Share> g_share;
std::unique_ptr<quarn_decoder::DecoderClient> g_decoder;

const char* const kPictures[] = {"photo12.jpg", "photo24.jpg", "anim30.gif"};
const char* const kSizes[] = {"small", "medium", "large"};

void SetLabel(benchmark::State& state) {
  state.SetLabel(std::string(kPictures[state.range(0)]) + " " +
                 kSizes[state.range(1)] +
                 (state.range(2) == 1 ? " effort 7" : ""));
}

// The animation came back whole: every frame, each with the source's delay
// (5 hundredths of a second, as bench/run.sh makes it), looping forever.
bool AllFrames(const std::string& gif) {
  VipsImage* image =
      vips_image_new_from_buffer(gif.data(), gif.size(), "", "n", -1, nullptr);
  if (image == nullptr) return false;
  int* delays = nullptr;
  int count = 0;
  int loop = -1;
  bool whole = vips_image_get_n_pages(image) == 30 &&
               vips_image_get_array_int(image, "delay", &delays, &count) == 0 &&
               count == 30 && vips_image_get_int(image, "loop", &loop) == 0 &&
               loop == 0;
  for (int i = 0; whole && i < count; ++i) whole = delays[i] == 50;
  g_object_unref(image);
  return whole;
}

void BM_FileManager(benchmark::State& state) {
  SetLabel(state);
  Json::Value params;
  params["path"] = std::string("/") + kPictures[state.range(0)];
  params["size"] = kSizes[state.range(1)];
  params["animate"] = true;
  for (auto _ : state) {
    harbex::Thumbnail thumbnail;
    harbex::Failure failure;
    if (!harbex::MakeThumbnail(*g_share, g_decoder.get(), params,
                               harbex::ThumbnailRequest(), &thumbnail,
                               &failure)) {
      state.SkipWithError("no thumbnail");
      return;
    }
    benchmark::DoNotOptimize(thumbnail.data.data());
    if (state.range(0) == 2 && !AllFrames(thumbnail.data)) {
      state.SkipWithError("the animation lost frames");
      return;
    }
  }
}

void BM_DecodeInProcess(benchmark::State& state) {
  SetLabel(state);
  const std::string path = g_images + "/" + kPictures[state.range(0)];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  quarn_ipc::DecodeRequest request;
  request.edge = harbex::EdgeForSize(kSizes[state.range(1)]);
  request.animate = true;
  request.max_bytes = quarn_decoder::kDefaultDecodeMemory;
  request.max_ms = 120000;  // as for the decoder process, out of the way
  quarn_bench::DecodeEachIteration(state, fd, request);
  close(fd);
}

void BM_RoundTrip(benchmark::State& state) {
  const std::string path = g_images + "/not-a-picture.txt";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    quarn_ipc::DecodeReply reply;
    std::string why;
    g_decoder->Decode(fd, 256, true, -1, &reply, &why);
    if (reply.code != 1005) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  close(fd);
}

// The floor: range(2) 0 encodes an animation as a decoder does, 1 at the
// library's default effort.
void BM_BareVips(benchmark::State& state) {
  SetLabel(state);
  const bool gif = state.range(0) == 2;
  const int effort = state.range(2) == 1 ? 7 : quarn_thumbnailer::kGifEffort;
  // All frames of the GIF, as the file manager asks for when animating.
  const std::string path =
      g_images + "/" + kPictures[state.range(0)] + (gif ? "[n=-1]" : "");
  const int edge = harbex::EdgeForSize(kSizes[state.range(1)]);
  for (auto _ : state) {
    VipsImage* image = nullptr;
    int status = vips_thumbnail(path.c_str(), &image, edge, "height", edge,
                                "size", VIPS_SIZE_DOWN, nullptr);
    void* buffer = nullptr;
    size_t length = 0;
    if (status == 0) {
      status =
          gif ? vips_image_write_to_buffer(image, ".gif", &buffer, &length,
                                           "strip", TRUE, "effort", effort,
                                           nullptr)
              : vips_image_write_to_buffer(image, ".jpg", &buffer, &length, "Q",
                                           80, "strip", TRUE, nullptr);
    }
    if (image) g_object_unref(image);
    if (status != 0) {
      state.SkipWithError(vips_error_buffer());
      return;
    }
    benchmark::DoNotOptimize(buffer);
    g_free(buffer);
  }
}

void Pictures(benchmark::internal::Benchmark* b) {
  for (int picture = 0; picture < 3; ++picture) {
    for (int size = 0; size < 3; ++size) b->Args({picture, size});
  }
}

// The floor's pictures, the animation also at the library's default effort.
void Floors(benchmark::internal::Benchmark* b) {
  for (int picture = 0; picture < 3; ++picture) {
    for (int size = 0; size < 3; ++size) b->Args({picture, size, 0});
  }
  for (int size = 0; size < 3; ++size) b->Args({2, size, 1});
}

}  // namespace

BENCHMARK(BM_FileManager)
    ->Apply(Pictures)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeInProcess)
    ->Apply(Pictures)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareVips)
    ->Apply(Floors)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Read by the OpenMP runtime as it loads: set, then start again.
  if (getenv("OMP_NUM_THREADS") == nullptr) {
    setenv("OMP_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
    perror("execv");
    return 2;
  }
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--images=", 9) == 0) {
      g_images = argv[i] + 9;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (g_images.empty()) {
    fprintf(stderr, "usage: %s --images=DIR [benchmark flags]\n", argv[0]);
    return 2;
  }
  g_share = harbex::Share::Open(g_images);
  if (!g_share || !quarn_thumbnailer::InitImageLibrary()) {
    fprintf(stderr, "cannot open %s or start the image library\n",
            g_images.c_str());
    return 2;
  }
  // One decoder of our own, as `call` starts it: the thumbnailer beside
  // this program.
  // The time budget is not what is measured: the large animation takes
  // seconds on a busy machine.
  quarn_decoder::ClientOptions options;
  options.max_ms = 120000;
  g_decoder.reset(new quarn_decoder::DecoderClient(options));
  {
    FILE* text = fopen((g_images + "/not-a-picture.txt").c_str(), "w");
    if (text != nullptr) {
      fputs("not a picture\n", text);
      fclose(text);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_decoder.reset();
  return 0;
}
