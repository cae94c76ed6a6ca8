// serve's thumbnail cache: a hit and a 304 need no decoder, a changed file
// gets new validators and bytes, a cached copy never reaches a user the
// kernel refuses, and the cache is the decoders' account's alone.
//
// A server with --decode-memory 1K cannot decode anything: what it still
// answers came from the cache or from the validators alone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/filemanager/harbex.h"
#include "server_process.h"
#include "testing/nss_accounts.h"
#include "testing/temp_dir.h"
#include "thumbnail_target.h"

namespace quarn_test {
namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "cache-token";

std::string ThumbnailTarget(const std::string& path,
                            const std::string& size = "small") {
  return quarn_test::ThumbnailTarget(kToken, path, size);
}

httplib::Result Get(const ServerProcess& server, const std::string& path,
                    const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  return client.Get(ThumbnailTarget(path).c_str(), headers);
}

// A folder under /tmp that does not exist yet: the keeper makes it.
std::string FreshPath(const char* stem) {
  std::string path = std::string("/tmp/") + stem + "-XXXXXX";
  char* made = mkdtemp(&path[0]);
  if (made != nullptr) rmdir(made);
  return path;
}

class ServeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(kShare + "/photos/harbour.jpg", root_ + "/a.jpg");
    cache_ = FreshPath("serve-cache");
  }
  void TearDown() override { RemoveTree(cache_); }

  std::unique_ptr<ServerProcess> Start(std::vector<std::string> args) {
    std::vector<std::string> all = {"--token", kToken,      "--root",
                                    root_,     "--workers", "1"};
    all.insert(all.end(), args.begin(), args.end());
    auto server = std::make_unique<ServerProcess>(all);
    EXPECT_TRUE(server->started()) << server->Stderr();
    return server;
  }

  qeld_testing::TempDir share_{"serve-cache-share"};
  const std::string root_ = share_.path();
  std::string cache_;
};

TEST_F(ServeCacheTest, HitsAndNotModifiedNeedNoDecode) {
  std::string etag, last_modified, bytes;
  uid_t keeper_uid = geteuid();
  {
    auto server = Start({"--thumbnail-cache", cache_});
    ASSERT_TRUE(server->started());
    auto first = Get(*server, "/a.jpg");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    etag = first->get_header_value("ETag");
    last_modified = first->get_header_value("Last-Modified");
    EXPECT_EQ(first->get_header_value("Cache-Control"), "private, no-cache");
    EXPECT_EQ(etag.front(), '"');
    EXPECT_FALSE(last_modified.empty());

    // Another picture under the same name: new validators, new bytes, and
    // the old ETag no longer matches.
    fs::copy_file(kShare + "/pictures/diagram.png", root_ + "/a.jpg",
                  fs::copy_options::overwrite_existing);
    auto changed = Get(*server, "/a.jpg", {{"If-None-Match", etag}});
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->status, 200);
    EXPECT_NE(changed->get_header_value("ETag"), etag);
    EXPECT_NE(changed->body, first->body);
    etag = changed->get_header_value("ETag");
    last_modified = changed->get_header_value("Last-Modified");
    bytes = changed->body;

    std::vector<pid_t> keepers = KeepersOf(server->pid());
    ASSERT_EQ(keepers.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(("/proc/" + std::to_string(keepers[0])).c_str(), &st), 0);
    keeper_uid = st.st_uid;
  }

  // The cache is the keeper's account's alone: the decoders' when root.
  if (geteuid() == 0) {
    EXPECT_NE(keeper_uid, 0u);
  }
  for (const auto& entry : fs::recursive_directory_iterator(cache_)) {
    struct stat st;
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    SCOPED_TRACE(entry.path());
    EXPECT_EQ(st.st_uid, keeper_uid);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  struct stat top;
  ASSERT_EQ(stat(cache_.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0700u);
  EXPECT_EQ(top.st_uid, keeper_uid);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    httplib::Headers headers;
    int status;
    int code;  // in the envelope, when not 0
  };
  const std::string unused = FreshPath("serve-cache-unused");
  const Case cases[] = {
      {"a hit", {"--thumbnail-cache", cache_}, {}, 200, 0},
      {"If-None-Match, no cache",
       {"--thumbnail-cache", unused, "--no-thumbnail-cache"},
       {{"If-None-Match", etag}},
       304,
       0},
      {"If-None-Match among others",
       {"--no-thumbnail-cache"},
       {{"If-None-Match", "\"other\", " + etag}},
       304,
       0},
      {"If-Modified-Since, no cache",
       {"--no-thumbnail-cache"},
       {{"If-Modified-Since", last_modified}},
       304,
       0},
      {"without the cache, the decode is tried",
       {"--no-thumbnail-cache"},
       {},
       422,
       harbex::kErrorDecodeMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--decode-memory", "1K"});
    auto server = Start(args);
    ASSERT_TRUE(server->started());
    auto res = Get(*server, "/a.jpg", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.code != 0) {
      EXPECT_EQ(ErrorCode(res), c.code) << res->body;
    } else {
      EXPECT_EQ(res->get_header_value("ETag"), etag);
      EXPECT_EQ(res->body, c.status == 200 ? bytes : "");
    }
    // --no-thumbnail-cache: no keeper, and no folder made.
    const bool off = std::find(c.args.begin(), c.args.end(),
                               "--no-thumbnail-cache") != c.args.end();
    EXPECT_EQ(KeepersOf(server->pid()).size(), off ? 0u : 1u);
  }
  EXPECT_FALSE(fs::exists(unused));
}

// The cache is consulted only after the picture was opened as the login
// user: a copy made for one user never reaches another the kernel refuses,
// not even as a 304.
// A keeper or a front that is stopped, or a keeper that dies: thumbnails
// are decoded meanwhile without a long wait, and the supervisor replaces
// it, with a line on stderr.
// A thumbnail whose address carries the file's stamp from the listing is
// the browser's to keep; one whose stamp is stale, wrong or absent is
// answered with the file as it is now, and asked again next time.
TEST_F(ServeCacheTest, AnAddressWithTheFilesStampIsKeptForADay) {
  auto server = Start({"--thumbnail-cache", cache_});
  ASSERT_TRUE(server->started());
  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(30);
  const auto stamp_of = [&](const std::string& name) {
    auto listed = client.Get("/list?path=%2F&token=" + std::string(kToken));
    EXPECT_TRUE(listed && listed->status == 200)
        << (listed ? listed->body : "");
    const Json::Value listing =
        qeld_testing::JsonOf(listed ? listed->body : "");
    for (const auto& entry : listing["data"]["entries"]) {
      if (entry["name"].asString() == name) return entry["stamp"].asString();
    }
    return std::string();
  };
  const auto get = [&](const std::string& stamp) {
    std::string target = ThumbnailTarget("/a.jpg");
    if (!stamp.empty()) target += "&stamp=" + stamp;
    return client.Get(target);
  };
  const std::string kept = "private, max-age=86400, immutable";
  const std::string asked_again = "private, no-cache";

  const std::string before = stamp_of("a.jpg");
  ASSERT_FALSE(before.empty());
  auto matching = get(before);
  ASSERT_TRUE(matching);
  ASSERT_EQ(matching->status, 200) << matching->body;
  EXPECT_EQ(matching->get_header_value("Cache-Control"), kept);

  struct Case {
    const char* what;
    std::string stamp;
  };
  const Case others[] = {{"absent", ""},
                         {"another file's", std::string(before.size(), '0')},
                         {"not a stamp at all", "x"}};
  for (const Case& c : others) {
    SCOPED_TRACE(c.what);
    auto answer = get(c.stamp);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Cache-Control"), asked_again);
    EXPECT_EQ(answer->body, matching->body);
  }

  // Another picture under the same name: the old address gets the new
  // picture, to be asked again; the listing's new stamp is kept.
  fs::copy_file(kShare + "/pictures/diagram.png", root_ + "/a.jpg",
                fs::copy_options::overwrite_existing);
  const std::string after = stamp_of("a.jpg");
  EXPECT_NE(after, before);
  auto stale = get(before);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->get_header_value("Cache-Control"), asked_again);
  EXPECT_NE(stale->body, matching->body);
  auto fresh = get(after);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->get_header_value("Cache-Control"), kept);
  EXPECT_EQ(fresh->body, stale->body);
}

TEST_F(ServeCacheTest, AStoppedOrDeadChildIsReplaced) {
  auto server = Start({"--thumbnail-cache", cache_});
  ASSERT_TRUE(server->started());
  // A decoder first, so that the wait below is the keeper's cost and a
  // decode (not also a decoder's start, which can take longer than that on
  // a busy machine).
  {
    auto res = Get(*server, "/a.jpg");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  const auto replaced = [&](const std::vector<pid_t>& before,
                            std::vector<pid_t> (*of)(pid_t)) {
    for (int i = 0; i < 150; ++i) {  // 15 s
      std::vector<pid_t> now = of(server->pid());
      if (!now.empty() && now != before) return true;
      usleep(100 * 1000);
    }
    return false;
  };
  struct Case {
    const char* name;
    std::vector<pid_t> (*of)(pid_t);
    int signal;
    const char* said;
  } cases[] = {
      {"a stopped keeper", KeepersOf, SIGSTOP, "stopped answering"},
      {"a dead keeper", KeepersOf, SIGKILL, "another one takes over"},
      {"a stopped front",
       [](pid_t pid) { return ChildrenNamed(pid, "webapi-front"); }, SIGSTOP,
       "the front"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pid_t> before = c.of(server->pid());
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(kill(before[0], c.signal), 0);
    if (c.of == KeepersOf) {
      // Meanwhile every thumbnail is decoded after a short wait at most.
      const auto start = std::chrono::steady_clock::now();
      auto res = Get(*server, "/a.jpg");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(2000));
    }
    EXPECT_TRUE(replaced(before, c.of)) << server->Stderr();
    EXPECT_NE(server->Stderr().find(c.said), std::string::npos)
        << server->Stderr();
  }
  // And the cache works again through the new keeper.
  for (int i = 0; i < 2; ++i) {
    auto res = Get(*server, "/a.jpg");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(ServeCacheTest, AnotherUserIsRefusedDespiteAHit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
  std::map<std::string, std::string> env = WrapperEnvironment();
  if (env["LD_PRELOAD"].find("nss_wrapper") == std::string::npos) {
    GTEST_SKIP() << "nss_wrapper is missing (package libnss-wrapper)";
  }
  // The test accounts' uid (served by nss_wrapper; see wrapper_env.cmake).
  constexpr uid_t kUserUid = 61002;
  ASSERT_EQ(chown((root_ + "/a.jpg").c_str(), kUserUid, 0), 0);
  ASSERT_EQ(chmod((root_ + "/a.jpg").c_str(), 0600), 0);
  std::string etag;
  struct Case {
    const char* user;
    int code;  // 0: the thumbnail
  } cases[] = {{qeld_testing::kUser, 0}, {qeld_testing::kOtherUser, 1003}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::unique_ptr<ServerProcess> server;
    {
      ScopedEnvironment wrapped(env);
      server = Start({"--user", c.user, "--thumbnail-cache", cache_});
    }
    ASSERT_TRUE(server->started());
    auto res = Get(*server, "/a.jpg");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, c.code == 0 ? 200 : 403);
    if (c.code == 0) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
      etag = res->get_header_value("ETag");
      ASSERT_FALSE(etag.empty());
      continue;
    }
    EXPECT_EQ(ErrorCode(res), c.code) << res->body;
    auto conditional = Get(*server, "/a.jpg", {{"If-None-Match", etag}});
    ASSERT_TRUE(conditional);
    EXPECT_EQ(conditional->status, 403);
    EXPECT_EQ(ErrorCode(conditional), c.code) << conditional->body;
  }
}

// Two servers on one cache folder: the second's keeper cannot hold it, so
// that server says so once, decodes every thumbnail, and does not restart
// its keeper every few seconds meanwhile.
TEST_F(ServeCacheTest, AFolderHeldByAnotherServerIsSaidOnce) {
  auto first = Start({"--thumbnail-cache", cache_});
  ASSERT_TRUE(first->started());
  auto second = Start({"--thumbnail-cache", cache_});
  ASSERT_TRUE(second->started());
  const std::string said = "is held by another server's keeper";
  for (int i = 0; i < 100 && second->Stderr().find(said) == std::string::npos;
       ++i) {
    usleep(100 * 1000);
  }
  ASSERT_NE(second->Stderr().find(said), std::string::npos) << second->Stderr();
  for (int i = 0; i < 2; ++i) {
    auto res = Get(*second, "/a.jpg");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  sleep(3);  // longer than a dead keeper's restart
  const std::string err = second->Stderr();
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
  EXPECT_EQ(err.find("another one takes over"), std::string::npos) << err;
}

// As root the keeper runs as its own account, which may not be let into
// the folder above the cache's: why it cannot start is said once, and it is
// tried again ever more slowly, while thumbnails are decoded.
TEST_F(ServeCacheTest, AKeeperThatCannotStartSaysWhyOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "the keeper has an account as root only";
  const std::string parent = FreshPath("serve-cache-shut");
  ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
  auto server = Start({"--thumbnail-cache", parent + "/cache"});
  ASSERT_TRUE(server->started());
  const std::string said = "the thumbnail cache keeper cannot start: ";
  for (int i = 0; i < 100 && server->Stderr().find(said) == std::string::npos;
       ++i) {
    usleep(100 * 1000);
  }
  auto res = Get(*server, "/a.jpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  sleep(5);  // a restart after 2 s, the next after 4 s more
  const std::string err = server->Stderr();
  const size_t at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(at, err.rfind(said)) << err;
  EXPECT_NE(err.find(parent, at), std::string::npos) << err;  // the reason
  EXPECT_EQ(err.find("another one takes over"), std::string::npos) << err;
  server.reset();
  RemoveTree(parent);
}

}  // namespace
}  // namespace quarn_test
