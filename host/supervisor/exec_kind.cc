#include "host/supervisor/exec_kind.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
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
#include "host/lockdown/kind.h"

namespace quarn_supervisor {
namespace {

// Before the change of ids, as root: every capability but `keep` leaves the
// bounding set (CAP_SETPCAP, which that needs, last) and the permitted ones
// are kept across the change.
bool PrepareToKeep(uint64_t keep) {
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if ((keep >> cap & 1) || cap == CAP_SETPCAP) continue;
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
      return false;
    }
  }
  if (!(keep >> CAP_SETPCAP & 1) &&
      prctl(PR_CAPBSET_DROP, CAP_SETPCAP, 0, 0, 0) != 0 && errno != EINVAL) {
    return false;
  }
  return prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0;
}

// After it: `keep` alone, effective, and ambient too, which is what an exec
// of a program without file capabilities carries over (a file capability
// would be ignored under no_new_privs anyway).
bool Keep(uint64_t keep) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    const uint32_t bits = static_cast<uint32_t>(keep >> (32 * i));
    data[i].effective = data[i].permitted = data[i].inheritable = bits;
  }
  if (syscall(SYS_capset, &header, data) != 0) return false;
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (!(keep >> cap & 1)) continue;
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      return false;
    }
  }
  prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  return true;
}

}  // namespace

bool TakeKindsIdentity(const quarn::ProcessKind& row, uid_t uid, gid_t gid,
                       std::string* error) {
  if (geteuid() != 0 || row.runs != quarn::Runs::kService) return true;
  const bool keeps = row.capabilities != quarn::kNoCapabilities &&
                     row.capabilities != quarn::kStartersCapabilities;
  if (keeps && !PrepareToKeep(row.capabilities)) {
    *error = quarn::Errno(std::string("cannot drop the capabilities of ") +
                          row.name);
    return false;
  }
  if (!quarn_lockdown::DropIdentityForGood(uid, gid, row.name, error)) {
    return false;
  }
  if (keeps && !Keep(row.capabilities)) {
    *error = quarn::Errno(std::string("cannot keep the capabilities of ") +
                          row.name);
    return false;
  }
  return true;
}

void ExecKind(const char* kind, std::initializer_list<int*> fds,
              const std::vector<std::string>& args, uid_t uid, gid_t gid,
              const ExecKindOptions& options) {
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
  const std::string path =
      options.program.empty() ? quarn::HostProgram(program) : options.program;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const auto fail = [&](const char* what) {
    const std::string why = std::string("cannot start ") + program + ": " +
                            what + (errno != 0 ? ": " : "") +
                            (errno != 0 ? strerror(errno) : "");
    if (options.say_on != nullptr && *options.say_on >= 0) {
      quarn::WriteAll(*options.say_on, why.data(), why.size());
    } else {
      const std::string line = "webapi-host serve: " + why + "\n";
      quarn::WriteAll(STDERR_FILENO, line.data(), line.size());
    }
    _exit(options.failure_status);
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
  if (!TakeKindsIdentity(*row, uid, gid, &error) ||
      !quarn_lockdown::ApplyKindsFlags(kind, &error)) {
    errno = 0;
    fail(error.c_str());
  }
  // Cleared by the change of ids: set only now. The program checks that
  // its parent is still the supervisor.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Read only now: an identity wrapper keeps what it pretends in it.
  std::vector<std::string> env = quarn::KindEnvironment(*row, environ);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  syscall(SYS_execveat, program_fd, "", argv.data(), envp.data(),
          AT_EMPTY_PATH);
  fail(path.c_str());
  _exit(127);  // fail does not return
}

bool NotDumpableChild(pid_t parent, const char* name) {
  // Named by the kind, whatever the exec made of the descriptor's name.
  prctl(PR_SET_NAME, name, 0, 0, 0);
  std::string error;
  return quarn_lockdown::ApplyKindsFlags(name, &error) && getppid() == parent;
}

}  // namespace quarn_supervisor
