// The monotonic clock in milliseconds, which the host's deadlines and
// budgets are counted on (wall-clock changes do not move them).
#ifndef QUARN_HOST_BASE_CLOCK_H_
#define QUARN_HOST_BASE_CLOCK_H_

#include <stdint.h>
#include <time.h>

namespace quarn {

inline int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_CLOCK_H_
