// One server for all of the machine's accounts: sign-in through PAM (a
// test stack: pam_wrapper with pam_matrix), sessions, and every request
// acting for its own session's account, as the kernel lets that account.
#include <httplib.h>
#include <json/json.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "raw_client.h"
#include "server_process.h"
#include "testing/json_of.h"
#include "testing/nss_accounts.h"
#include "testing/proc_view.h"
#include "testing/temp_dir.h"

namespace quarn_test {
namespace {

namespace fs = std::filesystem;
using qeld_testing::JsonOf;

constexpr char kService[] = "webapi-host-test";
constexpr char kSlowService[] = "webapi-host-slow";
// The passwords are also searched for in the server's log, so they should be strings that would
// not turn up there by chance.
constexpr char kUserPassword[] = "user-pass-1";
constexpr char kOtherPassword[] = "other-pass-2";
constexpr char kUserToken[] = "token-for-quarnuser";

// The share: a folder each of two users alone may enter, with a file and
// a picture in each.
class LoginShare : public qeld_testing::TempDir {
 public:
  LoginShare() : TempDir("login-share") {
    for (const char* user : {qeld_testing::kUser, qeld_testing::kOtherUser}) {
      uid_t uid = 0;
      gid_t gid = 0;
      // The share is built with the fixture, before SetUp() can skip the test, so an account that
      // is not found is passed over here.
      if (!TestAccountIds(user, &uid, &gid)) continue;
      fs::path folder = *this / std::string(user);
      fs::create_directories(folder);
      // The text names its owner, which lets a test see whose file it was given.
      std::ofstream(folder / "note.txt") << "a note of " << user;
      fs::copy_file(SAMPLE_SHARE_PATH "/photos/harbour.jpg",
                    folder / "pic.jpg");
      for (const fs::path& p : {folder / "note.txt", folder / "pic.jpg"}) {
        EXPECT_EQ(chown(p.c_str(), uid, gid), 0);
      }
      EXPECT_EQ(chown(folder.c_str(), uid, gid), 0);
      // This mode is the barrier the tests rely on: apart from root, the owner alone can enter,
      // whatever the modes of the files inside.
      EXPECT_EQ(chmod(folder.c_str(), 0700), 0);
    }
  }
};

// A PAM stack of the test's own: pam_matrix against a password file.
// quarnadmin's password is right but the account is refused (it is only
// allowed another service), as a locked or expired account is.
class PamStack : public qeld_testing::TempDir {
 public:
  PamStack() : TempDir("login-pam") {
    const std::string passdb = *this / "passdb";
    std::ofstream(passdb) << qeld_testing::kUser << ":" << kUserPassword << ":"
                          << kService << "\n"
                          << qeld_testing::kOtherUser << ":" << kOtherPassword
                          << ":" << kService << "\n"
                          << qeld_testing::kAdminUser << ":admin-pass:other\n";
    fs::create_directories(*this / "services");
    std::ofstream(*this / (std::string("services/") + kService))
        << "auth required " PAM_MATRIX_MODULE " passdb=" << passdb << "\n"
        << "account required " PAM_MATRIX_MODULE " passdb=" << passdb << "\n";
    // As the system's password hashing does: a known account's check takes
    // a while (here 60 ms), an unknown name's none.
    std::ofstream(*this / (std::string("services/") + kSlowService))
        << "auth [success=1 user_unknown=1 "
           "default=ignore] " PAM_SUCCEED_IF_MODULE " quiet user notin "
        << qeld_testing::kUser << ":" << qeld_testing::kOtherUser << "\n"
        << "auth optional " PAM_EXEC_MODULE " quiet /bin/sleep 0.06\n"
        << "auth required " PAM_MATRIX_MODULE " passdb=" << passdb << "\n"
        << "account required " PAM_MATRIX_MODULE " passdb=" << passdb << "\n";
    std::ofstream(*this / "tokens")
        << "# a script's token\n"
        << kUserToken << " " << qeld_testing::kUser << "\n";
  }

  std::string PassDb() const { return *this / "passdb"; }

  std::map<std::string, std::string> Environment() const {
    std::map<std::string, std::string> env = WrapperEnvironment();
    // Appended, not assigned: the server needs nss_wrapper for the accounts and pam_wrapper for
    // the sign-in, both in the same list.
    env["LD_PRELOAD"] += ":" PAM_WRAPPER_LIBRARY;
    env["PAM_WRAPPER"] = "1";
    env["PAM_WRAPPER_SERVICE_DIR"] = *this / "services";
    return env;
  }
};

// What SignIn() brings back. A status of 0 means that no response came at all, and an empty cookie
// that none was set.
struct Signed {
  int status = 0;
  std::string cookie;  // "session=..."
  Json::Value body;
};

class LoginTest : public ::testing::Test {
 protected:
  // A skip here keeps the test's body from running. Each condition is one the server cannot do
  // without: root to switch accounts, nss_wrapper for the accounts to exist, and the PAM modules
  // to sign them in.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for each account";
    if (WrapperEnvironment()["LD_PRELOAD"].find("nss_wrapper") ==
        std::string::npos) {
      GTEST_SKIP() << "nss_wrapper is missing (package libnss-wrapper)";
    }
    if (access(PAM_WRAPPER_LIBRARY, R_OK) != 0 ||
        access(PAM_MATRIX_MODULE, R_OK) != 0) {
      GTEST_SKIP() << "pam_wrapper is missing (package libpam-wrapper)";
    }
  }

  std::unique_ptr<ServerProcess> Start(std::vector<std::string> extra = {}) {
    // Refusals are held only briefly here (the timing test holds them as
    // long as it needs).
    std::vector<std::string> args = {"--login",
                                     "--pam-service",
                                     kService,
                                     "--root",
                                     share_.path(),
                                     "--workers",
                                     "2",
                                     "--token-file",
                                     pam_ / "tokens",
                                     "--search-index",
                                     pam_ / "index",
                                     "--refusal-time",
                                     "0.01"};
    args.insert(args.end(), extra.begin(), extra.end());
    ScopedEnvironment env(pam_.Environment());
    auto server = std::make_unique<ServerProcess>(args);
    EXPECT_TRUE(server->started()) << server->Stderr();
    return server;
  }

  static Signed SignIn(int port, const std::string& user,
                       const std::string& password,
                       httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20);
    // As the page's own form: from the server's origin.
    if (headers.count("Origin") == 0) {
      headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(port));
    }
    auto res =
        client.Post("/login", headers,
                    httplib::Params{{"user", user}, {"password", password}});
    Signed out;
    if (!res) return out;
    out.status = res->status;
    std::string set = res->get_header_value("Set-Cookie");
    out.cookie = set.substr(0, set.find(';'));
    if (!res->body.empty()) out.body = JsonOf(res->body);
    return out;
  }

  static httplib::Result Get(int port, const std::string& path,
                             const std::string& cookie) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20);
    httplib::Headers headers;
    // An empty cookie sends no header at all, which is how the tests ask without a session.
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return client.Get(path, headers);
  }

  // The path goes in as a JSON list with one entry. It is pasted in unescaped, so `file` must not
  // contain quotes or backslashes.
  static std::string Download(const std::string& file) {
    return "/webapi?" + httplib::detail::params_to_query_str(
                            {{"api", "QELD.Quarn.File"},
                             {"version", "1"},
                             {"method", "get"},
                             {"path", "[\"" + file + "\"]"}});
  }

  // Unlike Download(), this takes the plain path and not a JSON list.
  static std::string Thumbnail(const std::string& file) {
    return "/webapi?" + httplib::detail::params_to_query_str(
                            {{"api", "QELD.Quarn.File.Thumbnail"},
                             {"version", "1"},
                             {"method", "get"},
                             {"full_path", file}});
  }

  // -1 means no response and 0 a body without an error object, so neither can be mistaken for the
  // code a test expects.
  static int CodeOf(const httplib::Result& res) {
    if (!res) return -1;
    Json::Value body = JsonOf(res->body);
    return body.isObject() && body["error"].isObject()
               ? body["error"]["code"].asInt()
               : 0;
  }

  LoginShare share_;
  PamStack pam_;
};

TEST_F(LoginTest, TwoUsersSignedInAtOnceEachSeeTheirOwnShare) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  const int port = server->port();
  // Without a session the page is the sign-in form.
  auto page = Get(port, "/", "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 401);
  EXPECT_NE(page->body.find("<form id=\"sign-in\""), std::string::npos);
  EXPECT_EQ(CodeOf(Get(port, "/list?path=/", "")), 105);

  Signed user = SignIn(port, qeld_testing::kUser, kUserPassword);
  Signed other = SignIn(port, qeld_testing::kOtherUser, kOtherPassword);
  ASSERT_EQ(user.status, 303);
  ASSERT_EQ(other.status, 303);
  EXPECT_EQ(user.cookie.rfind("session=", 0), 0u) << user.cookie;
  EXPECT_EQ(user.cookie.size(), strlen("session=") + 64);
  EXPECT_NE(user.cookie, other.cookie);

  struct {
    const Signed* who;
    const char* name;
    const char* theirs;
  } cases[] = {{&user, qeld_testing::kUser, qeld_testing::kOtherUser},
               {&other, qeld_testing::kOtherUser, qeld_testing::kUser}};
  // The first user's thumbnail is in the cache before the second asks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mine = std::string("/") + c.name;
    const std::string theirs = std::string("/") + c.theirs;
    auto who = Get(port, "/session", c.who->cookie);
    ASSERT_TRUE(who);
    EXPECT_EQ(JsonOf(who->body)["data"]["user"].asString(), c.name);
    auto listed = Get(port, "/list?path=" + mine, c.who->cookie);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(JsonOf(listed->body)["success"].asBool()) << listed->body;
    EXPECT_EQ(CodeOf(Get(port, "/list?path=" + theirs, c.who->cookie)), 1003);
    auto note = Get(port, Download(mine + "/note.txt"), c.who->cookie);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->body, std::string("a note of ") + c.name);
    EXPECT_EQ(CodeOf(Get(port, Download(theirs + "/note.txt"), c.who->cookie)),
              1003);
    auto thumb = Get(port, Thumbnail(mine + "/pic.jpg"), c.who->cookie);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(CodeOf(Get(port, Thumbnail(theirs + "/pic.jpg"), c.who->cookie)),
              1003);
  }

  // The search and a zip act for each user too: a user finds only the
  // names they may list, and cannot zip the other's folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("search and zip as ") + c.name);
    std::set<std::string> found;
    for (int i = 0; i < 200; ++i) {
      auto res = Get(port, "/search?q=note", c.who->cookie);
      ASSERT_TRUE(res);
      Json::Value data = JsonOf(res->body)["data"];
      found.clear();
      for (const Json::Value& hit : data["hits"]) {
        found.insert(hit["path"].asString());
      }
      if (data["complete"].asBool() && !found.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(found,
              (std::set<std::string>{std::string("/") + c.name + "/note.txt"}));
    auto zip = Get(port, Download(std::string("/") + c.theirs), c.who->cookie);
    EXPECT_EQ(CodeOf(zip), 1003);
    auto own = Get(port, Download(std::string("/") + c.name), c.who->cookie);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->get_header_value("Content-Type"), "application/zip");
  }

  // A token line acts for its own user.
  httplib::Client client("127.0.0.1", port);
  auto by_token = client.Get(
      "/session", {{"Authorization", std::string("Bearer ") + kUserToken}});
  ASSERT_TRUE(by_token);
  EXPECT_EQ(JsonOf(by_token->body)["data"]["user"].asString(),
            qeld_testing::kUser);

  // Signing out ends the session on the server: the cookie is worth
  // nothing afterwards, while the other user's session goes on.
  httplib::Headers headers = {
      {"Cookie", user.cookie},
      {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  auto out =
      client.Post("/logout", headers, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303);
  EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"),
            std::string::npos);
  EXPECT_EQ(CodeOf(Get(port, "/list?path=/", user.cookie)), 105);
  auto still = Get(port, "/list?path=/", other.cookie);
  ASSERT_TRUE(still);
  EXPECT_TRUE(JsonOf(still->body)["success"].asBool());
  // No password is ever written anywhere.
  const std::string err = server->Stderr();
  EXPECT_EQ(err.find(kUserPassword), std::string::npos);
  EXPECT_EQ(err.find(kOtherPassword), std::string::npos);
  EXPECT_NE(err.find("signed in quarnuser from 127.0.0.1"), std::string::npos)
      << err;
  // The process that holds passwords writes no core file, ever.
  const std::vector<pid_t> login = ChildrenNamed(server->pid(), "webapi-login");
  ASSERT_EQ(login.size(), 1u);
  std::string limits = qeld_testing::ProcFile(login[0], "limits");
  limits = limits.substr(limits.find("Max core file size"));
  std::istringstream core(limits.substr(0, limits.find('\n')));
  std::string word, soft, hard;
  for (int i = 0; i < 4; ++i) core >> word;
  core >> soft >> hard;
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");
  // A reload hands the fronts no token (every secret is in the table), and
  // they take it as the one it is.
  ASSERT_EQ(kill(server->pid(), SIGHUP), 0);
  for (int i = 0;
       i < 100 && server->Stderr().find("read again") == std::string::npos;
       ++i) {
    usleep(50 * 1000);
  }
  still = Get(port, "/list?path=/", other.cookie);
  ASSERT_TRUE(still);
  EXPECT_TRUE(JsonOf(still->body)["success"].asBool());
  EXPECT_EQ(server->Stderr().find("malformed reload"), std::string::npos)
      << server->Stderr();
}

TEST_F(LoginTest, ASessionCountsOnlyInItsCookieAndATokenOnlyWhereTokensGo) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  const int port = server->port();
  Signed user = SignIn(port, qeld_testing::kUser, kUserPassword);
  ASSERT_EQ(user.status, 303);
  const std::string secret = user.cookie.substr(user.cookie.find('=') + 1);
  Signed other = SignIn(port, qeld_testing::kOtherUser, kOtherPassword);
  ASSERT_EQ(other.status, 303);
  const std::string other_secret =
      other.cookie.substr(other.cookie.find('=') + 1);
  struct {
    const char* name;
    std::string target;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"session cookie", "/session", {{"Cookie", user.cookie}}, 200},
      {"session in the query", "/list?path=/&token=" + secret, {}, 401},
      {"session as a bearer",
       "/list?path=/",
       {{"Authorization", "Bearer " + secret}},
       401},
      {"session in the token's cookie",
       "/list?path=/",
       {{"Cookie", "token=" + secret}},
       401},
      {"token in the session cookie",
       "/list?path=/",
       {{"Cookie", std::string("session=") + kUserToken}},
       401},
      {"token in the query",
       std::string("/session?token=") + kUserToken,
       {},
       200},
      // A second session cookie, as another page of this host could set
      // for a longer path: neither decides who this is.
      {"two session cookies",
       "/list?path=/",
       {{"Cookie", "session=" + other_secret + "; " + user.cookie}},
       401},
  };
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Get(c.target, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // A link with someone's session signs nobody in as them; a token's link
  // still sets the token's cookie.
  auto link = client.Get("/?token=" + secret);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 401);
  EXPECT_EQ(link->get_header_value("Set-Cookie").find(secret),
            std::string::npos);
  auto token_link = client.Get(std::string("/?token=") + kUserToken);
  ASSERT_TRUE(token_link);
  EXPECT_EQ(token_link->status, 200);
  EXPECT_EQ(token_link->get_header_value("Set-Cookie")
                .rfind(std::string("token=") + kUserToken, 0),
            0u);
}

TEST_F(LoginTest, RefusedSignInsAreToldApartOnlyInTheLog) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  const int port = server->port();
  struct {
    const char* name;
    std::string user, password;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"wrong password", qeld_testing::kUser, "nope", {}, 401},
      {"unknown account", "quarnnobody", "x", {}, 401},
      {"refused account", qeld_testing::kAdminUser, "admin-pass", {}, 401},
      {"empty password", qeld_testing::kUser, "", {}, 400},
      {"another site's form",
       qeld_testing::kUser,
       kUserPassword,
       {{"Sec-Fetch-Site", "cross-site"}},
       403},
      {"another origin",
       qeld_testing::kUser,
       kUserPassword,
       {{"Origin", "http://evil.example"}},
       403},
      {"too long a name", std::string(200, 'u'), "x", {}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signed got = SignIn(port, c.user, c.password, c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.cookie.empty()) << got.cookie;
  }
  // The page's own form comes through.
  Signed ok = SignIn(port, qeld_testing::kUser, kUserPassword,
                     {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(ok.status, 303);
  const std::string err = server->Stderr();
  EXPECT_NE(err.find("sign-in of quarnadmin from 127.0.0.1 refused: account "
                     "refused"),
            std::string::npos)
      << err;
  // The login process looks each refused name up, right from its start:
  // the one that has no account, and only that one, is said to have none.
  EXPECT_NE(err.find("sign-in of quarnnobody from 127.0.0.1 refused (no such "
                     "account)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(std::string("sign-in of ") + qeld_testing::kUser +
                     " from 127.0.0.1 refused: "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("nope"), std::string::npos);
}

TEST_F(LoginTest, FailedSignInsFromOneAddressAreHeldBack) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(SignIn(server->port(), qeld_testing::kUser, "wrong").status, 401)
        << i;
  }
  // Even the right password waits now, and is told how long.
  httplib::Client client("127.0.0.1", server->port());
  auto res = client.Post(
      "/login",
      {{"Origin", "http://127.0.0.1:" + std::to_string(server->port())}},
      httplib::Params{{"user", qeld_testing::kUser},
                      {"password", kUserPassword}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(CodeOf(res), 111);
  EXPECT_GT(std::stoi(res->get_header_value("Retry-After")), 0);
  EXPECT_TRUE(res->get_header_value("Set-Cookie").empty());
}

TEST_F(LoginTest, SessionsEndWhenIdleAndAtTheirEnd) {
  // A `use_every_ms` of 0 leaves the session untouched for the whole wait; otherwise it is the
  // length of one step in ms.
  struct {
    const char* name;
    std::vector<std::string> args;
    int use_every_ms;
  } cases[] = {
      {"idle", {"--session-idle", "0.6"}, 0},
      {"absolute end", {"--session-max", "0.9"}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, as the limits are set on its command line.
    auto server = Start(c.args);
    ASSERT_TRUE(server->started());
    Signed user = SignIn(server->port(), qeld_testing::kUser, kUserPassword);
    ASSERT_EQ(user.status, 303);
    auto first = Get(server->port(), "/session", user.cookie);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    for (int waited = 0; waited < 1200;) {
      int step = c.use_every_ms ? c.use_every_ms : 1200;
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
      waited += step;
      // With steps of 300 ms only the first, at 300, is below 600 and sends a request. The last
      // step ends at 1200 ms, past the 0.9 s limit; the idle case sleeps 1200 ms in one go, past
      // its 0.6 s.
      if (c.use_every_ms && waited < 600) {
        // Used well within its end: it still counts.
        EXPECT_EQ(Get(server->port(), "/session", user.cookie)->status, 200);
      }
    }
    // The same code as without any cookie: an expired session is treated like none.
    EXPECT_EQ(CodeOf(Get(server->port(), "/list?path=/", user.cookie)), 105);
  }
}

TEST_F(LoginTest, AnAccountsOwnSignInsEndOnlyItsOwnSessions) {
  auto server = Start({"--max-sessions", "4", "--max-sessions-per-user", "2"});
  ASSERT_TRUE(server->started());
  const int port = server->port();
  Signed user = SignIn(port, qeld_testing::kUser, kUserPassword);
  ASSERT_EQ(user.status, 303);
  std::vector<std::string> others;
  for (int i = 0; i < 5; ++i) {
    // Apart in time: which is unused longest is told by the millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Signed other = SignIn(port, qeld_testing::kOtherUser, kOtherPassword);
    ASSERT_EQ(other.status, 303);
    others.push_back(other.cookie);
  }
  EXPECT_EQ(Get(port, "/session", user.cookie)->status, 200);
  // The other account keeps its two newest.
  for (size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(Get(port, "/session", others[i])->status, i < 3 ? 401 : 200) << i;
  }
}

TEST_F(LoginTest, ASessionEndsWhenItsAccountIsRefusedLater) {
  auto server = Start({"--account-check", "0.2"});
  ASSERT_TRUE(server->started());
  const int port = server->port();
  Signed user = SignIn(port, qeld_testing::kUser, kUserPassword);
  Signed other = SignIn(port, qeld_testing::kOtherUser, kOtherPassword);
  ASSERT_EQ(user.status, 303);
  ASSERT_EQ(other.status, 303);
  // The account is now refused this service, as a locked or expired one.
  std::ofstream(pam_.PassDb())
      << qeld_testing::kUser << ":" << kUserPassword << ":other\n"
      << qeld_testing::kOtherUser << ":" << kOtherPassword << ":" << kService
      << "\n";
  int status = 200;
  for (int i = 0; i < 50 && status == 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = Get(port, "/session", user.cookie)->status;
  }
  EXPECT_EQ(status, 401);
  EXPECT_EQ(Get(port, "/session", other.cookie)->status, 200);
  EXPECT_NE(server->Stderr().find("session(s) of quarnuser ended: account "
                                  "refused"),
            std::string::npos)
      << server->Stderr();
}

// How long a refused sign-in takes, from a loopback address of its own
// (so no address is held back), in milliseconds.
double RefusalMs(int port, int from, const std::string& user) {
  const std::string body = "user=" + user + "&password=wrong";
  const std::string address = "127.0.3." + std::to_string(from);
  Connection client(port, 0, address.c_str());
  const auto start = std::chrono::steady_clock::now();
  client.Send("POST /login HTTP/1.1\r\nHost: x\r\nOrigin: http://127.0.0.1:" +
              std::to_string(port) +
              "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  // Timed to the status line's arrival, not to a reader's polling.
  const std::string status_line = client.Read(10000, 12);
  const double ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  EXPECT_EQ(StatusOf(status_line), 401) << status_line;
  return ms;
}

TEST_F(LoginTest, RefusalsTakeAsLongForUnknownAccountsAsForKnownOnes) {
  if (access(PAM_EXEC_MODULE, R_OK) != 0 ||
      access(PAM_SUCCEED_IF_MODULE, R_OK) != 0) {
    GTEST_SKIP() << "pam_exec and pam_succeed_if are missing (libpam-modules)";
  }
  // The least hold is below what a known account's check takes: the
  // hold must follow the checks.
  auto server =
      Start({"--pam-service", kSlowService, "--refusal-time", "0.02"});
  ASSERT_TRUE(server->started());
  const char* known[] = {qeld_testing::kUser, qeld_testing::kOtherUser};
  std::vector<double> known_ms, unknown_ms;
  for (int i = 0; i < 8; ++i) {
    known_ms.push_back(RefusalMs(server->port(), 2 * i + 1, known[i % 2]));
    unknown_ms.push_back(RefusalMs(server->port(), 2 * i + 2,
                                   "quarnnobody" + std::to_string(i)));
  }
  const auto [known_min, known_max] =
      std::minmax_element(known_ms.begin(), known_ms.end());
  const auto [unknown_min, unknown_max] =
      std::minmax_element(unknown_ms.begin(), unknown_ms.end());
  // The two spreads overlap: neither lies wholly beyond the other.
  EXPECT_GE(*unknown_max, *known_min);
  EXPECT_GE(*known_max, *unknown_min);
  EXPECT_GE(*unknown_min, 60.0);
}

}  // namespace
}  // namespace quarn_test
