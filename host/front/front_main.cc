// `webapi-front`: one of serve's fronts, started by the supervisor under the
// fronts' account with its row's descriptors: its listening socket, the
// request queue, its control socket, the access log's pipe and the login
// queue (each of those two only when used), its settings, the session
// table (read-only) with its last-use words, the connection counts and the
// metrics table.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "host/base/inherited_fds.h"
#include "host/base/log.h"
#include "host/base/parse.h"
#include "host/base/process_kinds.h"
#include "host/front/connection_counts.h"
#include "host/front/front.h"
#include "host/front/front_settings.h"
#include "host/ipc/table.h"
#include "host/lockdown/kind.h"
#include "host/login/session_table.h"
#include "host/metrics/metrics.h"
#include "host/supervisor/exec_kind.h"

namespace {

int Handed(const char* what) {
  static const quarn::ProcessKind& row =
      *quarn::FindProcessKind("webapi-front");
  const int fd = quarn::HandedFdNumber(row, what);
  return quarn::IsOpen(fd) ? fd : -1;
}

int Fail(const std::string& why) {
  quarn::Log() << "front: " << why;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  quarn::SetLogName("webapi-front");
  pid_t parent = 0;
  if (!quarn::ReadParentArgument(argc, argv, &parent)) {
    quarn::Log() << "it is started by webapi-host serve";
    return 2;
  }
  if (!quarn_supervisor::NotDumpableChild(parent, "webapi-front")) return 0;
  quarn::SetLogName("webapi-host serve");
  quarn_front::FrontConfig config;
  quarn_front::FrontExtras extras;
  std::string error;
  const int settings = Handed("its settings");
  if (settings < 0 ||
      !quarn_front::ReadFrontSettings(settings, &config, &extras, &error)) {
    return Fail(error.empty() ? "no settings" : error);
  }
  close(settings);
  // The session table through its read-only descriptor: the front finds
  // secrets in it and can never write one.
  const int table_fd = Handed("the session table, read-only");
  const int activity_fd = Handed("the sessions' last use");
  if (table_fd < 0 || activity_fd < 0) return Fail("no session table");
  std::unique_ptr<quarn_login::SessionTable> sessions =
      quarn_login::SessionTable::Open(table_fd, activity_fd, false, &error);
  if (sessions == nullptr) return Fail(error);
  close(table_fd);
  close(activity_fd);
  config.sessions = sessions.get();
  // The counts and the metrics are mappings; their descriptors go.
  const int counts_fd = Handed("the connections of every front");
  std::unique_ptr<quarn_front::ConnectionCounts> counts =
      counts_fd >= 0 ? quarn_front::ConnectionCounts::Map(counts_fd) : nullptr;
  if (counts == nullptr) return Fail("no connection counts");
  close(counts_fd);
  config.counts = counts.get();
  const int metrics_fd = Handed("the metrics");
  if (metrics_fd >= 0) {
    quarn_metrics::Table* table = quarn_metrics::MapTable(metrics_fd);
    close(metrics_fd);
    if (table != nullptr && extras.metrics_slot >= 0 &&
        extras.metrics_slot < quarn_metrics::kMaxSlots) {
      quarn_metrics::g_slot = &table->slots[extras.metrics_slot];
    }
  }
  config.control_fd = Handed("its control socket");
  config.access_log_fd = Handed("the access log's pipe");
  config.login_fd = Handed("the login queue");
  const int listen_fd = Handed("its listening socket");
  const int queue_fd = Handed("the request queue");
  if (listen_fd < 0 || queue_fd < 0) return Fail("no socket to serve");
  // SIGINT and SIGTERM stop it, read from a signalfd.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);
  if (stop_fd < 0) return Fail("no signalfd");
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kFront);
  // Everything it serves comes through the descriptors it holds or is
  // handed (the page is compiled in, files come from the workers, a new
  // certificate over its control socket): no path is ever opened.
  const quarn_lockdown::LandlockRules nothing;
  quarn_lockdown::LandlockOutcome outcome;
  if (!quarn_lockdown::LockDownAsKind("webapi-front", &nothing, &outcome,
                                      &error)) {
    return Fail(error);
  }
  // Ended without exit handlers: a leak check at exit would stop the
  // process's threads with ptrace, which its filter ends it for.
  _exit(quarn_front::RunFront(config, listen_fd, queue_fd, stop_fd,
                              extras.stop_grace_ms));
}
