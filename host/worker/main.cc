// webapi-worker: a serve worker as a program of its own, started by
// `webapi-host serve` (host/worker/handover.h). It links the module runner,
// the file manager and the clients of the services it asks, and nothing
// of the front, the commands or the stores, so that the fork the module
// makes on every request copies as few regions as it can.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/base/unique_fd.h"
#include "host/ipc/table.h"
#include "host/login/session_table.h"
#include "host/metrics/metrics.h"
#include "host/runner/module_runner.h"
#include "host/worker/busy_table.h"
#include "host/worker/handover.h"
#include "host/worker/worker.h"

namespace {

// Says why the worker cannot start: to the supervisor when it waits for
// the worker to be ready (it reports it as it reports a module that does
// not load), else on stderr.
int CannotStart(int ready_fd, const std::string& error) {
  if (ready_fd >= 0) {
    ssize_t ignored = write(ready_fd, error.data(), error.size());
    (void)ignored;
  } else {
    quarn::Log() << error;
  }
  return quarn_worker::kWorkerCannotStart;
}

// The module forks on every request, and the fork copies every mapping
// the worker keeps. The shared tables (sessions, metrics, busy words) are
// the request loop's alone: the worker's children (the module's post-action
// child, a listing or search as the user, a zip writer before its exec)
// never touch them, so they are left out of every child.
void KeepFromChildren(void* mapping, size_t size) {
  madvise(mapping, size, MADV_DONTFORK);
}

int Run() {
  quarn::SetLogName("webapi-host serve: worker " + std::to_string(getpid()));
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kWorker);
  quarn_worker::WorkerSetup setup;
  std::vector<quarn::UniqueFd> fds;
  std::string error;
  {
    quarn::UniqueFd handover(quarn_worker::kHandoverFd);
    if (!quarn_worker::ReceiveWorkerSetup(handover.get(), &setup, &fds,
                                          &error)) {
      quarn::Log() << error
                   << " (this program is started by webapi-host serve)";
      return quarn_worker::kWorkerCannotStart;
    }
  }
  quarn_worker::WorkerConfig& config = setup.config;
  // Set before the exec and kept across it; a supervisor gone meanwhile
  // is seen here.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (config.supervisor != 0 && getppid() != config.supervisor) {
    return quarn_worker::kWorkerStopped;
  }
  std::unique_ptr<quarn_login::SessionTable> sessions;
  if (setup.sessions_table_fd >= 0) {
    sessions = quarn_login::SessionTable::Open(
        setup.sessions_table_fd, setup.sessions_activity_fd, false, &error);
    if (sessions == nullptr) return CannotStart(setup.ready_fd, error);
    config.sessions = sessions.get();
    sessions->KeepFromChildren();
  }
  if (setup.metrics_fd >= 0 && setup.metrics_slot >= 0 &&
      setup.metrics_slot < quarn_metrics::kMaxSlots) {
    quarn_metrics::Table* table = quarn_metrics::MapTable(setup.metrics_fd);
    if (table != nullptr) {
      quarn_metrics::g_slot = &table->slots[setup.metrics_slot];
      KeepFromChildren(table, sizeof(*table));
    }
  }
  if (setup.busy_fd >= 0 && setup.busy_slot >= 0) {
    quarn_worker::BusyTable busy = quarn_worker::MapBusyTable(setup.busy_fd);
    if (busy.words != nullptr &&
        static_cast<size_t>(setup.busy_slot) < busy.count) {
      config.busy_since = &busy.words[setup.busy_slot];
      KeepFromChildren(busy.words, busy.count * sizeof(busy.words[0]));
    }
  }
  // What is kept open (the table's own copies, the mapping) from here on;
  // the ready pipe only until the module has loaded.
  quarn::UniqueFd ready;
  for (quarn::UniqueFd& fd : fds) {
    if (fd.get() == setup.ready_fd) {
      ready = std::move(fd);
    } else if (fd.get() == setup.sessions_table_fd ||
               fd.get() == setup.sessions_activity_fd ||
               fd.get() == setup.metrics_fd || fd.get() == setup.busy_fd) {
      fd.Reset();
    }
  }
  std::unique_ptr<quarn_runner::Host> host =
      quarn_runner::Host::Create(setup.host, &error);
  if (host == nullptr) {
    const int status = CannotStart(ready.get(), error);
    return status;
  }
  if (ready.valid()) {
    ssize_t ignored = write(ready.get(), quarn_worker::kWorkerReadyWord,
                            sizeof(quarn_worker::kWorkerReadyWord) - 1);
    (void)ignored;
    ready.Reset();
  }
  std::cout.flush();
  return quarn_worker::ServeRequests(config, host.get(), setup.queue_fd);
}

}  // namespace

int main(int argc, char**) {
  quarn::SetLogName("webapi-worker");
  if (argc != 1) {
    quarn::Log() << "takes no arguments: it is started by webapi-host serve";
    return 2;
  }
  try {
    return Run();
  } catch (const std::exception& e) {
    quarn::Log() << e.what();
    return quarn_worker::kWorkerCannotStart;
  }
}
