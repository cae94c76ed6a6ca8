// Checking a sign-in: the account's password through PAM, and the bounds
// on how often one address or one account may try.
#ifndef QUARN_HOST_LOGIN_SIGN_IN_H_
#define QUARN_HOST_LOGIN_SIGN_IN_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

namespace quarn_login {

// The PAM service serve signs users in with unless told otherwise.
constexpr char kDefaultPamService[] = "webapi-host";

// Where PAM finds `service`'s configuration: the first of
// $PAM_WRAPPER_SERVICE_DIR (a test's own stack), /etc/pam.d and
// /usr/lib/pam.d that has it; empty when none does.
std::string PamServiceFile(const std::string& service);

// Asks PAM whether `password` is `user`'s and whether the account may be
// used now (not expired, not locked). `address` is the client's, for the
// modules that log it. Clears `*password` before it returns, whatever the
// outcome. On refusal `*reason` says why in a few words for the log (never
// the password).
bool Authenticate(const std::string& service, const std::string& user,
                  const std::string& address, std::string* password,
                  std::string* reason);

// Failed sign-ins counted per client address and per account: `free`
// failures are let through, then each further try waits a delay that
// doubles with every failure (a minute after the last, at most an hour);
// failures two hours old are forgotten. A try refused for its wait is not
// a failure. A success clears the account's count, not the address's.
class SignInLimiter {
 public:
  explicit SignInLimiter(int free_failures = 5, size_t max_keys = 10000)
      : free_(free_failures), max_keys_(max_keys) {}

  // Milliseconds until `address` and `account` may try again; 0: now.
  int64_t RetryAfterMs(const std::string& address, const std::string& account,
                       int64_t now_ms) const;
  void Failed(const std::string& address, const std::string& account,
              int64_t now_ms);
  void Succeeded(const std::string& account);

 private:
  struct Record {
    int failures = 0;
    int64_t first_ms = 0;  // of the current minute's failures
    int64_t last_ms = 0;
  };
  int64_t Wait(const Record& record, int64_t now_ms) const;
  void Count(const std::string& key, int64_t now_ms);

  int free_;
  size_t max_keys_;
  std::map<std::string, Record> records_;  // "a:ADDRESS", "u:ACCOUNT"
};

}  // namespace quarn_login

#endif  // QUARN_HOST_LOGIN_SIGN_IN_H_
