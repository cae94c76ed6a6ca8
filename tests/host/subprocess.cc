/*
 * Starts a program with its stdout and stderr on two pipes, gathers both in one poll loop until
 * each reaches its end or the time is up, and then collects how the program ended. The two are
 * read together because a child blocked on one full pipe would never finish while the parent
 * waited on the other. One deadline spans the reading and the wait for exit. If the pipes or the
 * fork fail, exit_status stays -1.
 */
#include "subprocess.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "testing/child_wait.h"
#include "testing/service_accounts.h"

extern char** environ;

namespace quarn_test {
namespace {

// Longer than any one command the tests run takes.
constexpr int kRunSeconds = 90;

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const RunAs* run_as) {
  qeld_testing::EnsureServiceAccounts();
  ProgramResult result;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq != nullptr) {
      merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
  }
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  // Built before the fork: the child only execs.
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : merged)
    env_texts.push_back(name + "=" + value);
  // These pointers reach into env_texts, which must not grow from here on: a reallocation would
  // leave them dangling.
  std::vector<char*> child_env;
  for (std::string& text : env_texts) child_env.push_back(&text[0]);
  child_env.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> child_argv;
  for (std::string& arg : args) child_argv.push_back(&arg[0]);
  child_argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return result;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // Groups and gid go before the uid, because once root is given up they can no longer be
    // changed. Status 126 means the identity could not be taken on, 127 that the exec failed.
    if (run_as != nullptr &&
        (setgroups(0, nullptr) != 0 ||
         setresgid(run_as->gid, run_as->gid, run_as->gid) != 0 ||
         setresuid(run_as->uid, run_as->uid, run_as->uid) != 0)) {
      _exit(126);
    }
    execve(child_argv[0], child_argv.data(), child_env.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would never see end of file, even with the child
  // gone.
  close(out_pipe[1]);
  close(err_pipe[1]);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[8192];
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
  while (open_count > 0) {
    // Worked out anew on each pass, so steady output does not extend the limit. With nothing left,
    // n is 0 without a poll and the timeout branch runs.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n =
        left.count() > 0 ? poll(fds, 2, static_cast<int>(left.count())) : 0;
    if (n == 0) {
      // Hung: what it printed so far is kept, and it is ended.
      result.err += "\nsubprocess: still running after " +
                    std::to_string(kRunSeconds) + " s; killed\n";
      if (pid > 0) kill(pid, SIGKILL);
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe's fd is -1, which poll skips. Any event leads to a read, since a hangup may
      // come without POLLIN and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  // With no child, the write ends closed above were the only ones, so both pipes ended at once.
  if (pid < 0) return result;
  int status = 0;
  // At least 1000 ms even past the deadline, which leaves time to reap a child that was just
  // killed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  qeld_testing::WaitForExit(
      pid, static_cast<int>(std::max<int64_t>(left.count(), 1000)), &status);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace quarn_test
