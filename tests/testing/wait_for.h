// Waiting for something another process or thread does: the condition is
// looked at again every few milliseconds until it holds or the deadline
// passes, so a test waits as long as the event takes and never longer than
// its bound.
#ifndef QUARN_TESTS_TESTING_WAIT_FOR_H_
#define QUARN_TESTS_TESTING_WAIT_FOR_H_

#include <chrono>
#include <thread>

namespace qeld_testing {

// Whether `done()` came to hold within `within`.
template <typename Condition>
bool WaitFor(Condition done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qeld_testing

#endif  // QUARN_TESTS_TESTING_WAIT_FOR_H_
