/*
 * Routes the platform's system calls through a replaceable object. Callers fetch it with
 * CurrentEnv(), and the default one forwards to the internal System* functions. The only shared
 * state is one atomic pointer, where null stands for the default.
 */
#include "qeld/env.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include "system.h"

namespace qeld {
namespace {

class PosixEnv : public Env {
 public:
  int GetUserNameByUID(uid_t uid, std::string* name, int* error) override {
    return internal::SystemUserNameByUID(uid, name, error);
  }
  int IsAdminGroupMember(const std::string& name) override {
    return internal::SystemIsAdminGroupMember(name);
  }
  bool ResetCredentials(const std::string& name) override {
    return internal::SystemResetCredentials(name);
  }
  pid_t Fork(int option) override { return internal::SystemFork(option); }
};

std::atomic<Env*> g_current_env{nullptr};

}  // namespace

int64_t Env::MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int Env::Stat(const char* path, struct stat* st) { return stat(path, st); }

Env* Env::Default() {
  // Never deleted, so code running during static destruction can still call through it.
  static Env* const env = new PosixEnv;
  return env;
}

Env* CurrentEnv() {
  Env* env = g_current_env.load();
  return env != nullptr ? env : Env::Default();
}

// Never returns null, so ScopedEnv can reinstall the result as it is.
Env* SetEnv(Env* env) {
  Env* previous = g_current_env.exchange(env);
  return previous != nullptr ? previous : Env::Default();
}

}  // namespace qeld
