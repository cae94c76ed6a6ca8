/*
 * Runs the server and other programs as child processes for tests, and reads /proc to see what
 * those processes are doing. Both launch paths create temporary files for the output, fork and
 * exec with stdout and stderr pointed at them, then poll without blocking until a deadline. The
 * server's object learns its address from the first output line and owns the process, the output
 * files and any folders it chose itself. The child lookups rest on fresh scans of /proc, so each
 * result is a snapshot that may be stale once returned. Environment changes must be made before a
 * launch, since children inherit the environment at the fork.
 */
#include "server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/testing/service_accounts.h"
#include "tests/testing/wrapper_env.h"

namespace quarn_test {

const std::string kHost = WEBAPI_HOST_PATH;
const std::string kShare = SAMPLE_SHARE_PATH;

namespace {

// Monotonic, so deadlines and elapsed times hold even if the wall clock is set meanwhile; only
// differences between two calls mean anything.
long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// mkstemp fills in the X's in place and creates the file, which reserves the name. Spawn relies on
// the file being there, as it opens its outputs without O_CREAT; callers that want a folder unlink
// it first.
std::string TempPath(const char* stem) {
  std::string path = std::string("/tmp/") + stem + "-XXXXXX";
  int fd = mkstemp(&path[0]);
  if (fd >= 0) close(fd);
  return path;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Forks and execs with stdout and stderr to files.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path,
            const std::string& err_path) {
  qeld_testing::EnsureServiceAccounts();
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    // 127 is also the status when exec fails, so a caller sees either failure as an ordinary exit.
    // _exit keeps the child from flushing stdio buffers copied from the test process.
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits for `pid` up to `timeout_ms`; its exit status, or -1.
int WaitFor(pid_t pid, int timeout_ms) {
  long deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // A child ended by a signal has no exit status and gives -1. The separate -2 below tells
    // callers that the wait itself gave up, so that they kill the process and report -1.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || NowMs() >= deadline) return -2;
    usleep(10000);
  }
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args,
                             const std::string& program) {
  stdout_path_ = TempPath("serve-test-out");
  stderr_path_ = TempPath("serve-test-err");
  // Port 0 lets the kernel pick a free port, so servers can run side by side; the real number is
  // known only from the line the server prints.
  std::vector<std::string> argv = {program, "serve", "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  bool cache_given = false;
  bool user_given = false;
  for (const std::string& arg : args) {
    cache_given |= arg.find("thumbnail-cache") != std::string::npos;
    user_given |= arg == "--user" || arg == "--login";
  }
  // As root, serve signs the machine's accounts in unless told whom it
  // serves; the tests serve their own account unless they sign in.
  if (!user_given && geteuid() == 0) {
    if (struct passwd* pw = getpwuid(geteuid())) {
      argv.insert(argv.end(), {"--user", pw->pw_name});
    }
  }
  if (!cache_given) {
    // Made by the keeper itself, directly in /tmp: as root every folder
    // above it must be root's alone or sticky.
    cache_dir_ = TempPath("serve-test-cache");
    unlink(cache_dir_.c_str());
    argv.insert(argv.end(), {"--thumbnail-cache", cache_dir_});
  }
  bool index_given = false;
  for (const std::string& arg : args) {
    // Position 2 is just after the leading dashes, so both "--search-index" and
    // "--search-index=DIR" count, while a path that merely contains the word does not.
    index_given |= arg == "--no-search" || arg.find("search-index") == 2;
  }
  if (!index_given) {
    index_dir_ = TempPath("serve-test-index");
    unlink(index_dir_.c_str());
    argv.insert(argv.end(), {"--search-index", index_dir_});
  }
  pid_ = Spawn(argv, stdout_path_, stderr_path_);
  if (pid_ < 0) return;
  // The first line is the page's address; the server is ready then.
  long deadline = NowMs() + 30000;
  std::string out;
  // Ends at the first full line, at the deadline, or when the child exits early; waitpid returns 0
  // only while it is still running.
  while ((out = ReadAll(stdout_path_)).find('\n') == std::string::npos &&
         NowMs() < deadline && waitpid(pid_, nullptr, WNOHANG) == 0) {
    usleep(20000);
  }
  url_ = out.substr(0, out.find('\n'));
  int port = 0;
  if (sscanf(url_.c_str(), "http://127.0.0.1:%d/", &port) == 1 ||
      sscanf(url_.c_str(), "https://127.0.0.1:%d/", &port) == 1) {
    port_ = port;
  }
}

ServerProcess::~ServerProcess() {
  // The server is stopped before its folders are removed, so it is not still writing into them.
  if (pid_ > 0) Stop(5000);
  if (!cache_dir_.empty()) RemoveTree(cache_dir_);
  if (!index_dir_.empty()) RemoveTree(index_dir_);
  unlink(stdout_path_.c_str());
  unlink(stderr_path_.c_str());
}

std::string ServerProcess::Stderr() const { return ReadAll(stderr_path_); }
std::string ServerProcess::Stdout() const { return ReadAll(stdout_path_); }

int ServerProcess::Stop(int timeout_ms, int* elapsed_ms) {
  if (pid_ <= 0) return -1;
  long start = NowMs();
  kill(pid_, SIGTERM);
  int status = WaitFor(pid_, timeout_ms);
  // Taken before any SIGKILL, so it measures only how long the server took over SIGTERM, or about
  // timeout_ms if it did not end.
  if (elapsed_ms != nullptr) *elapsed_ms = static_cast<int>(NowMs() - start);
  if (status == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status = -1;
  }
  // Forgets the pid once it is reaped, as the system may reuse it; a second Stop, or the
  // destructor, then sends no signal.
  pid_ = -1;
  return status;
}

// Output goes to files rather than pipes, so a program that prints a lot cannot block on a full
// pipe while this waits for it.
Finished RunToEnd(const std::vector<std::string>& argv, int timeout_ms) {
  Finished result;
  std::string out_path = TempPath("serve-test-out");
  std::string err_path = TempPath("serve-test-err");
  pid_t pid = Spawn(argv, out_path, err_path);
  int status = WaitFor(pid, timeout_ms);
  if (status == -2) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    status = -1;
  }
  result.exit_status = status;
  result.out = ReadAll(out_path);
  result.err = ReadAll(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

namespace {

// (pid, ppid, state) of every process.
struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  char state;
  std::string name;
};

std::vector<ProcInfo> Processes() {
  std::vector<ProcInfo> all;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return all;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat = ReadAll(std::string("/proc/") + entry->d_name + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so the fields are read from
    // after the last ')'. From "42 (a) b) S 7" come the name "a) b", state S and parent 7. A
    // process that ended since the listing reads as empty and is skipped.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    size_t open = stat.find('(');
    ProcInfo info{atoi(entry->d_name), 0, '?',
                  open < close ? stat.substr(open + 1, close - open - 1) : ""};
    if (sscanf(stat.c_str() + close + 1, " %c %d", &info.state, &info.ppid) ==
        2) {
      all.push_back(info);
    }
  }
  closedir(proc);
  return all;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const ProcInfo& info : Processes()) {
    if (info.ppid == pid) children.push_back(info.pid);
  }
  return children;
}

std::vector<pid_t> ChildrenNamed(pid_t pid, const std::string& name) {
  std::vector<pid_t> named;
  for (pid_t child : ChildrenOf(pid)) {
    // The kernel cuts comm to 15 characters, so a longer `name` would not match a program's child;
    // the names used below fit.
    std::string comm = ReadAll("/proc/" + std::to_string(child) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) named.push_back(child);
  }
  return named;
}

Memory MemoryOf(pid_t pid) {
  Memory memory;
  std::istringstream status(
      ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) memory.rss_kib = atol(&line[6]);
    if (line.compare(0, 6, "VmHWM:") == 0) memory.peak_kib = atol(&line[6]);
    if (line.compare(0, 8, "RssFile:") == 0) memory.file_kib = atol(&line[8]);
  }
  return memory;
}

std::vector<pid_t> ChildrenNamedOnce(pid_t pid, const std::string& name,
                                     size_t count) {
  const long deadline = NowMs() + 5000;
  std::vector<pid_t> named = ChildrenNamed(pid, name);
  // Stops at `count` or more, so the result can be larger than asked for, or smaller after the
  // deadline.
  while (named.size() < count && NowMs() < deadline) {
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    named = ChildrenNamed(pid, name);
  }
  return named;
}

std::vector<pid_t> WorkersOf(pid_t pid) {
  return ChildrenNamed(pid, "webapi-worker");
}

std::vector<pid_t> DecodersOf(pid_t pid) {
  return ChildrenNamed(pid, "thumbnailer");
}

std::vector<pid_t> KeepersOf(pid_t pid) {
  return ChildrenNamed(pid, "webapi-cache");
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a folder's contents before the folder, which remove() needs to be empty.
  // FTW_PHYS reports links themselves, so their targets stay. Returning 0 carries the walk on even
  // when one removal fails.
  nftw(
      path.c_str(),
      [](const char* name, const struct stat*, int, struct FTW*) {
        remove(name);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::vector<pid_t> ZombieChildrenOf(pid_t pid) {
  std::vector<pid_t> zombies;
  for (const ProcInfo& info : Processes()) {
    if (info.ppid == pid && info.state == 'Z') zombies.push_back(info.pid);
  }
  return zombies;
}

std::map<std::string, std::string> WrapperEnvironment() {
  return qeld_testing::WrapperEnvironment(SERVE_TEST_WRAPPER_ENV);
}

bool TestAccountIds(const std::string& name, uid_t* uid, gid_t* gid) {
  std::ifstream passwd(WrapperEnvironment()["NSS_WRAPPER_PASSWD"]);
  std::string line;
  while (std::getline(passwd, line)) {
    unsigned u = 0, g = 0;
    // Matching through ":x:" keeps "ann" from matching "anna". For "ann:x:1001:1002:" the scan
    // starts 3 characters past the name and reads uid 1001 and gid 1002; the outputs are untouched
    // when no line matches.
    if (line.rfind(name + ":x:", 0) == 0 &&
        sscanf(line.c_str() + name.size() + 3, "%u:%u", &u, &g) == 2) {
      *uid = u;
      if (gid != nullptr) *gid = g;
      return true;
    }
  }
  return false;
}

ScopedEnvironment::ScopedEnvironment(
    const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    const char* old = getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate getenv's pointer. A null entry
    // means the variable was unset, which differs from set but empty, and makes the destructor
    // unset it again.
    saved_.emplace_back(name,
                        old ? std::make_unique<std::string>(old) : nullptr);
    setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, old] : saved_) {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace quarn_test
