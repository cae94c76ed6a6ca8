// /search through a running server, as the test accounts: what each user
// may see, the refusals, paging, live changes, the indexer killed and
// replaced, and the index and search commands beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "testing/documents.h"
#include "testing/json_of.h"
#include "testing/photos.h"
#include "testing/temp_dir.h"

namespace quarn_test {
namespace {

namespace fs = std::filesystem;
using qeld_testing::JsonOf;

constexpr char kToken[] = "search-token-7";

// Monotonic milliseconds for the polling deadline, unaffected by changes to the system clock.
int64_t Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Each test gets its own share and starts its own server or commands on it. The folders differ in
// their permission bits, so the same query has different answers for different users.
class SearchServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests can rely on the share
    // and the wrapper being there.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
    env_ = WrapperEnvironment();
    // Looking up a missing variable yields an empty string, in which nothing is found, so an unset
    // LD_PRELOAD skips as well.
    if (env_["LD_PRELOAD"].find("nss_wrapper") == std::string::npos) {
      GTEST_SKIP() << "nss_wrapper is missing (package libnss-wrapper)";
    }
    for (const char* dir : {"open", "private", "xonly", "xonly/sub"}) {
      fs::create_directories(share_ / dir);
    }
    // One name is not valid UTF-8: its \xFF byte shows in answers as U+FFFD, the bytes EF BF BD.
    // Every file holds the single byte "x", which gives them all size 1 and makes their names the
    // only thing that "harbour" can match.
    for (const char* file :
         {"open/harbour.jpg", "open/Caf\xC3\xA9 harbour.txt",
          "bad\xFF harbour.txt", "private/harbour-private.txt",
          "xonly/harbour-x.txt", "xonly/sub/harbour-deep.txt", "open/Makefile",
          "xonly/Makefile"}) {
      std::ofstream(share_ / file) << "x";
    }
    // The relative target resolves from the link's own folder and stays within the share, while
    // the other link leads out of it. The tests expect the first to be followed and the second
    // refused.
    symlink("open", (share_ / "inlink").c_str());
    symlink("/etc", (share_ / "outlink").c_str());
    // 0700 shuts other users out altogether. 0711 lets them pass through to "sub" but not list
    // what lies beside it.
    chmod((share_ / "private").c_str(), 0700);
    chmod((share_ / "xonly").c_str(), 0711);
  }

  std::unique_ptr<ServerProcess> Serve(const std::string& user,
                                       std::vector<std::string> more = {}) {
    // The wrapper's variables have to be in the environment before the server is started, since a
    // child process inherits them at that moment.
    ScopedEnvironment wrapped(env_);
    std::vector<std::string> args = {"--root", share_.path(), "--token",
                                     kToken,   "--workers",   "1",
                                     "--user", user};
    args.insert(args.end(), more.begin(), more.end());
    // A server that failed to start is returned all the same, so callers check started() first.
    return std::make_unique<ServerProcess>(args);
  }

  static Json::Value Search(int port, httplib::Params params) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20);
    // The parameters are taken by value, so adding the token leaves the caller's set alone.
    params.emplace("token", kToken);
    auto res =
        client.Get("/search?" + httplib::detail::params_to_query_str(params));
    // No response gives a null value, whose members read as null and false; a failed connection
    // therefore looks like an unsuccessful answer and SearchWhen tries again.
    return res ? JsonOf(res->body) : Json::Value();
  }

  // The answer once the first walk is done (and `until` holds).
  static Json::Value SearchWhen(
      int port, const httplib::Params& params,
      const std::function<bool(const Json::Value&)>& until = nullptr) {
    Json::Value answer;
    // Asks again every 50 ms for up to 10 seconds. When time runs out the last answer is returned
    // as it is, so callers still have to check it.
    for (int64_t deadline = Now() + 10000; Now() < deadline;) {
      answer = Search(port, params);
      // `until` is called only on a successful, complete answer, so it may look into the data
      // directly.
      if (answer["success"].asBool() && answer["data"]["complete"].asBool() &&
          (!until || until(answer))) {
        break;
      }
      usleep(50000);
    }
    return answer;
  }

  static std::set<std::string> Paths(const Json::Value& answer) {
    // A set drops order and duplicates, which is why the tests compare the total or the number of
    // hits separately.
    std::set<std::string> paths;
    for (const Json::Value& hit : answer["data"]["hits"]) {
      paths.insert(hit["path"].asString());
    }
    return paths;
  }

  // Filled by SetUp and put in place around every server or command a test starts.
  std::map<std::string, std::string> env_;
  qeld_testing::TempDir share_{"search-share"};
};

TEST_F(SearchServeTest, EachUserFindsWhatTheyMayList) {
  const std::set<std::string> everyone = {"/open/harbour.jpg",
                                          "/open/Caf\xC3\xA9 harbour.txt",
                                          "/bad\xEF\xBF\xBD harbour.txt"};
  std::set<std::string> all = everyone;
  all.insert({"/private/harbour-private.txt", "/xonly/harbour-x.txt",
              "/xonly/sub/harbour-deep.txt"});
  struct {
    const char* user;
    std::set<std::string> expected;
    std::vector<std::string> options;
  } cases[] = {
      // A folder with x but not r: nothing beneath it shows, not even
      // what lies in a readable folder there (listing from the root would
      // never reach it).
      // The bound counts only what the user may see: the hidden names
      // neither take a place nor make the total inexact.
      {"quarnuser", everyone, {"--search-max-candidates", "3"}},
      {"quarnadmin", all, {}},  // an administrator acts as root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto server = Serve(c.user, c.options);
    ASSERT_TRUE(server->started()) << server->Stderr();
    Json::Value answer = SearchWhen(server->port(), {{"q", "harbour"}});
    ASSERT_TRUE(answer["success"].asBool()) << answer << server->Stderr();
    EXPECT_EQ(Paths(answer), c.expected) << answer;
    EXPECT_EQ(answer["data"]["total"].asUInt64(), c.expected.size());
    EXPECT_TRUE(answer["data"]["total_exact"].asBool()) << answer;
    EXPECT_FALSE(answer["data"].isMember("bound")) << answer;
    EXPECT_TRUE(answer["data"]["live"].asBool());
    EXPECT_EQ(answer["data"]["query"].asString(), "harbour");
    EXPECT_EQ(answer["data"]["counts"]["image"].asUInt(), 1u);
    EXPECT_EQ(answer["data"]["counts"]["document"].asUInt(),
              c.expected.size() - 1);
    // The facets count what this user may see, each file in the year it
    // was written (all of them this year).
    Json::Value faceted =
        Search(server->port(), {{"q", "harbour"}, {"facets", "1"}});
    const Json::Value& years = faceted["data"]["facets"]["years"];
    ASSERT_EQ(years.size(), 1u) << faceted;
    EXPECT_EQ(years[0]["count"].asUInt64(), c.expected.size()) << faceted;
    EXPECT_TRUE(faceted["data"]["facets"]["exact"].asBool()) << faceted;
    // The folder "sub" shows only to who may list "xonly".
    Json::Value sub = Search(server->port(), {{"q", "sub"}});
    EXPECT_EQ(sub["data"]["total"].asUInt(),
              std::string(c.user) == "quarnadmin" ? 1u : 0u)
        << sub;
    // A folder is never other; "other" is counted, and asked for, by who
    // may see each file.
    EXPECT_EQ(sub["data"]["counts"]["other"].asUInt(), 0u) << sub;
    const unsigned makefiles = std::string(c.user) == "quarnadmin" ? 2u : 1u;
    Json::Value other =
        Search(server->port(), {{"q", "makefile"}, {"category", "other"}});
    EXPECT_EQ(other["data"]["total"].asUInt(), makefiles) << other;
    EXPECT_EQ(other["data"]["counts"]["other"].asUInt(), makefiles) << other;
  }
}

TEST_F(SearchServeTest, FieldsRefusalsAndPaging) {
  auto server = Serve("quarnuser");
  ASSERT_TRUE(server->started()) << server->Stderr();
  const int port = server->port();
  Json::Value answer =
      SearchWhen(port, {{"q", "bad harbour"}, {"sort", "name"}});
  ASSERT_EQ(answer["data"]["hits"].size(), 1u) << answer;
  const Json::Value& hit = answer["data"]["hits"][0];
  EXPECT_EQ(hit["name"].asString(), "bad\xEF\xBF\xBD harbour.txt");
  EXPECT_FALSE(hit["name_valid"].asBool());
  EXPECT_EQ(hit["folder"].asString(), "/");
  EXPECT_EQ(hit["type"].asString(), "file");
  EXPECT_EQ(hit["category"].asString(), "document");
  EXPECT_EQ(hit["size"].asInt(), 1);
  EXPECT_GT(hit["mtime"].asInt64(), 0);

  struct {
    httplib::Params params;
    int code;
  } refusals[] = {
      {{{"q", std::string(257, 'a')}}, 1001},
      {{{"q", "a b c d e f g h i j k l m n o p q"}}, 1001},
      {{{"q", "x"}, {"category", "pictures"}}, 1001},
      {{{"q", "x"}, {"sort", "-date"}}, 1001},
      {{{"q", "x"}, {"facets", "yes"}}, 1001},
      {{{"q", "x"}, {"limit", "0"}}, 1001},
      {{{"q", "x"}, {"limit", "201"}}, 1001},
      {{{"q", "x"}, {"offset", "-1"}}, 1001},
      {{{"q", ""}}, 1001},
      {{{"q", "harbour size:>10XB"}}, 1001},
      {{{"q", "taken:2019-13"}}, 1001},
      {{{"q", "-harbour"}}, 1001},
      {{{"q", "harbour OR"}}, 1001},
      {{{"q", "x"}, {"in", "/outlink"}}, 1004},
      {{{"q", "x"}, {"in", "/../.."}}, 1004},
      {{{"q", "x"}, {"in", "/missing"}}, 1002},
      {{{"q", "x"}, {"in", "/" + std::string(256, 'n')}}, 1010},
  };
  for (const auto& r : refusals) {
    Json::Value refused = Search(port, r.params);
    EXPECT_FALSE(refused["success"].asBool()) << refused;
    EXPECT_EQ(refused["error"]["code"].asInt(), r.code) << refused;
  }
  Json::Value refused = Search(port, {{"q", "harbour size:>10XB"}});
  EXPECT_EQ(refused["error"]["data"]["name"].asString(), "q") << refused;
  EXPECT_EQ(refused["error"]["data"]["reason"].asString(),
            "\"size:>10XB\": \"10XB\" is not a size (a number, then B, kB, "
            "MB, GB, TB, KiB, MiB, GiB or TiB)")
      << refused;
  // Fields, '-' and OR, with the same permission filter.
  answer = Search(port, {{"q", "harbour ext:txt -bad"}});
  EXPECT_EQ(Paths(answer),
            std::set<std::string>{"/open/Caf\xC3\xA9 harbour.txt"})
      << answer;
  answer = Search(port, {{"q", "ext:jpg OR makefile"}});
  EXPECT_EQ(Paths(answer),
            (std::set<std::string>{"/open/harbour.jpg", "/open/Makefile"}))
      << answer;
  // Facets only when asked for; files that said nothing carry no meta.
  answer = Search(port, {{"q", "harbour"}, {"sort", "taken"}});
  EXPECT_FALSE(answer["data"].isMember("facets")) << answer;
  ASSERT_EQ(answer["data"]["hits"].size(), 3u) << answer;
  for (const Json::Value& h : answer["data"]["hits"]) {
    EXPECT_FALSE(h.isMember("meta")) << h;
  }
  // A link beneath the root is followed; the hits keep their real path.
  answer = Search(port, {{"in", "/inlink"}, {"q", "jpg"}});
  EXPECT_EQ(Paths(answer), std::set<std::string>{"/open/harbour.jpg"});
  answer = Search(port, {{"category", "image"}});
  EXPECT_EQ(Paths(answer), std::set<std::string>{"/open/harbour.jpg"});
  // Other alone: files only, not the folders nor the links.
  answer = Search(port, {{"category", "other"}});
  EXPECT_EQ(Paths(answer), std::set<std::string>{"/open/Makefile"}) << answer;
  EXPECT_EQ(answer["data"]["counts"]["other"].asUInt(), 1u) << answer;

  // Pages one hit long: each once, none left out, in one order.
  std::vector<std::string> paged;
  for (int offset = 0; offset < 5; ++offset) {
    Json::Value page = Search(port, {{"q", "harbour"},
                                     {"sort", "-size"},
                                     {"limit", "1"},
                                     {"offset", std::to_string(offset)}});
    for (const Json::Value& h : page["data"]["hits"]) {
      paged.push_back(h["path"].asString());
    }
  }
  std::set<std::string> unique(paged.begin(), paged.end());
  EXPECT_EQ(paged.size(), 3u);
  EXPECT_EQ(unique.size(), 3u);
}

TEST_F(SearchServeTest, ChangesShowAndAKilledIndexerIsReplaced) {
  auto server = Serve("quarnuser");
  ASSERT_TRUE(server->started()) << server->Stderr();
  const int port = server->port();
  // Waits for the first walk to finish, so the file created next has to be noticed as a change and
  // not found by that walk.
  SearchWhen(port, {{"q", "harbour"}});
  std::ofstream(share_ / "open/fresh-tide.txt") << "x";
  // Builds a condition for SearchWhen that holds once the total is exactly n.
  auto has = [](size_t n) {
    return [n](const Json::Value& a) {
      return a["data"]["total"].asUInt64() == n;
    };
  };
  EXPECT_EQ(SearchWhen(port, {{"q", "tide"}}, has(1))["data"]["total"].asUInt(),
            1u);
  // Only the folder is renamed, yet the path of the file inside it has to change in the index too.
  fs::rename(share_ / "open", share_ / "moved");
  Json::Value moved =
      SearchWhen(port, {{"q", "tide"}}, [](const Json::Value& a) {
        return a["data"]["hits"][0]["path"].asString() ==
               "/moved/fresh-tide.txt";
      });
  EXPECT_EQ(Paths(moved), std::set<std::string>{"/moved/fresh-tide.txt"});

  std::vector<pid_t> indexers =
      ChildrenNamedOnce(server->pid(), "webapi-index", 1);
  ASSERT_EQ(indexers.size(), 1u);
  // SIGKILL cannot be caught, so the indexer gets no chance to finish or save anything before it
  // goes.
  ASSERT_EQ(kill(indexers[0], SIGKILL), 0);
  // Changed while no indexer runs: the next one reconciles.
  fs::remove(share_ / "moved/fresh-tide.txt");
  std::ofstream(share_ / "moved/later-tide.txt") << "x";
  Json::Value after =
      SearchWhen(port, {{"q", "tide"}}, [](const Json::Value& a) {
        // The total is 1 before and after the change, because one file replaced another, so the
        // name has to be checked to tell the new state from the old.
        return a["data"]["total"].asUInt64() == 1 &&
               a["data"]["hits"][0]["name"].asString() == "later-tide.txt";
      });
  EXPECT_EQ(Paths(after), std::set<std::string>{"/moved/later-tide.txt"})
      << server->Stderr();
  std::vector<pid_t> now = ChildrenNamedOnce(server->pid(), "webapi-index", 1);
  ASSERT_EQ(now.size(), 1u);
  // A different process id shows that a new indexer took over.
  EXPECT_NE(now[0], indexers[0]);
  EXPECT_NE(server->Stderr().find("the indexer"), std::string::npos);

  // The index command asks the running indexer to read everything again.
  Finished index;
  {
    ScopedEnvironment wrapped(env_);
    // Names the running server's own index folder, which leads the command to the live indexer
    // instead of building an index itself.
    index = RunToEnd({kHost, "index", "--root", share_.path(), "--search-index",
                      server->index_dir()},
                     30000);
  }
  EXPECT_EQ(index.exit_status, 0) << index.err;
  EXPECT_NE(index.out.find("the running indexer read"), std::string::npos)
      << index.out;
}

TEST_F(SearchServeTest, DocumentsAreFoundByTheirWordsByThoseWhoMayReadThem) {
  std::ofstream(share_ / "open/minutes.txt") << "The Walrus committee met.";
  // quarnuser may list open/ but not read this one.
  std::ofstream(share_ / "open/locked.txt") << "walrus secrets";
  // The query word is in this file's text and not in its name, so a hit would mean that its
  // content had leaked to a user who may not read it.
  chmod((share_ / "open/locked.txt").c_str(), 0600);
  auto server = Serve("quarnuser");
  ASSERT_TRUE(server->started()) << server->Stderr();
  // Read by the locked-down indexer's text decoders, in their own time.
  Json::Value answer = SearchWhen(
      server->port(), {{"q", "walrus"}},
      [](const Json::Value& a) { return a["data"]["total"].asUInt64() > 0; });
  ASSERT_EQ(answer["data"]["hits"].size(), 1u) << answer << server->Stderr();
  const Json::Value& hit = answer["data"]["hits"][0];
  EXPECT_EQ(hit["path"].asString(), "/open/minutes.txt");
  EXPECT_EQ(hit["match"].asString(), "content");
  EXPECT_EQ(hit["snippet"].asString(), "The Walrus committee met.");
  // Marks are a start and an end just past the match: "The " takes positions 0 to 3 and "Walrus" 4
  // to 9, giving [4, 10]. The query was in lower case, so matching ignores case.
  EXPECT_EQ(hit["marks"], JsonOf("[[4, 10]]"));
  // These files contain just "x", so "harbour" can only have matched by name.
  EXPECT_EQ(
      Search(server->port(), {{"q", "harbour"}})["data"]["hits"][0]["match"]
          .asString(),
      "name");
}

// A text that says one word over and over costs its query no more than
// any other, and while such queries run another user's query is answered.
TEST_F(SearchServeTest, ARepetitiveTextStallsNoOne) {
  std::string repeated;
  for (int i = 0; i < 131072; ++i) repeated += "dosword ";
  std::ofstream(share_ / "open/dos.txt") << repeated;
  auto server = Serve("quarnuser");
  ASSERT_TRUE(server->started()) << server->Stderr();
  const int port = server->port();
  Json::Value hostile = SearchWhen(
      port, {{"q", "dosword"}},
      [](const Json::Value& a) { return a["data"]["total"].asUInt64() > 0; });
  ASSERT_EQ(hostile["data"]["hits"].size(), 1u) << hostile;
  const Json::Value& hit = hostile["data"]["hits"][0];
  EXPECT_EQ(hit["snippet"].asString().substr(0, 7), "dosword") << hit;
  EXPECT_FALSE(hostile["data"].isMember("partial")) << hostile;
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&] {
      while (!done) {
        if (!Search(port, {{"q", "dosword"}})["success"].asBool()) ++failed;
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    const int64_t start = Now();
    Json::Value answer = Search(port, {{"q", "harbour"}});
    EXPECT_TRUE(answer["success"].asBool()) << answer;
    EXPECT_LT(Now() - start, 2000);  // the search timeout, not 10 s
  }
  done = true;
  for (std::thread& t : others) t.join();
  EXPECT_EQ(failed, 0);
}

// What a photo and a document say of themselves is read by serve's own
// text decoders, under their account and lockdown, and found by field.
TEST_F(SearchServeTest, PhotosAndDocumentsAreFoundByTheirFields) {
  qeld_testing::PhotoTags tags;
  tags.make = "PENTAX";
  tags.model = "PENTAX K-1";
  tags.date_time = "2019:07:14 10:00:00";
  std::ofstream(share_ / "open/beach.heic", std::ios::binary)
      << qeld_testing::PhotoWith(tags, ".heic");
  std::ofstream(share_ / "open/survey.pdf", std::ios::binary)
      << qeld_testing::PdfWith("Tide tables", 60, "Harbour Survey", "Ana Lind");
  auto server = Serve("quarnuser");
  ASSERT_TRUE(server->started()) << server->Stderr();
  const int port = server->port();
  auto found = [](const Json::Value& a) {
    return a["data"]["total"].asUInt64() > 0;
  };
  EXPECT_EQ(
      Paths(SearchWhen(port, {{"q", "camera:pentax taken:2019-07"}}, found)),
      std::set<std::string>{"/open/beach.heic"});
  EXPECT_EQ(Paths(SearchWhen(port, {{"q", "pages:60 author:lind"}}, found)),
            std::set<std::string>{"/open/survey.pdf"});
  // The Images chip holds a HEIC.
  Json::Value images = Search(port, {{"q", "beach"}, {"category", "image"}});
  EXPECT_EQ(Paths(images), std::set<std::string>{"/open/beach.heic"}) << images;
}

// A PDF of 100,000 pages and a log far past the reading bound are read
// within their budgets (the PDF's time, the log's bytes: what lies past
// the bound is never read) while another user's query is answered in its
// usual time.
TEST_F(SearchServeTest, AHugeDocumentAndALongLogStallNoOne) {
  std::ofstream(share_ / "open/atlas.pdf", std::ios::binary)
      << qeld_testing::PdfWith("Atlas of every tide", 100000, "Tide Atlas",
                               "Ana Lind");
  {
    // 24 MiB of lines against a bound of 16 MiB (the PDF, read whole,
    // fits): the last word lies past it.
    std::ofstream log(share_ / "open/service.log", std::ios::binary);
    log << "headword starts the log\n";
    const std::string line(127, 'l');
    for (int i = 0; i < 24 * 8192; ++i) log << line << '\n';
    log << "tailword ends the log\n";
  }
  auto server = Serve("quarnuser", {"--decode-memory", "16M", "--decode-time",
                                    "3", "--index-jobs", "2"});
  ASSERT_TRUE(server->started()) << server->Stderr();
  const int port = server->port();
  ASSERT_TRUE(SearchWhen(port, {{"q", "harbour"}})["success"].asBool());
  // Asked for again and again while the two are being read.
  for (int i = 0; i < 10; ++i) {
    const int64_t start = Now();
    Json::Value answer = Search(port, {{"q", "harbour"}});
    EXPECT_TRUE(answer["success"].asBool()) << answer;
    EXPECT_LT(Now() - start, 2000);  // the search timeout
    usleep(200000);
  }
  // The PDF said its page count before its pages were read, within the
  // time; the log was read as far as the bound and no further.
  Json::Value pages = SearchWhen(
      port, {{"q", "pages:>99999"}},
      [](const Json::Value& a) { return a["data"]["total"].asUInt64() > 0; });
  ASSERT_EQ(Paths(pages), std::set<std::string>{"/open/atlas.pdf"}) << pages;
  Json::Value head = SearchWhen(
      port, {{"q", "headword"}},
      [](const Json::Value& a) { return a["data"]["total"].asUInt64() > 0; });
  EXPECT_EQ(Paths(head), std::set<std::string>{"/open/service.log"}) << head;
  EXPECT_EQ(Search(port, {{"q", "tailword"}})["data"]["total"].asUInt64(), 0u);
}

TEST_F(SearchServeTest, CommandsExitStatuses) {
  qeld_testing::TempDir dir("search-index");
  const std::string index_dir = dir / "index";
  // A name that would print as two lines, the second one made up.
  const std::string spoof = share_.path() + "/open/spoof\n-public-hello.txt";
  std::ofstream(spoof) << "x";
  ScopedEnvironment wrapped(env_);
  Finished built = RunToEnd(
      {kHost, "index", "--root", share_.path(), "--search-index", index_dir},
      30000);
  ASSERT_EQ(built.exit_status, 0) << built.err;
  EXPECT_NE(built.out.find("indexed "), std::string::npos) << built.out;
  auto search = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = {kHost,         "search",         "--root",
                                     share_.path(), "--search-index", index_dir,
                                     "--user",      "quarnuser"};
    argv.insert(argv.end(), more.begin(), more.end());
    return RunToEnd(argv, 30000);
  };
  Finished hits = search({"harbour", "jpg"});
  EXPECT_EQ(hits.exit_status, 0) << hits.err;
  EXPECT_EQ(hits.out, share_.path() + "/open/harbour.jpg\n");
  Finished none = search({"harbour-private"});
  EXPECT_EQ(none.exit_status, 1) << none.out << none.err;
  EXPECT_EQ(none.out, "");
  Finished json = search({"--json", "harbour"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_EQ(JsonOf(json.out)["data"]["total"].asInt(), 3) << json.out;
  Finished quoted = search({"spoof"});
  EXPECT_EQ(quoted.out,
            "'" + share_.path() + "/open/spoof'$'\\n''-public-hello.txt'\n")
      << quoted.err;
  Finished nul = search({"-0", "spoof"});
  EXPECT_EQ(nul.out, spoof + std::string(1, '\0')) << nul.err;
  Finished fields = search({"--", "harbour", "-ext:txt"});
  EXPECT_EQ(fields.out, share_.path() + "/open/harbour.jpg\n") << fields.err;
  Finished malformed = search({"size:>1XB"});
  EXPECT_EQ(malformed.exit_status, 2);
  EXPECT_NE(malformed.err.find("\"size:>1XB\""), std::string::npos)
      << malformed.err;
  Finished bad = search({"--sort", "sideways", "x"});
  EXPECT_EQ(bad.exit_status, 2);
  Finished unknown = search({"--no-such-option"});
  EXPECT_EQ(unknown.exit_status, 2);
}

// An index knows which folder it is of: the commands refuse one of another
// root, naming both, and serve's own indexer builds it again.
TEST_F(SearchServeTest, AnIndexOfAnotherRootIsRefusedOrBuiltAgain) {
  qeld_testing::TempDir dir("search-index");
  qeld_testing::TempDir other("search-other");
  fs::create_directories(other / "sub");
  std::ofstream(other / "sub/kelp-one.txt") << "x";
  const std::string index_dir = dir / "index";
  ScopedEnvironment wrapped(env_);
  Finished built = RunToEnd(
      {kHost, "index", "--root", share_.path(), "--search-index", index_dir},
      30000);
  ASSERT_EQ(built.exit_status, 0) << built.err;
  auto names_both = [&](const Finished& run) {
    return run.err.find(share_.path()) != std::string::npos &&
           run.err.find(other.path()) != std::string::npos;
  };
  Finished search = RunToEnd({kHost, "search", "--root", other.path(),
                              "--search-index", index_dir, "harbour"},
                             30000);
  EXPECT_EQ(search.exit_status, 3) << search.out << search.err;
  EXPECT_EQ(search.out, "");
  EXPECT_TRUE(names_both(search)) << search.err;
  Finished index = RunToEnd(
      {kHost, "index", "--root", other.path(), "--search-index", index_dir},
      30000);
  EXPECT_EQ(index.exit_status, 1) << index.out;
  EXPECT_TRUE(names_both(index)) << index.err;

  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{
      "--root", other.path(), "--token", kToken, "--workers", "1", "--user",
      "quarnuser", "--search-index", index_dir});
  ASSERT_TRUE(server->started()) << server->Stderr();
  Json::Value kelp = SearchWhen(server->port(), {{"q", "kelp"}});
  EXPECT_EQ(Paths(kelp), std::set<std::string>{"/sub/kelp-one.txt"}) << kelp;
  EXPECT_EQ(Search(server->port(), {{"q", "harbour"}})["data"]["total"], 0);
  const std::string log = server->Stderr();
  EXPECT_NE(log.find("building it again"), std::string::npos) << log;
  EXPECT_EQ(log.find("building it again"), log.rfind("building it again"));
  // The running indexer is asked for its own root only.
  Finished rescan = RunToEnd(
      {kHost, "index", "--root", share_.path(), "--search-index", index_dir},
      30000);
  EXPECT_EQ(rescan.exit_status, 1) << rescan.out;
  EXPECT_TRUE(names_both(rescan)) << rescan.err;
  Finished own = RunToEnd(
      {kHost, "index", "--root", other.path(), "--search-index", index_dir},
      30000);
  EXPECT_EQ(own.exit_status, 0) << own.err;
  EXPECT_NE(own.out.find("the running indexer read " + other.path()),
            std::string::npos)
      << own.out;
}

}  // namespace
}  // namespace quarn_test
