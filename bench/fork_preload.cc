// Put ahead of the platform's fork wrapper with LD_PRELOAD, so that a whole
// server can be measured with the candidate wrapper. Benchmarks only.
#include "qeld/proc.h"
#include "shared_middle_fork.h"

extern "C" pid_t QLIBCProcForkEx(int /*option*/) {
  return quarn_bench::SharedMiddleFork();
}
