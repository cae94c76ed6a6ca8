// A clock that moves only when a test moves it, for the parts of the host
// that take a quarn::Clock: limits in time are tested without sleeping.
#ifndef QUARN_TESTS_TESTING_MANUAL_CLOCK_H_
#define QUARN_TESTS_TESTING_MANUAL_CLOCK_H_

#include <stdint.h>

#include <atomic>

#include "host/base/clock.h"

namespace qeld_testing {

class ManualClock : public quarn::Clock {
 public:
  // Not 0, which some parts read as "never".
  explicit ManualClock(int64_t start_ms = 1000000) : now_(start_ms) {}
  int64_t NowMs() const override { return now_.load(); }
  void Advance(int64_t ms) { now_ += ms; }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace qeld_testing

#endif  // QUARN_TESTS_TESTING_MANUAL_CLOCK_H_
