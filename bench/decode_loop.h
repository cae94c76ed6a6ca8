// The benchmarks' in-process decode: the decoder's own code on one open
// file, once an iteration, without the process around it.
#ifndef QUARN_BENCH_DECODE_LOOP_H_
#define QUARN_BENCH_DECODE_LOOP_H_

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "host/thumbnailer/decode.h"

namespace quarn_bench {

// Decodes `fd` with `request` each iteration, from its start; stops the
// run with an error once a decode makes no thumbnail.
inline void DecodeEachIteration(benchmark::State& state, int fd,
                                const quarn_ipc::DecodeRequest& request) {
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    quarn_ipc::DecodeReply reply;
    quarn_thumbnailer::Decode(fd, request, -1, &reply);
    if (reply.code != 0) {
      state.SkipWithError("no thumbnail");
      break;
    }
    benchmark::DoNotOptimize(reply.data.data());
  }
}

}  // namespace quarn_bench

#endif  // QUARN_BENCH_DECODE_LOOP_H_
