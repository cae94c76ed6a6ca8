#include "host/decoder/pool.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "host/base/accounts.h"
#include "host/base/log.h"
#include "host/base/process_kinds.h"
#include "host/base/programs.h"
#include "host/ipc/decode.h"
#include "host/ipc/message.h"

namespace quarn_decoder {
namespace {

constexpr char kProgramName[] = "thumbnailer";
// How long a decoder may take to start its image library and lock down.
constexpr int kStartTimeoutMs = 30000;
// How long decoders get to leave once their queue closes.
constexpr int kStopGraceMs = 2000;
// On need: a request still waiting this long after it was first seen,
// although a decoder runs, finds them all busy, and another one starts. A
// free decoder takes a request within microseconds.
constexpr int64_t kBusyAfterMs = 50;
// The most waiting requests one Tend answers for when none can start.
constexpr int kMaxFailedAtOnce = 256;

std::string Describe(int status) {
  if (WIFSIGNALED(status)) {
    return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  }
  switch (WEXITSTATUS(status)) {
    case quarn_ipc::kDecoderExitCannotStart:
      return "could not start";
    case quarn_ipc::kDecoderExitTimedOut:
      return "ran past a decode's time budget";
    default:
      return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
}

// What a starting decoder's readiness pipe tells so far.
enum class Word { kPending, kReady, kFailed };

// Reads what a starting decoder said before it closed its end, waiting at
// most `wait_ms` (-1: until it does): exactly kReady, or why it could not
// start (nothing at all: it died).
Word ReadWord(int fd, std::string* said, int wait_ms, std::string* error) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Word::kPending;
    char buffer[512];
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    said->append(buffer, static_cast<size_t>(got));
  }
  if (*said == quarn_ipc::kDecoderReadyWord) return Word::kReady;
  while (!said->empty() && said->back() == '\n') said->pop_back();
  *error = said->empty() ? "a decoder died while starting" : *said;
  return Word::kFailed;
}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace

bool LookUpDecoderAccount(const std::string& name, Account* account,
                          std::string* error) {
  const std::string candidate = name.empty() ? kDefaultDecoderUser : name;
  errno = 0;
  struct passwd* pw = getpwnam(candidate.c_str());
  if (pw == nullptr) {
    *error = name.empty() ? std::string("no account ") + kDefaultDecoderUser +
                                " for the decoders: " + quarn::kMakeAccountsHint
                          : "no such decoder account: " + name;
    return false;
  }
  if (pw->pw_uid == 0 || pw->pw_gid == 0) {
    *error = "the decoder account " + candidate + " is root";
    return false;
  }
  // Never an account another kind of process (or other software) runs as.
  bool shared = candidate == "nobody" || pw->pw_uid == 65534;
  for (const quarn::ServiceAccount& other : quarn::ServiceAccounts()) {
    shared |= candidate != quarn::kDecoderAccount && candidate == other.name;
  }
  if (shared) {
    *error = "the decoder account " + candidate +
             " is shared (nobody, or another kind of process's)";
    return false;
  }
  account->name = candidate;
  account->uid = pw->pw_uid;
  account->gid = pw->pw_gid;
  return true;
}

std::string WarmKindOfName(const std::string& name) {
  const std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) {
    return "";
  }
  std::string suffix = name.substr(dot + 1);
  for (char& c : suffix) c = static_cast<char>(tolower(c));
  static const struct {
    const char* suffix;
    const char* kind;
  } kSuffixes[] = {
      {"jpg", "jpeg"},  {"jpeg", "jpeg"}, {"jpe", "jpeg"},  {"png", "png"},
      {"gif", "gif"},   {"webp", "webp"}, {"tif", "tiff"},  {"tiff", "tiff"},
      {"heic", "heif"}, {"heif", "heif"}, {"avif", "heif"}, {"jxl", "jxl"},
      {"svg", "svg"},   {"pdf", "pdf"},
  };
  for (const auto& known : kSuffixes) {
    if (suffix == known.suffix) return known.kind;
  }
  return "";
}

std::string ThumbnailerBesideProgram() {
  return quarn::HostProgram(kProgramName);
}

std::unique_ptr<DecoderPool> DecoderPool::Create(const PoolOptions& options,
                                                 std::string* error) {
  std::unique_ptr<DecoderPool> pool(new DecoderPool);
  pool->options_ = options;
  if (pool->options_.program.empty()) {
    pool->options_.program = ThumbnailerBesideProgram();
  }
  if (access(pool->options_.program.c_str(), X_OK) != 0) {
    *error = "no decoder program at " + pool->options_.program;
    return nullptr;
  }
  // Unprivileged, decoders keep the starter's account: no lookup needed.
  if (geteuid() == 0 || getuid() == 0) {
    Account account;
    if (!LookUpDecoderAccount(options.user, &account, error)) return nullptr;
    if (static_cast<int64_t>(account.uid) == options.login_uid) {
      *error = "the decoder account " + account.name +
               " is the login user's: name another with --decoder-user";
      return nullptr;
    }
    pool->account_ = account.name;
    pool->uid_ = account.uid;
    pool->gid_ = account.gid;
  }
  if (!quarn_ipc::MakeSocketPair(&pool->client_end_, &pool->decoder_end_)) {
    *error = std::string("cannot make the decoders' queue: ") + strerror(errno);
    return nullptr;
  }
  return pool;
}

DecoderPool::~DecoderPool() { Stop(); }

pid_t DecoderPool::Spawn(int ready_fd, std::string* error) {
  // Everything the child needs is made before the fork.
  const int queue_fd = decoder_end_.get();
  std::vector<std::string> args = {kProgramName, "--queue-fd",
                                   std::to_string(queue_fd), "--parent",
                                   std::to_string(getpid())};
  if (ready_fd >= 0) {
    args.insert(args.end(), {"--ready-fd", std::to_string(ready_fd)});
  }
  if (options_.text) args.push_back("--text");
  if (!options_.warm.empty()) {
    args.insert(args.end(), {"--warm", options_.warm});
  }
  if (options_.on_need && options_.idle_ms > 0) {
    args.insert(args.end(), {"--idle-exit", std::to_string(options_.idle_ms)});
  }
  if (uid_ != 0) {
    args.insert(args.end(),
                {"--uid", std::to_string(uid_), "--gid", std::to_string(gid_)});
  }
  if (options_.address_space > 0) {
    args.insert(args.end(),
                {"--address-space", std::to_string(options_.address_space)});
  } else {
    args.insert(args.end(), {"--address-space-beyond-start",
                             std::to_string(options_.decode_memory +
                                            kAddressSpaceReserve)});
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  // Libraries that start threads of their own start one, and every thread
  // shares one malloc arena: each arena reserves 64 MiB of address space,
  // which the address-space limit would soon run out of.
  std::vector<std::string> env = {"OMP_NUM_THREADS=1", "MALLOC_ARENA_MAX=1"};
  // Warmed for a kind the image library reads without its optional
  // modules (HEIF, JPEG XL, PDF), the decoder loads none: they are a good
  // part of its start. It looks for them beneath $VIPSHOME, which names no
  // folder here.
  const bool lean = options_.warm == "jpeg" || options_.warm == "png" ||
                    options_.warm == "gif" || options_.warm == "webp" ||
                    options_.warm == "tiff";
  if (lean) env.push_back("VIPSHOME=/dev/null");
  // Of the starter's own, only what its row takes, these three as set here.
  for (std::string& item : quarn::KindEnvironment(
           *quarn::FindProcessKind("thumbnailer"), environ)) {
    if (item.rfind("OMP_NUM_THREADS=", 0) != 0 &&
        item.rfind("MALLOC_ARENA_MAX=", 0) != 0 &&
        (!lean || item.rfind("VIPSHOME=", 0) != 0)) {
      env.push_back(std::move(item));
    }
  }
  std::vector<char*> envp;
  for (std::string& item : env) envp.push_back(&item[0]);
  envp.push_back(nullptr);
  const char* program = options_.program.c_str();

  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start a decoder: ") + strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // The starter may be in the middle of a request, acting as the login
    // user with root kept as its real id: take root back for the decoder
    // to give up for good.
    if (getuid() == 0 && geteuid() != 0) {
      if (seteuid(0) != 0 || setegid(0) != 0)
        _exit(quarn_ipc::kDecoderExitCannotStart);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGALRM}) {
      signal(sig, SIG_DFL);
    }
    // Only these two descriptors cross the exec.
    fcntl(queue_fd, F_SETFD, 0);
    if (ready_fd >= 0) fcntl(ready_fd, F_SETFD, 0);
    execve(program, argv.data(), envp.data());
    if (ready_fd >= 0) {
      const char kMessage[] = "cannot run the decoder program";
      ssize_t ignored = write(ready_fd, kMessage, sizeof(kMessage) - 1);
      (void)ignored;
    }
    _exit(quarn_ipc::kDecoderExitCannotStart);
  }
  running_[pid] = time(nullptr);
  return pid;
}

bool DecoderPool::SpawnStarting(std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot start a decoder: ") + strerror(errno);
    return false;
  }
  quarn::UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = Spawn(write_end.get(), error);
  if (pid < 0) return false;
  Starting starting;
  starting.pid = pid;
  starting.word = std::move(read_end);
  starting.since_ms = NowMs();
  starting_.push_back(std::move(starting));
  return true;
}

bool DecoderPool::Start(std::string* error) {
  return Launch(error) && AwaitStarted(error);
}

bool DecoderPool::Launch(std::string* error) {
  stopped_ = false;
  for (int i = 0; i < options_.decoders; ++i) {
    if (!SpawnStarting(error)) {
      Stop();
      return false;
    }
  }
  return true;
}

bool DecoderPool::AwaitStarted(std::string* error) {
  // They start side by side; each says whether it made it.
  for (Starting& starting : starting_) {
    const int64_t left = kStartTimeoutMs - (NowMs() - starting.since_ms);
    Word word = ReadWord(starting.word.get(), &starting.said,
                         static_cast<int>(std::max<int64_t>(left, 0)), error);
    if (word == Word::kReady) continue;
    if (word == Word::kPending) *error = "a decoder did not start in time";
    Stop();
    return false;
  }
  starting_.clear();
  return true;
}

int DecoderPool::NeedFd() const {
  if (!options_.on_need || stopped_ || !decoder_end_.valid()) return -1;
  // While some start, the first one's word; the queue is looked at on the
  // timeout (NeedTimeoutMs) so that more can start beside them.
  if (!starting_.empty()) return starting_.front().word.get();
  const bool can_start =
      static_cast<int>(running_.size()) < options_.decoders &&
      time(nullptr) - last_failed_start_ >= 1;
  // With none running, a waiting request is started for or failed at
  // once; with some running, more may start (after a moment).
  if (!running_.empty() && (!can_start || waiting_since_ms_ != 0)) return -1;
  return decoder_end_.get();
}

int DecoderPool::NeedTimeoutMs() const {
  if (!options_.on_need || stopped_) return -1;
  int64_t timeout = -1;
  const auto sooner = [&timeout](int64_t ms) {
    ms = std::max<int64_t>(0, ms);
    if (timeout < 0 || ms < timeout) timeout = ms;
  };
  for (const Starting& starting : starting_) {
    sooner(kStartTimeoutMs - (NowMs() - starting.since_ms));
  }
  if (!starting_.empty() &&
      static_cast<int>(running_.size()) < options_.decoders) {
    sooner(kBusyAfterMs);  // the queue may grow past those starting
  }
  if (waiting_since_ms_ != 0) {
    sooner(kBusyAfterMs - (NowMs() - waiting_since_ms_));
  }
  return static_cast<int>(timeout);
}

int DecoderPool::RequestsWaiting() const {
  if (!RequestWaiting()) return 0;
  // The queue is a SOCK_SEQPACKET socket: SIOCINQ counts the bytes of
  // every request in it, and requests are of nearly one size, so the bytes
  // over the first one's size tell about how many wait.
  int queued_bytes = 0;
  if (ioctl(decoder_end_.get(), SIOCINQ, &queued_bytes) != 0) return 1;
  char byte;
  const ssize_t first =
      recv(decoder_end_.get(), &byte, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (first <= 0 || queued_bytes <= first) return 1;
  return static_cast<int>(queued_bytes / first);
}

bool DecoderPool::StartMore(int count) {
  for (int i = 0; i < count; ++i) {
    std::string error;
    if (!SpawnStarting(&error)) {
      Report(error);
      last_failed_start_ = time(nullptr);
      return i > 0;
    }
  }
  return true;
}

void DecoderPool::Tend() {
  if (!options_.on_need || stopped_ || !decoder_end_.valid()) return;
  // The words of those starting: each is ready, failed or still to come.
  for (size_t i = 0; i < starting_.size();) {
    Starting& starting = starting_[i];
    std::string error;
    Word word = ReadWord(starting.word.get(), &starting.said, 0, &error);
    if (word == Word::kPending &&
        NowMs() - starting.since_ms >= kStartTimeoutMs) {
      kill(starting.pid, SIGKILL);  // reaped as any decoder that ends
      word = Word::kFailed;
      error = "a decoder did not start in time";
    }
    if (word == Word::kPending) {
      ++i;
      continue;
    }
    if (word == Word::kFailed) {
      Report("a decoder could not start: " + error);
      last_failed_start_ = time(nullptr);
    }
    starting_.erase(starting_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const int waiting = RequestsWaiting();
  if (waiting == 0) {
    waiting_since_ms_ = 0;
    return;
  }
  const int room = options_.decoders - static_cast<int>(running_.size());
  const bool can_start = room > 0 && time(nullptr) - last_failed_start_ >= 1;
  if (running_.empty()) {
    // As many as wait, at once: a cold grid is bound by decoding alone.
    if (!can_start || !StartMore(std::min(room, waiting))) {
      // No decoder can be had now: the callers hear it at once.
      FailWaiting();
    }
    return;
  }
  if (!can_start) return;  // the running ones take them in turn
  // Those starting will each take one; a request beyond them that is still
  // there a moment later finds every running decoder busy.
  const int beyond = waiting - static_cast<int>(starting_.size());
  if (beyond <= 0) return;
  const int64_t now = NowMs();
  if (waiting_since_ms_ == 0) {
    waiting_since_ms_ = now;
    return;
  }
  if (now - waiting_since_ms_ < kBusyAfterMs) return;
  waiting_since_ms_ = 0;
  StartMore(std::min(room, beyond));
}

bool DecoderPool::RequestWaiting() const {
  struct pollfd p = {decoder_end_.get(), POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void DecoderPool::FailWaiting() {
  for (int i = 0; i < kMaxFailedAtOnce && RequestWaiting(); ++i) {
    quarn_ipc::Message dropped;  // its descriptors close with it
    if (quarn_ipc::Receive(decoder_end_.get(), &dropped,
                           quarn_ipc::Deadline::In(0)) !=
        quarn_ipc::Status::kOk) {
      break;
    }
  }
}

void DecoderPool::Report(const std::string& line) const {
  QUARN_SYSTEM_LOG(kError) << line;
  if (options_.stderr_lines) quarn::Log() << line;
}

bool DecoderPool::OnChildEnded(pid_t pid, int status) {
  auto found = running_.find(pid);
  if (found == running_.end()) return false;
  running_.erase(found);
  if (stopped_) return true;
  // Left after its idle time: nothing to tell, nor to replace now.
  if (WIFEXITED(status) && WEXITSTATUS(status) == quarn_ipc::kDecoderExitIdle)
    return true;
  Report("decoder " + std::to_string(pid) + " " + Describe(status) +
         (options_.on_need ? "; another starts when one is needed"
                           : "; replacing it"));
  if (WIFEXITED(status) &&
      WEXITSTATUS(status) == quarn_ipc::kDecoderExitCannotStart) {
    last_failed_start_ = time(nullptr);
  }
  Replenish();
  return true;
}

void DecoderPool::Replenish() {
  if (stopped_ || !decoder_end_.valid() || options_.on_need) return;
  while (static_cast<int>(running_.size()) < options_.decoders &&
         time(nullptr) - last_failed_start_ >= 1) {
    std::string error;
    if (Spawn(-1, &error) < 0) {
      Report(error);
      last_failed_start_ = time(nullptr);
      return;
    }
  }
}

void DecoderPool::ForgetInChild() {
  decoder_end_.Reset();
  running_.clear();
  starting_.clear();
  stopped_ = true;
}

void DecoderPool::Stop() {
  if (stopped_ && running_.empty()) return;
  stopped_ = true;
  // Without the queue's other end each decoder's next read ends its loop;
  // one still starting has read nothing and need not finish.
  for (const Starting& starting : starting_) kill(starting.pid, SIGKILL);
  starting_.clear();
  waiting_since_ms_ = 0;
  client_end_.Reset();
  decoder_end_.Reset();
  quarn_ipc::Deadline grace = quarn_ipc::Deadline::In(kStopGraceMs);
  while (!running_.empty() && !grace.Passed()) {
    for (auto it = running_.begin(); it != running_.end();) {
      int status;
      pid_t got = waitpid(it->first, &status, WNOHANG);
      it = got == it->first || (got < 0 && errno == ECHILD) ? running_.erase(it)
                                                            : std::next(it);
    }
    if (!running_.empty()) {
      struct timespec pause = {0, 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  for (const auto& decoder : running_) kill(decoder.first, SIGKILL);
  for (const auto& decoder : running_) {
    while (waitpid(decoder.first, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  running_.clear();
}

std::vector<pid_t> DecoderPool::pids() const {
  std::vector<pid_t> pids;
  for (const auto& decoder : running_) pids.push_back(decoder.first);
  return pids;
}

}  // namespace quarn_decoder
