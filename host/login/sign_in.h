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

// Asks PAM's account stage alone (no password) whether `user` may still
// be used (not expired, not locked, allowed this service); on refusal
// `*reason` says why for the log.
bool AccountUsable(const std::string& service, const std::string& user,
                   std::string* reason);

// Whether the machine has an account named `user` (the name service).
bool AccountExists(const std::string& user);

// Failed sign-ins counted per client address and per account: `free`
// failures are let through, then each further try waits a delay that
// doubles with every failure (a minute after the last, at most an hour);
// failures two hours old are forgotten. A try refused for its wait is not
// a failure. A success clears the account's count, not the address's.
//
// Addresses count by network: an IPv4 address alone, an IPv6 address by
// its /64 (what one machine is usually given). The records are bounded;
// when full, the one forgotten is the least harmful to forget: one two
// hours old, else one of an account the machine does not have, else an
// address's, else a known account's that waits for nothing, and only
// last one that holds an account back. So failures for made-up names from
// many addresses cannot flush the wait of a real account.
class SignInLimiter {
 public:
  explicit SignInLimiter(int free_failures = 5, size_t max_keys = 10000)
      : free_(free_failures), max_keys_(max_keys) {}

  // Milliseconds until `address` and `account` may try again; 0: now.
  int64_t RetryAfterMs(const std::string& address, const std::string& account,
                       int64_t now_ms) const;
  // `known`: the machine has the account (its record is kept longer).
  void Failed(const std::string& address, const std::string& account,
              bool known, int64_t now_ms);
  void Succeeded(const std::string& account);
  size_t records() const { return records_.size(); }

  // The key an address counts under: "a:" and the address, or for IPv6
  // its /64 ("a:2001:db8:1:2::/64"); an IPv4-mapped one as IPv4.
  static std::string AddressKey(const std::string& address);

 private:
  struct Record {
    int failures = 0;
    int64_t first_ms = 0;  // of the current minute's failures
    int64_t last_ms = 0;
    bool known = true;  // an account's: one the machine has
  };
  int64_t Wait(const Record& record, int64_t now_ms) const;
  void Count(const std::string& key, bool known, int64_t now_ms);
  // How harmful forgetting it is now: 0 (nothing) to 4 (an account held
  // back).
  int Rank(const std::string& key, const Record& record, int64_t now_ms) const;

  int free_;
  size_t max_keys_;
  std::map<std::string, Record> records_;  // "a:NETWORK", "u:ACCOUNT"
};

}  // namespace quarn_login

#endif  // QUARN_HOST_LOGIN_SIGN_IN_H_
