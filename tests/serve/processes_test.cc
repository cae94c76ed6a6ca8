// Each process of a running server, from /proc, against what it should
// hold: every descriptor it has open (its kind and access mode) must be
// one its kind is handed, and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"
#include "testing/proc_view.h"
#include "testing/temp_dir.h"

namespace quarn_test {
namespace {

using qeld_testing::Descriptor;
using qeld_testing::DescriptorsOf;

// One descriptor a kind of process may hold.
struct Held {
  std::string kind;  // as Descriptor::kind
  int access;
  // Made by the process itself once it runs (an epoll), so perhaps not yet.
  bool own = false;
};

std::string AccessName(int access) {
  return access == O_RDONLY ? "r" : access == O_WRONLY ? "w" : "rw";
}

// What `pid` holds from descriptor 3 on that `allowed` does not name (each
// entry names one descriptor), and what it names that `pid` lacks.
std::string Mismatch(pid_t pid, std::vector<Held> allowed) {
  std::ostringstream out;
  for (const Descriptor& fd : DescriptorsOf(pid)) {
    if (fd.fd <= 2) continue;
    auto match =
        std::find_if(allowed.begin(), allowed.end(), [&](const Held& h) {
          return h.kind == fd.kind && h.access == fd.access;
        });
    if (match == allowed.end()) {
      out << " extra fd " << fd.fd << " " << fd.target << " ("
          << AccessName(fd.access) << ")";
    } else {
      allowed.erase(match);
    }
  }
  for (const Held& h : allowed) {
    if (h.own) continue;
    out << " missing " << h.kind << " (" << AccessName(h.access) << ")";
  }
  return out.str();
}

TEST(ProcessesTest, TheLogWriterAndTheMetricsHoldOnlyTheirOwn) {
  qeld_testing::TempDir dir;
  ServerProcess server({"--token", "processes-token", "--workers", "2",
                        "--access-log", dir.path() + "/access.log",
                        "--metrics-listen", "127.0.0.1:0"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  const std::vector<pid_t> metrics =
      ChildrenNamedOnce(server.pid(), "webapi-metrics", 1);
  const std::vector<pid_t> log =
      ChildrenNamedOnce(server.pid(), "webapi-log", 1);
  ASSERT_EQ(metrics.size(), 1u);
  ASSERT_EQ(log.size(), 1u);
  // Not the zip slots, the session table, the queues or the main port.
  EXPECT_EQ(Mismatch(metrics[0],
                     {{"socket", O_RDWR}, {"anon:eventpoll", O_RDWR, true}}),
            "");
  EXPECT_EQ(
      Mismatch(log[0],
               {{"pipe", O_RDONLY}, {"socket", O_RDWR}, {"file", O_WRONLY}}),
      "");
}

}  // namespace
}  // namespace quarn_test
