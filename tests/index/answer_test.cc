// A query's figures and page as a user sees them: the category and the
// folder inside the candidate query, before the bound; names another user
// may not see take no place and show in no count; a query past its
// deadline answers what it found, as partial.
#include "host/index/answer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/index/client.h"
#include "host/index/properties_table.h"
#include "host/index/walker.h"
#include "host/ipc/message.h"
#include "testing/temp_dir.h"

namespace quarn_index {
namespace {

using qeld_testing::TempDir;

// A user who may not list "hidden" (nor anything beneath it), and who
// counts what was asked.
class HidingChecker : public Checker {
 public:
  bool Ask(const std::vector<Check>& checks,
           std::vector<bool>* verdicts) override {
    verdicts->clear();
    for (const Check& check : checks) {
      asked += check.path + "|";
      verdicts->push_back(check.path.rfind("hidden", 0) != 0);
    }
    return true;
  }
  std::string asked;
};

// Each case with the database alone and with a generation of the names.
class AnswerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    for (const char* dir : {"", "/a", "/b", "/hidden", "/hidden/deep"}) {
      mkdir((root_ + dir).c_str(), 0755);
    }
    // More common names than any bound below, a few of the asked kind.
    for (int i = 0; i < 30; ++i)
      Touch("/a/summer-" + std::to_string(i) + ".txt");
    for (int i = 0; i < 5; ++i)
      Touch("/b/summer-" + std::to_string(i) + ".flac");
    for (int i = 0; i < 20; ++i) {
      Touch("/hidden/summer-h" + std::to_string(i) + ".flac");
    }
    Touch("/hidden/deep/summer-deep.txt");
    std::string error;
    mkdir((tmp_ / "index").c_str(), 0700);
    store_ = Store::Open(tmp_ / "index", &error);
    ASSERT_TRUE(store_) << error;
    root_fd_.Reset(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    store_->Begin();
    store_->Root();
    store_->Commit();
    Walk(root_fd_.get(), store_.get(), WalkOptions(), kRootId, nullptr);
    if (GetParam()) {
      ASSERT_TRUE(store_->BuildGeneration(&error)) << error;
    }
  }

  void Touch(const std::string& path) { std::ofstream(root_ + path) << "x"; }

  QueryReply Ask(const std::string& q, int category, const char* in, size_t max,
                 Checker* checker, int64_t timeout_ms = 2000) {
    QueryRequest request;
    request.q = q;
    request.category = category;
    request.limit = 1000;
    if (in != nullptr) {
      struct stat st;
      EXPECT_EQ(stat((root_ + in).c_str(), &st), 0);
      request.has_in = true;
      request.in_dev = st.st_dev;
      request.in_ino = st.st_ino;
    }
    AnswerLimits limits;
    limits.max_candidates = max;
    limits.timeout_ms = timeout_ms;
    QueryReply reply;
    EXPECT_TRUE(
        AnswerQuery(store_.get(), nullptr, request, limits, checker, &reply));
    return reply;
  }

  TempDir tmp_{"answer-test"};
  std::string root_;
  quarn::UniqueFd root_fd_;
  std::unique_ptr<Store> store_;
};

TEST_P(AnswerTest, FiguresAreAboutWhatTheUserMaySee) {
  HidingChecker bob;
  struct Case {
    const char* what;
    const char* q;
    int category;
    const char* in;
    size_t max;
    bool hiding;  // as bob, else as one who sees everything
    uint64_t total;
    bool exact;
    uint64_t bound;
    int64_t audio, document;  // -1: a lower bound, not checked
  } cases[] = {
      {"category past the bound", "summer", kAudio, nullptr, 10, true, 5, true,
       0, 5, -1},
      {"category past the bound, all", "summer", kAudio, nullptr, 10, false, 10,
       false, 10, 10, -1},
      {"category alone", "", kAudio, nullptr, 3, true, 3, false, 3, 3, 0},
      {"hidden names take no place", "summer", -1, nullptr, 35, true, 35, true,
       0, 5, 30},
      {"the same seen by all", "summer", -1, nullptr, 35, false, 35, false, 35,
       -1, -1},
      {"everything", "summer", -1, nullptr, 100, false, 56, true, 0, 25, 31},
      {"a folder past the bound", "summer", -1, "/b", 3, true, 3, false, 3, -1,
       -1},
      {"a folder and a category", "summer", kDocument, "/a", 40, true, 30, true,
       0, 0, 30},
      {"a hidden folder", "summer", -1, "/hidden", 100, true, 0, true, 0, 0, 0},
      {"a folder alone", "", -1, "/hidden", 100, false, 22, true, 0, 20, 1},
      {"a field alone counts every category", "ext:flac", -1, nullptr, 100,
       true, 5, true, 0, 5, 0},
      {"fields past the bound", "size:1 -ext:txt", -1, nullptr, 3, true, 3,
       false, 3, -1, -1},
      {"alternatives and a field", "summer-1 OR summer-2 ext:txt", -1, nullptr,
       100, true, 22, true, 0, 0, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryReply reply =
        Ask(c.q, c.category, c.in, c.max, c.hiding ? &bob : nullptr);
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.total, c.total);
    EXPECT_EQ(reply.candidates.size(), c.total);
    EXPECT_EQ(reply.exact, c.exact);
    EXPECT_EQ(reply.bound, c.bound);
    EXPECT_FALSE(reply.partial);
    if (c.audio >= 0) {
      EXPECT_EQ(reply.counts[kAudio], uint64_t(c.audio));
    }
    if (c.document >= 0) {
      EXPECT_EQ(reply.counts[kDocument], uint64_t(c.document));
    }
    for (const Candidate& hit : reply.candidates) {
      if (c.hiding) {
        EXPECT_NE(hit.path.rfind("hidden", 0), 0u) << hit.path;
      }
      if (c.category >= 0) {
        EXPECT_EQ(hit.category, c.category) << hit.path;
      }
    }
  }
  // Each folder is asked about once per query.
  HidingChecker once;
  Ask("summer", -1, nullptr, 100, &once);
  EXPECT_EQ(once.asked.find("a|"), once.asked.rfind("a|")) << once.asked;
}

// A folder that cannot be looked up fails the query, rather than
// answering that nothing lies beneath it.
TEST_P(AnswerTest, AFolderThatCannotBeLookedUpFailsTheQuery) {
  std::string error;
  std::unique_ptr<Store> reader = Store::OpenReader(tmp_ / "index", &error);
  ASSERT_TRUE(reader) << error;
  ASSERT_EQ(sqlite3_exec(store_->db(), "ALTER TABLE entries RENAME TO gone",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/a").c_str(), &st), 0);
  QueryRequest request;
  request.q = "summer";
  request.category = -1;
  request.limit = 10;
  request.has_in = true;
  request.in_dev = st.st_dev;
  request.in_ino = st.st_ino;
  AnswerLimits limits;
  limits.max_candidates = 100;
  limits.timeout_ms = 2000;
  HidingChecker everyone;
  QueryReply reply;
  ASSERT_TRUE(
      AnswerQuery(reader.get(), nullptr, request, limits, &everyone, &reply));
  EXPECT_NE(reply.code, 0);
}

TEST_P(AnswerTest, PagesAndDeadlines) {
  // Only the page asked for comes back, with the figures of all.
  QueryRequest request;
  request.q = "summer";
  request.sort = Sort::kName;
  request.limit = 1000;
  AnswerLimits limits;
  QueryReply all, reply;
  ASSERT_TRUE(
      AnswerQuery(store_.get(), nullptr, request, limits, nullptr, &all));
  request.offset = 30;
  request.limit = 4;
  ASSERT_TRUE(
      AnswerQuery(store_.get(), nullptr, request, limits, nullptr, &reply));
  EXPECT_EQ(reply.total, 56u);
  ASSERT_EQ(reply.candidates.size(), 4u);
  EXPECT_EQ(reply.candidates[0].path, all.candidates[30].path);
  EXPECT_EQ(reply.candidates[3].path, all.candidates[33].path);
  // Past its deadline a query answers what it had, and says so.
  reply = Ask("summer", -1, nullptr, 100, nullptr, 0);
  EXPECT_TRUE(reply.partial);
  EXPECT_FALSE(reply.exact);
  EXPECT_FALSE(reply.reason.empty());
  EXPECT_EQ(reply.bound, 0u);
  // A searcher that cannot be asked gets no answer.
  class Gone : public Checker {
    bool Ask(const std::vector<Check>&, std::vector<bool>*) override {
      return false;
    }
  } gone;
  QueryRequest any;
  any.q = "summer";
  EXPECT_FALSE(AnswerQuery(store_.get(), nullptr, any, limits, &gone, &reply));
}

TEST_P(AnswerTest, ACountPastItsTimeIsALowerBoundBesideAnExactPage) {
  for (int i = 0; i < 600; ++i) {
    Touch("/a/winter-" + std::to_string(i) + ".txt");
    Touch("/winter-" + std::to_string(i) + ".txt");
  }
  Walk(root_fd_.get(), store_.get(), WalkOptions(), kRootId, nullptr);
  std::string error;
  if (GetParam()) {
    ASSERT_TRUE(store_->BuildGeneration(&error)) << error;
  }
  HidingChecker bob;
  QueryRequest request;
  request.q = "winter";
  request.limit = 20;
  AnswerLimits limits;
  limits.count_ms = 100000;
  QueryReply all, cut;
  ASSERT_TRUE(AnswerQuery(store_.get(), nullptr, request, limits, &bob, &all));
  EXPECT_EQ(all.total, 1200u);
  EXPECT_TRUE(all.exact);
  limits.count_ms = 0;
  ASSERT_TRUE(AnswerQuery(store_.get(), nullptr, request, limits, &bob, &cut));
  ASSERT_EQ(cut.candidates.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(cut.candidates[i].path, all.candidates[i].path) << i;
  }
  // The generation stops once the page is certain: the count then says
  // only what it saw, and that it is not all.
  if (GetParam()) {
    EXPECT_FALSE(cut.exact);
    EXPECT_GE(cut.total, 20u);
    EXPECT_LT(cut.total, 1200u);
    EXPECT_FALSE(cut.partial);
  } else {
    EXPECT_EQ(cut.total, 1200u);
  }
}

INSTANTIATE_TEST_SUITE_P(Generation, AnswerTest, ::testing::Bool());

// The facets, what the page's files said and the sorts by it.
class AnswerPropertiesTest : public AnswerTest {
 protected:
  void SetUp() override {
    AnswerTest::SetUp();
    store_->Begin();
    const char* artists[] = {"Harbour Lights", "Harbour Lights", "Café Band",
                             "Café Band", "CAFE BAND"};
    for (int i = 0; i < 5; ++i) {
      quarn_ipc::FileProperties tags;
      tags.artist = artists[i];
      tags.duration_seconds = i == 2 ? -1 : 100 + 10 * i;
      Put("b", "summer-" + std::to_string(i) + ".flac", tags);
    }
    // A picture (by what it says) taken in June 2019, whatever its mtime.
    quarn_ipc::FileProperties photo;
    photo.camera = "PENTAX K-5";
    ASSERT_TRUE(quarn_ipc::CivilTimeSeconds("2019-06-01 12:00:00",
                                            &photo.taken_seconds));
    Put("a", "summer-7.txt", photo);
    for (int i = 0; i < 20; ++i) {
      quarn_ipc::FileProperties tags;
      tags.artist = "Hidden Artist";
      tags.camera = "Hidden Camera";
      tags.duration_seconds = 1000;
      Put("hidden", "summer-h" + std::to_string(i) + ".flac", tags);
    }
    store_->Commit();
  }

  void Put(const std::string& folder, const std::string& name,
           const quarn_ipc::FileProperties& tags) {
    Node dir, file;
    ASSERT_TRUE(store_->Find(kRootId, folder, &dir));
    ASSERT_TRUE(store_->Find(dir.id, name, &file));
    PutProperties(store_->db(), file.id, file.size, file.mtime, tags);
  }

  QueryReply Ask(const std::string& q, Sort sort, bool down, Checker* checker,
                 int64_t timeout_ms = 2000, size_t limit = 1000) {
    QueryRequest request;
    request.q = q;
    request.sort = sort;
    request.descending = down;
    request.facets = true;
    request.limit = limit;
    AnswerLimits limits;
    limits.timeout_ms = timeout_ms;
    QueryReply reply;
    EXPECT_TRUE(
        AnswerQuery(store_.get(), nullptr, request, limits, checker, &reply));
    return reply;
  }
};

TEST_P(AnswerPropertiesTest, FacetsCountOnlyWhatTheUserMaySee) {
  using Texts = std::vector<std::pair<std::string, uint64_t>>;
  HidingChecker bob;
  struct Case {
    const char* who;
    Checker* checker;
    Texts artists;
    Texts cameras;
    uint64_t files;
  } cases[] = {
      // Told apart as names are: "CAFE BAND" is "Café Band", said more.
      {"bob",
       &bob,
       {{"Café Band", 3}, {"Harbour Lights", 2}},
       {{"PENTAX K-5", 1}},
       35},
      {"one who sees all",
       nullptr,
       {{"Hidden Artist", 20}, {"Café Band", 3}, {"Harbour Lights", 2}},
       {{"Hidden Camera", 20}, {"PENTAX K-5", 1}},
       56},
  };
  // From a generation of the names a page of one is settled at once and
  // the rest only counted: the facets count that rest too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    QueryReply reply = Ask("summer", Sort::kRelevance, false, c.checker, 2000,
                           GetParam() ? 1 : 1000);
    ASSERT_TRUE(reply.has_facets);
    EXPECT_TRUE(reply.facets.exact);
    EXPECT_EQ(reply.facets.artists, c.artists);
    EXPECT_EQ(reply.facets.cameras, c.cameras);
    // Every file counts in its year: the picture in the one it was taken
    // in, the others in the one they were written in (this one).
    ASSERT_EQ(reply.facets.years.size(), 2u);
    EXPECT_GT(reply.facets.years[0].first, 2019);  // newest first
    EXPECT_EQ(reply.facets.years[0].second, c.files - 1);
    EXPECT_EQ(reply.facets.years[1], std::make_pair(2019, uint64_t{1}));
    EXPECT_EQ(reply.total, c.files);
  }
  // Past its deadline a query counts no facet rather than a part of one.
  EXPECT_FALSE(Ask("summer", Sort::kName, false, &bob, 0).has_facets);
  // Through the messages, as the worker reads them.
  QueryReply reply = Ask("summer", Sort::kName, false, &bob);
  quarn_ipc::Message message;
  ASSERT_TRUE(EncodeQueryReply(reply, &message));
  QueryReply back;
  ASSERT_TRUE(DecodeQueryReply(message, &back));
  EXPECT_TRUE(back.has_facets);
  EXPECT_EQ(back.facets.artists, reply.facets.artists);
  EXPECT_EQ(back.facets.years, reply.facets.years);
  ASSERT_EQ(back.meta.size(), back.candidates.size());
}

TEST_P(AnswerPropertiesTest, MetaOnThePageAndSortsByDuration) {
  HidingChecker bob;
  QueryReply reply = Ask("summer ext:flac", Sort::kDuration, false, &bob);
  std::vector<std::string> order;
  for (const Candidate& c : reply.candidates) order.push_back(c.path);
  // Shortest first, and what has no duration last whichever the way.
  const std::vector<std::string> up = {"b/summer-0.flac", "b/summer-1.flac",
                                       "b/summer-3.flac", "b/summer-4.flac",
                                       "b/summer-2.flac"};
  EXPECT_EQ(order, up);
  ASSERT_EQ(reply.meta.size(), reply.candidates.size());
  EXPECT_EQ(reply.meta[0]["artist"].asString(), "Harbour Lights");
  EXPECT_EQ(reply.meta[0]["duration"].asInt(), 100);
  EXPECT_FALSE(reply.meta[4].isMember("duration"));
  EXPECT_FALSE(reply.meta[0].isMember("artist_f"));  // kept for matching
  reply = Ask("summer ext:flac", Sort::kDuration, true, &bob);
  order.clear();
  for (const Candidate& c : reply.candidates) order.push_back(c.path);
  const std::vector<std::string> down = {"b/summer-4.flac", "b/summer-3.flac",
                                         "b/summer-1.flac", "b/summer-0.flac",
                                         "b/summer-2.flac"};
  EXPECT_EQ(order, down);
  // A date is when a picture was taken, else the mtime; so is the order.
  reply = Ask("summer date:2019", Sort::kName, false, &bob);
  ASSERT_EQ(reply.candidates.size(), 1u);
  EXPECT_EQ(reply.candidates[0].path, "a/summer-7.txt");
  EXPECT_EQ(reply.meta[0]["camera"].asString(), "PENTAX K-5");
  EXPECT_TRUE(reply.meta[0]["taken"].isInt64());
  EXPECT_EQ(Ask("summer date:2019 OR ext:flac", Sort::kName, false, &bob)
                .candidates.size(),
            6u);
  reply = Ask("summer", Sort::kTaken, false, &bob);
  ASSERT_FALSE(reply.candidates.empty());
  EXPECT_EQ(reply.candidates[0].path, "a/summer-7.txt");
  reply = Ask("summer", Sort::kTaken, true, &bob);
  EXPECT_EQ(reply.candidates.back().path, "a/summer-7.txt");
  // A file that said nothing carries no meta; nor does a folder.
  reply =
      Ask("summer-1.flac OR summer-1.txt OR a", Sort::kName, false, nullptr);
  ASSERT_EQ(reply.candidates.size(), 3u);
  EXPECT_EQ(reply.candidates[0].path, "a");
  EXPECT_TRUE(reply.meta[0].isNull());
  EXPECT_EQ(reply.candidates[1].path, "b/summer-1.flac");
  EXPECT_TRUE(reply.meta[1].isObject());
  EXPECT_EQ(reply.candidates[2].path, "a/summer-1.txt");
  EXPECT_TRUE(reply.meta[2].isNull());
}

// Queries are answered by threads of their own: one held up (its searcher
// does not answer what may be seen) holds no other.
TEST_P(AnswerTest, AHeldQueryHoldsNoOther) {
  quarn::UniqueFd callers, server;
  ASSERT_TRUE(quarn_ipc::MakeSocketPair(&callers, &server));
  QueryThreads::State state;
  state.complete = true;
  AnswerLimits limits;
  QueryThreads threads(tmp_ / "index", false, limits, server.get(), 2, &state);
  // The held one: sent, then its checks never answered.
  QueryRequest held;
  held.q = "summer";
  quarn_ipc::Message message;
  EncodeQueryRequest(held, &message);
  quarn::UniqueFd mine, theirs;
  ASSERT_TRUE(quarn_ipc::MakeSocketPair(&mine, &theirs));
  message.fds.push_back(std::move(theirs));
  ASSERT_EQ(
      quarn_ipc::Send(callers.get(), message, quarn_ipc::Deadline::In(1000)),
      quarn_ipc::Status::kOk);
  message.fds.clear();
  quarn_ipc::Message asked;
  ASSERT_EQ(
      quarn_ipc::Receive(mine.get(), &asked, quarn_ipc::Deadline::In(5000)),
      quarn_ipc::Status::kOk);
  EXPECT_EQ(asked.type, quarn_ipc::Type::kIndexCheck);
  // Meanwhile another is answered whole.
  SearchParams params;
  params.q = "summer";
  Json::Value data;
  int code = 0;
  ASSERT_TRUE(Search(root_fd_.get(), callers.get(), params, &data, &code))
      << code;
  EXPECT_EQ(data["total"].asUInt(), 56u) << data;
  EXPECT_TRUE(data["complete"].asBool());
  // The held one was waiting all along: answered now, it completes.
  for (;;) {
    std::vector<Check> checks;
    ASSERT_TRUE(DecodeChecks(asked, &checks));
    quarn_ipc::Message verdicts;
    EncodeVerdicts(std::vector<bool>(checks.size(), true), &verdicts);
    ASSERT_EQ(
        quarn_ipc::Send(mine.get(), verdicts, quarn_ipc::Deadline::In(1000)),
        quarn_ipc::Status::kOk);
    ASSERT_EQ(
        quarn_ipc::Receive(mine.get(), &asked, quarn_ipc::Deadline::In(5000)),
        quarn_ipc::Status::kOk);
    if (asked.type != quarn_ipc::Type::kIndexCheck) break;
  }
  QueryReply reply;
  ASSERT_TRUE(DecodeQueryReply(asked, &reply));
  EXPECT_EQ(reply.total, 56u);
  callers.Reset();
  struct pollfd ended = {threads.ended_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 5000), 1);
  EXPECT_EQ(threads.status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Generation, AnswerPropertiesTest, ::testing::Bool());

}  // namespace
}  // namespace quarn_index
