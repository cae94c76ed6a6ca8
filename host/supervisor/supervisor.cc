#include "host/supervisor/supervisor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <utility>

#include "host/base/accounts.h"
#include "host/base/clock.h"
#include "host/base/inherited_fds.h"
#include "host/base/log.h"
#include "host/base/programs.h"
#include "host/cache/key.h"
#include "host/cache/options.h"
#include "host/cache/process.h"
#include "host/cache/protocol.h"
#include "host/front/front_settings.h"
#include "host/ipc/control.h"
#include "host/ipc/message.h"
#include "host/ipc/table.h"
#include "host/lockdown/identity.h"
#include "host/metrics/server.h"
#include "host/supervisor/exec_kind.h"
#include "host/supervisor/log_writer.h"
#include "host/worker/handover.h"
#include "qeld/host.h"

namespace quarn_supervisor {
namespace {

// Marks a front's exit status among those Reap collects (statuses fit in
// 16 bits).
constexpr int kWasFront = 1 << 30;

std::string Describe(int status) {
  if (WIFSIGNALED(status)) {
    return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  }
  int code = WEXITSTATUS(status);
  if (code == quarn_worker::kWorkerIdentityLost) return "lost its identity";
  if (code == quarn_worker::kWorkerQueueGone) return "lost its queue";
  if (code == quarn_worker::kWorkerCannotStart) {
    return "could not load the module";
  }
  return "exited with status " + std::to_string(code);
}

// Loads the module in a child that then exits, so that a module that does
// not load is reported before anything else starts, without the
// supervisor mapping module code its workers would inherit.
bool ProbeModule(const std::string& path, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return true;  // the workers will tell
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return true;
  }
  if (pid == 0) {
    close(fds[0]);
    std::string said;
    if (QELD::Module::Open(path, &said) == nullptr) {
      said = "cannot load the module: " + said;
      ssize_t ignored = write(fds[1], said.data(), said.size());
      (void)ignored;
    }
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  char buffer[512];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (said.empty()) return true;
  *error = said;
  return false;
}

using quarn::NowMs;

// How often the children's states are read for CheckLiveness: on a timer,
// not on every wake-up (each request's post-action child that ends is one).
constexpr int64_t kLivenessScanMs = 500;
// How long a child may stay stopped, and how often and how patiently the
// keeper is asked.
constexpr int64_t kStoppedDeadlineMs = 3000;
constexpr int64_t kKeeperCheckMs = 5000;
constexpr int64_t kKeeperAnswerMs = 2000;
constexpr time_t kKeeperInUseRetrySeconds = 30;
// How long a worker may take to load the module.
constexpr int64_t kWorkerReadyMs = 30000;
// How much longer than --worker-timeout a worker may hold one request.
constexpr int64_t kWorkerBusyGraceMs = 5000;
// How long the start waits for the fronts to serve.
constexpr int64_t kFrontServingMs = 5000;

// Stopped by a signal (SIGSTOP, SIGTSTP) or a tracer, from /proc.
bool Stopped(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  const size_t end = text.rfind(") ");
  if (end == std::string::npos || end + 2 >= text.size()) return false;
  return text[end + 2] == 'T' || text[end + 2] == 't';
}

// Sends the keeper a lookup of a key no picture has; any answer will do.
// `reply` stays invalid while the queue has no room (tried again on the
// next round).
bool SendKeeperProbe(int queue, quarn::UniqueFd* reply) {
  quarn_cache::Key key;
  key.edge = 1;  // never asked for by a thumbnail
  quarn_cache::LookupRequest request;
  request.key = quarn_cache::KeyText(key);
  request.wait_ms = 0;
  quarn_ipc::Message message;
  quarn_cache::EncodeLookup(request, &message);
  message.id = 1;
  quarn::UniqueFd theirs;
  if (!quarn_ipc::MakeSocketPair(reply, &theirs)) return false;
  message.fds.push_back(std::move(theirs));
  if (quarn_ipc::Send(queue, message, quarn_ipc::Deadline::In(0)) !=
      quarn_ipc::Status::kOk) {
    reply->Reset();
    return false;
  }
  return true;
}

// Whether the probe on `reply` has its answer yet: 1 answered, 0 not yet,
// -1 refused or cut off. The lease an answer may carry is given up without
// waiting for the keeper to confirm.
int KeeperProbeAnswer(int queue, int reply) {
  struct pollfd p = {reply, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  quarn_ipc::Message answer;
  if (quarn_ipc::ReceiveExpect(reply, quarn_ipc::Type::kCacheLookupReply,
                               &answer, quarn_ipc::Deadline::In(0)) !=
          quarn_ipc::Status::kOk ||
      answer.id != 1) {
    return -1;
  }
  quarn_cache::LookupReply lookup;
  if (quarn_cache::DecodeLookupReply(answer, 1 << 20, &lookup) &&
      lookup.result == quarn_cache::LookupResult::kDecode) {
    quarn_cache::Key key;
    key.edge = 1;
    quarn_cache::StoreRequest abandon;
    abandon.key = quarn_cache::KeyText(key);
    abandon.outcome = quarn_cache::StoreOutcome::kAbandon;
    quarn_ipc::Message message;
    quarn::UniqueFd mine, theirs;
    if (quarn_cache::EncodeStore(abandon, &message) &&
        quarn_ipc::MakeSocketPair(&mine, &theirs)) {
      message.id = 1;
      message.fds.push_back(std::move(theirs));
      quarn_ipc::Send(queue, message, quarn_ipc::Deadline::In(0));
    }
  }
  return 1;
}

}  // namespace

Supervisor::Supervisor(ServeSetup setup) : setup_(std::move(setup)) {
  // Orphaned grandchildren (the module's post-action children) come to us,
  // and are reaped, rather than to whatever init this machine runs.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  sigaddset(&signals_, SIGUSR1);
  sigaddset(&signals_, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals_, &old_mask_);
  self_ = getpid();
  setup_.worker.supervisor = self_;
  const struct {
    TendedKind which;
    const char* kind;
    const char* said;
    const char* then;
  } tended[] = {
      {kLogWriter, "webapi-log", "the access log's writer",
       "it is started again"},
      {kMetrics, "webapi-metrics", "the metrics process",
       "it is started again"},
      {kKeeper, "webapi-cache", "the thumbnail cache keeper",
       "another one takes over (thumbnails are decoded meanwhile)"},
      {kIndexer, "webapi-index", "the indexer", "another one takes over"},
      {kLogin, "webapi-login", "the login process", "it is started again"},
  };
  for (const auto& one : tended) {
    tended_[one.which].row = quarn::FindProcessKind(one.kind);
    tended_[one.which].said = one.said;
    tended_[one.which].then = one.then;
  }
  if (setup_.worker_program.empty()) {
    setup_.worker_program = quarn_worker::WorkerBesideProgram();
  }
}

// The signals stay blocked: a second SIGTERM during the stop must not end
// the process before it returns.
Supervisor::~Supervisor() { StopAll(); }

bool Supervisor::Start(std::string* error) {
  if (!CheckPrograms(error) || !StartAside(error) || !StartBackends(error) ||
      !MakeSessionTable(error)) {
    return false;
  }
  // From here on a stage that fails stops what the others started.
  if (!StartWorkers(error) || !StartLoginStage(error) || !StartFronts(error)) {
    StopAll();
    return false;
  }
  // What ends from now on is replaced by its row's policy.
  tended_[kLogWriter].wanted = !setup_.access_log.empty();
  tended_[kMetrics].wanted = setup_.metrics_listen_fd >= 0;
  tended_[kKeeper].wanted = keeper_server_.valid();
  tended_[kIndexer].wanted = index_server_.valid();
  tended_[kLogin].wanted = setup_.sign_in;
  return true;
}

bool Supervisor::CheckPrograms(std::string* error) {
  // What can be checked before anything starts.
  if (access(setup_.worker_program.c_str(), X_OK) != 0) {
    *error = "no worker program at " + setup_.worker_program + ": " +
             strerror(errno) + " (it is built and installed beside " +
             "webapi-host)";
    return false;
  }
  // Likewise the programs of the other kinds this server starts.
  std::vector<const char*> programs = {"webapi-front"};
  if (setup_.sign_in) programs.push_back("webapi-login");
  if (setup_.index.enabled) programs.push_back("webapi-index");
  if (!setup_.access_log.empty()) programs.push_back("webapi-log");
  if (setup_.metrics_listen_fd >= 0) programs.push_back("webapi-metrics");
  for (const char* program : programs) {
    const std::string path = quarn::HostProgram(program);
    if (access(path.c_str(), X_OK) != 0) {
      *error = "no program at " + path + ": " + strerror(errno) +
               " (it is built and installed beside webapi-host)";
      return false;
    }
  }
  if (!ProbeModule(setup_.host.module_path, error)) return false;
  // As root, each kind of process has an account of its own; none falls
  // back to nobody, which any other software may run as.
  return geteuid() != 0 ||
         quarn::LookUpServiceAccount(quarn::kFrontAccount, "the fronts",
                                     &front_uid_, &front_gid_, error);
}

bool Supervisor::StartAside(std::string* error) {
  if (!setup_.access_log.empty() && !StartTended(kLogWriter, error)) {
    return false;
  }
  if (setup_.metrics_listen_fd >= 0) {
    int metrics_fd = -1;
    metrics_ = quarn_metrics::CreateTable(&metrics_fd);
    metrics_fd_.Reset(metrics_fd);
    if (metrics_ == nullptr) {
      *error = std::string("cannot map the metrics table: ") + strerror(errno);
      return false;
    }
    UseMetricsSlot(ClaimMetricsSlot(quarn_metrics::kKindSupervisor));
    if (quarn_metrics::g_slot != nullptr) {
      quarn_metrics::g_slot->pid.store(getpid());
    }
    if (!StartTended(kMetrics, error)) return false;
  }
  return true;
}

bool Supervisor::StartBackends(std::string* error) {
  // Room for every worker, those SIGHUP starts beside the old ones and
  // those that ended but are not reaped yet.
  busy_fd_ = quarn_worker::CreateBusyTable(
      static_cast<size_t>(setup_.workers) * 2 + 4, &busy_);
  if (!busy_fd_.valid()) {
    *error =
        std::string("cannot make the workers' busy table: ") + strerror(errno);
    return false;
  }
  if (!quarn_ipc::MakeSocketPair(&queue_front_, &queue_workers_)) {
    *error = std::string("cannot make the request queue: ") + strerror(errno);
    return false;
  }
  // The decoders' queue before the workers, which inherit it; decoders
  // start only once a request waits on it (Run), so nothing waits for
  // them and an idle server holds none.
  setup_.host.decoders.on_demand.login_uid = setup_.worker.uid;
  setup_.host.decoders.on_demand.stderr_lines = true;
  setup_.host.decoders.on_demand.decode_memory = setup_.host.decoders.max_bytes;
  setup_.host.decoders.on_demand.on_need = true;
  decoders_ =
      quarn_decoder::DecoderPool::Create(setup_.host.decoders.on_demand, error);
  if (!decoders_) return false;
  setup_.host.decoders.queue = decoders_->queue();
  // The keeper and the indexer before the workers, which inherit their
  // queues.
  if (setup_.host.cache.enabled && !StartTended(kKeeper, error)) return false;
  // Without its indexer the server still serves; /search then says so.
  std::string index_error;
  if (setup_.index.enabled && !StartTended(kIndexer, &index_error)) {
    quarn::Log() << "search is off: " << index_error;
    index_server_.Reset();
    index_queue_.Reset();
    setup_.worker.index_queue = -1;
  }
  return true;
}

bool Supervisor::MakeSessionTable(std::string* error) {
  // Only now: no decoder, keeper or indexer maps it.
  setup_.sessions = quarn_login::SessionTable::Create(
      setup_.max_sessions, setup_.token_slots, error);
  if (setup_.sessions == nullptr) return false;
  if (!setup_.sessions->ReplaceTokens(setup_.tokens)) {
    *error = "the tokens cannot be kept";
    return false;
  }
  setup_.front.sessions = setup_.sessions.get();
  setup_.worker.sessions = setup_.sessions.get();
  setup_.front.session_idle_ms = setup_.login.session_idle_ms;
  setup_.worker.session_idle_ms = setup_.login.session_idle_ms;
  setup_.front.sign_in = setup_.sign_in;
  setup_.login.secure_cookie = !setup_.front.tls.empty();
  return true;
}

bool Supervisor::StartWorkers(std::string* error) {
  // Started together, then waited for: each execs its program and loads
  // the module meanwhile.
  std::vector<quarn::UniqueFd> ready(static_cast<size_t>(setup_.workers));
  for (quarn::UniqueFd& one : ready) {
    if (!StartWorker(&one, error)) return false;
  }
  for (quarn::UniqueFd& one : ready) {
    std::string said = ReadyMessage(one.get());
    if (!said.empty()) {
      *error = said;
      return false;
    }
  }
  return true;
}

bool Supervisor::StartLoginStage(std::string* error) {
  // The login process last before the fronts, which send it sign-ins.
  if (!setup_.sign_in) return true;
  const std::string& service = setup_.login.pam_service;
  if (quarn_login::PamServiceFile(service).empty()) {
    *error = "no PAM configuration for the service \"" + service +
             "\" in /etc/pam.d: create /etc/pam.d/" + service +
             " (scripts/serve-sample.sh installs one), or name another "
             "service with --pam-service";
    return false;
  }
  if (!quarn_ipc::MakeSocketPair(&login_fronts_, &login_end_)) {
    *error = std::string("cannot make the login queue: ") + strerror(errno);
    return false;
  }
  setup_.front.login_fd = login_fronts_.get();
  return StartTended(kLogin, error);
}

bool Supervisor::StartFronts(std::string* error) {
  for (size_t listen = 0; listen < setup_.listen_fds.size(); ++listen) {
    for (int i = 0; i < setup_.fronts; ++i) {
      if (!StartFront(listen, error)) return false;
    }
  }
  last_front_start_ms_ = NowMs();
  WaitForFronts();
  return true;
}

void Supervisor::WaitForFronts() {
  // Each front execs its program and loads its libraries: a connection
  // right after the start goes to one that serves already, and the first
  // burst would not be spread over them all. One that does not come within
  // the deadline is waited for no longer (it is replaced if it ends).
  const int64_t deadline = NowMs() + kFrontServingMs;
  for (;;) {
    bool all = true;
    for (const auto& front : fronts_) {
      all &= connection_counts_->IsServing(front.second.counts_slot);
    }
    if (all || NowMs() >= deadline) return;
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool Supervisor::StartKeeper(std::string* error) {
  quarn_cache::Options options = setup_.host.cache;
  if (options.dir.empty()) options.dir = quarn_cache::DefaultCacheDir();
  if (options.dir.empty()) {
    quarn::Log() << "no home folder for the thumbnail cache; thumbnails are "
                    "decoded every time";
    return true;
  }
  // Its own account: no login user, and no other kind of process, can
  // read what it keeps.
  options.account = quarn::kCacheAccount;
  uid_t uid = 0;
  gid_t gid = 0;
  if (geteuid() == 0 &&
      !quarn::LookUpServiceAccount(
          options.account, "the thumbnail cache's keeper", &uid, &gid, error)) {
    return false;
  }
  if (!quarn_cache::SpawnKeeper(options, &keeper_queue_, &tended_[kKeeper].pid,
                                error, &keeper_server_, &keeper_reason_)) {
    tended_[kKeeper].pid = 0;
    *error = "the thumbnail cache cannot start: " + *error;
    return false;
  }
  setup_.host.cache_queue = keeper_queue_.get();
  return true;
}

bool Supervisor::StartIndexer(std::string* error) {
  if (!index_server_.valid()) {
    if (setup_.index.dir.empty())
      setup_.index.dir = quarn_index::DefaultIndexDir();
    if (setup_.index.dir.empty()) {
      quarn::Log() << "no home folder for the search index; search is off";
      return true;
    }
    index_uid_ = geteuid();
    index_gid_ = getegid();
    if (index_uid_ == 0 &&
        !quarn_index::LookUpIndexAccount(setup_.index.user, setup_.worker.uid,
                                         decoders_->account(), &index_uid_,
                                         &index_gid_, error)) {
      return false;
    }
    std::string cache = setup_.host.cache.dir.empty()
                            ? quarn_cache::DefaultCacheDir()
                            : setup_.host.cache.dir;
    setup_.index.own_folders.push_back(cache);
    if (!quarn_ipc::MakeSocketPair(&index_queue_, &index_server_)) {
      *error =
          std::string("cannot make the indexer's queue: ") + strerror(errno);
      return false;
    }
    setup_.worker.index_queue = index_queue_.get();
    // Made as the indexer's account: the kernel counts an instance's
    // watches against the account that made it. Without one, each indexer
    // makes its own (and a replacement reads everything again).
    const bool as_other = index_uid_ != geteuid();
    const uid_t self = geteuid();
    if (!as_other || seteuid(index_uid_) == 0) {
      index_events_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (as_other && seteuid(self) != 0) {
        *error = std::string("cannot take back root: ") + strerror(errno);
        return false;
      }
    }
    errno = 0;
    StartTextDecoders();
  }
  setup_.index.events_kept = index_events_used_ && index_events_.valid();
  if (!quarn_index::SpawnIndexer(
          setup_.index, setup_.host.root, index_server_.get(),
          text_decoders_ ? text_decoders_->queue() : -1, index_uid_, index_gid_,
          &tended_[kIndexer].pid, error, index_events_.get())) {
    tended_[kIndexer].pid = 0;
    return false;
  }
  index_events_used_ = true;
  return true;
}

bool Supervisor::StartLogin(std::string* error) {
  std::cout.flush();
  std::cerr.flush();
  return quarn_login::SpawnLoginProcess(setup_.login, *setup_.sessions,
                                        login_end_.get(), &tended_[kLogin].pid,
                                        error);
}

void Supervisor::StartTextDecoders() {
  if (setup_.index.index_jobs <= 0) return;
  quarn_decoder::PoolOptions pool = setup_.host.decoders.on_demand;
  pool.decoders = setup_.index.index_jobs;
  pool.text = true;
  setup_.index.max_read_bytes = setup_.host.decoders.max_bytes;
  setup_.index.max_ms = setup_.host.decoders.max_ms;
  std::string error;
  pool.on_need = true;
  pool.idle_ms = quarn_decoder::kTextDecoderIdleMs;
  text_decoders_ = quarn_decoder::DecoderPool::Create(pool, &error);
  if (!text_decoders_) {
    quarn::Log() << "documents' text is not indexed: " << error;
  }
}

bool Supervisor::StartWorker(quarn::UniqueFd* ready, std::string* error) {
  int fds[2] = {-1, -1};
  if (ready != nullptr && pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot start a worker: ") + strerror(errno);
    return false;
  }
  std::cout.flush();
  std::cerr.flush();
  const int slot = ClaimMetricsSlot(quarn_metrics::kKindWorker);
  // A busy word no worker has (one may be left over when none is free:
  // that worker is then not watched).
  busy_slot_for_child_ = -1;
  for (size_t i = 0; i < busy_.count; ++i) {
    bool taken = false;
    for (const auto& held : busy_slots_) taken |= held.second == i;
    if (!taken) {
      busy_slot_for_child_ = static_cast<int>(i);
      busy_.words[i].store(0);
      break;
    }
  }
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start a worker: ") + strerror(errno);
    if (ready != nullptr) {
      close(fds[0]);
      close(fds[1]);
    }
    ReleaseMetricsSlot(slot);
    return false;
  }
  if (pid == 0) {
    UseMetricsSlot(slot);
    if (ready != nullptr) close(fds[0]);
    RunWorker(fds[1]);
  }
  workers_[pid] = NowMs();
  if (busy_slot_for_child_ >= 0) {
    busy_slots_[pid] = static_cast<size_t>(busy_slot_for_child_);
  }
  SetMetricsSlot(pid, slot);
  if (ready != nullptr) {
    close(fds[1]);
    ready->Reset(fds[0]);
  }
  return true;
}

std::string Supervisor::ReadyMessage(int ready_fd) {
  std::string message;
  char buffer[512];
  const int64_t deadline = NowMs() + kWorkerReadyMs;
  for (;;) {
    struct pollfd p = {ready_fd, POLLIN, 0};
    const int64_t left = deadline - NowMs();
    const int polled = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      return "the worker program " + setup_.worker_program +
             " was not ready within " + std::to_string(kWorkerReadyMs / 1000) +
             " s";
    }
    ssize_t n = read(ready_fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
  }
  if (message == quarn_worker::kWorkerReadyWord) return "";
  if (message.empty()) {
    // It ended (or closed the pipe) before it said a word: a program that
    // exits at once, or one the dynamic loader could not start.
    return "the worker program " + setup_.worker_program +
           " ended before it was ready";
  }
  return message;
}

void Supervisor::RunWorker(int ready_fd) {
  // Named as it will be from its fork on.
  prctl(PR_SET_NAME, quarn_worker::kWorkerProgram);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  // Kept across the exec; the worker checks its parent again after it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != self_) _exit(quarn_worker::kWorkerStopped);
  auto fail = [ready_fd](const std::string& why) {
    if (ready_fd >= 0) {
      ssize_t ignored = write(ready_fd, why.data(), why.size());
      (void)ignored;
    } else {
      quarn::Log() << why;
    }
    _exit(quarn_worker::kWorkerCannotStart);
  };
  std::string error;
  // The worker finds the accounts in the session table but cannot write
  // one: it is handed the read-only descriptor only.
  if (setup_.sessions != nullptr && !setup_.sessions->MakeReadOnly(&error)) {
    fail("worker: " + error);
  }
  // What the worker is handed is all it holds: the exec closes every
  // other descriptor (the fronts' ends, the listening sockets, the
  // stores' ends, the log's pipe), each close-on-exec below.
  quarn_worker::WorkerSetup handed;
  handed.config = setup_.worker;
  handed.config.sessions = nullptr;
  handed.host = setup_.host;
  handed.queue_fd = queue_workers_.get();
  handed.ready_fd = ready_fd;
  if (setup_.sessions != nullptr) {
    handed.sessions_table_fd = setup_.sessions->table_fd();
    handed.sessions_activity_fd = setup_.sessions->activity_fd();
  }
  handed.busy_fd = busy_fd_.get();
  handed.busy_slot = busy_slot_for_child_;
  if (metrics_ != nullptr && quarn_metrics::g_slot != nullptr) {
    handed.metrics_fd = metrics_fd_.get();
    handed.metrics_slot =
        static_cast<int>(quarn_metrics::g_slot - &metrics_->slots[0]);
  }
  quarn::UniqueFd mine, theirs;
  if (!quarn_ipc::MakeSocketPair(&mine, &theirs) ||
      !quarn_worker::SendWorkerSetup(mine.get(), handed, &error)) {
    fail("cannot start a worker: " + (error.empty() ? strerror(errno) : error));
  }
  mine.Reset();
  // The ready pipe stays reachable if the exec fails, whatever descriptor
  // the handover takes.
  const int ready = ready_fd >= 0 ? fcntl(ready_fd, F_DUPFD_CLOEXEC,
                                          quarn_worker::kHandoverFd + 1)
                                  : -1;
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // A kernel (or emulator) without it: those that are open, one by one.
    if (DIR* open_fds = opendir("/proc/self/fd")) {
      while (struct dirent* entry = readdir(open_fds)) {
        const int fd = atoi(entry->d_name);
        if (fd >= 3 && fd != dirfd(open_fds)) {
          fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
      }
      closedir(open_fds);
    }
  }
  if (theirs.get() == quarn_worker::kHandoverFd) {
    fcntl(theirs.get(), F_SETFD, 0);
  } else if (dup2(theirs.get(), quarn_worker::kHandoverFd) < 0) {
    fail(std::string("cannot start a worker: ") + strerror(errno));
  }
  const std::string& program = setup_.worker_program;
  char* const argv[] = {const_cast<char*>(quarn_worker::kWorkerProgram),
                        nullptr};
  std::vector<std::string> env = quarn::KindEnvironment(
      *quarn::FindProcessKind(quarn_worker::kWorkerProgram), environ);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  execve(program.c_str(), argv, envp.data());
  const std::string why =
      "cannot start the worker program " + program + ": " + strerror(errno);
  if (ready >= 0) {
    ssize_t ignored = write(ready, why.data(), why.size());
    (void)ignored;
  } else {
    quarn::Log() << why;
  }
  _exit(quarn_worker::kWorkerCannotStart);
}

bool Supervisor::StartFront(size_t listen, std::string* error) {
  const int slots = static_cast<int>(setup_.listen_fds.size()) * setup_.fronts;
  if (connection_counts_ == nullptr) {
    connection_counts_ = quarn_front::ConnectionCounts::Create(
        slots, setup_.front.limits.max_connections);
    if (connection_counts_ == nullptr) {
      *error =
          std::string("cannot share the connection counts: ") + strerror(errno);
      return false;
    }
  }
  // The first slot no running front has.
  int counts_slot = 0;
  for (; counts_slot < slots; ++counts_slot) {
    bool taken = false;
    for (const auto& front : fronts_) {
      taken |= front.second.counts_slot == counts_slot;
    }
    if (!taken) break;
  }
  if (counts_slot == slots) {
    *error = "cannot start the front: every slot is taken";
    return false;
  }
  connection_counts_->Open(counts_slot);
  setup_.front.counts = connection_counts_.get();
  setup_.front.counts_slot = counts_slot;
  quarn::UniqueFd mine, theirs;
  if (!quarn_ipc::MakeSocketPair(&mine, &theirs)) {
    *error = std::string("cannot start the front: ") + strerror(errno);
    return false;
  }
  const int metrics_slot = ClaimMetricsSlot(quarn_metrics::kKindFront);
  quarn_front::FrontExtras extras;
  extras.metrics_slot = metrics_slot;
  extras.stop_grace_ms = kStopGraceMs - 500;
  quarn::UniqueFd settings;
  if (!quarn_front::WriteFrontSettings(setup_.front, extras, &settings,
                                       error)) {
    ReleaseMetricsSlot(metrics_slot);
    return false;
  }
  const std::string parent = "--parent=" + std::to_string(self_);
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start the front: ") + strerror(errno);
    ReleaseMetricsSlot(metrics_slot);
    return false;
  }
  if (pid == 0) {
    // It finds secrets in the session table but cannot write one: it is
    // handed the read-only descriptor.
    std::string table_error;
    if (!setup_.sessions->MakeReadOnly(&table_error)) {
      quarn::Log() << "front: " << table_error;
      _exit(1);
    }
    // What it holds is what its row names: no descriptor of the share, no
    // other way to a worker than the queue.
    int listen_fd = setup_.listen_fds[listen];
    int queue_fd = queue_front_.get();
    int control_fd = theirs.get();
    int log_fd = log_write_.valid() ? log_write_.get() : -1;
    int login_fd = setup_.front.login_fd;
    int settings_fd = settings.get();
    int table_fd = setup_.sessions->table_fd();
    int activity_fd = setup_.sessions->activity_fd();
    int counts_fd = connection_counts_->fd();
    int metrics_fd = metrics_ != nullptr ? metrics_fd_.get() : -1;
    ExecKind("webapi-front",
             {&listen_fd, &queue_fd, &control_fd, &log_fd, &login_fd,
              &settings_fd, &table_fd, &activity_fd, &counts_fd, &metrics_fd},
             {parent}, front_uid_, front_gid_);
  }
  SetMetricsSlot(pid, metrics_slot);
  FrontSlot& slot = fronts_[pid];
  slot.listen = listen;
  slot.control = std::move(mine);
  slot.counts_slot = counts_slot;
  return true;
}

int Supervisor::ClaimMetricsSlot(quarn_metrics::Kind kind) {
  return metrics_ != nullptr ? quarn_metrics::ClaimSlot(metrics_, kind) : -1;
}

void Supervisor::ReleaseMetricsSlot(int slot) {
  if (metrics_ != nullptr && slot >= 0) {
    quarn_metrics::ReleaseSlot(metrics_, slot);
  }
}

void Supervisor::UseMetricsSlot(int slot) {
  quarn_metrics::g_slot =
      metrics_ != nullptr && slot >= 0 ? &metrics_->slots[slot] : nullptr;
}

void Supervisor::SetMetricsSlot(pid_t pid, int slot) {
  if (metrics_ == nullptr || slot < 0) return;
  metrics_->slots[slot].pid.store(pid);
  metrics_slots_[pid] = slot;
}

bool Supervisor::StartMetricsServer(std::string* error) {
  // It only reads the table, through a descriptor that cannot write it: a
  // process that faces the network cannot change anyone's counts.
  quarn::UniqueFd to_read(quarn_metrics::ReopenToRead(metrics_fd_.get()));
  if (!to_read.valid()) {
    *error = std::string("cannot hand the metrics process its table: ") +
             strerror(errno);
    return false;
  }
  const int slot = ClaimMetricsSlot(quarn_metrics::kKindOther);
  const std::string parent = "--parent=" + std::to_string(self_);
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = fork();
  if (pid < 0) {
    *error =
        std::string("cannot start the metrics process: ") + strerror(errno);
    ReleaseMetricsSlot(slot);
    return false;
  }
  if (pid == 0) {
    // Its socket and the table, nothing else of ours.
    int listen_fd = setup_.metrics_listen_fd;
    int table_fd = to_read.get();
    ExecKind("webapi-metrics", {&listen_fd, &table_fd}, {parent}, front_uid_,
             front_gid_);
  }
  SetMetricsSlot(pid, slot);
  tended_[kMetrics].pid = pid;
  return true;
}

void Supervisor::RetireNext() {
  if (retiring_ != 0 && workers_.count(retiring_) != 0) return;
  retiring_ = 0;
  while (!to_retire_.empty()) {
    const pid_t next = to_retire_.front();
    to_retire_.pop_front();
    if (workers_.count(next) == 0) continue;  // ended meanwhile
    // Its replacement first, and ready, so that as many serve throughout
    // and a new worker program that cannot start (an upgrade gone wrong)
    // leaves the old ones serving; the old one ends after the request it
    // has (a record it took is never dropped).
    std::string error;
    quarn::UniqueFd ready;
    if (StartWorker(&ready, &error)) error = ReadyMessage(ready.get());
    if (!error.empty()) {
      quarn::Log() << "SIGHUP: " << error
                   << "; the workers left are not replaced";
      to_retire_.clear();
      return;
    }
    kill(next, quarn_worker::kWorkerRetireSignal);
    retiring_ = next;
    return;
  }
}

void Supervisor::Reload() {
  quarn_ipc::Reload reload;
  reload.token = setup_.front.token;
  reload.cert_pem = setup_.front.tls.cert;
  reload.key_pem = setup_.front.tls.key;
  std::string error;
  if (setup_.reload && !setup_.reload(&reload, &error)) {
    quarn::Log() << "SIGHUP: " << error
                 << "; the token and the certificate stay as they were";
    return;
  }
  std::vector<std::pair<std::string, std::string>> tokens;
  if (setup_.sessions != nullptr && setup_.reload_tokens &&
      setup_.reload_tokens(&tokens, &error) &&
      !setup_.sessions->ReplaceTokens(tokens)) {
    quarn::Log()
        << "SIGHUP: more tokens than a reload may add; restart to take them";
    return;
  }
  // A front started from now on starts with them.
  setup_.front.token = reload.token;
  setup_.front.tls.cert = reload.cert_pem;
  setup_.front.tls.key = reload.key_pem;
  quarn_ipc::Message message;
  if (!quarn_ipc::EncodeReload(reload, &message)) {
    quarn::Log() << "SIGHUP: the certificate is too large to hand on";
    return;
  }
  for (auto& front : fronts_) {
    if (quarn_ipc::Send(front.second.control.get(), message,
                        quarn_ipc::Deadline::In(1000)) !=
        quarn_ipc::Status::kOk) {
      quarn::Log() << "SIGHUP: the front " << front.first
                   << " did not take the reload";
    }
  }
  quarn::Log() << "SIGHUP: the token"
               << (setup_.front.tls.empty() ? "" : " and the certificate")
               << " read again";
}

bool Supervisor::OpenAccessLog(quarn::UniqueFd* file, std::string* error) {
  if (setup_.access_log == "-") {
    file->Reset(dup(STDOUT_FILENO));
  } else {
    file->Reset(open(setup_.access_log.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  }
  if (!file->valid()) {
    *error = "cannot open --access-log " + setup_.access_log + ": " +
             strerror(errno);
    return false;
  }
  return true;
}

bool Supervisor::StartLogWriter(std::string* error) {
  quarn::UniqueFd file;
  if (!OpenAccessLog(&file, error)) return false;
  if (!log_read_.valid()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      *error =
          std::string("cannot make the access log's pipe: ") + strerror(errno);
      return false;
    }
    log_read_.Reset(fds[0]);
    log_write_.Reset(fds[1]);
    // The fronts never wait for the writer: a full pipe drops a line.
    fcntl(log_write_.get(), F_SETFL, O_NONBLOCK);
    fcntl(log_write_.get(), F_SETPIPE_SZ, kAccessLogPipeBytes);
  }
  quarn::UniqueFd mine, theirs;
  if (!quarn_ipc::MakeSocketPair(&mine, &theirs)) {
    *error =
        std::string("cannot start the access log's writer: ") + strerror(errno);
    return false;
  }
  const std::string parent = "--parent=" + std::to_string(self_);
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = fork();
  if (pid < 0) {
    *error =
        std::string("cannot start the access log's writer: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    // It holds the log, the pipe's read end and its control socket,
    // nothing else of ours.
    int pipe_fd = log_read_.get();
    int control_fd = theirs.get();
    int file_fd = file.get();
    ExecKind("webapi-log", {&pipe_fd, &control_fd, &file_fd}, {parent},
             front_uid_, front_gid_);
  }
  log_control_ = std::move(mine);
  tended_[kLogWriter].pid = pid;
  return true;
}

void Supervisor::ReopenAccessLog() {
  if (setup_.access_log.empty()) return;
  quarn::UniqueFd file;
  std::string error;
  quarn_ipc::Message message;
  if (!OpenAccessLog(&file, &error)) {
    quarn::Log() << "SIGUSR1: " << error
                 << "; the access log goes on into the old file";
    return;
  }
  if (!EncodeLogFile(file.get(), &message) ||
      quarn_ipc::Send(log_control_.get(), message,
                      quarn_ipc::Deadline::In(1000)) !=
          quarn_ipc::Status::kOk) {
    quarn::Log()
        << "SIGUSR1: the access log's writer did not take the new file";
  }
}

bool Supervisor::StartTended(TendedKind which, std::string* error) {
  Tended& tended = tended_[which];
  tended.started_ms = NowMs();
  tended.pause_ms = -1;
  bool started = false;
  switch (which) {
    case kLogWriter:
      started = StartLogWriter(error);
      break;
    case kMetrics:
      started = StartMetricsServer(error);
      break;
    case kKeeper:
      started = StartKeeper(error);
      break;
    case kIndexer:
      started = StartIndexer(error);
      break;
    case kLogin:
      started = StartLogin(error);
      break;
    case kTendedCount:
      break;
  }
  if (!started) tended.pid = 0;
  return started;
}

void Supervisor::TendedEnded(Tended* tended, int status) {
  const int64_t now = NowMs();
  const quarn::RestartPolicy& policy = tended->row->replace;
  const pid_t pid = tended->pid;
  tended->pid = 0;
  tended->ended_ms = now;
  // One that ends soon after its start did not start: the next is started
  // ever more slowly.
  if (policy.quick_end_ms > 0) {
    tended->failures = now - tended->started_ms < policy.quick_end_ms
                           ? std::min(tended->failures + 1, 16)
                           : 0;
  }
  if (tended == &tended_[kKeeper]) {
    KeeperEnded(pid, status);
    return;
  }
  // A process that ended while everything stops is not replaced, and its
  // end (often the same signal that stops the server) is not news.
  if (!stopping_) {
    quarn::Log() << tended->said << " " << pid << " " << Describe(status)
                 << "; " << tended->then;
  }
}

void Supervisor::KeeperEnded(pid_t pid, int status) {
  Tended& keeper = tended_[kKeeper];
  std::string reason;
  char buffer[512];
  for (ssize_t n;
       keeper_reason_.valid() &&
       (n = read(keeper_reason_.get(), buffer, sizeof(buffer))) > 0;) {
    reason.append(buffer, static_cast<size_t>(n));
  }
  keeper_reason_.Reset();
  const bool in_use = WIFEXITED(status) &&
                      WEXITSTATUS(status) == quarn_cache::kKeeperFolderInUse;
  const bool cannot_start =
      WIFEXITED(status) &&
      WEXITSTATUS(status) == quarn_cache::kKeeperCannotStart && !reason.empty();
  if (in_use && !keeper_folder_in_use_) {
    std::string dir = setup_.host.cache.dir;
    if (dir.empty()) dir = quarn_cache::DefaultCacheDir();
    quarn::Log()
        << "the thumbnail cache folder " << dir
        << " is held by another server's keeper: thumbnails are decoded "
           "every time, and the folder is tried again every "
        << kKeeperInUseRetrySeconds
        << " s (--thumbnail-cache gives this server a folder of its own)";
  } else if (cannot_start) {
    // Said once for as long as it fails the same way; tried again ever
    // more slowly.
    if (reason != keeper_said_ && !stopping_) {
      quarn::Log() << "the thumbnail cache keeper cannot start: " << reason
                   << "; thumbnails are decoded every time, and it is "
                      "tried again ever more slowly (at most every "
                   << keeper.row->replace.backoff_most_ms / 1000 << " s)";
    }
    keeper_said_ = reason;
  } else if (!in_use && !stopping_) {
    quarn::Log() << "the thumbnail cache keeper " << pid << " "
                 << Describe(status)
                 << "; another one takes over (thumbnails are decoded "
                    "meanwhile)";
  }
  keeper.failures = cannot_start ? std::min(keeper.failures + 1, 16) : 0;
  if (in_use) keeper.pause_ms = kKeeperInUseRetrySeconds * 1000;
  keeper_folder_in_use_ = in_use;
}

void Supervisor::ReplaceTended() {
  const int64_t now = NowMs();
  for (int which = 0; which < kTendedCount; ++which) {
    Tended& tended = tended_[which];
    if (!tended.wanted || tended.pid != 0 || stopping_) continue;
    const quarn::RestartPolicy& policy = tended.row->replace;
    const int64_t pause = tended.pause_ms >= 0
                              ? tended.pause_ms
                              : quarn::RestartPause(policy, tended.failures);
    if (now - tended.ended_ms < pause ||
        now - tended.started_ms < policy.min_gap_ms) {
      continue;
    }
    std::string error;
    if (!StartTended(static_cast<TendedKind>(which), &error)) {
      // Tried again after the same pause.
      tended.ended_ms = now;
      quarn::Log() << error;
    }
  }
}

void Supervisor::Reap(std::map<pid_t, int>* ended) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    auto metrics_slot = metrics_slots_.find(pid);
    if (metrics_slot != metrics_slots_.end()) {
      ReleaseMetricsSlot(metrics_slot->second);
      metrics_slots_.erase(metrics_slot);
    }
    // Any other pid is a decoder or a post-action child.
    auto ended_front = fronts_.find(pid);
    const bool front = ended_front != fronts_.end();
    if (front) {
      // What it held is given back.
      connection_counts_->Close(ended_front->second.counts_slot);
      fronts_.erase(ended_front);
    }
    auto busy_slot = busy_slots_.find(pid);
    if (busy_slot != busy_slots_.end()) {
      busy_.words[busy_slot->second].store(0);
      busy_slots_.erase(busy_slot);
    }
    auto worker = workers_.find(pid);
    if (worker != workers_.end()) {
      ended_lived_ms_[pid] = NowMs() - worker->second;
      workers_.erase(worker);
    }
    Tended* tended = nullptr;
    for (Tended& one : tended_) {
      if (one.pid != 0 && one.pid == pid) tended = &one;
    }
    if (front || worker != workers_.end()) {
      (*ended)[pid] = front ? status | kWasFront : status;
    } else if (tended != nullptr) {
      TendedEnded(tended, status);
    } else if (text_decoders_ && text_decoders_->OnChildEnded(pid, status)) {
      // A text decoder: its pool replaces it.
    } else if (decoders_) {
      decoders_->OnChildEnded(pid, status);
      if (quarn_metrics::g_slot != nullptr) {
        quarn_metrics::Add(quarn_metrics::g_slot->decoder_ends);
      }
    }
  }
}

void Supervisor::Run() {
  signal_fd_.Reset(signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
  for (;;) {
    const int signal_number = WaitForWork();
    if (signal_number == SIGINT || signal_number == SIGTERM) {
      sd_notify(0, "STOPPING=1");
      break;
    }
    TakeSignal(signal_number);
    std::map<pid_t, int> ended;
    Reap(&ended);
    WorkersAndFrontsEnded(ended);
    CheckLiveness();
    if (decoders_) decoders_->Tend();
    if (text_decoders_) text_decoders_->Tend();
    RetireNext();
    ReplaceTended();
    ReplaceFronts();
    ReplaceWorkers();
  }
  StopAll();
  quarn::Log() << "stopped";
}

void Supervisor::TakeSignal(int signal_number) {
  if (signal_number == SIGHUP) {
    sd_notify(0, "RELOADING=1");
    Reload();
    ReopenAccessLog();
    // Every worker is replaced, one at a time.
    to_retire_.clear();
    for (const auto& worker : workers_) to_retire_.push_back(worker.first);
    sd_notify(0, "READY=1");
  }
  if (signal_number == SIGUSR1) ReopenAccessLog();
}

void Supervisor::WorkersAndFrontsEnded(const std::map<pid_t, int>& ended) {
  const quarn::RestartPolicy& policy =
      quarn::FindProcessKind(quarn_worker::kWorkerProgram)->replace;
  for (const auto& child : ended) {
    const int status = child.second & ~kWasFront;
    if (child.second & kWasFront) {
      quarn::Log() << "the front " << child.first << " " << Describe(status);
      continue;
    }
    const int64_t lived_ms = ended_lived_ms_[child.first];
    ended_lived_ms_.erase(child.first);
    if (child.first == retiring_ && WIFEXITED(status) &&
        WEXITSTATUS(status) == quarn_worker::kWorkerStopped) {
      quarn::Log() << "worker " << child.first << " replaced (SIGHUP)";
      continue;
    }
    // Ended by itself (or by a crash) soon after its start; one that was
    // killed (by an operator, or for not answering) is replaced at once.
    const bool killed = WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL ||
                                                WTERMSIG(status) == SIGTERM);
    const bool did_not_start =
        (!killed && lived_ms < policy.quick_end_ms) ||
        (WIFEXITED(status) &&
         WEXITSTATUS(status) == quarn_worker::kWorkerCannotStart);
    if (!did_not_start) {
      quarn::Log() << "worker " << child.first << " " << Describe(status);
      continue;
    }
    // Said once while they go on failing; started again ever more slowly
    // meanwhile.
    if (worker_failures_ == 0) {
      quarn::Log() << "worker " << child.first << " " << Describe(status) << " "
                   << lived_ms / 1000
                   << " s after its start; workers are started again ever "
                      "more slowly (at most every "
                   << policy.backoff_most_ms / 1000
                   << " s) until one stays up, and the next that ends so "
                      "soon is not said";
    }
    worker_failures_ = std::min(worker_failures_ + 1, 16);
    worker_failed_at_ms_ = NowMs();
    worker_next_start_ms_ =
        worker_failed_at_ms_ + quarn::RestartPause(policy, worker_failures_);
  }
  // Workers start again: one started after the last failure stays up.
  if (worker_failures_ != 0) {
    for (const auto& worker : workers_) {
      if (worker.second >= worker_failed_at_ms_ &&
          NowMs() - worker.second >= policy.quick_end_ms) {
        worker_failures_ = 0;
        quarn::Log() << "workers start again";
        break;
      }
    }
  }
}

void Supervisor::ReplaceFronts() {
  // Each listening socket keeps its fronts; those that ended are replaced
  // together, at most as often as the row says.
  const quarn::RestartPolicy& policy =
      quarn::FindProcessKind("webapi-front")->replace;
  const size_t want = setup_.listen_fds.size() * setup_.fronts;
  if (fronts_.size() >= want ||
      NowMs() - last_front_start_ms_ < policy.min_gap_ms) {
    return;
  }
  std::string error;
  for (size_t listen = 0; listen < setup_.listen_fds.size(); ++listen) {
    int serving = 0;
    for (const auto& front : fronts_) serving += front.second.listen == listen;
    for (; serving < setup_.fronts; ++serving) {
      if (!StartFront(listen, &error)) {
        quarn::Log() << error;
        break;
      }
    }
  }
  if (fronts_.size() == want) last_front_start_ms_ = NowMs();
}

void Supervisor::ReplaceWorkers() {
  std::string error;
  while (static_cast<int>(workers_.size()) < setup_.workers &&
         NowMs() >= worker_next_start_ms_) {
    if (!StartWorker(nullptr, &error)) {
      quarn::Log() << error;
      break;
    }
  }
}

int Supervisor::WaitForWork() {
  // A second at most: the loop also checks liveness and restarts.
  int timeout_ms = 1000;
  struct pollfd fds[3];
  nfds_t count = 0;
  if (signal_fd_.valid()) fds[count++] = {signal_fd_.get(), POLLIN, 0};
  for (quarn_decoder::DecoderPool* pool :
       {decoders_.get(), text_decoders_.get()}) {
    if (pool == nullptr) continue;
    if (pool->NeedFd() >= 0) fds[count++] = {pool->NeedFd(), POLLIN, 0};
    const int pool_ms = pool->NeedTimeoutMs();
    if (pool_ms >= 0) timeout_ms = std::min(timeout_ms, pool_ms);
  }
  if (!signal_fd_.valid()) {
    // Without a signalfd (none could be made), signals are waited for.
    struct timespec timeout = {timeout_ms / 1000,
                               (timeout_ms % 1000) * 1000000L};
    return sigtimedwait(&signals_, nullptr, &timeout);
  }
  poll(fds, count, timeout_ms);
  struct timespec now = {0, 0};
  return sigtimedwait(&signals_, nullptr, &now);
}

void Supervisor::CheckLiveness() {
  const int64_t now = NowMs();
  if (liveness_checked_ms_ != 0 &&
      now - liveness_checked_ms_ < kLivenessScanMs) {
    return;
  }
  liveness_checked_ms_ = now;
  std::vector<std::pair<pid_t, const char*>> children;
  for (const auto& front : fronts_) children.push_back({front.first, "front"});
  for (const auto& worker : workers_) {
    children.push_back({worker.first, "worker"});
  }
  if (decoders_) {
    for (pid_t pid : decoders_->pids()) children.push_back({pid, "decoder"});
  }
  if (text_decoders_) {
    for (pid_t pid : text_decoders_->pids()) {
      children.push_back({pid, "text decoder"});
    }
  }
  if (tended_[kKeeper].pid != 0)
    children.push_back({tended_[kKeeper].pid, "thumbnail cache keeper"});
  std::map<pid_t, int64_t> still_stopped;
  for (const auto& [pid, kind] : children) {
    if (!Stopped(pid)) continue;
    auto seen = stopped_since_.find(pid);
    const int64_t since = seen != stopped_since_.end() ? seen->second : now;
    if (now - since < kStoppedDeadlineMs) {
      still_stopped[pid] = since;
      continue;
    }
    quarn::Log() << "the " << kind << " " << pid
                 << " stopped answering (stopped for " << (now - since) / 1000
                 << " s); replacing it";
    kill(pid, SIGKILL);  // reaped and replaced as any that ends
  }
  stopped_since_ = std::move(still_stopped);
  // A worker that has held one request past the time any front waits for
  // its answer (and a grace) serves nobody: a wait of its that never ends.
  const int64_t busy_limit_ms =
      static_cast<int64_t>(setup_.front.limits.worker_timeout_ms) +
      kWorkerBusyGraceMs;
  for (const auto& [pid, slot] : busy_slots_) {
    const int64_t since = busy_.words[slot].load();
    if (since == 0 || now - since < busy_limit_ms) continue;
    quarn::Log() << "the worker " << pid
                 << " stopped answering (one request for "
                 << (now - since) / 1000
                 << " s, past --worker-timeout); "
                    "replacing it";
    busy_.words[slot].store(0);  // said once
    kill(pid, SIGKILL);
  }
  // The keeper is asked, now and then, as a worker would ask it; a probe
  // of one that has ended since is dropped.
  if (probe_.keeper != tended_[kKeeper].pid) probe_ = KeeperProbe();
  if (tended_[kKeeper].pid == 0) return;
  if (probe_.keeper == 0) {
    if (now - keeper_checked_ms_ < kKeeperCheckMs) return;
    keeper_checked_ms_ = now;
    probe_.keeper = tended_[kKeeper].pid;
    probe_.since_ms = now;
  }
  if (!probe_.reply.valid()) {
    SendKeeperProbe(keeper_queue_.get(), &probe_.reply);
  }
  const int answered =
      probe_.reply.valid()
          ? KeeperProbeAnswer(keeper_queue_.get(), probe_.reply.get())
          : 0;
  if (answered == 1) {
    probe_ = KeeperProbe();
    keeper_said_.clear();  // it started: a later failure is news again
  } else if (answered < 0 || now - probe_.since_ms >= kKeeperAnswerMs) {
    quarn::Log() << "the thumbnail cache keeper " << tended_[kKeeper].pid
                 << " stopped answering (nothing within " << kKeeperAnswerMs
                 << " ms); replacing it";
    kill(tended_[kKeeper].pid, SIGKILL);
    probe_ = KeeperProbe();
  }
}

void Supervisor::StopAll() {
  stopping_ = true;
  for (const auto& front : fronts_) kill(front.first, SIGTERM);
  for (const auto& worker : workers_) kill(worker.first, SIGTERM);
  const int64_t start = NowMs();
  std::map<pid_t, int> ended;
  for (;;) {
    Reap(&ended);
    if (workers_.empty() && fronts_.empty()) break;
    if (NowMs() - start >= kStopGraceMs) break;
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  for (const auto& front : fronts_) kill(front.first, SIGKILL);
  for (const auto& worker : workers_) kill(worker.first, SIGKILL);
  while (!workers_.empty() || !fronts_.empty()) {
    int status;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0 && errno != EINTR) break;
    if (pid > 0) {
      workers_.erase(pid);
      fronts_.erase(pid);
    }
  }
  if (decoders_) decoders_->Stop();
  if (text_decoders_) text_decoders_->Stop();
  if (tended_[kIndexer].pid != 0) {
    kill(tended_[kIndexer].pid, SIGTERM);
    const int64_t index_start = NowMs();
    while (waitpid(tended_[kIndexer].pid, nullptr, WNOHANG) == 0) {
      if (NowMs() - index_start >= kStopGraceMs) {
        kill(tended_[kIndexer].pid, SIGKILL);
        waitpid(tended_[kIndexer].pid, nullptr, 0);
        break;
      }
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    tended_[kIndexer].pid = 0;
  }
  if (tended_[kLogin].pid != 0) {
    kill(tended_[kLogin].pid, SIGKILL);
    waitpid(tended_[kLogin].pid, nullptr, 0);
    tended_[kLogin].pid = 0;
  }
  // The keeper ends once the last copy of its queue is closed; it finishes
  // the store it was writing first.
  keeper_queue_.Reset();
  if (tended_[kKeeper].pid != 0) {
    const int64_t keeper_start = NowMs();
    while (waitpid(tended_[kKeeper].pid, nullptr, WNOHANG) == 0) {
      if (NowMs() - keeper_start >= kStopGraceMs) {
        kill(tended_[kKeeper].pid, SIGKILL);
        waitpid(tended_[kKeeper].pid, nullptr, 0);
        break;
      }
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    tended_[kKeeper].pid = 0;
  }
  // The writer ends once it has written what the fronts left in the pipe.
  log_write_.Reset();
  log_control_.Reset();
  if (tended_[kLogWriter].pid != 0) {
    const int64_t writer_start = NowMs();
    while (waitpid(tended_[kLogWriter].pid, nullptr, WNOHANG) == 0) {
      if (NowMs() - writer_start >= kStopGraceMs) {
        kill(tended_[kLogWriter].pid, SIGKILL);
        waitpid(tended_[kLogWriter].pid, nullptr, 0);
        break;
      }
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    tended_[kLogWriter].pid = 0;
  }
  // The post-action children left, if any.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace quarn_supervisor
