// `webapi-log`: the access log's writer, started by serve's supervisor
// with the pipe's read end on 3, its control socket on 4 and the log file
// on 5, under the fronts' account.
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "host/base/log.h"
#include "host/base/parse.h"
#include "host/lockdown/kind.h"
#include "host/supervisor/exec_kind.h"
#include "host/supervisor/log_writer.h"

int main(int argc, char** argv) {
  quarn::SetLogName("webapi-log");
  pid_t parent = 0;
  if (!quarn::ReadParentArgument(argc, argv, &parent)) {
    quarn::Log() << "it is started by webapi-host serve";
    return 2;
  }
  if (!quarn_supervisor::NotDumpableChild(parent, "webapi-log")) return 0;
  // It writes only to the descriptors it is handed; a new log file comes
  // over its control socket.
  const quarn_lockdown::LandlockRules nothing;
  quarn_lockdown::LandlockOutcome outcome;
  std::string error;
  if (!quarn_lockdown::LockDownAsKind("webapi-log", &nothing, &outcome,
                                      &error)) {
    quarn::Log() << error;
    return 1;
  }
  // Ended without exit handlers: a leak check at exit would stop the
  // process's threads with ptrace, which its filter ends it for.
  _exit(quarn_supervisor::RunLogWriter(3, 4, 5));
}
