// The system services behind the platform libraries. Default() is backed by
// the real system; tests install a wrapper that scripts or fails any call.
#ifndef QELD_ENV_H_
#define QELD_ENV_H_

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace qeld {

class Env {
 public:
  virtual ~Env() = default;

  // The system-backed environment; never deleted.
  static Env* Default();

  // The account name for `uid`. 0 on success; otherwise negative, with
  // `*error` set to the reason (an errno value or a QELD_ERR_* code).
  virtual int GetUserNameByUID(uid_t uid, std::string* name, int* error) = 0;
  // As QLIBGroupIsAdminGroupMem.
  virtual int IsAdminGroupMember(const std::string& name) = 0;
  // As ResetCredentialsByName.
  virtual bool ResetCredentials(const std::string& name) = 0;
  // As QLIBCProcForkEx.
  virtual pid_t Fork(int option) = 0;
  // The monotonic clock, in nanoseconds.
  virtual int64_t MonotonicNs();
  // As stat(2): what the account cache checks its files with.
  virtual int Stat(const char* path, struct stat* st);
};

// Forwards every call to another Env; subclasses override what they script.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  int GetUserNameByUID(uid_t uid, std::string* name, int* error) override {
    return target_->GetUserNameByUID(uid, name, error);
  }
  int IsAdminGroupMember(const std::string& name) override {
    return target_->IsAdminGroupMember(name);
  }
  bool ResetCredentials(const std::string& name) override {
    return target_->ResetCredentials(name);
  }
  pid_t Fork(int option) override { return target_->Fork(option); }
  int64_t MonotonicNs() override { return target_->MonotonicNs(); }
  int Stat(const char* path, struct stat* st) override {
    return target_->Stat(path, st);
  }

 private:
  Env* target_;
};

// The Env the platform calls go through; Default() unless replaced.
Env* CurrentEnv();
// Replaces it (null: back to Default()). Not owned. Returns the previous.
Env* SetEnv(Env* env);

// Installs `env` for the scope's lifetime.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env) : previous_(SetEnv(env)) {}
  ~ScopedEnv() { SetEnv(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace qeld

#endif  // QELD_ENV_H_
