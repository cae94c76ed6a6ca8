// The serve supervisor: starts the decoders, the thumbnail cache's keeper,
// the indexer, the workers and the fronts, replaces any that ends, reaps
// every child that comes to it (it is the subreaper of the module's
// post-action children) and stops them all on SIGINT or SIGTERM within
// kStopGraceMs.
//
// Privilege is split here: the workers keep the starter's identity (root
// for serving another user) and hold the share root but no client socket;
// the front holds the listening socket and the connections, but no share
// descriptor, and runs as its own account (when started as root,
// quarn::kFrontAccount) with no_new_privs.
#ifndef QUARN_HOST_SUPERVISOR_SUPERVISOR_H_
#define QUARN_HOST_SUPERVISOR_SUPERVISOR_H_

#include <signal.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/base/process_kinds.h"
#include "host/base/unique_fd.h"
#include "host/decoder/pool.h"
#include "host/front/front.h"
#include "host/index/process.h"
#include "host/ipc/control.h"
#include "host/login/login_process.h"
#include "host/login/session_table.h"
#include "host/metrics/metrics.h"
#include "host/runner/module_runner.h"
#include "host/worker/busy_table.h"
#include "host/worker/worker.h"

namespace quarn_supervisor {

// How long the children get to finish what they serve once asked to stop.
constexpr int kStopGraceMs = 3000;

struct ServeSetup {
  quarn_runner::HostOptions host;
  quarn_front::FrontConfig front;
  quarn_worker::WorkerConfig worker;  // its root_fd is the share root
  int workers = 1;
  // Front processes; they share the listening socket (the kernel gives
  // each connection to one) and the queue.
  int fronts = 1;
  // Bound and listening; each gets `fronts` fronts of its own.
  std::vector<int> listen_fds;
  // On SIGHUP: fills in what was read again (the token, the certificate)
  // over what `reload` holds now; false with a line for the log when
  // something could not be read, and nothing changes.
  std::function<bool(quarn_ipc::Reload* reload, std::string* error)> reload;
  // The indexer; its root is the share root (host.root).
  quarn_index::IndexOptions index;
  // The access log's file ("-": stdout); empty: none. Opened here before
  // anything starts, and again on SIGUSR1.
  std::string access_log;
  // The worker program (quarn_worker::kWorkerProgram); empty: the one
  // beside this program.
  std::string worker_program;
  // Bound and listening: --metrics-listen's socket (-1: no metrics).
  int metrics_listen_fd = -1;
  // Every token and session with its account; the fronts find requests'
  // secrets in it and the workers their accounts. Made by Start.
  std::shared_ptr<quarn_login::SessionTable> sessions;
  // What the supervisor makes the table of, and its size.
  std::vector<std::pair<std::string, std::string>> tokens;
  size_t token_slots = 1;
  size_t max_sessions = quarn_login::kDefaultCapacity;
  // On SIGHUP, after `reload`: the tokens read again, for the table; false
  // when there is no token file (the tokens stay).
  std::function<bool(std::vector<std::pair<std::string, std::string>>* tokens,
                     std::string* error)>
      reload_tokens;
  // Sign-in with the machine's accounts through the login process.
  bool sign_in = false;
  quarn_login::LoginConfig login;
};

class Supervisor {
 public:
  // Blocks SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGCHLD (they are waited for in
  // Run) and becomes the subreaper of its descendants.
  explicit Supervisor(ServeSetup setup);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the workers, each ready once it loaded the module, then the
  // front. False, with `*error`, when one could not start (all stopped).
  bool Start(std::string* error);
  // Replaces what ends until SIGINT or SIGTERM, then stops everything.
  void Run();

 private:
  // The kinds of which one runs at a time, each replaced when it ends as
  // its row's RestartPolicy says.
  enum TendedKind {
    kLogWriter,
    kMetrics,
    kKeeper,
    kIndexer,
    kLogin,
    kTendedCount
  };
  struct Tended {
    const quarn::ProcessKind* row = nullptr;
    const char* said = "";  // what the log calls it, and what happens next
    const char* then = "";
    pid_t pid = 0;  // 0: none runs
    int64_t started_ms = 0;
    int64_t ended_ms = 0;
    int failures = 0;       // ends one after the other that did not start
    int64_t pause_ms = -1;  // this once, in place of the policy's (-1: none)
    bool wanted = false;    // replaced when it ends
  };
  // Start's stages, in order: the programs and the module checked, the
  // access log's writer and the metrics, the queues, decoders, keeper and
  // indexer, the session table, the workers (ready), the login process,
  // the fronts (serving).
  bool CheckPrograms(std::string* error);
  bool StartAside(std::string* error);
  bool StartBackends(std::string* error);
  bool MakeSessionTable(std::string* error);
  bool StartWorkers(std::string* error);
  bool StartLoginStage(std::string* error);
  bool StartFronts(std::string* error);
  // Run's steps, on each round: a signal taken, the workers and fronts that
  // ended said (and the workers' backoff), then what ended replaced.
  void TakeSignal(int signal_number);
  void WorkersAndFrontsEnded(const std::map<pid_t, int>& ended);
  void ReplaceTended();
  void ReplaceFronts();
  void ReplaceWorkers();
  bool StartTended(TendedKind which, std::string* error);
  void TendedEnded(Tended* tended, int status);
  void KeeperEnded(pid_t pid, int status);
  bool StartKeeper(std::string* error);
  bool StartIndexer(std::string* error);
  bool StartLogin(std::string* error);
  // The text decoders, when the indexer reads documents; without them it
  // indexes names only.
  void StartTextDecoders();
  // Forks and execs a worker. With `ready`, the read end of its ready pipe
  // is left there: the ready word once it has loaded the module, a line
  // saying why when it could not (ReadyMessage).
  bool StartWorker(quarn::UniqueFd* ready, std::string* error);
  // "" when the worker said it is ready, else why it is not.
  std::string ReadyMessage(int ready_fd);
  bool StartFront(size_t listen, std::string* error);
  // Until every front started has begun to serve, within a deadline.
  void WaitForFronts();
  // In the forked child: hands the worker program its settings and
  // descriptors and execs it.
  [[noreturn]] void RunWorker(int ready_fd);
  // SIGHUP: reads the token and the certificate again and hands them to
  // every front.
  void Reload();
  // The metrics table's slots: one claimed before each fork, used by the
  // child, named by its pid in the parent, given back when it ends.
  int ClaimMetricsSlot(quarn_metrics::Kind kind);
  void ReleaseMetricsSlot(int slot);
  void UseMetricsSlot(int slot);
  void SetMetricsSlot(pid_t pid, int slot);
  bool StartMetricsServer(std::string* error);
  // Replaces the next worker of to_retire_ once the one retiring has ended.
  void RetireNext();
  // The access log: its file opened (false with `*error`), its writer
  // started, and on SIGUSR1 the file opened again and handed over.
  bool OpenAccessLog(quarn::UniqueFd* file, std::string* error);
  bool StartLogWriter(std::string* error);
  void ReopenAccessLog();
  // Waits until a signal is pending, a decoder pool has something to do,
  // or a second passed; returns the signal taken, or -1.
  int WaitForWork();
  // Reaps every child that ended; those that were ours are in `*ended`.
  void Reap(std::map<pid_t, int>* ended);
  // Ends (for its replacement) any child stopped longer than a deadline,
  // and a keeper that does not answer a lookup within one, each with a
  // line on stderr.
  void CheckLiveness();
  void StopAll();

  ServeSetup setup_;
  sigset_t signals_;
  sigset_t old_mask_;
  // Readable while one of signals_ is pending, so that Run waits on it and
  // on the decoder pools' descriptors at once.
  quarn::UniqueFd signal_fd_;
  pid_t self_;
  // The fronts' own account, as root.
  uid_t front_uid_ = 0;
  gid_t front_gid_ = 0;
  // The queue: the front writes requests into one end; every worker reads
  // the other, and the kernel gives each record to one of them.
  quarn::UniqueFd queue_front_;
  quarn::UniqueFd queue_workers_;
  std::map<pid_t, int64_t> workers_;  // when each started (ms)
  // Each worker's busy word (BusyTable): its slot, by pid.
  quarn::UniqueFd busy_fd_;
  quarn_worker::BusyTable busy_;
  std::map<pid_t, size_t> busy_slots_;
  int busy_slot_for_child_ = -1;  // the slot the worker forked now takes
  // How long each worker Reap found ended had lived (ms).
  std::map<pid_t, int64_t> ended_lived_ms_;
  // Workers that ended soon after their start, one after the other (0: the
  // last one stayed up); the next is not started before worker_next_start_.
  int worker_failures_ = 0;
  int64_t worker_failed_at_ms_ = 0;
  int64_t worker_next_start_ms_ = 0;
  // SIGHUP's rolling replacement: the workers still to replace, and the
  // one ending now (0: none).
  std::deque<pid_t> to_retire_;
  pid_t retiring_ = 0;
  // Each front: the listening socket it serves (an index into
  // listen_fds) and the supervisor's end of its control socket.
  struct FrontSlot {
    size_t listen = 0;
    quarn::UniqueFd control;
    int counts_slot = 0;  // in connection_counts_
  };
  // The connections every front holds, shared by them all.
  std::unique_ptr<quarn_front::ConnectionCounts> connection_counts_;
  std::map<pid_t, FrontSlot> fronts_;
  int64_t last_front_start_ms_ = 0;  // when the last were all started
  // The thumbnailers, which the workers reach through the pool's queue;
  // started on need, so none runs before the first thumbnail.
  std::unique_ptr<quarn_decoder::DecoderPool> decoders_;
  // The indexer's text decoders: a pool and a queue of their own, so a
  // slow document never delays a thumbnail. Made with the indexer, started
  // when it first asks.
  std::unique_ptr<quarn_decoder::DecoderPool> text_decoders_;
  // The thumbnail cache's keeper: its queue (every worker's copy is
  // inherited from here), the keeper's end of it, kept so that a
  // replacement serves the same queue, and its pid; 0 when there is none.
  quarn::UniqueFd keeper_queue_;
  quarn::UniqueFd keeper_server_;
  // The last keeper found its folder held by another server's keeper: the
  // next one is tried less often, and that is said once.
  bool keeper_folder_in_use_ = false;
  // Why the keeper last could not start (its pipe's read end while one
  // runs, what was said), and how many did not, one after the other.
  quarn::UniqueFd keeper_reason_;
  std::string keeper_said_;
  bool stopping_ = false;  // StopAll has begun: nothing is replaced

  int64_t keeper_checked_ms_ = 0;
  // The lookup the keeper is being asked, looked for on each round of the
  // loop rather than waited for: a keeper that does not answer must not
  // hold up what the loop does meanwhile (decoders started on need).
  struct KeeperProbe {
    pid_t keeper = 0;  // 0: none under way
    int64_t since_ms = 0;
    quarn::UniqueFd reply;  // our end, once the lookup is sent
  };
  KeeperProbe probe_;
  // Since when each child has been seen stopped (SIGSTOP), by pid.
  std::map<pid_t, int64_t> stopped_since_;
  // When CheckLiveness last read the children's states (0: never).
  int64_t liveness_checked_ms_ = 0;
  // The indexer's queue: the workers' end and the indexer's, both kept
  // here so that a replacement indexer takes over the same queue (a query
  // sent meanwhile waits for it within its deadline).
  quarn::UniqueFd index_queue_;
  quarn::UniqueFd index_server_;
  // The indexer's event queue and its watches, kept across its ends as its
  // queue is, so that a replacement goes on with them; whether one has
  // used it yet.
  quarn::UniqueFd index_events_;
  bool index_events_used_ = false;
  uid_t index_uid_ = 0;
  gid_t index_gid_ = 0;

  // The access log: the pipe the fronts write into (the supervisor keeps
  // both ends for the fronts and writers it starts later), the writer's
  // control socket and pid.
  quarn::UniqueFd log_read_, log_write_, log_control_;
  // The metrics: the shared table (null: off), each child's slot, and the
  // process that serves them.
  quarn_metrics::Table* metrics_ = nullptr;
  quarn::UniqueFd metrics_fd_;  // the table's memfd, for the workers
  std::map<pid_t, int> metrics_slots_;
  // The login process's queue: the fronts send to one end, the login
  // process reads the other, which is kept here for its replacement.
  quarn::UniqueFd login_fronts_;
  quarn::UniqueFd login_end_;
  Tended tended_[kTendedCount];
};

}  // namespace quarn_supervisor

#endif  // QUARN_HOST_SUPERVISOR_SUPERVISOR_H_
