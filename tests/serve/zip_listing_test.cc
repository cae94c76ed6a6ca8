// webapi-host serve over a share of its own: the listing on every call,
// its codes, its truncation and an administrator's view; a zip whose file
// changes half-way arrives cut, never as a shorter whole zip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "server_process.h"
#include "testing/json_of.h"
#include "testing/temp_dir.h"
#include "testing/wrapper_env.h"

namespace quarn_test {
namespace {

namespace fs = std::filesystem;

// The fixture starts the server with this token and List sends it with each call. The view test
// also asks once without it and expects a 401.
constexpr char kToken[] = "listing-token-42";

using qeld_testing::JsonOf;

// A share made for the test, searchable by every account.
class Share : public qeld_testing::TempDir {
 public:
  Share() : TempDir("zip-listing") {}
  // The parent folders are made first because an ofstream does not create them. The stream is a
  // temporary, so it is flushed and closed by the end of the statement and the server can read the
  // whole file straight after.
  void Write(const std::string& name, const std::string& data) const {
    fs::create_directories(fs::path(*this / name).parent_path());
    std::ofstream(*this / name, std::ios::binary) << data;
  }
};

// Sends one GET to /list and returns its parsed JSON. `params` is taken by value so that path and
// token can be added to the caller's extras, such as sort or offset. When no response arrives the
// result is a null value, whose "success" reads as false, so a dead server fails the caller's
// assertion instead of crashing the test.
Json::Value List(int port, const std::string& path,
                 httplib::Params params = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20);
  params.emplace("path", path);
  params.emplace("token", kToken);
  auto res =
      client.Get("/list?" + httplib::detail::params_to_query_str(params));
  return res ? JsonOf(res->body) : Json::Value();
}

// Reads through the stream buffer rather than with >>, so whitespace and binary bytes come through
// unchanged. A file that cannot be opened gives an empty string.
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the order in which the server sent the entries, so comparing the result with a vector
// checks the sorting as well as the set of names. An answer without data or entries gives an empty
// vector.
std::vector<std::string> NamesOf(const Json::Value& answer) {
  std::vector<std::string> names;
  for (const Json::Value& entry : answer["data"]["entries"]) {
    names.push_back(entry["name"].asString());
  }
  return names;
}

// Each test gets a fresh fixture, hence its own share and its own server process, and may add
// files without disturbing another test. `server_` is declared after `share_`, so it is destroyed
// first and the folder outlives the server object.
class ZipListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_.Write("a.txt", "a");
    share_.Write("dir/inner.txt", "inner");
    // Relative targets are resolved from the folder that holds the link, so this one leads to
    // share/dir. Making a link does not check its target, which is why "dead" and the two loop
    // links can be made at all.
    fs::create_directory_symlink("dir", share_ / "link-dir");
    fs::create_symlink("a.txt", share_ / "link-file");
    fs::create_symlink("/etc", share_ / "out");
    fs::create_symlink("nowhere", share_ / "dead");
    // Each of the two names the other, so following either never reaches a file.
    fs::create_symlink("loop-b", share_ / "loop-a");
    fs::create_symlink("loop-a", share_ / "loop-b");
    // One worker: every call meets the same process and descriptors.
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--root", share_.path(), "--token", kToken, "--workers", "1"});
    // A fatal failure in SetUp makes gtest skip the test body, so no test calls port() on a server
    // that did not start.
    ASSERT_TRUE(server_->started()) << server_->Stderr();
  }

  Share share_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ZipListingTest, TheRootIsListedAlikeOnEveryCall) {
  // Folders first, a link to one among them.
  const std::vector<std::string> expected = {"dir",    "link-dir",  "a.txt",
                                             "dead",   "link-file", "loop-a",
                                             "loop-b", "out"};
  // Because one process answers all three calls, state left behind by a call would show in the
  // next one. A folder descriptor left at its end, for example, would give an empty second
  // listing.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Json::Value answer = List(server_->port(), "/");
    ASSERT_TRUE(answer["success"].asBool()) << answer;
    EXPECT_EQ(NamesOf(answer), expected);
  }
}

// In UTF-8, 0xE9 opens a three-byte sequence, but a hyphen follows instead of a continuation byte,
// so that single byte is invalid. The second name holds the two-byte form C3 A9 and must come back
// unchanged.
TEST_F(ZipListingTest, ANameThatIsNotUtf8IsGivenWithReplacements) {
  share_.Write("bad-\xE9-name.txt", "x");
  share_.Write("b\xC3\xA9.txt", "y");  // é, valid
  Json::Value answer = List(server_->port(), "/");
  ASSERT_TRUE(answer["success"].asBool()) << answer;
  std::map<std::string, Json::Value> by_name;
  for (const Json::Value& entry : answer["data"]["entries"]) {
    by_name[entry["name"].asString()] = entry;
  }
  // One U+FFFD for the bad byte, the bytes after it intact.
  ASSERT_EQ(by_name.count("bad-\xEF\xBF\xBD-name.txt"), 1u) << answer;
  // The default of true means that a missing "name_valid" counts as valid. The bad name therefore
  // needs an explicit false, while the good one may carry true or leave the field out.
  EXPECT_FALSE(
      by_name["bad-\xEF\xBF\xBD-name.txt"].get("name_valid", true).asBool());
  ASSERT_EQ(by_name.count("b\xC3\xA9.txt"), 1u) << answer;
  EXPECT_TRUE(by_name["b\xC3\xA9.txt"].get("name_valid", true).asBool());
}

// A link beneath the root is what it leads to, with "link": true; one that
// leads out, nowhere or round in a loop stays a link.
TEST_F(ZipListingTest, LinksAreListedAsWhatTheyLeadToBeneathTheRoot) {
  Json::Value answer = List(server_->port(), "/");
  ASSERT_TRUE(answer["success"].asBool()) << answer;
  std::map<std::string, std::string> types;
  std::map<std::string, bool> links;
  for (const Json::Value& entry : answer["data"]["entries"]) {
    types[entry["name"].asString()] = entry["type"].asString();
    // An absent "link" reads as false, so a plain entry passes whether the server writes false or
    // omits the field.
    links[entry["name"].asString()] = entry["link"].asBool();
  }
  EXPECT_EQ(types["dir"], "folder");
  EXPECT_FALSE(links["dir"]);
  EXPECT_EQ(types["link-dir"], "folder");
  EXPECT_TRUE(links["link-dir"]);
  EXPECT_EQ(types["link-file"], "file");
  EXPECT_TRUE(links["link-file"]);
  for (const char* name : {"out", "dead", "loop-a"}) {
    EXPECT_EQ(types[name], "link") << name;
  }

  // A linked folder is browsed as it is zipped.
  Json::Value linked = List(server_->port(), "/link-dir");
  ASSERT_TRUE(linked["success"].asBool()) << linked;
  // Only the folder's own entry is expected, under its bare name, just as a listing of /dir would
  // give it.
  EXPECT_EQ(NamesOf(linked), std::vector<std::string>{"inner.txt"});
}

// The file manager's one table: a listing refuses a path with the code a
// download of it gets, but for what is not a folder.
TEST_F(ZipListingTest, RefusalsUseTheDocumentedCodes) {
  // 1009 stands for something that exists but is no folder, also when reached through a link. 1002
  // covers what is not there, including a name beneath a plain file and a link to nothing. 1004
  // covers paths that leave the root or loop. The last name has 300 characters, beyond the 255
  // bytes that Linux file systems commonly allow, and gets 1010.
  const struct {
    std::string path;
    int code;
  } cases[] = {
      {"/a.txt", 1009},
      {"/link-file", 1009},
      {"/link-dir/inner.txt", 1009},
      {"/a.txt/more", 1002},
      {"/missing", 1002},
      {"/dead", 1002},
      {"/out", 1004},
      {"/loop-a", 1004},
      {"/..", 1004},
      {"/" + std::string(300, 'x'), 1010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Json::Value answer = List(server_->port(), c.path);
    EXPECT_FALSE(answer["success"].asBool());
    EXPECT_EQ(answer["error"]["code"].asInt(), c.code) << answer;
  }
}

TEST_F(ZipListingTest, ATruncatedListingKeepsTheFirstByName) {
  // Made in an order that directory order is unlikely to follow.
  fs::create_directories(share_ / "many");
  std::vector<std::string> names;
  for (int i = 0; i < 10050; ++i) {
    char name[16];
    // 7919 is prime and does not divide 10050, so the products modulo 10050 hit each number from 0
    // to 10049 exactly once: 0, 7919, 5788 and so on. The largest product, about 79.6 million,
    // fits an int. Padding to five digits makes the order of the strings equal the order of the
    // numbers.
    snprintf(name, sizeof(name), "%05d", (i * 7919) % 10050);
    names.push_back(name);
    std::ofstream(share_ / ("many/" + names.back()));
  }
  std::sort(names.begin(), names.end());
  Json::Value answer = List(server_->port(), "/many");
  ASSERT_TRUE(answer["success"].asBool());
  EXPECT_TRUE(answer["data"]["truncated"].asBool());
  // The total counts the whole folder, not the 10000 entries returned, so a client can tell that
  // 50 remain.
  EXPECT_EQ(answer["data"]["total"].asInt(), 10050);
  std::vector<std::string> first(names.begin(), names.begin() + 10000);
  EXPECT_EQ(NamesOf(answer), first);
  // The rest is the next page, not lost.
  Json::Value next = List(server_->port(), "/many", {{"offset", "10000"}});
  ASSERT_TRUE(next["success"].asBool()) << next;
  EXPECT_FALSE(next["data"]["truncated"].asBool());
  EXPECT_EQ(NamesOf(next),
            std::vector<std::string>(names.begin() + 10000, names.end()));
}

// Covers four sort keys, paging under each of them, and the refusal of bad parameters. Sizes and
// times all differ between the files, so each key has exactly one right order for them.
TEST_F(ZipListingTest, SortsFoldersFirstInNaturalOrderAndPages) {
  fs::create_directories(share_ / "sorted/Zeta folder");
  fs::create_directories(share_ / "sorted/alpha folder");
  // name, size, mtime
  const std::vector<std::tuple<std::string, size_t, int>> files = {
      {"file 10.txt", 5, 300},
      {"file 2.txt", 50, 100},
      {"File 1.txt", 7, 200},
      {"file 02b.txt", 1, 400},
      {"b.txt", 20, 500}};
  for (const auto& [name, size, mtime] : files) {
    share_.Write("sorted/" + name, std::string(size, 'x'));
    // Access and modification time are both set, in seconds since the epoch, so the order by mtime
    // does not depend on how fast the files were written.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, (share_ / ("sorted/" + name)).c_str(), times, 0);
  }
  for (const auto& [name, mtime] : std::vector<std::pair<std::string, int>>{
           {"Zeta folder", 50}, {"alpha folder", 60}}) {
    // The folders need fixed times too: at 60 against 50, "alpha folder" is the newer and leads
    // under -mtime.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, (share_ / ("sorted/" + name)).c_str(), times, 0);
  }
  // Folders lead under every key, even a descending one, where -name reverses each group on its
  // own. By name, case is ignored and digits compare as numbers: "file 2.txt" precedes "file
  // 10.txt", though byte order would put it after. By size the files run 1, 5, 7, 20, 50, and by
  // -mtime 500, 400, 300, 200, 100.
  const struct {
    const char* sort;
    std::vector<std::string> names;
  } cases[] = {
      {"name",
       {"alpha folder", "Zeta folder", "b.txt", "File 1.txt", "file 2.txt",
        "file 02b.txt", "file 10.txt"}},
      {"-name",
       {"Zeta folder", "alpha folder", "file 10.txt", "file 02b.txt",
        "file 2.txt", "File 1.txt", "b.txt"}},
      {"size",
       {"alpha folder", "Zeta folder", "file 02b.txt", "file 10.txt",
        "File 1.txt", "b.txt", "file 2.txt"}},
      {"-mtime",
       {"alpha folder", "Zeta folder", "b.txt", "file 02b.txt", "file 10.txt",
        "File 1.txt", "file 2.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    Json::Value answer = List(server_->port(), "/sorted", {{"sort", c.sort}});
    ASSERT_TRUE(answer["success"].asBool()) << answer;
    EXPECT_EQ(NamesOf(answer), c.names);
    EXPECT_EQ(answer["data"]["sort"], c.sort);
    // Pages of three, put together, are the whole listing.
    std::vector<std::string> paged;
    // Offsets 0, 3 and 6 split the seven entries into pages of 3, 3 and 1.
    for (int offset = 0; offset < 9; offset += 3) {
      Json::Value page = List(server_->port(), "/sorted",
                              {{"sort", c.sort},
                               {"offset", std::to_string(offset)},
                               {"limit", "3"}});
      ASSERT_TRUE(page["success"].asBool()) << page;
      EXPECT_EQ(page["data"]["total"].asInt(), 7);
      // True while entries remain after the page: 0 + 3 and 3 + 3 are below 7, but 6 + 3 is not.
      EXPECT_EQ(page["data"]["truncated"].asBool(), offset + 3 < 7);
      for (const std::string& name : NamesOf(page)) paged.push_back(name);
    }
    EXPECT_EQ(paged, c.names);
  }
  // Each set breaks one rule: an unknown key, a doubled minus, a limit just outside 1 to 10000 on
  // either side, and an offset that is negative or no number. All must be refused with 1001, not
  // clamped or ignored.
  for (const auto& bad : std::vector<httplib::Params>{{{"sort", "kind"}},
                                                      {{"sort", "--name"}},
                                                      {{"limit", "0"}},
                                                      {{"limit", "10001"}},
                                                      {{"offset", "-1"}},
                                                      {{"offset", "x"}}}) {
    SCOPED_TRACE(bad.begin()->first + "=" + bad.begin()->second);
    Json::Value answer = List(server_->port(), "/sorted", bad);
    EXPECT_FALSE(answer["success"].asBool());
    EXPECT_EQ(answer["error"]["code"].asInt(), 1001) << answer;
  }
}

TEST_F(ZipListingTest, ViewAnswersInlineWithASandboxForWhatCouldRunScript) {
  share_.Write("view/page.html", "<script>alert(1)</script>");
  share_.Write("view/pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  share_.Write("view/notes.md", "# notes");
  share_.Write("view/photo.jpg", std::string(100, 'j'));
  share_.Write("view/clip.mp4", std::string(1000, 'v'));
  share_.Write("view/leaflet.pdf", "%PDF-1.4");
  share_.Write("view/data.bin", "bin");
  fs::create_directory_symlink("/etc", share_ / "view/out");
  httplib::Client client("127.0.0.1", server_->port());
  client.set_read_timeout(20);
  // Both policies let only pages of the same origin frame the answer. The sandbox directive also
  // stops scripts in it and gives it an opaque origin, so an HTML or SVG file from the share
  // cannot act as the application's own page.
  const char* const kSandbox = "sandbox; frame-ancestors 'self'";
  const char* const kFramed = "frame-ancestors 'self'";
  // Text, SVG and the unknown .bin get the sandbox. The image, the video and the PDF only get the
  // framing rule.
  const struct {
    const char* name;
    const char* type;
    const char* policy;
  } cases[] = {
      {"page.html", "text/html; charset=utf-8", kSandbox},
      {"pic.svg", "image/svg+xml", kSandbox},
      {"notes.md", "text/plain; charset=utf-8", kSandbox},
      {"data.bin", "application/octet-stream", kSandbox},
      {"photo.jpg", "image/jpeg", kFramed},
      {"clip.mp4", "video/mp4", kFramed},
      {"leaflet.pdf", "application/pdf", kFramed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/view/") + c.name;
    auto res = client.Get("/view?" + httplib::detail::params_to_query_str(
                                         {{"path", path}, {"token", kToken}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // substr(1) drops the leading slash, which leaves a path relative to the share.
    EXPECT_EQ(res->body, Contents(share_ / path.substr(1)));
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              std::string("inline; filename=\"") + c.name +
                  "\"; filename*=UTF-8''" + c.name);
    // Keeps a browser from guessing another type out of the content, so text/plain stays text even
    // if it looks like HTML.
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), c.policy);
  }
  // A video seeks: one range.
  auto ranged = client.Get(
      "/view?" + httplib::detail::params_to_query_str(
                     {{"path", "/view/clip.mp4"}, {"token", kToken}}),
      {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, std::string(10, 'v'));
  // Only single files beneath the root, refused with the listing's codes.
  const struct {
    // The same codes as for a listing with the roles turned round: here the folder is what gets
    // 1009. /view/out/passwd leaves the root through a link in the middle of the path, and
    // "relative" lacks the leading slash.
    std::string path;
    int code;
  } refused[] = {{"/dir", 1009},
                 {"/missing.txt", 1002},
                 {"/../etc/passwd", 1004},
                 {"/view/out/passwd", 1004},
                 {"relative", 1001}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto res =
        client.Get("/view?" + httplib::detail::params_to_query_str(
                                  {{"path", c.path}, {"token", kToken}}));
    ASSERT_TRUE(res);
    Json::Value answer = JsonOf(res->body);
    EXPECT_FALSE(answer["success"].asBool()) << res->body;
    EXPECT_EQ(answer["error"]["code"].asInt(), c.code) << res->body;
  }
  // A missing token shows in the HTTP status itself, while the refusals above are judged by the
  // code in the JSON body.
  auto without = client.Get("/view?path=/a.txt");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
}

// Reads the answer to a zip request, truncating `file` once `after` bytes
// have arrived; what was received, all of it, raw.
std::string ZipWithChange(int port, const std::string& target,
                          const std::string& file, size_t after) {
  // A plain socket keeps the header and the chunk framing in the result, which the caller
  // searches; an HTTP client would strip them. If connecting fails the result is empty.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  struct timeval timeout = {20, 0};
  // After 20 seconds of silence read() returns -1 and the loop ends, so a stuck server cannot hang
  // the test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address),
              sizeof(address)) == 0) {
    // With "Connection: close" the server closes when it is done, so read() returning 0 marks the
    // end and no length has to be parsed.
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) ==
        static_cast<ssize_t>(request.size())) {
      bool changed = false;
      char buffer[65536];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
        // The count includes the header. The flag makes the truncation happen once, at the first
        // read that takes the total past `after`.
        if (!changed && answer.size() > after) {
          changed = true;
          // EXPECT is used because gtest's ASSERT macros return without a value and so only
          // compile in functions returning void.
          EXPECT_EQ(truncate(file.c_str(), 1), 0);
        }
      }
    }
  }
  close(fd);
  return answer;
}

TEST_F(ZipListingTest, AZipWhoseFileShrinksArrivesCut) {
  // The worker blocks on the socket while the client does not read, so
  // the truncation lands while the zip is being written.
  share_.Write("album/a.mkv", "");
  // Truncating upwards makes a sparse file of 4 MiB that reads as zeros, with no data to write.
  // The second one gets 64 MiB the same way, more than socket buffers usually hold.
  ASSERT_EQ(truncate((share_ / "album/a.mkv").c_str(), 4 << 20), 0);
  share_.Write("album/b.mkv", "");
  ASSERT_EQ(truncate((share_ / "album/b.mkv").c_str(), 64 << 20), 0);
  const std::string target = "/webapi?" + httplib::detail::params_to_query_str(
                                              {{"api", "QELD.Quarn.File"},
                                               {"version", "1"},
                                               {"method", "get"},
                                               {"path", R"(["/album"])"},
                                               {"token", kToken}});
  std::string answer =
      ZipWithChange(server_->port(), target, share_ / "album/b.mkv", 1 << 20);
  // Fatal, because the checks below rely on a real answer: `answer.size() - 5` would wrap round on
  // an empty string.
  ASSERT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos)
      << answer.substr(0, 500);
  EXPECT_GT(answer.size(), 1u << 20);
  // Neither the chunked body's last chunk nor a zip's directory record.
  EXPECT_NE(answer.compare(answer.size() - 5, 5, "0\r\n\r\n"), 0);
  EXPECT_EQ(answer.find(std::string("PK\x05\x06", 4)), std::string::npos);
  // The worker is free again.
  Json::Value listed = List(server_->port(), "/album");
  EXPECT_TRUE(listed["success"].asBool());
}

TEST(ZipListingUserTest, AnAdministratorListsWhatRootMay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
  std::map<std::string, std::string> env =
      qeld_testing::WrapperEnvironment(SERVE_TEST_WRAPPER_ENV);
  // Indexing the map adds an empty value when LD_PRELOAD is absent, so the search also fails then
  // and the test is skipped.
  if (env["LD_PRELOAD"].find("nss_wrapper") == std::string::npos) {
    GTEST_SKIP() << "nss_wrapper is missing (package libnss-wrapper)";
  }
  Share share;
  share.Write("private/only-root.txt", "root's");
  // The test runs as root, so mode 0700 shuts out every other account by permission bits alone.
  // quarnuser must therefore get 1003, while quarnadmin is listed the folder all the same.
  ASSERT_EQ(chmod((share / "private").c_str(), 0700), 0);
  struct {
    const char* user;
    int code;  // 0: listed
  } cases[] = {{"quarnadmin", 0}, {"quarnuser", 1003}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    std::unique_ptr<ServerProcess> server;
    {
      // The inner block ends this object's life once the server has been constructed, so the
      // wrapper's environment is meant for the launch and not for the rest of the test.
      ScopedEnvironment wrapped(env);
      server = std::make_unique<ServerProcess>(
          std::vector<std::string>{"--root", share.path(), "--token", kToken,
                                   "--workers", "1", "--user", c.user});
    }
    ASSERT_TRUE(server->started()) << server->Stderr();
    // Each listing takes the user's identity and gives it back, so the
    // root lists alike before and after a refusal.
    ASSERT_TRUE(List(server->port(), "/")["success"].asBool());
    Json::Value answer = List(server->port(), "/private");
    ASSERT_TRUE(List(server->port(), "/")["success"].asBool());
    if (c.code == 0) {
      ASSERT_TRUE(answer["success"].asBool()) << answer;
      EXPECT_EQ(NamesOf(answer), std::vector<std::string>{"only-root.txt"});
    } else {
      EXPECT_EQ(answer["error"]["code"].asInt(), c.code) << answer;
    }
  }
}

}  // namespace
}  // namespace quarn_test
