// `webapi-metrics`: serves the metrics on their own port, started by
// serve's supervisor with the listening socket on 3 and the metrics table
// on 4 (read-only), under the fronts' account.
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "host/base/log.h"
#include "host/base/parse.h"
#include "host/lockdown/kind.h"
#include "host/metrics/metrics.h"
#include "host/metrics/server.h"
#include "host/supervisor/exec_kind.h"

int main(int argc, char** argv) {
  quarn::SetLogName("webapi-metrics");
  pid_t parent = 0;
  if (!quarn::ReadParentArgument(argc, argv, &parent)) {
    quarn::Log() << "it is started by webapi-host serve";
    return 2;
  }
  if (!quarn_supervisor::NotDumpableChild(parent, "webapi-metrics")) return 0;
  // The mapping is all it reads; the descriptor goes.
  const quarn_metrics::Table* table = quarn_metrics::MapTableToRead(4);
  close(4);
  if (table == nullptr) {
    quarn::Log() << "descriptor 4 is not the metrics table";
    return 1;
  }
  // Beyond its listening socket and the mapping it reads only the
  // processes' memory sizes in /proc.
  quarn_lockdown::LandlockRules rules;
  rules.beneath.push_back(
      {-1, "/proc", quarn_lockdown::kFsReadFile | quarn_lockdown::kFsReadDir});
  quarn_lockdown::LandlockOutcome outcome;
  std::string error;
  if (!quarn_lockdown::LockDownAsKind("webapi-metrics", &rules, &outcome,
                                      &error)) {
    quarn::Log() << error;
    return 1;
  }
  // Ended without exit handlers: a leak check at exit would stop the
  // process's threads with ptrace, which its filter ends it for.
  _exit(quarn_metrics::RunMetricsServer(3, table));
}
