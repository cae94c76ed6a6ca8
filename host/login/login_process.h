// The login process (`webapi-login` in `ps`): the one place that sees a
// password. The fronts hand it the sign-in and sign-out forms as they hand
// other requests to the workers; it asks PAM, bounds how often an address
// or an account may try, writes the session table, and answers the way a
// worker does (a redirect with the session's cookie, or an error
// envelope). It runs with the supervisor's privilege, which PAM needs to
// read the password database, and holds no client socket and no share.
#ifndef QUARN_HOST_LOGIN_LOGIN_PROCESS_H_
#define QUARN_HOST_LOGIN_LOGIN_PROCESS_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/ipc/handoff.h"
#include "host/login/session_table.h"
#include "host/login/sign_in.h"

namespace quarn_login {

// The host's codes for sign-in answers (beside the front's 105).
enum LoginError {
  kLoginErrorTooManyTries = 111,  // wait before trying again (429)
};

// The longest account name and password a sign-in form may carry.
constexpr size_t kMaxFormUser = kMaxUserName;
constexpr size_t kMaxFormPassword = 1024;

struct LoginConfig {
  std::string pam_service = kDefaultPamService;
  int64_t session_idle_ms = 30 * 60 * 1000;      // --session-idle
  int64_t session_max_ms = 12 * 60 * 60 * 1000;  // --session-max
  bool secure_cookie = false;  // served over TLS: Secure and __Host-
  // --max-sessions-per-user: an account's sessions at once; its next
  // sign-in ends its own session unused longest.
  size_t max_sessions_per_user = kDefaultSessionsPerUser;
  // --account-check: how often the accounts of live sessions are asked of
  // PAM's account stage again; a refused account's sessions end.
  int64_t account_check_ms = 60 * 1000;
  // --refusal-time: a refused sign-in is answered no sooner than this
  // after it came (RefusalClock).
  int64_t refusal_ms = 250;
};

// One sign-in or sign-out, as the login process answers it; `limiter`
// keeps its counts between calls. Exposed for tests, which drive it with
// a PAM stack of their own.
// What a sign-in came to, beside its answer.
struct SignInOutcome {
  bool checked = false;    // PAM was asked
  bool refused = false;    // and said no (401)
  int64_t checked_ms = 0;  // how long it took
};

// How long a refused sign-in is held before its answer goes: at least
// `min_ms`, and a quarter more than the slowest of the last slow checks.
// PAM answers at once for a name it does not know but hashes the password
// of one it does; held to this, refusals of either take the same time, and
// an answer says nothing of whether the account exists. Quick checks are
// not kept, so a flood of unknown names never lowers it.
class RefusalClock {
 public:
  explicit RefusalClock(int64_t min_ms) : min_ms_(min_ms) {}
  int64_t FloorMs() const;
  void Observe(int64_t checked_ms);

 private:
  static constexpr size_t kKept = 32;
  int64_t min_ms_;
  std::vector<int64_t> recent_;
  size_t next_ = 0;
};

quarn_ipc::Answer SignIn(const LoginConfig& config,
                         const quarn_ipc::HandedRequest& request,
                         SessionTable* table, SignInLimiter* limiter,
                         SignInOutcome* outcome = nullptr);
// Asks PAM's account stage again for each account that holds a session,
// and ends the sessions of those it refuses; returns how many ended.
size_t RecheckAccounts(const LoginConfig& config, SessionTable* table);
quarn_ipc::Answer SignOut(const LoginConfig& config,
                          const quarn_ipc::HandedRequest& request,
                          SessionTable* table);

// Serves sign-ins from `queue` until every copy of its other end is
// closed; sweeps ended sessions out of the table between them. Returns the
// exit status.
int RunLoginProcess(const LoginConfig& config, SessionTable* table, int queue);

// Starts the login process's program (`webapi-login`, beside the host's)
// over `table`, serving the queue end `queue` (the fronts send to the
// other end). The caller keeps its copy, so a replacement serves the same
// queue and the fronts never notice. False, with `*error` set, when it
// cannot start.
bool SpawnLoginProcess(const LoginConfig& config, const SessionTable& table,
                       int queue, pid_t* pid, std::string* error);

// The login program's command line for `config`, and back (false when it
// is not one such line).
std::vector<std::string> LoginArguments(const LoginConfig& config);
bool ReadLoginArguments(int argc, char** argv, LoginConfig* config,
                        pid_t* parent);

// The login program's main: its settings from its command line, its queue
// and the table's two descriptors from its row's numbers.
int RunLoginProgram(int argc, char** argv);

}  // namespace quarn_login

#endif  // QUARN_HOST_LOGIN_LOGIN_PROCESS_H_
