// The bounds of webapi-host serve, against a real server on loopback: no
// client can stall the others (slow or silent senders, slow readers) or
// make a process grow (huge or endless requests), zips to a reader that
// stops free their worker, a zip that fails half-way reaches the client as
// a broken transfer, and a connection serves several requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "raw_client.h"
#include "server_process.h"

namespace quarn_test {
namespace {

constexpr char kToken[] = "bounds-token";

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string FileTarget(const std::string& path) {
  return std::string(
             "/webapi?api=QELD.Quarn.File&version=1&method=get&token=") +
         kToken + "&path=%5B%22" + path + "%22%5D";
}

// A share of its own: a large file of incompressible bytes, so that a zip
// of it is large and slow to take in.
class Share {
 public:
  Share() {
    char pattern[] = "/tmp/serve-bounds-XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directory(root_ + "/big");
    std::vector<char> block(1 << 20);
    unsigned state = 12345;
    FILE* file = fopen((root_ + "/big/data.bin").c_str(), "w");
    for (int i = 0; i < 48; ++i) {
      for (char& c : block) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
      }
      fwrite(block.data(), 1, block.size(), file);
    }
    fclose(file);
    file = fopen((root_ + "/small.txt").c_str(), "w");
    fputs("small\n", file);
    fclose(file);
  }
  ~Share() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

class BoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { share_ = new Share; }
  static void TearDownTestSuite() {
    delete share_;
    share_ = nullptr;
  }

  std::unique_ptr<ServerProcess> Start(std::vector<std::string> args) {
    std::vector<std::string> all = {"--token", kToken, "--root",
                                    share_->root()};
    all.insert(all.end(), args.begin(), args.end());
    auto server = std::make_unique<ServerProcess>(all);
    EXPECT_TRUE(server->started()) << server->Stderr();
    return server;
  }

  // A normal request on a fresh connection: its status and how long it
  // took.
  static int Probe(int port, long* ms) {
    long start = NowMs();
    Connection probe(port);
    probe.Send(Get(std::string("/list?path=/&token=") + kToken));
    int status = StatusOf(probe.ReadAnswer(5000));
    *ms = NowMs() - start;
    return status;
  }

  static Share* share_;
};
Share* BoundsTest::share_ = nullptr;

TEST_F(BoundsTest, OversizedRequestsAreRefusedEarlyAndNothingGrows) {
  auto server = Start({"--workers", "2"});
  ASSERT_TRUE(server->started());
  std::vector<pid_t> processes = ChildrenNamed(server->pid(), "webapi-front");
  const size_t fronts = processes.size();
  ASSERT_GE(fronts, 1u);
  for (pid_t worker : ChildrenNamed(server->pid(), "webapi-worker")) {
    processes.push_back(worker);
  }
  std::vector<Memory> before;
  for (pid_t process : processes) before.push_back(MemoryOf(process));

  const std::string authed = std::string("/webapi?token=") + kToken;
  struct Case {
    const char* name;
    std::string head;    // sent first
    std::string repeat;  // then this, over and over, up to 64 MiB
    int status;          // 0: the connection is closed without one
  } cases[] = {
      {"one huge header line",
       std::string("GET /list?token=") + kToken + " HTTP/1.1\r\nX-Big: ",
       std::string(1 << 16, 'a'), 431},
      {"a huge header line without the token",
       "GET /list HTTP/1.1\r\nX-Big: ", std::string(1 << 16, 'a'), 431},
      {"many small headers",
       std::string("GET /list?token=") + kToken + " HTTP/1.1\r\n",
       [] {
         std::string lines;
         for (int i = 0; i < 4096; ++i) lines += "X-Small: b\r\n";
         return lines;
       }(),
       431},
      {"a request line too long",
       std::string("GET /list?token=") + kToken + "&x=",
       std::string(1 << 16, 'b'), 414},
      {"an endless chunked body",
       "POST " + authed +
           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n\r\n",
       "4000\r\n" + std::string(0x4000, 'c') + "\r\n", 0},
      {"a body declared too large",
       "POST " + authed +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n",
       std::string(1 << 16, 'd'), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(server->port());
    ASSERT_TRUE(connection.connected());
    size_t sent = connection.Send(c.head);
    for (int i = 0; i < 1024 && sent < (64u << 20); ++i) {
      size_t n = connection.Send(c.repeat, 1000);
      sent += n;
      if (n < c.repeat.size()) break;  // the server stopped reading
    }
    // Refused long before the client was done.
    EXPECT_LT(sent, 16u << 20);
    const std::string answer = connection.Read(5000, 4096);
    if (c.status != 0) {
      EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 80);
      // The front's own envelope, whichever bound was reached first.
      EXPECT_NE(answer.find("application/json"), std::string::npos) << answer;
      EXPECT_NE(answer.find("\"code\":108"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
    }
  }
  // A little for the library's buffers in a front, nothing of what was
  // sent; nothing at all in a worker. The peak less the code and library
  // data paged in meanwhile (a front's first requests page in a MiB or
  // more of it, more on a busy machine or under the sanitizers), which is
  // shared and not grown by anything sent.
  for (size_t i = 0; i < processes.size(); ++i) {
    const Memory after = MemoryOf(processes[i]);
    const long paged_in = std::max(0L, after.file_kib - before[i].file_kib);
    EXPECT_LT(after.peak_kib - before[i].peak_kib - paged_in,
              i < fronts ? 2 * 1024 : 1024)
        << (i < fronts ? "front " : "worker ") << processes[i]
        << ", file pages paged in: " << paged_in << " KiB";
  }
  long ms = 0;
  EXPECT_EQ(Probe(server->port(), &ms), 200);
}

// The connection bounds are for all fronts together, exactly, and the
// fronts share the connections evenly, from one listening socket.
TEST_F(BoundsTest, ConnectionBoundsHoldExactlyAcrossTheFronts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int allowed;
  } cases[] = {
      {"per client", {"--max-connections-per-client", "6"}, 6},
      {"in all", {"--max-connections", "5"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--workers", "1", "--fronts", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto server = Start(args);
    ASSERT_TRUE(server->started());
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < c.allowed + 2; ++i) {
      held.push_back(std::make_unique<Connection>(server->port()));
      usleep(20 * 1000);  // counted before the next one comes
    }
    int open = 0;
    for (auto& connection : held) {
      bool closed = false;
      connection->Read(200, 1, &closed);
      open += !closed;
    }
    EXPECT_EQ(open, c.allowed);
    // Spread: neither front holds more than one over the other.
    std::vector<int> sockets;
    for (pid_t front : ChildrenNamed(server->pid(), "webapi-front")) {
      int count = 0;
      const std::string dir = "/proc/" + std::to_string(front) + "/fd";
      for (const auto& fd : std::filesystem::directory_iterator(dir)) {
        std::error_code ignored;
        const std::string target =
            std::filesystem::read_symlink(fd.path(), ignored).string();
        count += target.rfind("socket:", 0) == 0;
      }
      sockets.push_back(count);
    }
    ASSERT_EQ(sockets.size(), 2u);
    EXPECT_LE(std::abs(sockets[0] - sockets[1]), 2)
        << sockets[0] << " " << sockets[1];
  }
}

// Connections that come at once go one to each front: none holds two while
// another holds none (each is woken for them, and hands off after one).
TEST_F(BoundsTest, ABurstOfConnectionsGoesOneToEachFront) {
  auto server = Start({"--workers", "1", "--fronts", "4"});
  ASSERT_TRUE(server->started());
  const std::vector<pid_t> fronts =
      ChildrenNamed(server->pid(), "webapi-front");
  ASSERT_EQ(fronts.size(), 4u);
  const auto sockets = [&] {
    std::vector<int> counts;
    for (pid_t front : fronts) {
      int count = 0;
      const std::string dir = "/proc/" + std::to_string(front) + "/fd";
      for (const auto& fd : std::filesystem::directory_iterator(dir)) {
        std::error_code ignored;
        count += std::filesystem::read_symlink(fd.path(), ignored)
                     .string()
                     .rfind("socket:", 0) == 0;
      }
      counts.push_back(count);
    }
    return counts;
  };
  const std::vector<int> before = sockets();
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Connection>(server->port()));
  }
  std::vector<int> added(4, 0);
  const long deadline = NowMs() + 5000;
  for (;;) {
    const std::vector<int> now = sockets();
    int total = 0;
    for (size_t i = 0; i < now.size(); ++i) {
      added[i] = now[i] - before[i];
      total += added[i];
    }
    if (total >= 4 || NowMs() > deadline) break;
    usleep(10 * 1000);
  }
  EXPECT_EQ(added, std::vector<int>(4, 1));
}

TEST_F(BoundsTest, SlowSendersSilentClientsAndSlowReadersDelayNoOne) {
  auto server = Start({"--workers", "1", "--header-timeout", "1"});
  ASSERT_TRUE(server->started());
  const int port = server->port();
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<Connection>(port));
  }
  // Two readers of the large file that take in almost nothing: a file is
  // sent by the front, so they hold no worker.
  std::vector<std::unique_ptr<Connection>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<Connection>(port, 4096));
    readers.back()->Send(Get(FileTarget("%2Fbig%2Fdata.bin")));
    ASSERT_EQ(StatusOf(readers.back()->Read(5000, 1024)), 200);
  }
  Connection trickler(port);
  trickler.Send(std::string("GET /list?token=") + kToken + " HTTP/1.1\r\n");
  // A body that never comes whole is bound the same way.
  Connection slow_body(port);
  slow_body.Send(std::string("POST /webapi?token=") + kToken +
                 " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\n\r\na=");
  const long start = NowMs();
  bool trickler_cut = false;
  for (int i = 0; i < 8 && !trickler_cut; ++i) {
    long ms = 0;
    EXPECT_EQ(Probe(port, &ms), 200);
    EXPECT_LT(ms, 1000) << "round " << i;
    trickler_cut = trickler.Send("X-Slow: yes\r\n", 100) == 0;
    usleep(250 * 1000);
  }
  // The header's time is counted from its start, not per line.
  bool closed = false;
  const std::string answer = trickler.Read(3000, SIZE_MAX, &closed);
  EXPECT_TRUE(closed || trickler_cut);
  EXPECT_LT(NowMs() - start, 5000);
  EXPECT_TRUE(answer.empty() || StatusOf(answer) == 408) << answer;
  const std::string body_answer = slow_body.Read(1000, SIZE_MAX, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(StatusOf(body_answer), 408) << body_answer;
  for (auto& connection : silent) {
    bool gone = false;
    connection->Read(1000, SIZE_MAX, &gone);
    EXPECT_TRUE(gone);
  }
}

// Waits up to `ms` for `done`.
bool Within(long ms, const std::function<bool()>& done) {
  const long until = NowMs() + ms;
  while (!done()) {
    if (NowMs() > until) return false;
    usleep(20 * 1000);
  }
  return true;
}

TEST_F(BoundsTest,
       AZipHoldsNoWorkerAndItsStalledReaderIsResetAndItsWriterEnds) {
  auto server = Start(
      {"--workers", "1", "--min-rate", "1000000", "--min-rate-window", "1"});
  ASSERT_TRUE(server->started());
  Connection stalled(server->port(), 4096);
  stalled.Send(Get(FileTarget("%2Fbig")));
  const std::string head = stalled.Read(5000, 512);
  ASSERT_EQ(StatusOf(head), 200) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  // The zip has a writer of its own: the one worker answers meanwhile.
  EXPECT_EQ(ChildrenNamed(server->pid(), "zipwriter").size(), 1u);
  for (int i = 0; i < 3; ++i) {
    Connection probe(server->port());
    const long start = NowMs();
    probe.Send(Get(FileTarget("%2Fsmall.txt")));
    EXPECT_EQ(StatusOf(probe.ReadAnswer(5000)), 200);
    EXPECT_LT(NowMs() - start, 1000) << "round " << i;
  }
  // Unread past the window: the connection is reset, nothing of the zip
  // stays queued for it, and its writer ends.
  EXPECT_TRUE(Within(5000, [&] {
    return server->Stderr().find("its connection is cut") != std::string::npos;
  })) << server->Stderr();
  bool closed = false;
  const std::string rest = stalled.Read(3000, SIZE_MAX, &closed);
  EXPECT_TRUE(closed);
  // At most what had reached this side: the front's send queue was dropped.
  EXPECT_LT(rest.size(), 256u * 1024) << "bytes after the cut";
  EXPECT_TRUE(Within(
      5000, [&] { return ChildrenNamed(server->pid(), "zipwriter").empty(); }));
  EXPECT_NE(server->Stderr().find("a zip was cut after"), std::string::npos)
      << server->Stderr();
}

TEST_F(BoundsTest, AZipsHeadIsCheckedButStartsNoWriter) {
  auto server = Start({"--workers", "1", "--max-zips-per-client", "1"});
  ASSERT_TRUE(server->started());
  const std::string target = FileTarget("%2Fbig");
  const std::string head_request =
      "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // A HEAD's answer is its header alone: read up to its blank line.
  auto header_of = [](Connection& connection) {
    std::string out;
    const long deadline = NowMs() + 5000;
    while (out.find("\r\n\r\n") == std::string::npos && NowMs() < deadline) {
      out += connection.Read(50);
    }
    return out;
  };
  Connection probe(server->port());
  probe.Send(head_request);
  const std::string head = header_of(probe);
  ASSERT_EQ(StatusOf(head), 200) << head << server->Stderr();
  EXPECT_NE(head.find("Content-Type: application/zip"), std::string::npos);
  EXPECT_NE(head.find("filename=\"big.zip\""), std::string::npos) << head;
  // The same connection goes on: nothing of a body follows the header.
  probe.Send(Get(FileTarget("%2Fsmall.txt")));
  EXPECT_EQ(StatusOf(probe.ReadAnswer(5000)), 200);
  EXPECT_TRUE(ChildrenNamed(server->pid(), "zipwriter").empty());
  // The bounds still answer: with this address's one zip in flight, a HEAD
  // says what the GET would.
  auto reader = std::make_unique<Connection>(server->port(), 4096);
  reader->Send(Get(target));
  ASSERT_EQ(StatusOf(reader->Read(5000, 512)), 200);
  Connection refused(server->port());
  refused.Send(head_request);
  EXPECT_EQ(StatusOf(header_of(refused)), 503);
  reader.reset();
  EXPECT_TRUE(Within(
      5000, [&] { return ChildrenNamed(server->pid(), "zipwriter").empty(); }));
  EXPECT_EQ(server->Stderr().find("a zip was cut after 0 bytes"),
            std::string::npos)
      << server->Stderr();
}

TEST_F(BoundsTest, ZipsInFlightAreBoundedInAllAndPerAddress) {
  auto server = Start(
      {"--workers", "2", "--max-zips", "2", "--max-zips-per-client", "1"});
  ASSERT_TRUE(server->started());
  const std::string target = FileTarget("%2Fbig");
  // Unread readers from two addresses of the loopback, each holding a zip.
  std::vector<std::unique_ptr<Connection>> readers;
  struct Case {
    const char* from;
    int status;  // 503: over a bound
  };
  for (const Case& c : {Case{"127.0.0.2", 200}, Case{"127.0.0.2", 503},
                        Case{"127.0.0.3", 200}, Case{"127.0.0.4", 503}}) {
    SCOPED_TRACE(c.from);
    readers.push_back(
        std::make_unique<Connection>(server->port(), 4096, c.from));
    readers.back()->Send(Get(target));
    const std::string head = c.status == 503 ? readers.back()->ReadAnswer(5000)
                                             : readers.back()->Read(5000, 1024);
    ASSERT_EQ(StatusOf(head), c.status) << head;
    if (c.status == 503) {
      EXPECT_NE(head.find("\"code\":109"), std::string::npos) << head;
      EXPECT_NE(head.find("\"limit\":\"zips\""), std::string::npos) << head;
    }
  }
  EXPECT_NE(server->Stderr().find("--max-zips)"), std::string::npos);
  EXPECT_NE(server->Stderr().find("--max-zips-per-client)"), std::string::npos);
  // A reader that leaves frees its zip's slot once its writer has ended.
  readers[0].reset();
  ASSERT_TRUE(Within(5000, [&] {
    return ChildrenNamed(server->pid(), "zipwriter").size() == 1;
  }));
  Connection again(server->port(), 4096, "127.0.0.2");
  again.Send(Get(target));
  EXPECT_EQ(StatusOf(again.Read(5000, 512)), 200);
}

TEST_F(BoundsTest, AZipThatFailsHalfWayEndsWithoutItsLastChunk) {
  auto server = Start({"--workers", "1"});
  ASSERT_TRUE(server->started());
  const std::string victim = share_->root() + "/big/data.bin";
  const std::string copy = share_->root() + "/data.keep";
  std::filesystem::copy_file(victim, copy);
  Connection reader(server->port(), 4096);
  reader.Send(Get(FileTarget("%2Fbig")));
  ASSERT_EQ(StatusOf(reader.Read(5000, 512)), 200);
  // The writer is held back by the bounded pipe; the file shrinks under it.
  ASSERT_EQ(truncate(victim.c_str(), 1 << 20), 0);
  bool closed = false;
  const std::string rest = reader.Read(20000, SIZE_MAX, &closed);
  std::filesystem::rename(copy, victim);
  EXPECT_TRUE(closed);
  EXPECT_GT(rest.size(), 0u);
  EXPECT_NE(rest.substr(rest.size() > 5 ? rest.size() - 5 : 0), "0\r\n\r\n");
  EXPECT_NE(server->Stderr().find("a zip was cut after"), std::string::npos)
      << server->Stderr();
}

TEST_F(BoundsTest, OneConnectionServesSeveralRequestsUntilItIdles) {
  auto server = Start({"--workers", "2", "--idle-timeout", "1"});
  ASSERT_TRUE(server->started());
  Connection connection(server->port());
  const std::vector<std::string> targets = {
      std::string("/?token=") + kToken,
      std::string("/list?path=/&token=") + kToken,
      FileTarget("%2Fsmall.txt"),
      "/list?path=/",  // refused, and still kept open
      FileTarget("%2Fsmall.txt"),
  };
  const std::vector<int> statuses = {200, 200, 200, 401, 200};
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    connection.Send(Get(targets[i]));
    const std::string answer = connection.ReadAnswer(5000);
    EXPECT_EQ(StatusOf(answer), statuses[i]) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos);
  }
  // Pipelined: both answers, in order.
  connection.Send(Get(FileTarget("%2Fsmall.txt")) +
                  Get(std::string("/list?path=/&token=") + kToken));
  std::string both = connection.ReadAnswer(5000);
  both += connection.ReadAnswer(5000);
  EXPECT_NE(both.find("small\n"), std::string::npos);
  EXPECT_NE(both.find("\"entries\""), std::string::npos);
  // Then left idle, it is closed.
  bool closed = false;
  connection.Read(4000, SIZE_MAX, &closed);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace quarn_test
