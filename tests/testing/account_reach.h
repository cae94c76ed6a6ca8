// Whether a test account can reach files of the build tree. A test that
// drops to such an account and then execs or opens one of them skips with
// this reason when it cannot (a build under /root, say), rather than failing
// with nothing but the exec's exit status to go on.
#ifndef QELD_TESTING_ACCOUNT_REACH_H_
#define QELD_TESTING_ACCOUNT_REACH_H_

#include <errno.h>
#include <grp.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace qeld_testing {

// Each path with the access(2) mode the account needs on it (X_OK to run a
// program, R_OK to read a file).
using PathModes = std::vector<std::pair<std::string, int>>;

// Empty when the account uid:gid (no supplementary groups) has every access
// asked for; otherwise what it lacks and what to do about it. Needs root.
inline std::string UnreachableBy(uid_t uid, gid_t gid, const PathModes& paths) {
  for (const auto& [path, mode] : paths) {
    const pid_t pid = fork();
    if (pid < 0) return std::string("fork failed: ") + strerror(errno);
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        _exit(255);
      }
      // access() checks with the real ids, which are now the account's.
      _exit(access(path.c_str(), mode) == 0 ? 0 : errno);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) {
      return "could not take on uid " + std::to_string(uid);
    }
    if (WEXITSTATUS(status) != 0) {
      return path + " is not reachable by the test account (uid " +
             std::to_string(uid) + "): " + strerror(WEXITSTATUS(status)) +
             "; build in a folder that every account may traverse, not "
             "under /root";
    }
  }
  return "";
}

}  // namespace qeld_testing

#endif  // QELD_TESTING_ACCOUNT_REACH_H_
