#include "host/supervisor/exec_kind.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/base/inherited_fds.h"
#include "host/base/io.h"
#include "host/base/process_kinds.h"
#include "host/base/programs.h"
#include "host/lockdown/identity.h"

namespace quarn_supervisor {

void ExecKind(const char* kind, std::initializer_list<int*> fds,
              const std::vector<std::string>& args, uid_t uid, gid_t gid) {
  const quarn::ProcessKind* row = quarn::FindProcessKind(kind);
  const char* program = row != nullptr && row->program ? row->program : kind;
  if (row == nullptr || row->program == nullptr ||
      quarn::HandedCount(*row) != fds.size()) {
    // A start path out of step with its row: a fault of this program.
    const std::string line = std::string("webapi-host serve: ") + kind +
                             " is not started as its row says\n";
    quarn::WriteAll(STDERR_FILENO, line.data(), line.size());
    _exit(127);
  }
  const std::string path = quarn::HostProgram(program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const auto fail = [&](const char* what) {
    const std::string line = std::string("webapi-host serve: cannot start ") +
                             program + ": " + what + ": " + strerror(errno) +
                             "\n";
    quarn::WriteAll(STDERR_FILENO, line.data(), line.size());
    _exit(127);
  };
  if (!quarn::KeepOnlyDescriptors(fds)) fail("its descriptors");
  for (int* fd : fds) {
    if (*fd >= 0 && fcntl(*fd, F_SETFD, 0) != 0) fail("its descriptors");
  }
  // Opened before the change of ids and run through the descriptor: the
  // account needs to reach the program itself, not the folder it lies in
  // (a build beneath a home only its owner may enter).
  const int program_fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (program_fd < 0) fail(path.c_str());
  std::string error;
  if (geteuid() == 0 &&
      !quarn_lockdown::DropIdentityForGood(uid, gid, program, &error)) {
    errno = 0;
    fail(error.c_str());
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
  // Cleared by the change of ids: set only now. The program checks that
  // its parent is still the supervisor.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  syscall(SYS_execveat, program_fd, "", argv.data(), environ, AT_EMPTY_PATH);
  fail(path.c_str());
  _exit(127);  // fail does not return
}

bool NotDumpableChild(pid_t parent) {
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && getppid() == parent;
}

}  // namespace quarn_supervisor
