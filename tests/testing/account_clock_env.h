// An Env whose clock stands still until a test moves it, and which counts
// the stats of the account cache: its checks are tested without sleeping.
#ifndef QUARN_TESTS_TESTING_ACCOUNT_CLOCK_ENV_H_
#define QUARN_TESTS_TESTING_ACCOUNT_CLOCK_ENV_H_

#include <stdint.h>
#include <sys/stat.h>

#include "qeld/env.h"

namespace qeld_testing {

class AccountClockEnv : public qeld::EnvWrapper {
 public:
  // Starts at the real clock's time, so that a cache started before it is
  // never in its future.
  AccountClockEnv()
      : EnvWrapper(qeld::Env::Default()),
        now_ns_(qeld::Env::Default()->MonotonicNs()) {}
  int64_t MonotonicNs() override { return now_ns_; }
  int Stat(const char* path, struct stat* st) override {
    ++stats_;
    return EnvWrapper::Stat(path, st);
  }
  void AdvanceMs(int64_t ms) { now_ns_ += ms * 1000000; }
  int stats() const { return stats_; }

 private:
  int64_t now_ns_;
  int stats_ = 0;
};

}  // namespace qeld_testing

#endif  // QUARN_TESTS_TESTING_ACCOUNT_CLOCK_ENV_H_
