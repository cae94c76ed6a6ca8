// Starts the built `webapi-host serve` on a free loopback port and stops
// it; knows its processes, so tests can count workers and zombies.
#ifndef QUARN_TESTS_SERVE_SERVER_PROCESS_H_
#define QUARN_TESTS_SERVE_SERVER_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarn_test {

extern const std::string kHost;   // the built webapi-host
extern const std::string kShare;  // the sample share

class ServerProcess {
 public:
  // Starts `webapi-host serve --listen 127.0.0.1:0 ARGS...` and waits for
  // the first line it prints. started() is false when it did not print one.
  // Unless ARGS name a cache option, the thumbnail cache is a fresh folder
  // of its own (cache_dir()), removed with the server.
  // `program` is the webapi-host to run (default: the built one).
  explicit ServerProcess(const std::vector<std::string>& args,
                         const std::string& program = kHost);
  // Stops it (SIGTERM, then SIGKILL) unless Stop() already did.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& url() const { return url_; }  // the first line
  std::string Stderr() const;
  std::string Stdout() const;
  const std::string& cache_dir() const { return cache_dir_; }
  // The search index's folder, made the same way unless ARGS name one.
  const std::string& index_dir() const { return index_dir_; }

  // SIGTERM; the exit status, or -1 when it had not ended after
  // `timeout_ms` (it is then killed).
  int Stop(int timeout_ms, int* elapsed_ms = nullptr);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
  std::string stdout_path_;
  std::string stderr_path_;
  std::string cache_dir_;
  std::string index_dir_;
};

// A program run to its end: exit status (-1 if killed or timed out) and
// what it printed on stderr.
struct Finished {
  int exit_status = -1;
  std::string out;
  std::string err;
};
Finished RunToEnd(const std::vector<std::string>& argv, int timeout_ms);

// Children of `pid` (from /proc), those of them whose name (comm) is
// `name` ("webapi-worker", "webapi-front"), and those that are zombies.
std::vector<pid_t> ChildrenOf(pid_t pid);
std::vector<pid_t> ChildrenNamed(pid_t pid, const std::string& name);
// The same once there are `count` of them (a child takes its name just after
// its fork), or what there is after 5 s.
std::vector<pid_t> ChildrenNamedOnce(pid_t pid, const std::string& name,
                                     size_t count);
std::vector<pid_t> ZombieChildrenOf(pid_t pid);
// Children of a server that are its workers, and its decoders (by name).
std::vector<pid_t> WorkersOf(pid_t pid);
std::vector<pid_t> DecodersOf(pid_t pid);
std::vector<pid_t> KeepersOf(pid_t pid);  // the thumbnail cache's keeper

// Removes a folder and everything in it, never following a link.
void RemoveTree(const std::string& path);

// A process's resident memory now and at its peak, in KiB, from
// /proc/PID/status (VmRSS, VmHWM, RssFile); 0 when unknown.
struct Memory {
  long rss_kib = 0;
  long peak_kib = 0;
  // Of the resident memory, the pages of files mapped (code, data of the
  // libraries): paged in as code first runs, not taken by what is sent.
  long file_kib = 0;
};
Memory MemoryOf(pid_t pid);

// The test accounts' nss_wrapper environment (SERVE_TEST_WRAPPER_ENV).
std::map<std::string, std::string> WrapperEnvironment();

// A test account's ids, from the passwd file the servers' nss_wrapper
// reads (the test process does not run under it); `gid` may be null.
bool TestAccountIds(const std::string& name, uid_t* uid, gid_t* gid = nullptr);

// The servers started while it lives see the test accounts.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& env);
  ~ScopedEnvironment();

 private:
  std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved_;
};

}  // namespace quarn_test

#endif  // QUARN_TESTS_SERVE_SERVER_PROCESS_H_
