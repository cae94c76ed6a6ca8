// serve under systemd's rules: the listening socket handed over by socket
// activation, READY and STOPPING told to the notify socket, the units as
// systemd-analyze reads them, and the configuration file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "testing/child_wait.h"
#include "testing/wait_for.h"

namespace quarn_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Starts the real server as child processes and judges it from outside: by its HTTP answers, its
// output, its exit status, its worker pids and the datagrams it sends. The fixture gives a test
// its own folder under /tmp, which holds the output files, the notify socket, the rewritten units
// and the configuration files. What happens at its own pace is polled against a deadline and then
// checked by an assertion, so slowness ends in a failure and not in a hang. The two tests that
// need a systemd tool skip themselves where it cannot be run.
constexpr char kToken[] = "unit-token";
constexpr char kActivate[] = "/usr/bin/systemd-socket-activate";
constexpr char kAnalyze[] = "/usr/bin/systemd-analyze";

// Port 0 in the zeroed address lets the kernel pick an unused port, which getsockname then reads
// back. The socket is closed before returning so that systemd-socket-activate can bind the same
// port.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A file that cannot be opened gives an empty string, so the loops below may poll a path before
// the child has created it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/serve-systemd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SystemdTest, ServesOnTheSocketSystemdPasses) {
  if (access(kActivate, X_OK) != 0)
    GTEST_SKIP() << "no systemd-socket-activate";
  const int port = FreePort();
  const std::string out = dir_ + "/out", err = dir_ + "/err";
  const struct passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  // Copied before the fork, since getpwuid's result lives in storage that a later lookup may
  // overwrite.
  const std::string user = self->pw_name;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Descriptors 1 and 2 stay open across execl, so the activator and the server it becomes both
    // write to these files, which the parent reads.
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    // --listen names another port: the passed socket replaces it.
    execl(kActivate, kActivate, "-l", listen.c_str(), kHost.c_str(), "serve",
          "--token", kToken, "--workers", "1", "--no-thumbnail-cache", "--user",
          user.c_str(), "--listen", "127.0.0.1:1", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the child from running the test program's own
    // exit handlers.
    _exit(127);
  }
  // It listens before it starts the server, which it does at the first
  // connection; that connection is then the server's.
  auto deadline = steady_clock::now() + milliseconds(10000);
  // Connecting before the activator listens would be refused, so its own message on stderr is
  // awaited first.
  while (Slurp(err).find("Listening on") == std::string::npos &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  httplib::Client client("127.0.0.1", port);
  // The first answer includes the server's whole start, hence the generous timeout in seconds.
  client.set_read_timeout(30);
  auto res = client.Get((std::string("/list?path=/&token=") + kToken).c_str());
  ASSERT_TRUE(res) << Slurp(err);
  EXPECT_EQ(res->status, 200);
  // The address is said once every front serves, which may be a moment
  // after one of them answered.
  const std::string said =
      "http://127.0.0.1:" + std::to_string(port) + "/?token=";
  // A newline means the address line is complete, so the check below cannot meet half of it.
  EXPECT_TRUE(qeld_testing::WaitFor(
      [&] { return Slurp(out).find('\n') != std::string::npos; },
      milliseconds(10000)));
  // Position 0: the address opens the output, and it names the passed port and not the 1 given to
  // --listen.
  EXPECT_EQ(Slurp(out).find(said), 0u) << Slurp(out);
  // Without --accept the activator execs the server in its own process, so pid is now the server's
  // and the status collected below is its own.
  kill(pid, SIGTERM);
  int status = 0;
  EXPECT_TRUE(qeld_testing::WaitForExit(pid, 30000, &status))
      << "serve did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SystemdTest, TellsTheNotifySocketWhenReadyAndWhenStopping) {
  const std::string path = dir_ + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  // Bound before the server starts, so a READY sent early waits in the socket's queue until recv
  // takes it.
  ASSERT_EQ(
      bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)),
      0);
  std::string said;
  {
    ScopedEnvironment notify({{"NOTIFY_SOCKET", path}});
    ServerProcess server({"--token", kToken, "--workers", "1"});
    ASSERT_TRUE(server.started()) << server.Stderr();
    char buffer[512];
    // After five seconds without a datagram recv returns -1 and the assertion fails, where it
    // would otherwise block for good.
    struct timeval wait = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    // The datagram carries no terminating zero, so its length comes from recv. READY=1 need only
    // begin the message, while STOPPING=1 must be all of it.
    said.assign(buffer, static_cast<size_t>(n));
    EXPECT_EQ(said.find("READY=1"), 0u) << said;
    EXPECT_EQ(server.Stop(10000), 0);
    n = recv(fd, buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    said.assign(buffer, static_cast<size_t>(n));
    EXPECT_EQ(said, "STOPPING=1");
  }
  close(fd);
}

TEST_F(SystemdTest, TheUnitsVerify) {
  if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  for (const char* unit : {"webapi-host.service", "webapi-host.socket"}) {
    std::string text = Slurp(std::string(PACKAGING_PATH) + "/" + unit);
    ASSERT_FALSE(text.empty()) << unit;
    // The program where this build has it.
    const std::string installed = "/usr/bin/webapi-host";
    // The search starts over after each replacement, so the loop ends only as long as kHost does
    // not itself contain the installed path.
    for (size_t at; (at = text.find(installed)) != std::string::npos;) {
      text.replace(at, installed.size(), kHost);
    }
    std::ofstream(dir_ + "/" + unit) << text;
  }
  Finished run =
      RunToEnd({kAnalyze, "verify", "--man=no", dir_ + "/webapi-host.socket",
                dir_ + "/webapi-host.service"},
               60000);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // A complaint may come with exit status 0, so stderr has to be empty as well.
  EXPECT_EQ(run.err, "");
}

TEST_F(SystemdTest, TheConfigFileGivesOptionsAndTheCommandLineWins) {
  const std::string config = dir_ + "/serve.conf";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a server reads it.
  std::ofstream(config) << "# as in packaging/systemd/serve.conf\n"
                        << "token = from-the-file\n"
                        << "workers = 1\n"
                        << "root = " << kShare << "/documents\n";
  for (bool override_token : {false, true}) {
    SCOPED_TRACE(override_token ? "--token wins" : "from the file");
    std::vector<std::string> args = {"--config", config};
    // The file still says from-the-file in this round, so finding from-the-line in the address
    // proves the precedence.
    if (override_token) args.insert(args.end(), {"--token", "from-the-line"});
    ServerProcess server(args);
    ASSERT_TRUE(server.started()) << server.Stderr();
    const std::string token =
        override_token ? "from-the-line" : "from-the-file";
    EXPECT_NE(server.url().find("?token=" + token), std::string::npos)
        << server.url();
    // The line after the address, printed just after it.
    auto deadline = steady_clock::now() + milliseconds(5000);
    while (server.Stdout().find("documents for") == std::string::npos &&
           steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_NE(server.Stdout().find("documents for"), std::string::npos)
        << server.Stdout();
    EXPECT_EQ(WorkersOf(server.pid()).size(), 1u);
  }
  std::ofstream(config) << "workers = many\n";
  // The bad value is on the file's first line, hence ":1:" in the message, which names the option
  // as the command line spells it.
  Finished bad = RunToEnd({kHost, "serve", "--config", config}, 20000);
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_NE(bad.err.find(config + ":1: --workers is not a number"),
            std::string::npos)
      << bad.err;
}

// Under a bounded load from four clients, SIGHUP replaces every worker,
// one at a time, and no request fails or sees its connection dropped.
TEST_F(SystemdTest, SighupReplacesTheWorkersWithoutFailingARequest) {
  ServerProcess server(
      {"--token", kToken, "--workers", "2", "--no-thumbnail-cache"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  const std::vector<pid_t> before =
      ChildrenNamedOnce(server.pid(), "webapi-worker", 2);
  ASSERT_EQ(before.size(), 2u);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      // A client per thread, with keep-alive, so its connection can be open while the workers
      // change.
      httplib::Client client("127.0.0.1", server.port());
      client.set_keep_alive(true);
      client.set_read_timeout(30);
      // Clients 0 and 2 list the root, 1 and 3 fetch a file whose encoded path reads
      // ["/documents/notes.txt"].
      const std::string target =
          i % 2 == 0 ? std::string("/list?path=/&token=") + kToken
                     : std::string(
                           "/webapi?api=QELD.Quarn.File&version=1&"
                           "method=get&path=%5B%22%2Fdocuments%2F"
                           "notes.txt%22%5D&token=") +
                           kToken;
      while (!stop) {
        auto res = client.Get(target.c_str());
        // A dropped connection leaves res empty and counts as a failure, just like a status other
        // than 200.
        if (res && res->status == 200) {
          ++served;
        } else {
          ++failed;
        }
      }
    });
  }
  // Requests under way on every client before the reload, and after it.
  auto served_more = [&](int than) {
    return qeld_testing::WaitFor([&] { return served > than; },
                                 milliseconds(10000));
  };
  ASSERT_TRUE(served_more(50));
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  // Both replaced (an idle one notices within a second).
  auto deadline = steady_clock::now() + milliseconds(10000);
  // Both old pids must be gone and exactly two workers present; the count alone would already hold
  // before the reload.
  auto replaced = [&] {
    std::vector<pid_t> now = WorkersOf(server.pid());
    for (pid_t old : before) {
      if (std::find(now.begin(), now.end(), old) != now.end()) return false;
    }
    return now.size() == 2;
  };
  while (!replaced() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  // The target is fixed when the call is made: with 180 served by then, it waits for the 231st.
  EXPECT_TRUE(served_more(served + 50)) << "nothing served after the reload";
  stop = true;
  for (std::thread& client : clients) client.join();
  // A request's post-action child, orphaned to the supervisor for its
  // last moments, can show as a third worker for an instant: the count
  // settles once it is gone.
  EXPECT_TRUE(qeld_testing::WaitFor(replaced, milliseconds(5000)))
      << server.Stderr();
  EXPECT_EQ(failed, 0);
  // Follows from both waits: at least 51 before the signal, then more than 50 on top.
  EXPECT_GT(served, 100);
  EXPECT_NE(server.Stderr().find("replaced (SIGHUP)"), std::string::npos);
}

}  // namespace
}  // namespace quarn_test
