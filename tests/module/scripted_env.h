// A platform whose calls a test scripts: each call is recorded, and each
// answer comes from the test's function when set, else from the system.
#ifndef QUARN_TESTS_MODULE_SCRIPTED_ENV_H_
#define QUARN_TESTS_MODULE_SCRIPTED_ENV_H_

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "qeld/env.h"

namespace quarn_test {

class ScriptedEnv : public qeld::EnvWrapper {
 public:
  ScriptedEnv() : EnvWrapper(qeld::Env::Default()), scope_(this) {}

  std::function<int(uid_t, std::string*, int*)> lookup;
  std::function<int(const std::string&)> admin;
  std::function<bool(const std::string&)> reset;
  std::function<pid_t(int)> fork;

  // "lookup <uid>", "admin <name>", "reset <name>", "fork <option>".
  std::vector<std::string> calls;

  int GetUserNameByUID(uid_t uid, std::string* name, int* error) override {
    calls.push_back("lookup " + std::to_string(uid));
    return lookup ? lookup(uid, name, error)
                  : EnvWrapper::GetUserNameByUID(uid, name, error);
  }
  int IsAdminGroupMember(const std::string& name) override {
    calls.push_back("admin " + name);
    return admin ? admin(name) : EnvWrapper::IsAdminGroupMember(name);
  }
  bool ResetCredentials(const std::string& name) override {
    calls.push_back("reset " + name);
    return reset ? reset(name) : EnvWrapper::ResetCredentials(name);
  }
  pid_t Fork(int option) override {
    calls.push_back("fork " + std::to_string(option));
    return fork ? fork(option) : EnvWrapper::Fork(option);
  }

  // The calls made so far that start with `kind`.
  std::vector<std::string> CallsOf(const std::string& kind) const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.compare(0, kind.size(), kind) == 0) out.push_back(call);
    }
    return out;
  }

 private:
  qeld::ScopedEnv scope_;
};

// The account name of the effective uid, as the request frame looks it up.
inline std::string CurrentUserName() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// A plain fork whose child the test reaps itself, to read its exit status.
inline pid_t PlainFork(int) { return ::fork(); }

}  // namespace quarn_test

#endif  // QUARN_TESTS_MODULE_SCRIPTED_ENV_H_
