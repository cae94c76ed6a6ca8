#include "host/login/login_process.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "host/base/clock.h"
#include "host/base/log.h"
#include "host/ipc/message.h"
#include "host/ipc/table.h"

namespace quarn_login {

namespace {

using quarn_ipc::Answer;
using quarn_ipc::HandedRequest;
using quarn_ipc::Message;

constexpr int kSweepEveryMs = 30 * 1000;

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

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

Answer ToPage(const std::string& cookie) {
  Answer answer;
  answer.status = 303;
  answer.headers = {
      {"Location", "/"}, {"Set-Cookie", cookie}, {"Cache-Control", "no-store"}};
  return answer;
}

std::string CookieAttributes(bool secure) {
  return std::string("; Path=/; HttpOnly; SameSite=Strict") +
         (secure ? "; Secure" : "");
}

bool ValidAccountName(const std::string& user) {
  if (user.empty() || user.size() > kMaxFormUser || user[0] == '-') {
    return false;
  }
  for (unsigned char c : user) {
    if (c <= 0x20 || c == 0x7f || c == ':' || c == '/') return false;
  }
  return true;
}

}  // namespace

Answer SignIn(const LoginConfig& config, const HandedRequest& request,
              SessionTable* table, SignInLimiter* limiter,
              SignInOutcome* outcome) {
  SignInOutcome unused;
  if (outcome == nullptr) outcome = &unused;
  *outcome = SignInOutcome();
  std::string user, password;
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
    data["retry_after"] = static_cast<Json::Int64>((wait + 999) / 1000);
    Answer answer = Refusal(429, kLoginErrorTooManyTries, data);
    answer.headers.emplace_back("Retry-After",
                                std::to_string((wait + 999) / 1000));
    return answer;
  }
  std::string reason;
  const int64_t asked = quarn::NowMs();
  const bool accepted =
      Authenticate(config.pam_service, user, address, &password, &reason);
  outcome->checked = true;
  outcome->checked_ms = quarn::NowMs() - asked;
  if (!accepted) {
    outcome->refused = true;
    limiter->Failed(address, user, AccountExists(user), now);
    quarn::LogLine(quarn::LogLevel::kInfo, "sign-in of " + user + " from " +
                                               address + " refused: " + reason);
    return Refusal(401, 105, refused);
  }
  limiter->Succeeded(user);
  std::string secret = NewSecret();
  Entry entry;
  if (secret.empty() || !table->Add(secret, user, config.session_max_ms, &entry,
                                    config.max_sessions_per_user)) {
    quarn::LogLine(quarn::LogLevel::kInfo, "sign-in of " + user + " from " +
                                               address +
                                               ": no session could be made");
    return Refusal(503, 503, Json::Value());
  }
  quarn::LogLine(quarn::LogLevel::kInfo,
                 "signed in " + user + " from " + address);
  return ToPage(std::string(SessionCookieName(config.secure_cookie)) + "=" +
                secret + CookieAttributes(config.secure_cookie));
}

Answer SignOut(const LoginConfig& config, const HandedRequest& request,
               SessionTable* table) {
  if (!request.credential.empty()) table->End(request.credential);
  return ToPage(std::string(SessionCookieName(config.secure_cookie)) +
                "=; Max-Age=0" + CookieAttributes(config.secure_cookie));
}

int64_t RefusalClock::FloorMs() const {
  int64_t slowest = 0;
  for (int64_t ms : recent_) slowest = std::max(slowest, ms);
  return std::max(min_ms_, slowest + slowest / 4);
}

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
  next_ = (next_ + 1) % kKept;
}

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
    quarn::UniqueFd reply;
    Message out;
  };
  std::vector<Held> held;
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
    for (const Held& h : held) wake = std::min(wake, h.release_ms);
    Message message;
    quarn::UniqueFd reply;
    quarn_ipc::Status status = quarn_ipc::ReceiveCall(
        queue, &message, &reply,
        quarn_ipc::Deadline::In(
            static_cast<int>(std::max<int64_t>(0, wake - quarn::NowMs()))));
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
    if (outcome.checked) clock.Observe(outcome.checked_ms);
    Message out;
    if (!quarn_ipc::EncodeAnswer(std::move(answer), message.id, &out,
                                 quarn_ipc::Answerer::kLogin)) {
      continue;
    }
    // A refusal goes no sooner than any check of a known account takes,
    // so that it does not tell whether the account exists.
    const int64_t release = came + clock.FloorMs();
    if (outcome.refused && release > quarn::NowMs()) {
      held.push_back({release, std::move(reply), std::move(out)});
      continue;
    }
    quarn_ipc::Send(reply.get(), out, quarn_ipc::Deadline::In(5000));
  }
}

bool SpawnLoginProcess(const LoginConfig& config, const SessionTable& table,
                       int queue, pid_t* pid, std::string* error) {
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    *error = std::string("cannot start the login process: ") + strerror(errno);
    return false;
  }
  if (child == 0) {
    prctl(PR_SET_NAME, "webapi-login");
    // It holds passwords while it checks them, as root: no core file of it
    // is ever written, and nothing may attach to it or read its memory
    // through /proc.
    struct rlimit no_core = {0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0 ||
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
      _exit(1);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the parent's but the queue, the table and the streams.
    if (dup2(queue, 3) != 3 || dup2(table.table_fd(), 4) != 4 ||
        dup2(table.activity_fd(), 5) != 5) {
      _exit(1);
    }
    close_range(6, ~0U, 0);
    std::string open_error;
    std::unique_ptr<SessionTable> own =
        SessionTable::Open(4, 5, true, &open_error);
    if (own == nullptr) {
      quarn::LogLine(quarn::LogLevel::kError, open_error);
      _exit(1);
    }
    // The table holds copies of its own.
    close(4);
    close(5);
    _exit(RunLoginProcess(config, own.get(), 3));
  }
  *pid = child;
  return true;
}

}  // namespace quarn_login
