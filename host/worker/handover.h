// How the supervisor starts a worker as a program of its own
// (`webapi-worker`, beside the host's program) rather than as a fork of
// itself, so that the worker maps only what it runs: the fork that the
// module makes on every request copies every region its process maps.
//
// The supervisor's child makes a socketpair, writes the worker's settings
// and descriptors into one end as ipc records (kWorkerSettings, then
// kWorkerFds), closes that end and execs the program with the other end as
// kHandoverFd, every other descriptor closed by the exec. The program reads
// the records until the end is closed.
#ifndef QUARN_HOST_WORKER_HANDOVER_H_
#define QUARN_HOST_WORKER_HANDOVER_H_

#include <string>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/runner/module_runner.h"
#include "host/worker/worker.h"

namespace quarn_worker {

// The descriptor the worker program finds its handover socket at.
constexpr int kHandoverFd = 3;
constexpr char kWorkerProgram[] = "webapi-worker";

// What a worker writes on its ready pipe once it has loaded the module;
// anything else there (a line saying why it cannot start, nothing at all
// from a program that died first) is not ready.
constexpr char kWorkerReadyWord[] = "ready\n";

// The worker program beside the running one.
std::string WorkerBesideProgram();

// Everything a worker is started with. The descriptors (-1: none) are the
// sender's in SendWorkerSetup and the worker's own after
// ReceiveWorkerSetup; `config.sessions` is not handed over (the table's
// descriptors are).
struct WorkerSetup {
  WorkerConfig config;  // root_fd, index_queue and zip_slots among them
  quarn_runner::HostOptions host;  // decoders.queue and cache_queue too
  int queue_fd = -1;               // the requests' queue
  int ready_fd = -1;               // kWorkerReadyWord once ready
  int sessions_table_fd = -1;      // read-only
  int sessions_activity_fd = -1;
  int metrics_fd = -1;  // the metrics table (quarn_metrics::MapTable)
  int metrics_slot = -1;
  // The supervisor's table of busy words (BusyTable) and this worker's.
  int busy_fd = -1;
  int busy_slot = -1;
};

// Writes `setup` into `socket`. False, with `*error`, when it could not.
bool SendWorkerSetup(int socket, const WorkerSetup& setup, std::string* error);

// Reads a setup from `socket` until its sender closes it; the descriptors
// it names are kept in `*fds`. False, with `*error`, for anything but a
// whole setup.
bool ReceiveWorkerSetup(int socket, WorkerSetup* setup,
                        std::vector<quarn::UniqueFd>* fds, std::string* error);

}  // namespace quarn_worker

#endif  // QUARN_HOST_WORKER_HANDOVER_H_
