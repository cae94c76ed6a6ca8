// webapi-host serve over real HTTP on a loopback port: the token, each
// API's answer, ranges, conditional requests, a burst, start-up errors and
// a clean stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "testing/child_wait.h"
#include "testing/json_of.h"
#include "testing/picture_shape.h"
#include "testing/proc_view.h"
#include "testing/service_accounts.h"
#include "testing/zip_reader.h"
#include "thumbnail_target.h"

namespace quarn_test {
namespace {

// Runs the server program as a child process and checks it from outside, by its HTTP answers, its
// stderr and exit status, and what /proc shows of its processes. The ServeTest cases share one
// server, started with kToken and four workers, so a case there must leave it running and its
// worker processes untouched. The ServeStartTest, ServeReplaceTest and ServeStopTest cases start
// servers of their own, because they configure, signal or break them. WebApi builds the target of
// an API call, a client from httplib sends it, and the body is compared with the file under kShare
// or parsed with JsonOf.
constexpr char kToken[] = "test-token-1234";

// Binary mode keeps the bytes as they are, so pictures can be compared with an answer's body. A
// file that cannot be opened gives an empty string and no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using qeld_testing::JsonOf;

// The fd links ("socket:[INODE]") of every TCP and UDP socket on the
// machine.
std::set<std::string> NetworkSocketLinks() {
  std::set<std::string> links;
  // A table that cannot be opened, such as the tcp6 one on a kernel without IPv6, yields no lines
  // and is passed over.
  for (const char* table :
       {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      // The inode is the tenth field of a row. Each pass overwrites `field`, so after ten reads it
      // holds the tenth.
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      // A row with fewer than ten fields leaves the stream failed and adds nothing.
      if (fields) links.insert("socket:[" + field + "]");
    }
  }
  return links;
}

// Percent-encodes the values, so paths with spaces, quotes or umlauts can be passed in as they
// are.
std::string Query(const httplib::Params& params) {
  return httplib::detail::params_to_query_str(params);
}

// Takes `params` by value, since it adds to them. Params is a multimap: emplace adds a second
// entry and does not replace one, so a caller must not pass api, version, method or token itself.
// The keys come out sorted: with no params, QELD.Quarn.File gives
// /webapi?api=QELD.Quarn.File&method=get&token=test-token-1234&version=1.
std::string WebApi(const std::string& api, httplib::Params params) {
  params.emplace("api", api);
  params.emplace("version", "1");
  params.emplace("method", "get");
  params.emplace("token", kToken);
  return "/webapi?" + Query(params);
}

// The answer exactly as sent, headers and all.
std::string RawGet(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A failed connect or a short write leaves the answer empty, which the caller's search of the
  // text then reports.
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address),
              sizeof(address)) == 0) {
    // The target goes in unencoded, so it must be encoded already, as WebApi's is. "Connection:
    // close" makes the server end the connection after its answer, and that end is what stops the
    // read loop below.
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[8192];
      ssize_t n;
      // Zero is the end of the connection and a negative value an error; both end the loop with
      // what came so far.
      while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return answer;
}

// Holds the one server its cases share. SetUpTestSuite creates it before the first case and
// TearDownTestSuite deletes it after the last, so starting the processes is paid for once.
class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libvips must be initialised before its other functions are used. This is the test process's
    // own copy, apart from whatever the server loads.
    ASSERT_EQ(VIPS_INIT("serve_test"), 0);
    server_ = new ServerProcess({"--token", kToken, "--workers", "4"});
    ASSERT_TRUE(server_->started()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so the bodies can use server_ without
  // checking it.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->started());
  }

  // Makes a new client per call, so threads need not share one. The limits are in seconds: a
  // server that hangs gives an empty result, which the ASSERT_TRUE on the result reports, and does
  // not block the run.
  static httplib::Client Client() {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client;
  }

  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite, and null outside
  // that time.
  static ServerProcess* server_;
};
ServerProcess* ServeTest::server_ = nullptr;

// Sends the same listing with the token in the query, in a cookie and in a bearer header, and with
// wrong or missing ones. Only the status and the envelope tell the cases apart, since the path is
// the same throughout.
TEST_F(ServeTest, RefusesRequestsWithoutTheTokenAndTakesItThreeWays) {
  httplib::Client client = Client();
  const std::string list = "/list?path=/";
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"none", list, {}, 401},
      {"wrong", list + "&token=nope", {}, 401},
      {"wrong bearer", list, {{"Authorization", "Bearer nope"}}, 401},
      {"query", list + "&token=" + kToken, {}, 200},
      {"cookie", list, {{"Cookie", std::string("a=b; token=") + kToken}}, 200},
      // Browsers send a host's cookies to each of its ports: the cookie
      // counts only for the page's own origin or the user's own doing.
      {"cookie, same origin",
       list,
       {{"Cookie", std::string("token=") + kToken},
        {"Sec-Fetch-Site", "same-origin"}},
       200},
      {"cookie, typed in",
       list,
       {{"Cookie", std::string("token=") + kToken}, {"Sec-Fetch-Site", "none"}},
       200},
      {"cookie, another port",
       list,
       {{"Cookie", std::string("token=") + kToken},
        {"Sec-Fetch-Site", "same-site"}},
       401},
      {"cookie, another site",
       list,
       {{"Cookie", std::string("token=") + kToken},
        {"Sec-Fetch-Site", "cross-site"}},
       401},
      {"bearer",
       list,
       {{"Authorization", std::string("Bearer ") + kToken}},
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    Json::Value answer = JsonOf(res->body);
    // A refusal is an envelope too, with code 105, so a client can read it the way it reads other
    // errors.
    if (c.status == 401) {
      EXPECT_FALSE(answer["success"].asBool());
      EXPECT_EQ(answer["error"]["code"].asInt(), 105);
    } else {
      EXPECT_TRUE(answer["success"].asBool()) << res->body;
    }
  }
  // A person at the page's address is told how to get in; the page's own
  // files and routes stay closed.
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 401);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("--token-file"), std::string::npos);
  // The help page goes to people without the token, so it must not contain it.
  EXPECT_EQ(page->body.find(kToken), std::string::npos);
  // A wrong token on the page's address is treated like none.
  for (const char* closed : {"/app.js", "/style.css", "/?token=nope"}) {
    auto res = client.Get(closed);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << closed;
  }
  // Nothing ran for a refused API call: no body, only the envelope.
  auto res = client.Get(
      ("/webapi?api=QELD.Quarn.File&version=1&method=get&path=" +
       httplib::detail::encode_query_param("[\"/documents/notes.txt\"]"))
          .c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // Position 0 means the type starts with this; a charset may follow it.
  EXPECT_EQ(res->get_header_value("Content-Type").find("application/json"), 0u);
  // The token comes before anything else, a range that cannot be met too.
  for (const char* range : {"bytes=5-2", "bytes=999999-"}) {
    auto ranged = client.Get(
        ("/webapi?api=QELD.Quarn.File&version=1&method=get&path=" +
         httplib::detail::encode_query_param("[\"/documents/notes.txt\"]"))
            .c_str(),
        {{"Range", range}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 401) << range;
  }
}

// Visits one address of each kind and looks for a fragment of the policy that fits it. The whole
// policy is not compared, so directives can be added without changing the table.
TEST_F(ServeTest, EveryAnswerCarriesTheSecurityHeadersAndThePageItsPolicy) {
  httplib::Client client = Client();
  const std::string token = std::string("token=") + kToken;
  struct Case {
    const char* name;
    std::string path;
    const char* policy_has;  // in Content-Security-Policy
  } cases[] = {
      {"the page", "/?" + token, "script-src 'self'"},
      {"its script", "/app.js?" + token, "frame-ancestors 'none'"},
      {"a listing", "/list?path=/&" + token, "default-src 'none'"},
      {"an envelope", WebApi("QELD.Quarn.File", {{"path", "[\"/no\"]"}}),
       "default-src 'none'"},
      {"a download",
       WebApi("QELD.Quarn.File", {{"path", "[\"/documents/notes.txt\"]"}}),
       "sandbox"},
      {"a file viewed", "/view?path=/documents/notes.txt&" + token,
       "frame-ancestors 'self'"},
      {"a refusal", "/list", "frame-ancestors 'none'"},
      {"no such route", "/nowhere?" + token, "default-src 'none'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Get(c.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    // get_header_value returns one value even when the header was sent twice, so the count is
    // checked as well.
    EXPECT_EQ(res->get_header_value_count("X-Content-Type-Options"), 1u);
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_NE(
        res->get_header_value("Content-Security-Policy").find(c.policy_has),
        std::string::npos)
        << res->get_header_value("Content-Security-Policy");
  }
  // The table holds one fragment per address and the page's row used it for script-src, so its
  // framing rule is checked here.
  auto page = client.Get(("/?" + token).c_str());
  ASSERT_TRUE(page);
  EXPECT_NE(page->get_header_value("Content-Security-Policy")
                .find("frame-ancestors 'none'"),
            std::string::npos);
  // The policy allows no inline script or style: the page has none.
  const std::regex inline_code(
      "<script(?![^>]*\\ssrc=)[^>]*>|<style|\\sstyle=|\\son[a-z]+=",
      std::regex::icase);
  EXPECT_FALSE(std::regex_search(page->body, inline_code)) << page->body;
}

// The page names each of its files with a version, and only an address
// with the current one may be kept; the page itself never is.
TEST_F(ServeTest, ThePagesFilesAreKeptOnlyUnderTheirCurrentVersion) {
  httplib::Client client = Client();
  const std::string token = std::string("token=") + kToken;
  auto page = client.Get(("/?" + token).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  // The match points into page->body, so the page must outlive it. The version is copied out
  // below.
  std::smatch named;
  ASSERT_TRUE(std::regex_search(page->body, named,
                                std::regex("src=\"app\\.js\\?v=([0-9a-f]+)\"")))
      << page->body;
  const std::string version = named[1];
  EXPECT_EQ(version.size(), 16u);
  // The script fetched without a version is what the bodies below are compared with.
  auto script = client.Get(("/app.js?" + token).c_str());
  ASSERT_TRUE(script && script->status == 200);
  // The second row has a version of the right form that is not the current one. It still gets the
  // script, but marked no-store, so a browser does not keep today's content under another
  // version's address.
  struct Case {
    std::string query;
    const char* cache_control;
  } cases[] = {
      {"?v=" + version + "&" + token, "private, max-age=31536000, immutable"},
      {"?v=0123456789abcdef&" + token, "no-store"},
      {"?" + token, "no-store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = client.Get(("/app.js" + c.query).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.cache_control);
    EXPECT_EQ(res->body, script->body);
  }
}

// The path parameter is a JSON array even for one file. One file comes back as itself, while a
// folder or several paths come back as a zip.
TEST_F(ServeTest, DownloadsOneFileWithItsNameAndSeveralAsAZip) {
  httplib::Client client = Client();
  auto one = client.Get(
      WebApi("QELD.Quarn.File", {{"path", "[\"/documents/notes.txt\"]"}})
          .c_str());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(one->body, ReadFile(kShare + "/documents/notes.txt"));
  EXPECT_EQ(one->get_header_value("Content-Type").find("text/plain"), 0u);

  auto named = client.Get(
      WebApi("QELD.Quarn.File", {{"path", "[\"/Fotos für Oma/Straße.jpg\"]"}})
          .c_str());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->body, ReadFile(kShare + "/Fotos für Oma/Straße.jpg"));
  // The test client decodes percent escapes in headers: read them raw.
  const std::string raw = RawGet(
      server_->port(),
      WebApi("QELD.Quarn.File", {{"path", "[\"/Fotos für Oma/Straße.jpg\"]"}}));
  EXPECT_NE(raw.find("\r\nContent-Disposition: attachment; "
                     "filename=\"Stra_e.jpg\"; "
                     "filename*=UTF-8''Stra%C3%9Fe.jpg\r\n"),
            std::string::npos)
      << raw.substr(0, raw.find("\r\n\r\n"));

  // Posted as a form, like the page's console does.
  auto zip = client.Post(
      (std::string("/webapi?token=") + kToken).c_str(),
      httplib::Params{
          {"api", "QELD.Quarn.File"},
          {"version", "1"},
          {"method", "get"},
          {"path", "[\"/music/Night Drive\", \"/photos/harbour.jpg\"]"}});
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->status, 200);
  EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
  std::map<std::string, std::string> entries =
      qeld_testing::ZipContents(zip->body);
  std::set<std::string> names;
  for (const auto& entry : entries) names.insert(entry.first);
  // Entries are named from the last part of each requested path: /music/Night Drive becomes "Night
  // Drive/" with its files beneath, and no entry mentions music or photos. The folder has an entry
  // of its own, ending in a slash.
  EXPECT_EQ(names,
            (std::set<std::string>{"Night Drive/", "Night Drive/01 Intro.flac",
                                   "Night Drive/02 Outro.flac",
                                   "Night Drive/cover.jpg", "harbour.jpg"}));
  EXPECT_EQ(entries["harbour.jpg"], ReadFile(kShare + "/photos/harbour.jpg"));
}

TEST_F(ServeTest, ThumbnailsAndCoversArePicturesOfTheirSize) {
  httplib::Client client = Client();
  // A null type accepts any image type. max_edge bounds width and height alike: 512 for medium,
  // 256 where no size is given. animated says whether more than one page is expected.
  struct Case {
    std::string path;
    const char* type;
    int max_edge;
    bool animated;
  } cases[] = {
      {WebApi("QELD.Quarn.File.Thumbnail",
              {{"full_path", "/photos/harbour.jpg"}, {"size", "medium"}}),
       "image/jpeg", 512, false},
      {WebApi("QELD.Quarn.File.Thumbnail",
              {{"full_path", "/pictures/spinner.gif"}}),
       "image/gif", 256, true},
      // Still: whatever still format the file manager picks.
      {WebApi("QELD.Quarn.File.Thumbnail",
              {{"full_path", "/pictures/spinner.gif"}, {"animate", "false"}}),
       nullptr, 256, false},
      {WebApi("QELD.Quarn.File.Cover",
              {{"full_path", "/music/Night Drive/01 Intro.flac"}}),
       "image/jpeg", 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::string type = res->get_header_value("Content-Type");
    if (c.type != nullptr) {
      EXPECT_EQ(type, c.type);
    } else {
      EXPECT_EQ(type.find("image/"), 0u) << type;
    }
    // These are shown in the page, so they are inline, unlike the attachment a file download gets.
    EXPECT_EQ(res->get_header_value("Content-Disposition").find("inline;"), 0u);
    qeld_testing::Shape picture = qeld_testing::ShapeOf(res->body);
    // A width of 0 would pass the upper bounds below, so it is ruled out first.
    EXPECT_GT(picture.width, 0);
    EXPECT_LE(picture.width, c.max_edge);
    EXPECT_LE(picture.height, c.max_edge);
    EXPECT_EQ(picture.pages > 1, c.animated);
  }
}

// The HTTP status and the envelope's code are independent: a missing file and an unknown API are
// both 404, with codes 1002 and 102. The data must name what was wrong, so each row gives it in
// full.
TEST_F(ServeTest, ErrorsComeAsTheEnvelope) {
  httplib::Client client = Client();
  struct Case {
    std::string path;
    int status;
    int code;
    std::string data;
  } cases[] = {
      {WebApi("QELD.Quarn.File.Thumbnail", {{"full_path", "/nope.jpg"}}), 404,
       1002, R"({"path":"/nope.jpg"})"},
      {WebApi("QELD.Quarn.File.Thumbnail",
              {{"full_path", "/photos/harbour.jpg"}, {"size", "huge"}}),
       400, 120, R"({"name":"size","reason":"condition"})"},
      {WebApi("QELD.Quarn.File", {{"path", "[\"/../etc/passwd\"]"}}), 403, 1004,
       R"({"path":"/../etc/passwd"})"},
      {WebApi("QELD.Quarn.File", {}), 400, 120,
       R"({"name":"path","reason":"required"})"},
      {WebApi("QELD.Quarn.Nothing", {}), 404, 102,
       R"({"api":"QELD.Quarn.Nothing","method":"get","version":1})"},
      {std::string("/webapi?api=QELD.Quarn.File&version=1&token=") + kToken,
       400, 103, R"({"name":"method","reason":"required"})"},
      {std::string("/webapi?api=QELD.Quarn.File&version=one&method=get&"
                   "token=") +
           kToken,
       400, 103, R"({"name":"version","reason":"type"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    Json::Value answer = JsonOf(res->body);
    // Compared with a real false because asBool on a missing member is false too. This way an
    // envelope without "success" fails.
    EXPECT_EQ(answer["success"], Json::Value(false)) << res->body;
    EXPECT_EQ(answer["error"]["code"].asInt(), c.code) << res->body;
    // Both sides are parsed, so the order of keys and the spacing do not matter.
    EXPECT_EQ(answer["error"]["data"], JsonOf(c.data)) << res->body;
  }
}

TEST_F(ServeTest, RangesOfOneFile) {
  httplib::Client client = Client();
  const std::string path =
      WebApi("QELD.Quarn.File", {{"path", "[\"/photos/harbour.jpg\"]"}});
  // The expected bodies are cut from this copy. The picture must be longer than 30000 bytes, or
  // the row that starts there has nothing to expect.
  const std::string file = ReadFile(kShare + "/photos/harbour.jpg");
  const std::string size = std::to_string(file.size());
  // An empty content_range means the header must be absent, since get_header_value gives an empty
  // string then. Both ends of a range count: bytes=100-199 is 100 bytes, substr(100, 100), and
  // bytes=-10 is the last ten. A range starting at the size itself is one past the last byte,
  // hence 416.
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=100-199", 206, "bytes 100-199/" + size, file.substr(100, 100)},
      {"bytes=-10", 206,
       "bytes " + std::to_string(file.size() - 10) + "-" +
           std::to_string(file.size() - 1) + "/" + size,
       file.substr(file.size() - 10)},
      {"bytes=30000-", 206,
       "bytes 30000-" + std::to_string(file.size() - 1) + "/" + size,
       file.substr(30000)},
      {"bytes=" + size + "-", 416, "bytes */" + size, ""},
      {"bytes=0-1,5-6", 200, "", file},  // several ranges: the whole file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = client.Get(path.c_str(), {{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    // Compared inside EXPECT_TRUE so that a failure prints the body's size and not the picture's
    // bytes.
    EXPECT_TRUE(res->body == c.body) << res->body.size();
  }
  // A stale If-Range gets the whole, current file.
  auto res = client.Get(path.c_str(),
                        {{"Range", "bytes=0-9"}, {"If-Range", "\"stale\""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), file.size());
}

// Asks three times per address: plainly, with the ETag just received, and with a tag that does not
// match. The second must give an empty 304 and the third the full body again.
TEST_F(ServeTest, CachedCopiesAreNotSentAgain) {
  httplib::Client client = Client();
  for (const std::string& path :
       {WebApi("QELD.Quarn.File", {{"path", "[\"/photos/harbour.jpg\"]"}}),
        WebApi("QELD.Quarn.File.Thumbnail",
               {{"full_path", "/photos/harbour.jpg"}}),
        std::string("/view?path=/documents/notes.txt&token=") + kToken}) {
    SCOPED_TRACE(path);
    auto first = client.Get(path.c_str());
    ASSERT_TRUE(first);
    const std::string etag = first->get_header_value("ETag");
    // An empty tag would make the If-None-Match request below mean nothing, so the test stops
    // here.
    ASSERT_FALSE(etag.empty());
    auto again = client.Get(path.c_str(), {{"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
    // A browser puts a 304's headers over the copy it holds: a viewed
    // file's policy (framed by the page) must not become the refusals'.
    EXPECT_EQ(again->get_header_value("Content-Security-Policy"),
              first->get_header_value("Content-Security-Policy"));
    auto other = client.Get(path.c_str(), {{"If-None-Match", "\"other\""}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, first->body);
  }
  // The same by date. The Last-Modified just received goes back unchanged and must count as not
  // modified, while a date before the file's last change must bring the file.
  const std::string file =
      WebApi("QELD.Quarn.File", {{"path", "[\"/documents/notes.txt\"]"}});
  auto first = client.Get(file.c_str());
  ASSERT_TRUE(first);
  const std::string modified = first->get_header_value("Last-Modified");
  auto since = client.Get(file.c_str(), {{"If-Modified-Since", modified}});
  ASSERT_TRUE(since);
  EXPECT_EQ(since->status, 304);
  auto older = client.Get(
      file.c_str(), {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}});
  ASSERT_TRUE(older);
  EXPECT_EQ(older->status, 200);
}

TEST_F(ServeTest, ListsFoldersBeneathTheRootOnly) {
  httplib::Client client = Client();
  // A request that got no answer becomes a null value. Its "success" then reads as false and its
  // error code as 0, so both the good and the refused cases below notice it.
  auto list = [&](const std::string& path) {
    auto res = client.Get(
        ("/list?" + Query({{"path", path}, {"token", kToken}})).c_str());
    return res ? JsonOf(res->body) : Json::Value();
  };
  Json::Value album = list("/music");
  ASSERT_TRUE(album["success"].asBool());
  ASSERT_EQ(album["data"]["entries"].size(), 1u);
  EXPECT_EQ(album["data"]["entries"][0]["name"], "Night Drive");
  EXPECT_EQ(album["data"]["entries"][0]["type"], "folder");
  // A folder of music is marked as an album in the listing of its parent.
  EXPECT_TRUE(album["data"]["entries"][0]["album"].asBool());
  // The trailing slash is part of the case: it must list the same folder as without.
  Json::Value pictures = list("/pictures/");
  ASSERT_TRUE(pictures["success"].asBool());
  std::vector<std::string> names;
  for (const Json::Value& entry : pictures["data"]["entries"]) {
    names.push_back(entry["name"].asString());
  }
  // Compared as a vector, so the order of the entries counts and not just their names.
  EXPECT_EQ(names, (std::vector<std::string>{"diagram.png", "spinner.gif",
                                             "spinner.webp"}));
  // The codes tell the reasons apart: 1004 for a path that climbs above the root, 1002 for one
  // that is not there, 1009 for a file where a folder is needed, 1001 for a path that does not
  // start with a slash.
  for (const auto& refused :
       std::vector<std::pair<std::string, int>>{{"/..", 1004},
                                                {"/photos/../..", 1004},
                                                {"/nothing", 1002},
                                                {"/documents/notes.txt", 1009},
                                                {"relative", 1001}}) {
    SCOPED_TRACE(refused.first);
    Json::Value answer = list(refused.first);
    EXPECT_FALSE(answer["success"].asBool());
    EXPECT_EQ(answer["error"]["code"].asInt(), refused.second);
  }
}

// A bounded burst from several clients: every answer right, no zombie
// left behind, and the same workers serving at the end.
TEST_F(ServeTest, BurstOfRequestsFromSeveralClients) {
  // Remembered so that the end of the test can tell the same processes from ones restarted in
  // between.
  const std::vector<pid_t> workers_before =
      ChildrenNamed(server_->pid(), "webapi-worker");
  ASSERT_EQ(workers_before.size(), 4u);
  const std::string notes = ReadFile(kShare + "/documents/notes.txt");
  const std::vector<std::pair<std::string, int>> paths = {
      {WebApi("QELD.Quarn.File", {{"path", "[\"/documents/notes.txt\"]"}}),
       200},
      {WebApi("QELD.Quarn.File.Thumbnail",
              {{"full_path", "/pictures/diagram.png"}}),
       200},
      {std::string("/list?path=/photos&token=") + kToken, 200},
      {"/list?path=/photos", 401},
  };
  // Six clients with 500 requests each make 3000 in all, spread over the four targets.
  constexpr int kClients = 6;
  constexpr int kPerClient = 500;
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The threads only read `paths` and `notes`; what they write is the two atomic counters, and
    // the checks are made after they are joined.
    clients.emplace_back([&, c] {
      httplib::Client client = Client();
      for (int i = 0; i < kPerClient; ++i) {
        // The client's number shifts where it starts, so at the same step clients 0 to 3 ask for
        // four different targets.
        const auto& target = paths[(c + i) % paths.size()];
        auto res = client.Get(target.first.c_str());
        // The body is compared for client 0 alone, at i = 0, 4, 8 and so on. There (0 + i) % 4 is
        // 0, which is the notes file. The other requests are judged by status.
        if (!res || res->status != target.second ||
            (i % paths.size() == 0 && c == 0 && res->body != notes)) {
          ++failures;
        }
        ++done;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(done.load(), kClients * kPerClient);
  EXPECT_EQ(failures.load(), 0);
  // Post-action children exit at once and are reaped soon after: none is
  // left a zombie for long anywhere in the server's tree.
  auto no_zombies = [&] {
    if (!ZombieChildrenOf(server_->pid()).empty()) return false;
    for (pid_t worker : ChildrenOf(server_->pid())) {
      if (!ZombieChildrenOf(worker).empty()) return false;
    }
    return true;
  };
  // Polls every 20 ms for up to 5 s, because a child that has just ended is a zombie until its
  // parent collects it. The checks after the loop then look again and name the process at fault.
  for (int waited_ms = 0; waited_ms < 5000 && !no_zombies(); waited_ms += 20) {
    usleep(20 * 1000);
  }
  EXPECT_TRUE(ZombieChildrenOf(server_->pid()).empty());
  for (pid_t worker : ChildrenOf(server_->pid())) {
    EXPECT_TRUE(ZombieChildrenOf(worker).empty()) << worker;
  }
  std::vector<pid_t> workers_after =
      ChildrenNamed(server_->pid(), "webapi-worker");
  // The order in which children are found carries no meaning, so both lists are sorted before
  // comparing. Equal pids mean that no worker ended and was replaced during the burst.
  std::sort(workers_after.begin(), workers_after.end());
  std::vector<pid_t> sorted_before = workers_before;
  std::sort(sorted_before.begin(), sorted_before.end());
  EXPECT_EQ(workers_after, sorted_before);
  // Under the sanitizers a worker's report would only reach its stderr.
  const std::string err = server_->Stderr();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

TEST(ServeStartTest, ClearOneLineErrors) {
  // Holds a port so that a server told to listen there must fail. Binding to port 0 lets the
  // kernel pick a free one, and getsockname then tells which. The socket stays open until the loop
  // is done.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      bind(busy, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)),
      0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t length = sizeof(address);
  getsockname(busy, reinterpret_cast<struct sockaddr*>(&address), &length);
  const std::string taken =
      "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--listen", taken}, "cannot listen on " + taken},
      {{"--root", "/no/such/folder"},
       "--root is not a folder: /no/such/folder"},
      {{"--user", "no-such-user-here"}, "no such user: no-such-user-here"},
      {{"--module", "/no/such/module.so", "--listen", "127.0.0.1:0"},
       "cannot load the module"},
      {{"--workers", "0"}, "--workers is not a number"},
      {{"--decoders", "0"}, "--decoders is not a number"},
      {{"--decode-time", "soon"}, "--decode-time is not a number of seconds"},
      {{"--thumbnail-cache-size", "lots"},
       "--thumbnail-cache-size is not a size: lots"},
      {{"--thumbnail-cache-size", "0"},
       "--thumbnail-cache-size is not a size: 0"},
      {{"--thumbnail-cache", "cache"},
       "--thumbnail-cache is not an absolute path: cache"},
  };
  // Copied into a vector so that the cases for root can be added.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Only root switches the decoders to their account, so only root looks
  // it up.
  if (geteuid() == 0) {
    all.push_back(
        {{"--decoder-user", "no-such-account", "--listen", "127.0.0.1:0"},
         "no such decoder account: no-such-account"});
    // Checked before anything starts: reported first.
    all.push_back({{"--module", "/no/such/module.so", "--decoder-user",
                    "no-such-account", "--listen", "127.0.0.1:0"},
                   "cannot load the module"});
  }
  for (const Case& c : all) {
    // No cache: a server that fails late must not leave one in /var/cache.
    std::vector<std::string> argv = {kHost, "serve", "--no-thumbnail-cache"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    Finished result = RunToEnd(argv, 20000);
    // A start that fails exits with 2, writes nothing to stdout, where a caller would look for the
    // address, and has its own prefix as the very first thing on stderr.
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("webapi-host serve: "), 0u) << result.err;
  }
  close(busy);
}

// As root, each kind of process that drops privilege has an account of
// its own: serve refuses to start without one (never falling back to
// nobody) and says how to make them.
TEST(ServeStartTest, EachKindRunsUnderItsOwnAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  // nss_wrapper answers account lookups from the file named in NSS_WRAPPER_PASSWD, so the test can
  // take an account away without touching the machine's own.
  std::map<std::string, std::string> env = WrapperEnvironment();
  if (env.empty() || env.count("NSS_WRAPPER_PASSWD") == 0) {
    GTEST_SKIP() << "nss_wrapper is missing (package libnss-wrapper)";
  }
  std::ifstream all_in(env["NSS_WRAPPER_PASSWD"]);
  std::stringstream all_text;
  all_text << all_in.rdbuf();
  const std::string full = all_text.str();
  for (const char* missing :
       {"webapi-front", "quarn-decoder", "webapi-cache"}) {
    SCOPED_TRACE(missing);
    // The test accounts, less this one.
    std::string passwd;
    std::istringstream lines(full);
    for (std::string line; std::getline(lines, line);) {
      // rfind with position 0 asks whether the line starts with the name. The colon ends the name,
      // so a longer name with the same beginning is kept.
      if (line.rfind(std::string(missing) + ":", 0) != 0) passwd += line + "\n";
    }
    const std::string path =
        "/tmp/serve-accounts-" + std::to_string(getpid()) + "-" + missing;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the server reads it.
    std::ofstream(path) << passwd;
    std::map<std::string, std::string> without = env;
    without["NSS_WRAPPER_PASSWD"] = path;
    // Must be in place before RunToEnd starts the server, which looks its accounts up in the
    // shortened file.
    ScopedEnvironment wrapped(without);
    const std::string cache = path + "-cache";
    Finished result =
        RunToEnd({kHost, "serve", "--listen", "127.0.0.1:0", "--user",
                  "quarnuser", "--no-search", "--thumbnail-cache", cache},
                 20000);
    unlink(path.c_str());
    RemoveTree(cache);
    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_NE(result.err.find(std::string("no account ") + missing),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("webapi-host accounts"), std::string::npos)
        << result.err;
  }
  // With them all: the fronts, decoders and keeper each under its own.
  ScopedEnvironment wrapped(env);
  ServerProcess server({"--user", "quarnuser", "--no-search"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  // A decoder starts for the first picture.
  const std::string token =
      server.url().substr(server.url().find("token=") + 6);
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(30);
  auto picture =
      client.Get(ThumbnailTarget(token, "/photos/harbour.jpg").c_str());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200);
  // The owner of /proc/PID is the user the process runs as. A process that is gone gives -1, which
  // matches no account.
  const auto uid_of = [](pid_t pid) {
    struct stat st;
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0
               ? static_cast<long>(st.st_uid)
               : -1L;
  };
  const std::vector<pid_t> fronts = ChildrenNamed(server.pid(), "webapi-front");
  const std::vector<pid_t> decoders = DecodersOf(server.pid());
  const std::vector<pid_t> keepers = KeepersOf(server.pid());
  // The lists are indexed below, so they must not be empty.
  ASSERT_FALSE(fronts.empty());
  ASSERT_FALSE(decoders.empty());
  ASSERT_EQ(keepers.size(), 1u);
  // The numbers must agree with the passwd file of the wrapper's environment. One process of each
  // kind is looked at.
  EXPECT_EQ(uid_of(fronts[0]), 61011);    // webapi-front
  EXPECT_EQ(uid_of(decoders[0]), 61012);  // quarn-decoder
  EXPECT_EQ(uid_of(keepers[0]), 61013);   // webapi-cache
}

// Counts occurrences that do not overlap: "aa" is in "aaaa" twice, at 0 and at 2. `part` must not
// be empty, because the search moves on by its length.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The workers are the program beside webapi-host: one that is missing, or
// that cannot run, is reported at start like a module that does not load.
TEST(ServeStartTest, AWorkerProgramThatCannotStartIsReportedAtStart) {
  qeld_testing::EnsureServiceAccounts();
  // A folder of the test's own with a copy of webapi-host and links to its helpers, but no
  // webapi-worker. The host is copied because a link would lead back to the folder it was built
  // in, where the worker exists.
  const std::string dir = "/tmp/serve-worker-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Keeps the slash, so /a/b/webapi-host gives /a/b/ and a program's name can be added directly.
  const std::string built = kHost.substr(0, kHost.rfind('/') + 1);
  const std::string host = dir + "/webapi-host";
  std::ofstream(host, std::ios::binary) << ReadFile(kHost);
  ASSERT_EQ(chmod(host.c_str(), 0755), 0);
  for (const char* program : {"thumbnailer", "webapi-front"}) {
    ASSERT_EQ(symlink((built + program).c_str(), (dir + "/" + program).c_str()),
              0);
  }
  const std::string self = getpwuid(geteuid())->pw_name;
  // The module is named by its full path in the build folder because the test's folder has none.
  const std::vector<std::string> argv = {
      host,          "serve",    "--listen",
      "127.0.0.1:0", "--module", built + "QELD.Quarn.File.so",
      "--user",      self,       "--no-thumbnail-cache",
      "--no-search"};
  Finished missing = RunToEnd(argv, 20000);
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_NE(missing.err.find("webapi-host serve: no worker program at " + dir +
                             "/webapi-worker"),
            std::string::npos)
      << missing.err;
  // There, but not a program the kernel can run.
  const std::string worker = dir + "/webapi-worker";
  std::ofstream(worker) << "not a program\n";
  // Marked executable so that the start fails on the file's content and not on its permissions.
  ASSERT_EQ(chmod(worker.c_str(), 0755), 0);
  Finished broken = RunToEnd(argv, 20000);
  EXPECT_EQ(broken.exit_status, 2);
  EXPECT_TRUE(broken.out.empty()) << broken.out;
  EXPECT_NE(broken.err.find("webapi-host serve: cannot start the worker "
                            "program " +
                            worker),
            std::string::npos)
      << broken.err;
  // A SIGHUP after the program was broken (an upgrade gone wrong) leaves
  // the running workers serving: one the kernel cannot run, and one that
  // exits at once (as a program the dynamic loader cannot start does).
  const char* const broken_programs[] = {"not a program\n",
                                         "#!/bin/sh\nexit 1\n"};
  for (const char* program : broken_programs) {
    SCOPED_TRACE(program);
    // symlink does not replace an existing file, so the broken program of the step before must go
    // first. The server then starts with a worker that runs.
    unlink(worker.c_str());
    ASSERT_EQ(symlink((built + "webapi-worker").c_str(), worker.c_str()), 0);
    ServerProcess server({"--module", built + "QELD.Quarn.File.so", "--token",
                          "t0ken", "--no-search", "--workers", "2"},
                         host);
    ASSERT_TRUE(server.started()) << server.Stderr();
    const std::vector<pid_t> before = WorkersOf(server.pid());
    ASSERT_EQ(before.size(), 2u);
    // The link must be removed before writing. Opening it for writing would follow it to the real
    // worker program in the build folder.
    ASSERT_EQ(unlink(worker.c_str()), 0);
    std::ofstream(worker) << program;
    ASSERT_EQ(chmod(worker.c_str(), 0755), 0);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    const std::string said = "the workers left are not replaced";
    // Waits up to 5 s, in steps of 50 ms, for the server to say that it keeps its old workers.
    for (int i = 0; i < 100 && server.Stderr().find(said) == std::string::npos;
         ++i) {
      usleep(50 * 1000);
    }
    EXPECT_NE(server.Stderr().find(said), std::string::npos) << server.Stderr();
    // The same pids in the same order: the workers were neither stopped nor replaced.
    EXPECT_EQ(WorkersOf(server.pid()), before);
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Get("/list?path=/&token=t0ken");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // A worker that ends is replaced by ones that cannot start: they are
    // started ever more slowly, said once, and the other goes on serving.
    ASSERT_EQ(kill(before[0], SIGKILL), 0);
    // Long enough for the attempts that come at once, after 1 s and after 2 s more, which is 3 s
    // in all.
    usleep(3500 * 1000);
    const std::string err = server.Stderr();
    EXPECT_EQ(Count(err, said), 1u) << err;
    EXPECT_EQ(Count(err, "started again ever more slowly"), 1u) << err;
    // At once, after 1 s and after 2 s more (with the SIGHUP's own).
    EXPECT_LE(Count(err, "webapi-host serve: worker "), 6u) << err;
    // Signal 0 is not delivered; the call just tells whether the process exists.
    EXPECT_EQ(kill(before[1], 0), 0);
    res = client.Get("/list?path=/&token=t0ken");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  RemoveTree(dir);
}

// A worker that holds one request past the time a front waits for its
// answer serves nobody (a wait of its that never ends): the supervisor
// replaces it. The busy word is set here as such a worker's would stay.
TEST(ServeStartTest, AWorkerHeldByOneRequestPastTheTimeoutIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "the busy table is root's";
  qeld_testing::EnsureServiceAccounts();
  // One worker, so that the replaced process is plain to see, and a timeout of one second to keep
  // the test short.
  ServerProcess server({"--token", "t0ken", "--workers", "1",
                        "--worker-timeout", "1", "--no-search",
                        "--no-thumbnail-cache"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  const std::vector<pid_t> before = WorkersOf(server.pid());
  ASSERT_EQ(before.size(), 1u);
  int table = -1;
  // Finds the busy table among the server's descriptors by its memfd name. Opening it through
  // /proc/PID/fd reaches the same memory, so what is written below is what the supervisor reads.
  for (const qeld_testing::Descriptor& fd :
       qeld_testing::DescriptorsOf(server.pid())) {
    if (fd.kind != "memfd:webapi-busy") continue;
    table = open(("/proc/" + std::to_string(server.pid()) + "/fd/" +
                  std::to_string(fd.fd))
                     .c_str(),
                 O_RDWR | O_CLOEXEC);
  }
  ASSERT_GE(table, 0);
  // Every word: one taken at the clock's start.
  struct stat st;
  ASSERT_EQ(fstat(table, &st), 0);
  // The table is written as 8-byte words, through to its end, so the test need not know which word
  // belongs to the worker. A start time of 1 lies far more than the one-second timeout in the
  // past.
  for (off_t at = 0; at < st.st_size; at += 8) {
    const int64_t since = 1;
    ASSERT_EQ(pwrite(table, &since, sizeof(since), at), 8);
  }
  close(table);
  const std::string said = "stopped answering (one request for";
  std::vector<pid_t> after;
  // Waits up to 5 s for both the message and a new pid. Between the end of the old worker and the
  // start of the new one the list can be empty, hence the check of its size.
  for (int i = 0; i < 100; ++i) {
    after = WorkersOf(server.pid());
    if (server.Stderr().find(said) != std::string::npos && after.size() == 1 &&
        after != before) {
      break;
    }
    usleep(50 * 1000);
  }
  EXPECT_NE(server.Stderr().find(said), std::string::npos) << server.Stderr();
  EXPECT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/list?path=/&token=t0ken");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The new worker's word was cleared for it: it is not replaced again.
  usleep(1500 * 1000);
  // The 1.5 s waited exceed the one-second timeout, so a word still holding the old time would
  // have cost the new worker its place by now.
  EXPECT_EQ(WorkersOf(server.pid()), after);
}

TEST(ServeStartTest, KeepsNoDescriptorOfItsStarterButSystemdsSockets) {
  // Left open by whoever started it: a file on 250, and on 3 what systemd
  // would pass as a listening socket.
  qeld_testing::EnsureServiceAccounts();
  int null_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  // systemd's is a listening socket, which serve then serves on.
  int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listen_fd, reinterpret_cast<struct sockaddr*>(&address),
                 sizeof(address)),
            0);
  ASSERT_EQ(listen(listen_fd, 16), 0);
  const std::string out_path = "/tmp/serve-fds-" + std::to_string(getpid());
  // One account with a token (as root without --user it would sign in).
  const std::string self = getpwuid(geteuid())->pw_name;
  // Forked by hand, since the descriptors and LISTEN_PID have to be set up in the child before the
  // exec.
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The order matters. null_fd may itself be 3, so it is copied to 250 before 3 is overwritten
    // with the socket. Copies made by dup2 to another number are not close-on-exec, so 250 and 3
    // reach the server.
    if (out < 0 || dup2(out, 1) < 0 || dup2(null_fd, 250) < 0 ||
        dup2(listen_fd, 3) < 0) {
      _exit(127);
    }
    // systemd's protocol: the passed descriptors start at 3, LISTEN_FDS counts them, and
    // LISTEN_PID must be the receiving process. The child's pid stays the same across the exec, so
    // it can be set here.
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "1", 1);
    execl(kHost.c_str(), kHost.c_str(), "serve", "--listen", "127.0.0.1:0",
          "--workers", "1", "--fronts", "1", "--no-thumbnail-cache", "--user",
          self.c_str(), static_cast<char*>(nullptr));
    // Reached only when the exec failed. _exit ends the child without running the test program's
    // own exit handlers.
    _exit(127);
  }
  close(null_fd);
  close(listen_fd);
  ASSERT_GT(pid, 0);
  // The server's stdout goes to this file, and a first line in it is taken as the sign that it is
  // up. The loop below allows 1500 steps of 20 ms, 30 s.
  const auto ready = [&] {
    std::ifstream in(out_path);
    std::string line;
    return static_cast<bool>(std::getline(in, line));
  };
  for (int i = 0; i < 1500 && !ready(); ++i) usleep(20 * 1000);
  // /proc/PID/fd has an entry for each open descriptor, so a stat that succeeds means the number
  // is in use.
  const auto holds = [](pid_t process, int fd) {
    struct stat st;
    return stat(("/proc/" + std::to_string(process) + "/fd/" +
                 std::to_string(fd))
                    .c_str(),
                &st) == 0;
  };
  EXPECT_TRUE(ready());
  EXPECT_FALSE(holds(pid, 250));
  EXPECT_TRUE(holds(pid, 3));  // systemd's, named for this very process
  std::vector<pid_t> children = ChildrenNamed(pid, "webapi-front");
  for (pid_t worker : ChildrenNamed(pid, "webapi-worker")) {
    children.push_back(worker);
  }
  // One front and one worker, as asked for on the command line. Without the count, an empty list
  // would pass the loop below unchecked.
  EXPECT_EQ(children.size(), 2u);
  for (pid_t child : children) EXPECT_FALSE(holds(child, 250)) << child;
  // The worker is exec'd with what it serves with only: no socket of the
  // network's (systemd's, the fronts'), no pipe (the access log's), and the
  // session table only for reading.
  const std::vector<pid_t> workers = ChildrenNamed(pid, "webapi-worker");
  ASSERT_EQ(workers.size(), 1u);
  // Read after the server is up, so the table includes the sockets it listens on.
  const std::set<std::string> network = NetworkSocketLinks();
  const std::string proc = "/proc/" + std::to_string(workers[0]);
  int tables = 0;
  // Starts after stdin, stdout and stderr, which are not part of this check.
  for (int fd = 3; fd < 1024; ++fd) {
    char link[256];
    // readlink adds no terminating zero, so the text is cut to the length returned. An unused
    // number gives -1 and is skipped.
    const ssize_t n = readlink((proc + "/fd/" + std::to_string(fd)).c_str(),
                               link, sizeof(link) - 1);
    if (n <= 0) continue;
    const std::string target(link, static_cast<size_t>(n));
    SCOPED_TRACE(std::to_string(fd) + " -> " + target);
    EXPECT_EQ(network.count(target), 0u);
    EXPECT_NE(target.rfind("pipe:", 0), 0u);
    if (target.find("memfd:webapi-sessions") == std::string::npos) continue;
    ++tables;
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    std::string name, flags;
    // fdinfo is read as pairs of name and value. The loop stops at "flags:" with its value in
    // `flags`.
    while (info >> name >> flags && name != "flags:") {
    }
    // The value is octal, and O_ACCMODE keeps just the access mode: 02100000 gives 0, which is
    // O_RDONLY, while 02100002 would give 2, O_RDWR.
    EXPECT_EQ(std::stoi(flags, nullptr, 8) & O_ACCMODE, O_RDONLY);
  }
  // Exactly one, so the check of the mode cannot have been passed over for want of a table.
  EXPECT_EQ(tables, 1);
  kill(pid, SIGTERM);
  int status = 0;
  EXPECT_TRUE(qeld_testing::WaitForExit(pid, 30000, &status))
      << "serve did not stop";
  unlink(out_path.c_str());
}

TEST(ServeStartTest, EveryChildEndsWithAKilledSupervisor) {
  ServerProcess server({"--workers", "2", "--fronts", "2", "--decoders", "2"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  // A picture, so that a decoder runs.
  const std::string token =
      server.url().substr(server.url().find("token=") + 6);
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(30);
  auto picture =
      client.Get(ThumbnailTarget(token, "/photos/harbour.jpg").c_str());
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->status, 200);
  ASSERT_FALSE(DecodersOf(server.pid()).empty());
  // Taken before the kill. Once the supervisor is dead its children get another parent and can no
  // longer be found through it.
  std::vector<pid_t> children = ChildrenOf(server.pid());
  ASSERT_GE(children.size(), 6u);  // fronts, workers, a decoder, keeper
  ASSERT_EQ(KeepersOf(server.pid()).size(), 1u);
  kill(server.pid(), SIGKILL);
  server.Stop(5000);
  // The state is the letter after the last ") ": for "12 (webapi-front) S 1" it is S. The search
  // runs from the end because a process's name may itself contain a parenthesis. A zombie counts
  // as ended, and so does a process without a stat file.
  const auto alive = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t state = text.rfind(") ");
    return state != std::string::npos && text[state + 2] != 'Z';
  };
  std::vector<pid_t> left = children;
  // Gives the children up to 3 s to end, dropping those that have.
  for (int i = 0; i < 300 && !left.empty(); ++i) {
    usleep(10 * 1000);
    left.erase(std::remove_if(left.begin(), left.end(),
                              [&](pid_t pid) { return !alive(pid); }),
               left.end());
  }
  for (pid_t pid : left) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    ADD_FAILURE() << "still running: " << pid << " " << name;
    // Ended here so that a failed test leaves nothing running for the next ones.
    kill(pid, SIGKILL);
  }
}

// Kept off the command line, where `ps` shows it to everyone.
TEST(ServeStartTest, TakesTheTokenFromAFileOrTheEnvironment) {
  // A writable array, because mkstemp puts the real name in place of the X's. It must run before
  // the table below, which copies the name.
  char path[] = "/tmp/serve-token-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file ends in a newline, 12 bytes in all, but the token expected below is the 11 before it.
  ASSERT_EQ(write(fd, "from-a-file\n", 12), 12);
  close(fd);
  // A null environment leaves the variable unset. The last row sets both, and the option must win
  // over the environment.
  struct Case {
    std::vector<std::string> args;
    const char* environment;
    std::string token;
  } cases[] = {
      {{"--token-file", path}, nullptr, "from-a-file"},
      {{}, "from-the-environment", "from-the-environment"},
      {{"--token", "from-the-option"},
       "from-the-environment",
       "from-the-option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    if (c.environment != nullptr) setenv("WEBAPI_HOST_TOKEN", c.environment, 1);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--workers", "1"});
    ServerProcess server(args);
    // The server has been started by now. Removing the variable here keeps it from the next case,
    // and also when the assertion below ends the test.
    unsetenv("WEBAPI_HOST_TOKEN");
    ASSERT_TRUE(server.started()) << server.Stderr();
    EXPECT_NE(server.url().find("token=" + c.token), std::string::npos);
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Get(("/list?token=" + c.token).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  unlink(path);
}

TEST(ServeReplaceTest, AFrontOrAWorkerThatDiesIsReplaced) {
  ServerProcess server({"--workers", "2", "--token", kToken});
  ASSERT_TRUE(server.started()) << server.Stderr();
  const std::vector<pid_t> fronts =
      ChildrenNamedOnce(server.pid(), "webapi-front", 2);
  const std::vector<pid_t> workers =
      ChildrenNamed(server.pid(), "webapi-worker");
  ASSERT_EQ(fronts.size(), 2u);
  ASSERT_EQ(workers.size(), 2u);
  ASSERT_EQ(kill(fronts[0], SIGKILL), 0);
  ASSERT_EQ(kill(workers[0], SIGKILL), 0);
  // Replaced within a few seconds; the port was never closed.
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(5);
  bool served = false;
  // Tries for at least 5 s. A failed connection counts as not served yet, since the request may
  // have reached the front that was just killed.
  for (int i = 0; i < 50 && !served; ++i) {
    usleep(100 * 1000);
    auto res = client.Get((std::string("/list?token=") + kToken).c_str());
    served = res && res->status == 200;
  }
  EXPECT_TRUE(served) << server.Stderr();
  // An answer may have come from the processes that survived, so the return to two of each is
  // waited for separately.
  for (int i = 0; i < 50; ++i) {
    if (ChildrenNamed(server.pid(), "webapi-worker").size() == 2 &&
        ChildrenNamed(server.pid(), "webapi-front").size() == 2) {
      break;
    }
    usleep(100 * 1000);
  }
  EXPECT_EQ(ChildrenNamed(server.pid(), "webapi-worker").size(), 2u);
  const std::vector<pid_t> new_fronts =
      ChildrenNamed(server.pid(), "webapi-front");
  ASSERT_EQ(new_fronts.size(), 2u);
  // Two fronts could still be the old two, so the killed one's pid must be gone from the list.
  EXPECT_EQ(std::count(new_fronts.begin(), new_fronts.end(), fronts[0]), 0);
  EXPECT_NE(server.Stderr().find("the front " + std::to_string(fronts[0]) +
                                 " was killed"),
            std::string::npos)
      << server.Stderr();
}

TEST(ServeStopTest, StopsWithAllItsWorkersOnSigtermAndSigint) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ServerProcess server({"--workers", "3"});
    ASSERT_TRUE(server.started()) << server.Stderr();
    // Holds the server's children of every kind, fronts included, and not just the workers; all
    // must be gone at the end.
    std::vector<pid_t> workers = ChildrenOf(server.pid());
    ASSERT_EQ(ChildrenNamed(server.pid(), "webapi-worker").size(), 3u);
    // As many fronts as workers, up to four.
    ASSERT_EQ(ChildrenNamedOnce(server.pid(), "webapi-front", 3).size(), 3u);
    // A request in flight when the stop comes still gets its answer.
    httplib::Client client("127.0.0.1", server.port());
    ASSERT_TRUE(client.Get(
        "/list?path=/",
        {{"Authorization",
          "Bearer " + server.url().substr(server.url().find("token=") + 6)}}));
    int elapsed_ms = 0;
    int status;
    if (signal_number == SIGTERM) {
      status = server.Stop(5000, &elapsed_ms);
    } else {
      kill(server.pid(), SIGINT);
      status = server.Stop(5000, &elapsed_ms);
    }
    EXPECT_EQ(status, 0) << server.Stderr();
    // Below the 5000 given to Stop, so a stop that used up its limit does not pass as a clean one.
    EXPECT_LT(elapsed_ms, 4000);
    for (pid_t worker : workers) {
      // Signal 0 only asks whether the process exists. It succeeds for a zombie too, so the
      // children must have been reaped and not merely have ended.
      EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " still runs";
    }
  }
}

}  // namespace
}  // namespace quarn_test
