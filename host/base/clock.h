// The monotonic clock in milliseconds, which the host's deadlines and
// budgets are counted on (wall-clock changes do not move them), and the
// seam a part takes it through so that a test can move it instead of
// sleeping.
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

// Where a part of the host reads the time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() const = 0;
};

// The system's monotonic clock (NowMs above), which every process of a
// machine shares: what a time kept in shared memory must be read on.
inline const Clock* SystemClock() {
  class Monotonic final : public Clock {
   public:
    int64_t NowMs() const override { return quarn::NowMs(); }
  };
  static const Monotonic clock;
  return &clock;
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_CLOCK_H_
