/*
 * Answers sign-in and sign-out requests that arrive on a queue, checking passwords through PAM and
 * keeping sessions in a shared table. SpawnLoginProcess forks and execs the program;
 * RunLoginProgram reads its arguments, locks the process down, opens the table and enters
 * RunLoginProcess. That loop takes one request at a time, hands it to SignIn or SignOut, and sends
 * the answer on the request's own reply descriptor. Refused passwords are held until a time
 * RefusalClock sets, while the same loop goes on serving others, sweeps the table and rechecks
 * accounts. The table, the limiter and the clock carry state from one request to the next.
 */
#include "host/login/login_process.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <type_traits>
#include <vector>

#include "host/base/clock.h"
#include "host/base/log.h"
#include "host/base/parse.h"
#include "host/base/process_kinds.h"
#include "host/ipc/message.h"
#include "host/ipc/table.h"
#include "host/lockdown/kind.h"
#include "host/supervisor/exec_kind.h"

namespace quarn_login {

namespace {

using quarn_ipc::Answer;
using quarn_ipc::HandedRequest;
using quarn_ipc::Message;

// The least time between two sweeps; a sweep can come later, since the loop looks at the time only
// between requests.
constexpr int kSweepEveryMs = 30 * 1000;

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// `status` is the HTTP status and `code` the number in the body; they need not agree: a refused
// password goes out as 401 with code 105. A null `data` is still written, as "data":null.
Answer Refusal(int status, int code, const Json::Value& data) {
  Json::Value out(Json::objectValue);
  out["success"] = false;
  out["error"]["code"] = code;
  out["error"]["data"] = data;
  Answer answer;
  answer.status = status;
  answer.body = JsonText(out);
  answer.headers = {{"Content-Type", "application/json; charset=utf-8"},
                    {"Cache-Control", "no-store"}};
  return answer;
}

// A 303 makes the browser fetch "/" with GET, so that reloading the page does not send the form
// again.
Answer ToPage(const std::string& cookie) {
  Answer answer;
  answer.status = 303;
  answer.headers = {
      {"Location", "/"}, {"Set-Cookie", cookie}, {"Cache-Control", "no-store"}};
  return answer;
}

// Signing in and signing out both use these, as a browser replaces or drops a cookie only when its
// name and path match those it was set with.
std::string CookieAttributes(bool secure) {
  return std::string("; Path=/; HttpOnly; SameSite=Strict") +
         (secure ? "; Secure" : "");
}

// Names that pass hold no line break or other ASCII control byte, so SignIn can put them into log
// lines as they are.
bool ValidAccountName(const std::string& user) {
  if (user.empty() || user.size() > kMaxFormUser || user[0] == '-') {
    return false;
  }
  // Read as unsigned, or the bytes of UTF-8 names, 0x80 and up, could be negative and fail the
  // test against 0x20.
  for (unsigned char c : user) {
    if (c <= 0x20 || c == 0x7f || c == ':' || c == '/') return false;
  }
  return true;
}

}  // namespace

// The order matters: the form is checked first, then the limiter, and only then PAM, so a
// malformed or held-back try costs no password check. `outcome` stays at its defaults unless PAM
// was asked, which is how the loop knows whether there is a time to observe.
Answer SignIn(const LoginConfig& config, const HandedRequest& request,
              SessionTable* table, SignInLimiter* limiter,
              SignInOutcome* outcome) {
  SignInOutcome unused;
  if (outcome == nullptr) outcome = &unused;
  *outcome = SignInOutcome();
  std::string user, password;
  // Counted so that a repeated field is refused instead of the last one winning: user=a&user=b
  // gives 2 and a 400.
  int users = 0, passwords = 0;
  for (const auto& param : request.params) {
    if (param.first == "user") {
      user = param.second;
      ++users;
    } else if (param.first == "password") {
      password = param.second;
      ++passwords;
    }
  }
  Json::Value refused;
  refused["reason"] = "refused";
  if (users != 1 || passwords != 1 || !ValidAccountName(user) ||
      password.empty() || password.size() > kMaxFormPassword) {
    // explicit_bzero, unlike memset, is not optimized away for a string about to be destroyed. An
    // empty password is fine here: the size is 0 and &password[0] is still valid.
    explicit_bzero(&password[0], password.size());
    Json::Value data;
    data["reason"] = "form";
    return Refusal(400, 1001, data);
  }
  const std::string& address = request.address;
  int64_t now = quarn::NowMs();
  int64_t wait = limiter->RetryAfterMs(address, user, now);
  if (wait > 0) {
    explicit_bzero(&password[0], password.size());
    quarn::LogLine(quarn::LogLevel::kInfo,
                   "sign-in of " + user + " from " + address +
                       " held back: too many " + "failed tries");
    Json::Value data;
    // Rounded up to whole seconds, so the client is never told to come back too early: 1 ms gives
    // 1, 1000 ms gives 1, 1001 ms gives 2.
    data["retry_after"] = static_cast<Json::Int64>((wait + 999) / 1000);
    Answer answer = Refusal(429, kLoginErrorTooManyTries, data);
    answer.headers.emplace_back("Retry-After",
                                std::to_string((wait + 999) / 1000));
    return answer;
  }
  std::string reason;
  // Taken anew, so that the measured time covers PAM's check alone and not the limiter's work.
  const int64_t asked = quarn::NowMs();
  const bool accepted =
      Authenticate(config.pam_service, user, address, &password, &reason);
  outcome->checked = true;
  outcome->checked_ms = quarn::NowMs() - asked;
  if (!accepted) {
    outcome->refused = true;
    // Whether the account exists goes to the limiter and the log only; the answer below is the
    // same for an unknown name and a wrong password.
    const bool known = AccountExists(user);
    limiter->Failed(address, user, known, now);
    quarn::LogLine(quarn::LogLevel::kInfo,
                   "sign-in of " + user + " from " + address + " refused" +
                       (known ? "" : " (no such account)") + ": " + reason);
    return Refusal(401, 105, refused);
  }
  // The password was right, so this counts as a success even when no session can be made below.
  limiter->Succeeded(user);
  std::string secret = NewSecret();
  Entry entry;
  // The empty secret is tested first, so that no session is ever added under it. This 503 is not
  // marked as refused and so is not held back.
  if (secret.empty() || !table->Add(secret, user, config.session_max_ms, &entry,
                                    config.max_sessions_per_user)) {
    quarn::LogLine(quarn::LogLevel::kInfo, "sign-in of " + user + " from " +
                                               address +
                                               ": no session could be made");
    return Refusal(503, 503, Json::Value());
  }
  quarn::LogLine(quarn::LogLevel::kInfo,
                 "signed in " + user + " from " + address);
  // No Max-Age or Expires is given: the browser keeps the cookie for its own session, and the
  // limit of session_max_ms went to the table instead.
  return ToPage(std::string(SessionCookieName(config.secure_cookie)) + "=" +
                secret + CookieAttributes(config.secure_cookie));
}

Answer SignOut(const LoginConfig& config, const HandedRequest& request,
               SessionTable* table) {
  // Without a credential there is nothing to end, but the answer is the same and still clears the
  // cookie, by Max-Age=0.
  if (!request.credential.empty()) table->End(request.credential);
  return ToPage(std::string(SessionCookieName(config.secure_cookie)) +
                "=; Max-Age=0" + CookieAttributes(config.secure_cookie));
}

// The slowest kept check plus a quarter, but at least min_ms_. With 1600 and 2000 kept and a
// minimum of 1000 it gives 2000 + 500 = 2500; with nothing kept it gives the minimum.
int64_t RefusalClock::FloorMs() const {
  int64_t slowest = 0;
  for (int64_t ms : recent_) slowest = std::max(slowest, ms);
  return std::max(min_ms_, slowest + slowest / 4);
}

// With a slowest of 2000, a check of 999 ms is dropped and one of 1000 is kept. While nothing is
// kept the slowest is 0, so the first check gets in whatever it took.
void RefusalClock::Observe(int64_t checked_ms) {
  int64_t slowest = 0;
  for (int64_t ms : recent_) slowest = std::max(slowest, ms);
  // A quick answer (a name PAM does not know) is not kept: however many
  // come, they never push the slow ones out.
  if (checked_ms < slowest / 2) return;
  if (recent_.size() < kKept) {
    recent_.push_back(checked_ms);
  } else {
    recent_[next_] = checked_ms;
  }
  // Moves on while the list still fills, too: starting from 0, it is back at 0 after kKept
  // additions, and from then on each new time replaces the oldest.
  next_ = (next_ + 1) % kKept;
}

// Asks once per user, not per session, and ends all the sessions of a user whose account is no
// longer usable. Returns how many sessions ended.
size_t RecheckAccounts(const LoginConfig& config, SessionTable* table) {
  size_t ended = 0;
  for (const std::string& user : table->SessionUsers()) {
    std::string reason;
    if (AccountUsable(config.pam_service, user, &reason)) continue;
    const size_t sessions = table->EndUser(user);
    ended += sessions;
    quarn::LogLine(quarn::LogLevel::kInfo, "the " + std::to_string(sessions) +
                                               " session(s) of " + user +
                                               " ended: " + reason);
  }
  return ended;
}

int RunLoginProcess(const LoginConfig& config, SessionTable* table, int queue) {
  quarn::SetLogName("webapi-host serve: login");
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kLogin);
  SignInLimiter limiter;
  RefusalClock clock(config.refusal_ms);
  // Refusals waiting for their time (RefusalClock), few at any moment.
  struct Held {
    int64_t release_ms;
    // Keeps the reply descriptor open while the refusal waits; closing it would tell the front
    // that no answer is coming.
    quarn::UniqueFd reply;
    Message out;
  };
  std::vector<Held> held;
  // Sends each refusal due by `until`. An entry is removed whether or not its send worked, so
  // nothing is tried twice.
  auto send_due = [&held](int64_t until) {
    for (auto it = held.begin(); it != held.end();) {
      if (it->release_ms > until) {
        ++it;
        continue;
      }
      quarn_ipc::Send(it->reply.get(), it->out, quarn_ipc::Deadline::In(5000));
      it = held.erase(it);
    }
  };
  int64_t next_sweep = quarn::NowMs() + kSweepEveryMs;
  int64_t next_check = quarn::NowMs() + config.account_check_ms;
  for (;;) {
    send_due(quarn::NowMs());
    int64_t wake = std::min(next_sweep, next_check);
    // The wait ends at the earliest of the next sweep, the next account check and the first held
    // refusal: with a sweep 20000 ms away and a refusal due in 400, it lasts at most 400.
    for (const Held& h : held) wake = std::min(wake, h.release_ms);
    Message message;
    quarn::UniqueFd reply;
    // A time already past becomes a wait of 0. The cast to int fits, as next_sweep is at most 30
    // seconds ahead.
    quarn_ipc::Status status = quarn_ipc::ReceiveCall(
        queue, &message, &reply,
        quarn_ipc::Deadline::In(
            static_cast<int>(std::max<int64_t>(0, wake - quarn::NowMs()))));
    // Both chores come before the status is looked at, so that a steady stream of requests cannot
    // keep them from running.
    if (quarn::NowMs() >= next_sweep) {
      table->Sweep(config.session_idle_ms);
      next_sweep = quarn::NowMs() + kSweepEveryMs;
    }
    if (quarn::NowMs() >= next_check) {
      RecheckAccounts(config, table);
      next_check = quarn::NowMs() + config.account_check_ms;
    }
    if (status == quarn_ipc::Status::kTimeout) continue;
    if (status == quarn_ipc::Status::kClosed) {
      // No more requests can come, so the refusals still held go out at once, whatever their time,
      // before the process ends.
      send_due(INT64_MAX);
      return 0;
    }
    if (status == quarn_ipc::Status::kError && errno == EINTR) continue;
    if (status != quarn_ipc::Status::kOk) {
      if (status == quarn_ipc::Status::kMalformed) {
        quarn::LogLine(quarn::LogLevel::kError,
                       "a malformed record from a front");
        continue;
      }
      return 1;
    }
    HandedRequest request;
    const bool read = quarn_ipc::DecodeHttpRequest(message, &request);
    // The raw record holds the password as well; from here only the decoded request does, and its
    // fields are wiped after the answer is made.
    explicit_bzero(&message.body[0], message.body.size());
    if (!read || (request.route != HandedRequest::Route::kSignIn &&
                  request.route != HandedRequest::Route::kSignOut)) {
      quarn::LogLine(quarn::LogLevel::kError,
                     "a malformed request from a front");
      continue;  // the closed reply socket tells the front
    }
    const int64_t came = quarn::NowMs();
    SignInOutcome outcome;
    Answer answer = request.route == HandedRequest::Route::kSignIn
                        ? SignIn(config, request, table, &limiter, &outcome)
                        : SignOut(config, request, table);
    for (auto& param : request.params) {
      explicit_bzero(&param.second[0], param.second.size());
    }
    // Observed before the floor is read, so a check counts toward its own refusal: a first one of
    // 2000 ms raises the floor to at least 2500.
    if (outcome.checked) clock.Observe(outcome.checked_ms);
    Message out;
    if (!quarn_ipc::EncodeAnswer(std::move(answer), message.id, &out,
                                 quarn_ipc::Answerer::kLogin)) {
      continue;
    }
    // A refusal goes no sooner than any check of a known account takes,
    // so that it does not tell whether the account exists.
    const int64_t release = came + clock.FloorMs();
    // Only a refused password waits; a success, a malformed form or a held-back try is answered at
    // once.
    if (outcome.refused && release > quarn::NowMs()) {
      // The descriptor must be moved into the entry, or the `continue` would close it with this
      // turn's `reply`.
      held.push_back({release, std::move(reply), std::move(out)});
      continue;
    }
    quarn_ipc::Send(reply.get(), out, quarn_ipc::Deadline::In(5000));
  }
}

// Each name here must be one ReadLoginArguments knows, as it refuses any other. This has to run
// before the fork: getpid() must give the supervisor's pid, which the child takes as its parent.
std::vector<std::string> LoginArguments(const LoginConfig& config) {
  std::vector<std::string> args = {
      "--parent=" + std::to_string(getpid()),
      "--pam-service=" + config.pam_service,
      "--session-idle-ms=" + std::to_string(config.session_idle_ms),
      "--session-max-ms=" + std::to_string(config.session_max_ms),
      "--max-sessions-per-user=" + std::to_string(config.max_sessions_per_user),
      "--account-check-ms=" + std::to_string(config.account_check_ms),
      "--refusal-ms=" + std::to_string(config.refusal_ms)};
  if (config.secure_cookie) args.push_back("--secure-cookie");
  return args;
}

// Fields may already be changed when this returns false, so `config` and `parent` are to be used
// only on true. --parent and a non-empty --pam-service are required; any other argument left out
// keeps the value the caller's config had.
bool ReadLoginArguments(int argc, char** argv, LoginConfig* config,
                        pid_t* parent) {
  bool ok = true;
  int64_t number = 0;
  const auto integer = [&](const std::string& value, int64_t least,
                           auto* into) {
    ok &= quarn::ParseInteger(value, least, INT64_MAX, &number);
    *into = static_cast<std::remove_pointer_t<decltype(into)>>(number);
  };
  bool service = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto [name, value] = quarn::SplitArgument(arg);
    if (name == "--parent") {
      ok &= quarn::ParseInteger(value, 1, INT32_MAX, &number);
      *parent = static_cast<pid_t>(number);
    } else if (name == "--pam-service") {
      config->pam_service = value;
      service = !value.empty();
    } else if (name == "--session-idle-ms") {
      integer(value, 0, &config->session_idle_ms);
    } else if (name == "--session-max-ms") {
      integer(value, 0, &config->session_max_ms);
    } else if (name == "--max-sessions-per-user") {
      integer(value, 1, &config->max_sessions_per_user);
    } else if (name == "--account-check-ms") {
      integer(value, 0, &config->account_check_ms);
    } else if (name == "--refusal-ms") {
      integer(value, 0, &config->refusal_ms);
    } else if (arg == "--secure-cookie") {
      // Compared as the whole argument, so --secure-cookie=1 is refused as unknown.
      config->secure_cookie = true;
    } else {
      ok = false;
    }
  }
  return ok && service && *parent > 0;
}

bool SpawnLoginProcess(const LoginConfig& config, const SessionTable& table,
                       int queue, pid_t* pid, std::string* error) {
  // Made here: the child only execs.
  const std::vector<std::string> args = LoginArguments(config);
  // fork copies unwritten stdio buffers, and text left in them could come out twice.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    *error = std::string("cannot start the login process: ") + strerror(errno);
    return false;
  }
  if (child == 0) {
    // Its program starts with the queue, the table and the streams, and
    // nothing else of the supervisor's: no descriptor, and no state of a
    // library loaded here (the account database's, PAM's).
    int queue_fd = queue;
    int table_fd = table.table_fd();
    int activity_fd = table.activity_fd();
    quarn_supervisor::ExecKind(
        "webapi-login", {&queue_fd, &table_fd, &activity_fd}, args, 0, 0);
  }
  *pid = child;
  // True says only that the fork worked; a child that fails to start its program shows as a child
  // that ended.
  return true;
}

// Returns 2 for bad arguments and 1 when a later step of the start fails. The lockdown comes
// before the table is opened and any request is read.
int RunLoginProgram(int argc, char** argv) {
  quarn::SetLogName("webapi-login");
  LoginConfig config;
  pid_t parent = 0;
  if (!ReadLoginArguments(argc, argv, &config, &parent)) {
    quarn::Log() << "it is started by webapi-host serve";
    return 2;
  }
  // It holds passwords while it checks them, as root: no core file of it
  // is ever written (its start set the limit), and nothing may attach to
  // it or read its memory through /proc.
  if (!quarn_supervisor::NotDumpableChild(parent, "webapi-login")) return 1;
  // PAM's modules read what they need where it lies: no Landlock rules,
  // and a system-call list that leaves them their helpers and ids.
  quarn_lockdown::LandlockOutcome outcome;
  std::string lockdown_error;
  if (!quarn_lockdown::LockDownAsKind("webapi-login", nullptr, &outcome,
                                      &lockdown_error)) {
    quarn::LogLine(
        quarn::LogLevel::kError,
        "the login process cannot lock itself down: " + lockdown_error);
    return 1;
  }
  signal(SIGINT, SIG_IGN);
  // A front that is gone then makes a write fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so whatever the supervisor had blocked would stay blocked here.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const quarn::ProcessKind& row = *quarn::FindProcessKind("webapi-login");
  const int queue = quarn::HandedFdNumber(row, "the login queue");
  const int table_fd = quarn::HandedFdNumber(row, "the session table");
  const int activity_fd = quarn::HandedFdNumber(row, "the sessions' last use");
  std::string open_error;
  std::unique_ptr<SessionTable> own =
      SessionTable::Open(table_fd, activity_fd, true, &open_error);
  if (own == nullptr) {
    quarn::LogLine(quarn::LogLevel::kError, open_error);
    return 1;
  }
  // The table holds copies of its own.
  close(table_fd);
  close(activity_fd);
  // Ended without exit handlers: a leak check at exit would stop the
  // process's threads with ptrace, which its filter ends it for.
  _exit(RunLoginProcess(config, own.get(), queue));
}

}  // namespace quarn_login
