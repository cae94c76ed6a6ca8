#include "zip_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/base/io.h"

namespace harbex {
namespace {

constexpr char kProgramName[] = "zipwriter";

using quarn::Errno;

using quarn::WriteAll;

// In the child: only system calls from here on, with nothing allocated,
// since the starter may have had other threads.
[[noreturn]] void BecomeWriter(const ZipWriterStart& start,
                               const Identity& identity, int job_fd,
                               const char* program, char* const* argv) {
  // Out of the way of the numbers they are going to, then into place.
  const int from[] = {job_fd,         start.out_fd,  start.root_fd,
                      start.reply_fd, start.hold_fd, start.log_fd};
  const int to[] = {kZipJobFd,   kZipOutFd,  kZipRootFd,
                    kZipReplyFd, kZipHoldFd, -1};
  int moved[6];
  for (int i = 0; i < 6; ++i) {
    moved[i] = from[i] < 0 ? -1 : fcntl(from[i], F_DUPFD, 16);
    if (from[i] >= 0 && moved[i] < 0) _exit(kZipCannotStart);
  }
  if (moved[5] >= 0 && dup2(moved[5], STDERR_FILENO) < 0) {
    _exit(kZipCannotStart);
  }
  for (int i = 0; i < 5; ++i) {
    if (moved[i] >= 0 && dup2(moved[i], to[i]) != to[i]) {
      _exit(kZipCannotStart);
    }
  }
  if (syscall(SYS_close_range, kZipHoldFd + 1, ~0U, 0) != 0) {
    struct rlimit files;
    int last = getrlimit(RLIMIT_NOFILE, &files) == 0 &&
                       files.rlim_cur < static_cast<rlim_t>(INT_MAX)
                   ? static_cast<int>(files.rlim_cur)
                   : 65536;
    for (int fd = kZipHoldFd + 1; fd < last; ++fd) close(fd);
  }
  if (start.reply_fd < 0) close(kZipReplyFd);
  if (start.hold_fd < 0) close(kZipHoldFd);
  // An ordinary effective uid with root as the real one takes root back
  // first, to give it up for good below.
  const bool privileged = getuid() == 0 || geteuid() == 0;
  if (privileged && geteuid() != 0 && seteuid(0) != 0) _exit(kZipCannotStart);
  // The program is opened with the starter's rights and run through that
  // descriptor: the user need not reach the folder it lies in (a build
  // beneath a home only its owner may enter), only the program itself.
  const int program_fd = open(program, O_PATH | O_CLOEXEC);
  if (program_fd < 0) _exit(kZipCannotStart);
  // For good: real, effective and saved ids alike, so nothing can switch
  // back. An ordinary effective uid gets there through the saved one.
  if (privileged) {
    if (setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
        setresgid(identity.gid, identity.gid, identity.gid) != 0 ||
        setresuid(identity.uid, identity.uid, identity.uid) != 0) {
      _exit(kZipCannotStart);
    }
  } else if (geteuid() != identity.uid || getegid() != identity.gid) {
    _exit(kZipCannotStart);  // an unprivileged starter cannot switch
  }
  // Set after the switch, which clears it.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a reader gone is EPIPE, not a signal
  syscall(SYS_execveat, program_fd, "", argv, environ, AT_EMPTY_PATH);
  _exit(kZipCannotStart);
}

}  // namespace

std::string ZipWriterBesideProgram() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return kProgramName;
  std::string self(buffer, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + kProgramName;
}

pid_t StartZipWriter(const ZipWriterStart& start, const Identity& identity,
                     const std::vector<ZipItem>& items, std::string* error) {
  const std::string program =
      start.program.empty() ? ZipWriterBesideProgram() : start.program;
  // The job is written before the fork, so the starter never waits on a
  // pipe for the program to read it.
  quarn::UniqueFd job(memfd_create("zip-job", MFD_CLOEXEC));
  if (!job.valid()) {
    *error = Errno("cannot make the zip's job");
    return -1;
  }
  if (!WriteAll(job.get(), EncodeZipJob(identity, items)) ||
      lseek(job.get(), 0, SEEK_SET) != 0) {
    *error = Errno("cannot write the zip's job");
    return -1;
  }
  std::vector<std::string> args = {kProgramName, "--stall-ms",
                                   std::to_string(start.stall_ms)};
  if (start.reply_fd >= 0) {
    args.insert(args.end(), {"--id", std::to_string(start.id)});
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  // With no other thread, a bare clone: the starter's parent reaps it.
  if (start.to_parent && __libc_single_threaded) {
    pid = static_cast<pid_t>(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr,
                                     nullptr, nullptr, nullptr));
    if (pid < 0 && errno == EINVAL) pid = fork();  // the starter is an init
  } else {
    pid = fork();
  }
  if (pid < 0) {
    *error = Errno("cannot start the zip writer");
    return -1;
  }
  if (pid == 0) {
    BecomeWriter(start, identity, job.get(), program.c_str(), argv.data());
  }
  return pid;
}

}  // namespace harbex
