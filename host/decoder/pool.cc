#include "host/decoder/pool.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <iostream>

#include "host/base/accounts.h"
#include "host/ipc/message.h"
#include "host/thumbnailer/loop.h"

namespace quarn_decoder {
namespace {

constexpr char kProgramName[] = "thumbnailer";
// How long a decoder may take to start its image library and lock down.
constexpr int kStartTimeoutMs = 30000;
// How long decoders get to leave once their queue closes.
constexpr int kStopGraceMs = 2000;

std::string Describe(int status) {
  if (WIFSIGNALED(status)) {
    return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  }
  switch (WEXITSTATUS(status)) {
    case kExitCannotStart:
      return "could not start";
    case kExitTimedOut:
      return "ran past a decode's time budget";
    default:
      return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
}

// Reads what a starting decoder said before it closed its end: exactly
// kReady, or why it could not start (nothing at all: it died).
bool AwaitReady(int fd, std::string* error) {
  std::string said;
  quarn_ipc::Deadline deadline = quarn_ipc::Deadline::In(kStartTimeoutMs);
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, deadline.PollTimeout());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "a decoder did not start in time";
      return false;
    }
    char buffer[512];
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    said.append(buffer, static_cast<size_t>(got));
  }
  if (said == kReadyWord) return true;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  *error = said.empty() ? "a decoder died while starting" : said;
  return false;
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
  for (const quarn::ServiceAccount& other : quarn::kServiceAccounts) {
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

std::string ThumbnailerBesideProgram() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return kProgramName;
  std::string self(buffer, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + kProgramName;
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
  for (char** item = environ; *item != nullptr; ++item) {
    if (strncmp(*item, "OMP_NUM_THREADS=", 16) != 0 &&
        strncmp(*item, "MALLOC_ARENA_MAX=", 17) != 0) {
      env.emplace_back(*item);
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
      if (seteuid(0) != 0 || setegid(0) != 0) _exit(kExitCannotStart);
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
    _exit(kExitCannotStart);
  }
  running_[pid] = time(nullptr);
  return pid;
}

bool DecoderPool::Start(std::string* error) {
  stopped_ = false;
  std::vector<quarn::UniqueFd> waits;
  for (int i = 0; i < options_.decoders; ++i) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      *error = std::string("cannot start a decoder: ") + strerror(errno);
      return false;
    }
    quarn::UniqueFd read_end(fds[0]), write_end(fds[1]);
    if (Spawn(write_end.get(), error) < 0) return false;
    waits.push_back(std::move(read_end));
  }
  // They start side by side; each says whether it made it.
  for (quarn::UniqueFd& wait : waits) {
    if (!AwaitReady(wait.get(), error)) {
      Stop();
      return false;
    }
  }
  return true;
}

bool DecoderPool::OnChildEnded(pid_t pid, int status) {
  auto found = running_.find(pid);
  if (found == running_.end()) return false;
  running_.erase(found);
  if (stopped_) return true;
  syslog(LOG_ERR, "decoder %d %s; replacing it", static_cast<int>(pid),
         Describe(status).c_str());
  if (!options_.stderr_prefix.empty()) {
    std::cerr << options_.stderr_prefix << "decoder " << pid << " "
              << Describe(status) << "; replacing it\n";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kExitCannotStart) {
    last_failed_start_ = time(nullptr);
  }
  Replenish();
  return true;
}

void DecoderPool::Replenish() {
  if (stopped_ || !decoder_end_.valid()) return;
  while (static_cast<int>(running_.size()) < options_.decoders &&
         time(nullptr) - last_failed_start_ >= 1) {
    std::string error;
    if (Spawn(-1, &error) < 0) {
      syslog(LOG_ERR, "%s", error.c_str());
      if (!options_.stderr_prefix.empty()) {
        std::cerr << options_.stderr_prefix << error << "\n";
      }
      last_failed_start_ = time(nullptr);
      return;
    }
  }
}

void DecoderPool::ForgetInChild() {
  decoder_end_.Reset();
  running_.clear();
  stopped_ = true;
}

void DecoderPool::Stop() {
  if (stopped_ && running_.empty()) return;
  stopped_ = true;
  // Without the queue's other end each decoder's next read ends its loop.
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
      struct timespec pause = {0, 5 * 1000 * 1000};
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
