// `webapi-index`: serve's search index (and the search command's), started
// by SpawnIndexer under the index's account with its queue on 3, when
// documents' text is indexed the text decoders' queue on 4, and under
// serve the event queue the supervisor keeps for it on 5.
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

#include "host/base/inherited_fds.h"
#include "host/base/process_kinds.h"
#include "host/index/process.h"
#include "host/supervisor/exec_kind.h"

int main(int argc, char** argv) {
  quarn_index::IndexOptions options;
  std::string root;
  pid_t parent = 0;
  if (!quarn_index::ReadIndexerArguments(argc, argv, &options, &root,
                                         &parent)) {
    fprintf(stderr, "webapi-index: it is started by webapi-host\n");
    return 2;
  }
  if (!quarn_supervisor::NotDumpableChild(parent, "webapi-index")) return 0;
  // Its starter's signals were blocked: SIGTERM stops it.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const quarn::ProcessKind& row = *quarn::FindProcessKind("webapi-index");
  const int queue = quarn::HandedFdNumber(row, "its queue");
  const int text = quarn::HandedFdNumber(row, "the text decoders' queue");
  const int events = quarn::HandedFdNumber(row, "its event queue and watches");
  return quarn_index::RunIndexerProcess(options, root, queue,
                                        quarn::IsOpen(text) ? text : -1,
                                        quarn::IsOpen(events) ? events : -1);
}
