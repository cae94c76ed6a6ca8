// What real HTTP clients make of serve's answers: every error envelope goes
// out with a failing status (curl -f and wget exit non-zero, the body is the
// envelope still), every success with 200; and which answers are
// compressed for a client that accepts it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_process.h"
#include "testing/hostile_pictures.h"
#include "testing/json_of.h"
#include "testing/proc_view.h"
#include "thumbnail_target.h"

namespace quarn_test {
namespace {

using qeld_testing::Holds;
using qeld_testing::JsonOf;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The server is started with this token, and the requests here carry it except in the case that
// expects 401.
constexpr char kToken[] = "status-token";
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kWget[] = "/usr/bin/wget";
// curl --fail's and wget's exit statuses for an answer of 400 or more
// (wget has one of its own for 401).
constexpr int kCurlHttpError = 22;
constexpr int kWgetServerError = 8;
constexpr int kWgetAuthError = 6;

// Params is a multimap, so emplace adds beside what the caller passed: a "version" in `params`
// would be sent twice, not replaced. The query builder escapes the values, so paths can be given
// as plain JSON text.
std::string WebApi(const std::string& api, httplib::Params params) {
  params.emplace("api", api);
  params.emplace("version", "1");
  params.emplace("method", "get");
  params.emplace("token", kToken);
  return "/webapi?" + httplib::detail::params_to_query_str(params);
}

// One request as curl and as wget send it.
struct Request {
  // Not explicit, so the case tables can write {target} or {target, "DELETE"} in place of a
  // Request.
  Request(std::string t, std::string m = "GET", std::string body = "")
      : target(std::move(t)),
        method(std::move(m)),
        post_file(std::move(body)) {}
  std::string target;
  std::string method;
  // The path of a file holding the body, not the body itself: Curl() passes it as @path and Wget()
  // as --body-file.
  std::string post_file;  // a body to POST, when set
};

// curl's exit status, the answer's status and body (--fail-with-body keeps
// the body of a failing answer).
struct CurlResult {
  int exit_status = -1;
  int status = 0;
  std::string body;
};

// One server and one folder serve the whole suite, since starting them for each test would be
// slow. Tests therefore share the server's state: a worker or decoder killed in one must be
// replaced before a later request needs it.
class StatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/serve-status-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = new std::string(pattern);
    // Slow enough to draw that its decode outlasts the --decode-time given below; the 503 case and
    // the kills during a decode both depend on that.
    std::ofstream(*root_ + "/slow.pdf", std::ios::binary)
        << qeld_testing::SlowPdf(1000000, 1000, 1000);
    std::ofstream(*root_ + "/bomb.png", std::ios::binary)
        << qeld_testing::PngClaiming(10000, 10000, 16, 6, true);
    std::ofstream(*root_ + "/notes.txt") << std::string(4096, 'n');
    std::filesystem::copy_file(kShare + "/photos/harbour.jpg",
                               *root_ + "/photo.jpg");
    std::filesystem::create_directory(*root_ + "/many");
    // The compression test expects exactly these 60 entries in the listing of /many, so a change
    // here must be made there too.
    for (int i = 0; i < 60; ++i) {
      std::ofstream(*root_ + "/many/file-" + std::to_string(i) + ".txt");
    }
    // With one worker and one decoder, the process that handles a request is known, which the kill
    // test needs. --no-thumbnail-cache also keeps ServerProcess from adding a cache folder of its
    // own.
    server_ = new ServerProcess(
        {"--token", kToken, "--root", *root_, "--workers", "1", "--decoders",
         "1", "--decode-time", "0.2", "--no-thumbnail-cache"});
  }
  static void TearDownTestSuite() {
    // The server goes first, because it serves from the folder removed next.
    delete server_;
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  // Runs before each test, so a server that did not start fails every one with its stderr shown,
  // while a missing client only skips them.
  void SetUp() override {
    ASSERT_TRUE(server_->started()) << server_->Stderr();
    if (access(kCurl, X_OK) != 0 || access(kWget, X_OK) != 0) {
      GTEST_SKIP() << "curl and wget are needed (scripts/install-deps.sh)";
    }
  }

  static std::string Url(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
  }

  static CurlResult Curl(const Request& request,
                         std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        kCurl,          "-sS", "--fail-with-body", "-X",
        request.method, "-w",  "\n%{http_code}"};
    if (!request.post_file.empty()) {
      argv.insert(argv.end(), {"--data-binary", "@" + request.post_file});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Url(request.target));
    Finished run = RunToEnd(argv, 20000);
    CurlResult result;
    result.exit_status = run.exit_status;
    // -w adds a newline and the status after the body, so a body {"a":1} arrives as {"a":1},
    // newline, 404. Splitting at the last newline leaves newlines within the body alone. With no
    // output at all, status stays 0.
    const size_t last = run.out.rfind('\n');
    if (last != std::string::npos) {
      result.status = atoi(run.out.c_str() + last + 1);
      result.body = run.out.substr(0, last);
    }
    return result;
  }

  static int Wget(const Request& request) {
    std::vector<std::string> argv = {kWget, "-q", "-O", "/dev/null",
                                     "--method=" + request.method};
    if (!request.post_file.empty()) {
      argv.push_back("--body-file=" + request.post_file);
    }
    argv.push_back(Url(request.target));
    return RunToEnd(argv, 20000).exit_status;
  }

  // Runs `client` while the only decoder draws the slow PDF, and kills
  // what `victim` names once the decode is under way.
  template <typename Result>
  static Result DuringASlowDecode(std::function<Result()> client,
                                  std::function<pid_t()> victim) {
    // The client blocks until its answer comes, so it needs a thread of its own while this one
    // watches for the decode.
    std::future<Result> running = std::async(std::launch::async, client);
    auto deadline = steady_clock::now() + milliseconds(5000);
    std::vector<pid_t> decoders;
    while (steady_clock::now() < deadline) {
      decoders = DecodersOf(server_->pid());
      // A decoder existing is not enough, as it may be idle; the check on slow.pdf ties the kill
      // to this request's decode. The 1 ms pause keeps the wait short against the decode's time
      // budget.
      if (decoders.size() == 1 && Holds(decoders[0], *root_ + "/slow.pdf")) {
        break;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    // Asked only now, because an earlier kill may have changed the pids. A victim of 0 means none
    // was found, and the guard matters: kill(0, ...) would signal the test's own process group.
    pid_t pid = victim();
    if (pid > 0) kill(pid, SIGKILL);
    return running.get();
  }

  static std::string* root_;
  static ServerProcess* server_;
};

std::string* StatusTest::root_ = nullptr;
ServerProcess* StatusTest::server_ = nullptr;

TEST_F(StatusTest, EveryErrorFailsInRealClientsWithItsEnvelope) {
  // `status` is the HTTP status and `code` the number inside the envelope. They are checked apart
  // because one status covers several codes: 404 comes with 1002, 102 and 104.
  struct Case {
    const char* what;
    Request request;
    int status;
    int code;
  } cases[] = {
      {"a refused parameter",
       {WebApi("QELD.Quarn.File.Thumbnail",
               {{"full_path", "/photo.jpg"}, {"size", "huge"}})},
       400,
       120},
      {"a listing of a relative path",
       {"/list?path=relative&token=" + std::string(kToken)},
       400,
       1001},
      {"no token", {"/list?path=/"}, 401, 105},
      {"outside the root",
       {WebApi("QELD.Quarn.File", {{"path", "[\"/../etc/passwd\"]"}})},
       403,
       1004},
      {"no such path",
       {WebApi("QELD.Quarn.File", {{"path", "[\"/nope\"]"}})},
       404,
       1002},
      {"no such API", {WebApi("QELD.Quarn.Nothing", {})}, 404, 102},
      {"no such route", {"/nothing?token=" + std::string(kToken)}, 404, 104},
      {"a method the route does not take",
       {"/list?path=/&token=" + std::string(kToken), "DELETE"},
       405,
       110},
      // (A body over its bound, 413, is refused before it is read: a client
      // still sending it may see the connection reset instead, so the
      // clients here get a request line over its bound.)
      {"a request line over its bound",
       {WebApi("QELD.Quarn.File", {{"path", std::string(9000, 'x')}})},
       414,
       108},
      {"a picture over its memory budget",
       {WebApi("QELD.Quarn.File.Thumbnail", {{"full_path", "/bomb.png"}})},
       422,
       1012},
      {"a listing of a file",
       {"/list?path=/notes.txt&token=" + std::string(kToken)},
       422,
       1009},
      {"a decode past its time budget",
       {WebApi("QELD.Quarn.File.Thumbnail",
               {{"full_path", "/slow.pdf"}, {"size", "large"}})},
       503,
       1013},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurlResult curl = Curl(c.request);
    EXPECT_EQ(curl.exit_status, kCurlHttpError);
    EXPECT_EQ(curl.status, c.status);
    Json::Value envelope = JsonOf(curl.body);
    // Compared with a JSON false rather than read as a bool, so an envelope without "success"
    // (null) fails too.
    EXPECT_EQ(envelope["success"], Json::Value(false)) << curl.body;
    EXPECT_EQ(envelope["error"]["code"].asInt(), c.code) << curl.body;
    EXPECT_EQ(Wget(c.request),
              c.status == 401 ? kWgetAuthError : kWgetServerError);
  }

  // Successes still exit 0.
  for (const Request& ok :
       {Request{WebApi("QELD.Quarn.File", {{"path", "[\"/notes.txt\"]"}})},
        Request{"/list?path=/&token=" + std::string(kToken)},
        Request{"/?token=" + std::string(kToken)}}) {
    SCOPED_TRACE(ok.target);
    CurlResult curl = Curl(ok);
    EXPECT_EQ(curl.exit_status, 0);
    EXPECT_EQ(curl.status, 200);
    EXPECT_EQ(Wget(ok), 0);
  }
}

TEST_F(StatusTest, AKilledDecoderIs500AndAKilledWorkerIs502) {
  const Request slow{WebApi("QELD.Quarn.File.Thumbnail",
                            {{"full_path", "/slow.pdf"}, {"size", "large"}})};
  struct Case {
    const char* what;
    // Called anew for each run, as each case kills twice: once under curl and once under wget. The
    // second run passes only if the server has replaced the process killed in the first.
    std::function<pid_t()> victim;
    int status;
    int code;
  } cases[] = {
      {"the decoder",
       [] {
         std::vector<pid_t> decoders = DecodersOf(server_->pid());
         // Anything but exactly one decoder gives 0, so nothing is killed and the status check
         // fails instead of a wrong process dying.
         return decoders.size() == 1 ? decoders[0] : 0;
       },
       500, 1014},
      {"the worker",
       [] {
         std::vector<pid_t> workers = WorkersOf(server_->pid());
         return workers.size() == 1 ? workers[0] : 0;
       },
       502, 107},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The result type is spelled out because it cannot be deduced from a lambda passed as a
    // std::function.
    CurlResult curl =
        DuringASlowDecode<CurlResult>([&] { return Curl(slow); }, c.victim);
    EXPECT_EQ(curl.exit_status, kCurlHttpError);
    EXPECT_EQ(curl.status, c.status);
    EXPECT_EQ(JsonOf(curl.body)["error"]["code"].asInt(), c.code) << curl.body;
    EXPECT_EQ(DuringASlowDecode<int>([&] { return Wget(slow); }, c.victim),
              kWgetServerError);
  }
}

TEST_F(StatusTest, JsonAndThePageAreCompressedFilesAndPicturesNever) {
  struct Case {
    const char* what;
    std::string target;
    bool compressed;
  } cases[] = {
      {"a listing", "/list?path=/many&token=" + std::string(kToken), true},
      {"the page's script", "/app.js", true},
      {"a small envelope", "/list?path=/nope&token=" + std::string(kToken),
       false},
      {"a file", WebApi("QELD.Quarn.File", {{"path", "[\"/notes.txt\"]"}}),
       false},
      {"a zip", WebApi("QELD.Quarn.File", {{"path", "[\"/many\"]"}}), false},
      {"a thumbnail",
       WebApi("QELD.Quarn.File.Thumbnail", {{"full_path", "/photo.jpg"}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resolves to the parent of the served folder, so the header file does not appear in what the
    // server lists or zips.
    const std::string headers = *root_ + "/../serve-status-headers";
    std::string target = c.target;
    // The token goes on the copy only; c.target stays "/app.js" for the comparison further down.
    if (target == "/app.js") {
      target += "?token=" + std::string(kToken);
    }
    // --compressed makes curl ask for compression and unpack the body, so JsonOf() gets plain
    // text; -D saves the headers, which still show the encoding.
    CurlResult curl = Curl({target}, {"--compressed", "-D", headers});
    std::ifstream in(headers);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string all((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
    // Removed before the checks, so the next case cannot read these headers if its own request
    // writes none.
    std::filesystem::remove(headers);
    EXPECT_EQ(all.find("Content-Encoding: gzip") != std::string::npos,
              c.compressed)
        << all;
    // The exit status is checked only here, since the uncompressed cases include /nope, which is
    // meant to fail.
    if (c.compressed) {
      EXPECT_NE(all.find("Vary: Accept-Encoding"), std::string::npos);
      EXPECT_EQ(curl.exit_status, 0);
      if (c.target != "/app.js") {
        EXPECT_EQ(JsonOf(curl.body)["data"]["entries"].size(), 60u);
      }
    }
  }
}

}  // namespace
}  // namespace quarn_test
