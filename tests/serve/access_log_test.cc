// What an administrator watches: the access log (one line a request, the
// token never in it, a new file on SIGUSR1, stdout with "-") and /healthz
// (no token, 503 while no worker can answer).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "testing/hostile_pictures.h"
#include "testing/proc_view.h"
#include "testing/wait_for.h"
#include "thumbnail_target.h"

namespace quarn_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Starts a real server process for each test, sends it requests through httplib on loopback, and
// checks what an administrator would see in its log, its health answer and its metrics. The server
// writes its output on its own schedule, so a test does not look just once: it polls a file, the
// captured stdout or a scrape until the wanted text is there or a deadline passes, and only then
// asserts. A test that times out therefore fails on the assertion after its loop, which in most
// places prints what was there. The token is a fixed, distinctive text so that a plain search for
// it in a log line is conclusive.
constexpr char kToken[] = "log-token-5150";

// A file that does not exist yet reads as an empty string, which lets the polling loops call this
// before the server has created the log.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A last line without its newline counts too: "a\nb" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The file's lines once it has `count` of them (the writer is a process
// of its own), or what it has after 5 s.
std::vector<std::string> LinesOnce(const std::string& path, size_t count) {
  auto deadline = steady_clock::now() + milliseconds(5000);
  std::vector<std::string> lines;
  // The file is read before the clock is looked at, so even a late caller gets one read. The
  // result may hold more lines than `count`, which is why the caller still asserts the exact size.
  while ((lines = Lines(Slurp(path))).size() < count &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  return lines;
}

// Builds an address with the token in its query, the place from which the log has to strip it.
// `path_param` is a JSON array as text, such as ["/nope"], and the query builder escapes its
// brackets and quotes.
std::string WebApi(const std::string& api, const std::string& path_param) {
  return "/webapi?" +
         httplib::detail::params_to_query_str({{"api", api},
                                               {"version", "1"},
                                               {"method", "get"},
                                               {"path", path_param},
                                               {"token", kToken}});
}

// Gives each test an empty folder of its own, used for the log, for a share to serve or for a
// saved scrape. A server is a local of the test body, so it is destroyed before the folder is
// removed.
class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/serve-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AccessLogTest, OneLineARequestWithoutTheTokenAndANewFileOnSigusr1) {
  const std::string log = dir_ + "/access.log";
  ServerProcess server({"--token", kToken, "--workers", "1", "--access-log",
                        log, "--no-thumbnail-cache"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  httplib::Client client("127.0.0.1", server.port());
  const std::string notes = kShare + "/documents/notes.txt";
  const long long notes_size =
      static_cast<long long>(std::filesystem::file_size(notes));
  // Four cases carry the token, each in another way: in the query, in a Referer as well, in an
  // Authorization header, and under a name with an escaped letter (%65 is "e"). The last has none
  // and is refused. `expected` starts after the target because the logged target differs from the
  // one sent.
  struct Case {
    std::string target;
    httplib::Headers headers;
    std::string expected;  // the line from the request on
  } cases[] = {
      {WebApi("QELD.Quarn.File", "[\"/documents/notes.txt\"]"),
       {{"User-Agent", "probe \"one\""}},
       " HTTP/1.1\" 200 " + std::to_string(notes_size) +
           " \"-\" \"probe \\x22one\\x22\" api=QELD.Quarn.File code=- us="},
      {WebApi("QELD.Quarn.File", "[\"/nope\"]"),
       {{"Referer", std::string("http://x/?token=") + kToken + "&b=2"}},
       " HTTP/1.1\" 404 "},
      {"/list?path=/",
       {{"Authorization", std::string("Bearer ") + kToken}},
       " HTTP/1.1\" 200 "},
      {"/list?path=/&tok%65n=" + std::string(kToken), {}, " HTTP/1.1\" 200 "},
      {"/nothing", {}, " HTTP/1.1\" 401 "},
  };
  // Requests go out one after another, each answered before the next, so line i of the log belongs
  // to case i. Only the arrival of an answer is checked here; the status is checked through the
  // log.
  for (const Case& c : cases) {
    auto res = client.Get(c.target.c_str(), c.headers);
    ASSERT_TRUE(res);
  }
  std::vector<std::string> lines = LinesOnce(log, 5);
  // This must stop the test on a mismatch, since the loop below uses the line's index on `cases`.
  ASSERT_EQ(lines.size(), 5u) << Slurp(log);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].find(kToken), std::string::npos);
    EXPECT_EQ(lines[i].find("127.0.0.1 - - ["), 0u);
    EXPECT_NE(lines[i].find(" us="), std::string::npos);
    EXPECT_NE(lines[i].find(cases[i].expected), std::string::npos);
  }
  // Only the token's value is replaced by "-"; the rest of the Referer, here b=2, stays.
  EXPECT_NE(lines[1].find("\"http://x/?token=-&b=2\""), std::string::npos);
  EXPECT_NE(lines[1].find("api=QELD.Quarn.File code=1002 us="),
            std::string::npos);
  // (The client may send the name decoded.)
  EXPECT_NE(lines[3].find("=- HTTP/1.1"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("code=105"), std::string::npos);

  // As logrotate does it: rename, then SIGUSR1; the next lines go to a
  // new file of that name.
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
  auto deadline = steady_clock::now() + milliseconds(5000);
  while (!std::filesystem::exists(log) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The file exists a moment before the writer takes it: until then a
  // line may still go to the old one, and none is lost.
  size_t probes = 0;
  std::vector<std::string> fresh;
  // Sends one probe at a time until a line lands in the new file. Waiting for each line before the
  // next probe keeps the count exact: if probes 1 and 2 still reach the old file and probe 3 the
  // new one, the old file holds 5 + 3 - 1 = 7 lines and the new one 1.
  while (fresh.empty() && probes < 20) {
    ASSERT_TRUE(client.Get("/healthz"));
    ++probes;
    // Its line goes to one file or the other.
    const auto written = steady_clock::now() + milliseconds(5000);
    while (Lines(Slurp(log + ".1")).size() +
                   (fresh = Lines(Slurp(log))).size() <
               5 + probes &&
           steady_clock::now() < written) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  EXPECT_EQ(fresh.size(), 1u);
  EXPECT_EQ(Lines(Slurp(log + ".1")).size(), 5u + probes - 1);
}

TEST_F(AccessLogTest, ADashLogsToStdout) {
  ServerProcess server({"--token", kToken, "--workers", "1", "--access-log",
                        "-", "--no-thumbnail-cache"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  httplib::Client client("127.0.0.1", server.port());
  ASSERT_TRUE(client.Get("/healthz"));
  auto deadline = steady_clock::now() + milliseconds(5000);
  while (server.Stdout().find("GET /healthz") == std::string::npos &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The 3 is the size of the body, "ok" and its newline.
  EXPECT_NE(server.Stdout().find("\"GET /healthz HTTP/1.1\" 200 3 "),
            std::string::npos)
      << server.Stdout();
}

TEST_F(AccessLogTest, HealthNeedsNoTokenAndFailsWhileNoWorkerAnswers) {
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the server starts.
  std::ofstream(dir_ + "/slow.pdf", std::ios::binary)
      << qeld_testing::SlowPdf(1000000, 1000, 1000);
  ServerProcess server({"--token", kToken, "--root", dir_, "--workers", "1",
                        "--decoders", "1", "--decode-time", "10",
                        "--health-timeout", "0.2", "--no-thumbnail-cache"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(30);
  auto ok = client.Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "ok\n");
  // The one worker waits for a slow decode: the probe gets no answer.
  std::future<httplib::Result> busy = std::async(std::launch::async, [&] {
    // A client of its own, because this request stays open while the main client sends its probe.
    // The future is declared after the server, so on an early return it is waited for while the
    // server still exists.
    httplib::Client other("127.0.0.1", server.port());
    other.set_read_timeout(30);
    return other.Get(ThumbnailTarget(kToken, "/slow.pdf", "large").c_str());
  });
  // Until a decoder has the file open the worker might still be free, and the probe below could
  // rightly get a 200.
  ASSERT_TRUE(qeld_testing::WaitFor(
      [&] {
        std::vector<pid_t> decoders = DecodersOf(server.pid());
        return decoders.size() == 1 &&
               qeld_testing::Holds(decoders[0], dir_ + "/slow.pdf");
      },
      milliseconds(10000)))
      << "the decode never began";
  auto start = steady_clock::now();
  auto down = client.Get("/healthz");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "unavailable\n");
  // The probe has to be given up soon after the short health timeout, not held until the decode
  // ends.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  // Waits for the slow request to finish, whatever its status, so that the worker is free again
  // for the last probe.
  ASSERT_TRUE(busy.get());
  auto again = client.Get("/healthz");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// The metrics address, from the line the server prints after its own.
std::string MetricsPath(const ServerProcess& server, int* port) {
  auto deadline = steady_clock::now() + milliseconds(5000);
  do {
    const std::string out = server.Stdout();
    const size_t at = out.find("metrics on http://127.0.0.1:");
    // `port` is written only when a number follows the address. On a timeout it keeps the caller's
    // value and the result is empty.
    if (at != std::string::npos &&
        sscanf(out.c_str() + at, "metrics on http://127.0.0.1:%d/", port) ==
            1) {
      return "/metrics";
    }
    std::this_thread::sleep_for(milliseconds(10));
  } while (steady_clock::now() < deadline);
  return "";
}

// A counter's value in the exposition ("" when absent).
std::string Sample(const std::string& text, const std::string& series) {
  // The newline before and the space after make the name match a whole series at the start of a
  // line, not a HELP or TYPE comment. Callers put a newline before the text so that its first line
  // can match too.
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  // Skips the newline, the name and the space: in "\nab 7\n" the series "ab" is found at 0 and its
  // value starts at 4.
  const size_t start = at + series.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

TEST_F(AccessLogTest, MetricsOnTheirOwnPortOnly) {
  // Port 0 lets the system pick a free port, so the test has to learn it from the server's stdout.
  ServerProcess server({"--token", kToken, "--workers", "2", "--metrics-listen",
                        "127.0.0.1:0", "--no-thumbnail-cache"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  int port = 0;
  ASSERT_EQ(MetricsPath(server, &port), "/metrics") << server.Stdout();
  httplib::Client client("127.0.0.1", server.port());
  // Three calls for a missing path and one for a real file give the 3, 1 and 4 expected below.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Get(WebApi("QELD.Quarn.File", "[\"/nope\"]").c_str()));
  }
  ASSERT_TRUE(client.Get(
      WebApi("QELD.Quarn.File", "[\"/documents/notes.txt\"]").c_str()));
  ASSERT_TRUE(client.Get("/list?path=/"));  // no token: 401
  // The main port does not serve them.
  auto main_port =
      client.Get((std::string("/metrics?token=") + kToken).c_str());
  ASSERT_TRUE(main_port);
  EXPECT_EQ(main_port->status, 404);

  // A worker counts its call once the module is done with it, which may
  // be after its answer went out (the post-action fork comes last).
  httplib::Client metrics("127.0.0.1", port);
  std::string body;
  auto deadline = steady_clock::now() + milliseconds(10000);
  // Scrapes until all four calls are counted and no worker is busy. The last body is kept, so the
  // checks below all read the same scrape.
  do {
    auto res = metrics.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(
        res->get_header_value("Content-Type").find("text/plain; version=0.0.4"),
        0u);
    body = res->body;
    const std::string now = "\n" + body;
    if (Sample(now, "webapi_api_requests_total{api=\"QELD.Quarn.File\"}") ==
            "4" &&
        Sample(now, "webapi_workers_busy") == "0") {
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  } while (steady_clock::now() < deadline);
  const std::string text = "\n" + body;
  EXPECT_EQ(
      Sample(text,
             "webapi_http_requests_total{route=\"webapi\",status=\"404\"}"),
      "3");
  EXPECT_EQ(
      Sample(text,
             "webapi_http_requests_total{route=\"webapi\",status=\"200\"}"),
      "1");
  EXPECT_EQ(
      Sample(text, "webapi_http_requests_total{route=\"list\",status=\"401\"}"),
      "1");
  EXPECT_EQ(Sample(text, "webapi_api_requests_total{api=\"QELD.Quarn.File\"}"),
            "4");
  EXPECT_EQ(
      Sample(text,
             "webapi_http_request_duration_seconds_count{route=\"webapi\"}"),
      "4");
  // The +Inf bucket of a histogram takes in every observation, so it must equal the count above.
  EXPECT_EQ(Sample(text,
                   "webapi_http_request_duration_seconds_bucket{route="
                   "\"webapi\",le=\"+Inf\"}"),
            "4");
  EXPECT_EQ(Sample(text, "webapi_workers_busy"), "0");
  // The amount of memory varies from run to run, so only the presence of the series is checked.
  EXPECT_NE(
      text.find("webapi_process_resident_memory_bytes{process=\"worker\""),
      std::string::npos);
  EXPECT_NE(text.find("webapi_process_resident_memory_bytes{process=\"front\""),
            std::string::npos);

  // As Prometheus' own checker reads it, where Debian's prometheus is.
  if (access("/usr/bin/promtool", X_OK) == 0) {
    const std::string file = dir_ + "/metrics.txt";
    // Writes the body as received, without the newline added for the searches.
    std::ofstream(file) << body;
    Finished check = RunToEnd(
        {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + file}, 30000);
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  }
}

}  // namespace
}  // namespace quarn_test
