// Running a function in a forked child process that ends with _exit(0).
#ifndef QUARN_INCLUDE_COMMON_SDK_TASK_H_
#define QUARN_INCLUDE_COMMON_SDK_TASK_H_

#include <cxxabi.h>
#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <functional>

#include "common/attributes.h"
#include "common/error.h"
#include "common/log.h"
#include "qeld/proc.h"

namespace qeldquarn {
namespace sdk {

class TaskBase {
 public:
  virtual ~TaskBase() {}
  // True when the task was started.
  virtual bool DoTask(std::function<void()> task) = 0;
};

class ForkTask : public TaskBase {
 public:
  explicit ForkTask(int fork_option) : fork_option_(fork_option), pid_(-1) {}
  ~ForkTask() override {}

  // In the caller: true when the child was started, false when the fork
  // failed. The child runs `task` and never returns from here: no
  // destructor, exit handler or stream flush of the parent's runs in it.
  QUARN_NO_SANITIZE_NULL bool DoTask(std::function<void()> task) override {
    pid_ = QLIBCProcForkEx(fork_option_);
    if (pid_ > 0) return true;
    if (pid_ < 0) {
      QUARN_LOG_ERR("Failed to fork");
      return false;
    }
    try {
      task();
    } catch (const Error& e) {
      QUARN_LOG_ERR("Failed to execute, %d %s", static_cast<int>(e.GetCode()),
                    e.what());
    } catch (const std::exception& e) {
      QUARN_LOG_ERR("Failed to execute, %s", e.what());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      QUARN_LOG_ERR("Failed to execute");
    }
    _exit(0);
  }

 private:
  int fork_option_;
  pid_t pid_;
};

}  // namespace sdk
}  // namespace qeldquarn

#endif  // QUARN_INCLUDE_COMMON_SDK_TASK_H_
