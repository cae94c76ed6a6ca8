// A serve worker: takes complete requests from the front over a queue
// socket shared by all workers, runs them through the module and the file
// manager one at a time on one thread (the identity a request runs under
// belongs to the whole process), and answers on each request's own reply
// socket. A worker never touches a client's socket: a file goes back as
// its open descriptor, a zip as the read end of a pipe that a zip writer
// of its own (host/zipwriter) fills while the worker goes on to the next
// request.
#ifndef QUARN_HOST_WORKER_WORKER_H_
#define QUARN_HOST_WORKER_WORKER_H_

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "host/ipc/message.h"
#include "host/runner/module_runner.h"

namespace quarn_login {
class SessionTable;
}

namespace quarn_worker {

// Asks a worker to end after its current request (or at once when it has
// none), never abandoning one it has taken: the supervisor's rolling
// replacement on SIGHUP.
constexpr int kWorkerRetireSignal = SIGUSR2;

// Exit statuses of a worker.
enum WorkerExit {
  kWorkerStopped = 0,
  kWorkerCannotStart = 3,   // the module or the file manager did not load
  kWorkerIdentityLost = 4,  // a request left the process under another id
  kWorkerQueueGone = 5,     // the queue socket failed or was closed
};

// Zips in flight at once, in all and for one client address. Each is a
// process with a few MiB of buffers, and a reader holds it for as long as
// it reads at --min-rate.
constexpr size_t kDefaultMaxZips = 32;
constexpr size_t kDefaultMaxZipsPerClient = 4;

// The host code of a request over a bound of zips in flight (HTTP 503).
constexpr int kErrorTooManyZips = 109;

struct WorkerConfig {
  // The login user of a request that names no session (or of every
  // request, without a session table).
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
  // Every token and session with the account each acts for; a request's
  // login user is its session's. Not owned; null: `user` for all.
  const quarn_login::SessionTable* sessions = nullptr;
  int64_t session_idle_ms = 30 * 60 * 1000;
  int root_fd = -1;           // the share root, for the listing
  bool list_as_user = false;  // list in a child under the user's identity
  // The indexer's queue (-1: search is off) and the candidates a search
  // asks it for at most.
  int index_queue = -1;
  size_t search_max_candidates = 20000;
  pid_t supervisor = 0;  // the worker ends when this parent is gone; 0:
                         // no parent to watch
  // How long a zip writer's write into its pipe may wait for the front to
  // drain it before the zip is given up.
  int stall_timeout_ms = 90 * 1000;
  // Set to the time (NowMs) it took a request, 0 once it has answered: the
  // supervisor replaces a worker that holds one request for too long.
  // Null: none.
  std::atomic<int64_t>* busy_since = nullptr;
  // The zips in flight in all workers (CreateZipSlots, made for at least
  // `max_zips`; -1: not bounded) and the bounds: over either, 503 with
  // code 109.
  int zip_slots = -1;
  size_t max_zips = kDefaultMaxZips;
  size_t max_zips_per_client = kDefaultMaxZipsPerClient;
  // The zip writer program; empty: the one beside this program.
  std::string zip_program;
};

// Serves requests from `queue_fd` until a stop is requested (SIGTERM,
// SIGINT; a request in progress is finished first), the parent is gone, or
// a request left the process under another identity. Returns the exit
// status. Installs its own signal handlers.
int ServeRequests(const WorkerConfig& config, quarn_runner::Host* host,
                  int queue_fd);

// Serves one request that came with `reply_fd`, writing the answer (and,
// for a stream, the stream and its end) there. Sets `*identity_lost` when
// the request left the process under another effective uid or gid.
void ServeOne(const WorkerConfig& config, quarn_runner::Host* host,
              const quarn_ipc::Message& request, int reply_fd,
              bool* identity_lost);

// The type /view answers `filename` with: the download's, or plain text for
// the kinds of text a download leaves untyped.
std::string ViewContentType(const std::string& filename,
                            const std::string& download_type);

// The Content-Security-Policy of a /view answer of `content_type`: a
// sandbox for every kind that could run script.
std::string ViewContentSecurityPolicy(const std::string& content_type);

// Gives the heap's free memory back to the system. A large request (a
// listing of many entries, a zip of many files) leaves the heap grown, and
// every later fork would copy its page tables; a worker calls this after
// each request, which costs microseconds when there is nothing to give.
void ReturnFreeMemory();

// Content-Disposition for `filename`: an ASCII fallback and the UTF-8 name.
std::string ContentDisposition(const std::string& disposition,
                               const std::string& filename);

}  // namespace quarn_worker

#endif  // QUARN_HOST_WORKER_WORKER_H_
