// The three APIs driven through the host as a request comes: the check, then
// the handler only when the check returned true, with recording stand-ins
// for the file manager's APIs.
#include "webapi/file/file_apis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "log_matchers.h"
#include "qeld/host.h"
#include "qeld/syslog_capture.h"
#include "qeld/webapi.h"
#include "scripted_env.h"

// The module's own tables, linked into this program. Each ends with a row of nulls, which the
// loops over them rely on.
extern "C" APITableEntry gTable[];
extern "C" APICheckTableEntry gCheckTable[];

namespace qeldquarn {
namespace webapi {
namespace {

using quarn_test::CurrentUserName;
using quarn_test::LogLineRegex;
using quarn_test::MatchesLine;
using quarn_test::ScriptedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Expected and actual data are compared as parsed values, so spacing and the order of keys do not
// matter. A text that does not parse fails the test but still returns a value, since the ASSERT
// macros cannot be used in a function that returns one.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(
      Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(
      reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << text;
  return value;
}

// One request and what must come of it: a refusal by the check with
// `refusal` as its data, or one delegated call with `delegated` as params.
struct Case {
  // The values are the raw texts of the request. They may be JSON, such as "[1]", or bare text,
  // such as /a.jpg; the cases below cover how each API takes either. A case fills exactly one of
  // the two fields that follow.
  QELD::APIRequest::Params params;
  std::string refusal;    // JSON, or empty
  std::string delegated;  // JSON, or empty
};

class FileAPIsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qeld::SetSyslogForwarding(false);
    env_.admin = [](const std::string&) { return 0; };
    // Count children without leaving any behind.
    env_.fork = [](int) -> pid_t { return 1 << 22; };
    // The target APIs need someone registered to receive the delegated calls. This one reports 0
    // and writes nothing, so whatever is in the response comes from the module itself.
    auto answer_nothing = [](const Json::Value&, const std::string&,
                             const QELD::RequestContext&, QELD::APIResponse*,
                             Json::Value*) { return 0; };
    QELD::APIRunner::Register("QELD.Harbex.Download", 2, "download",
                              answer_nothing);
    QELD::APIRunner::Register("QELD.Harbex.Thumb", 2, "get", answer_nothing);
  }
  // The registrations are made through static calls and outlive the fixture, so each test takes
  // its own away again.
  void TearDown() override {
    QELD::APIRunner::Unregister("QELD.Harbex.Download", 2, "download");
    QELD::APIRunner::Unregister("QELD.Harbex.Thumb", 2, "get");
  }

  // The module is a parameter so that the linked-in tables and the loaded file pass through the
  // same checks. The target is the same for every case; only the params differ.
  void RunCases(const QELD::Module& module, const std::string& api,
                const std::string& target_api, int target_version,
                const std::string& target_method,
                const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.params));
      // Calls recorded for the previous case would otherwise be counted again.
      env_.calls.clear();
      QELD::APIRequest request(c.params, geteuid(), CurrentUserName(), "s");
      QELD::APIResponse response;
      QELD::CallOutcome outcome;
      std::string error;
      // On failure this returns from RunCases only; the calling test continues with its next
      // statement.
      ASSERT_TRUE(
          module.Call(api, 1, "get", &request, &response, &outcome, &error))
          << error;
      // A refused request must leave no trace: the handler does not run, nothing is delegated, and
      // the environment sees no call at all, not even a user lookup.
      if (!c.refusal.empty()) {
        EXPECT_FALSE(outcome.check);
        EXPECT_FALSE(outcome.handled);
        EXPECT_EQ(response.GetErrorCode(), 120);
        EXPECT_EQ(response.GetErrorData(), ParseJson(c.refusal));
        EXPECT_THAT(outcome.delegated, IsEmpty());
        EXPECT_THAT(env_.calls, IsEmpty());
        continue;
      }
      EXPECT_TRUE(outcome.check);
      EXPECT_TRUE(outcome.handled);
      ASSERT_EQ(outcome.delegated.size(), 1u);
      const QELD::DelegatedCall& call = outcome.delegated[0];
      EXPECT_EQ(call.api, target_api);
      EXPECT_EQ(call.version, target_version);
      EXPECT_EQ(call.method, target_method);
      // The whole object is compared, so an extra or missing param fails just like a wrong value.
      EXPECT_EQ(call.params, ParseJson(c.delegated));
      EXPECT_EQ(call.user, CurrentUserName());
      // The API writes no answer of its own on this path: output is switched off, and neither
      // success nor error was reported.
      EXPECT_FALSE(response.IsOutputEnabled());
      EXPECT_EQ(response.success_calls(), 0);
      EXPECT_EQ(response.error_calls(), 0);
      // Exactly one child per request; a second fork would add an entry.
      EXPECT_THAT(env_.CallsOf("fork"), ElementsAre("fork 1"));
    }
  }

  ScriptedEnv env_;
  QELD::Module module_{gTable, gCheckTable};
};

// The two tables list the last two APIs in opposite orders: row 1 is Thumbnail among the handlers
// but Cover among the checks. Handler and check therefore belong together by name, not by index.
TEST_F(FileAPIsTest, TablesListTheThreeAPIsInTheirOrders) {
  std::vector<std::string> handlers, checks;
  for (const APITableEntry* row = gTable; row->api; ++row) {
    EXPECT_EQ(row->version, 1);
    EXPECT_STREQ(row->method, "get");
    handlers.push_back(row->api);
  }
  for (const APICheckTableEntry* row = gCheckTable; row->api; ++row) {
    EXPECT_EQ(row->version, 1);
    EXPECT_STREQ(row->method, "get");
    EXPECT_EQ(row->reserved1, nullptr);
    EXPECT_EQ(row->reserved2, nullptr);
    checks.push_back(row->api);
  }
  EXPECT_THAT(handlers,
              ElementsAre("QELD.Quarn.File", "QELD.Quarn.File.Thumbnail",
                          "QELD.Quarn.File.Cover"));
  EXPECT_THAT(checks, ElementsAre("QELD.Quarn.File", "QELD.Quarn.File.Cover",
                                  "QELD.Quarn.File.Thumbnail"));
  EXPECT_EQ(gTable[0].handler, &HandleRequest<FileGetAPI>);
  EXPECT_EQ(gTable[1].handler, &HandleRequest<ThumbnailGetAPI>);
  EXPECT_EQ(gTable[2].handler, &HandleRequest<CoverGetAPI>);
  EXPECT_EQ(gCheckTable[0].check, &CheckFileGetParams);
  EXPECT_EQ(gCheckTable[1].check, &CheckCoverGetParams);
  EXPECT_EQ(gCheckTable[2].check, &CheckThumbnailGetParams);
  // Every field of the end row is checked, not only `api`, on which the loops above stop.
  const APITableEntry& end = gTable[3];
  EXPECT_TRUE(!end.api && !end.version && !end.method && !end.handler);
  const APICheckTableEntry& check_end = gCheckTable[3];
  EXPECT_TRUE(!check_end.api && !check_end.version && !check_end.method &&
              !check_end.check && !check_end.reserved1 && !check_end.reserved2);
}

// `path` must be a JSON array holding nothing but strings: a bare path, a quoted one, or a single
// number or null among the elements refuses the request. An empty array passes and is delegated as
// it is, and "/a/../y z.mp3" goes through without being normalised. "mode" is added by the
// handler.
TEST_F(FileAPIsTest, FileDownload) {
  RunCases(
      module_, "QELD.Quarn.File", "QELD.Harbex.Download", 2, "download",
      {
          {{}, R"({"name": "path", "reason": "required"})", ""},
          {{{"path", "/a.jpg"}}, R"({"name": "path", "reason": "type"})", ""},
          {{{"path", R"("/a.jpg")"}},
           R"({"name": "path", "reason": "type"})",
           ""},
          {{{"path", R"({"a": "b"})"}},
           R"({"name": "path", "reason": "type"})",
           ""},
          {{{"path", R"(["/a", 1])"}},
           R"({"name": "path", "reason": "type"})",
           ""},
          {{{"path", R"([null, "/a"])"}},
           R"({"name": "path", "reason": "type"})",
           ""},
          {{{"path", "[]"}}, "", R"({"path": [], "mode": "download"})"},
          {{{"path", R"(["/b/x.jpg", "/a/../y z.mp3"])"}},
           "",
           R"({"path": ["/b/x.jpg", "/a/../y z.mp3"], "mode": "download"})"},
      });
}

// `full_path` and `size` may be bare or JSON strings, while `animate` must be a bare true or
// false. When several params are wrong, types come first: size 5 without a path reports the size.
// Next comes the missing path: size "huge" without a path reports full_path. The allowed values
// are looked at last. Left out, size becomes "small" and animate true.
TEST_F(FileAPIsTest, Thumbnail) {
  RunCases(
      module_, "QELD.Quarn.File.Thumbnail", "QELD.Harbex.Thumb", 2, "get",
      {
          {{{"full_path", "/photos/a b.jpg"}},
           "",
           R"({"path": "/photos/a b.jpg", "size": "small", "animate": true})"},
          {{{"full_path", R"("/x/\u00fc.gif")"},
            {"size", "large"},
            {"animate", "false"}},
           "",
           R"({"path": "/x/\u00fc.gif", "size": "large", "animate": false})"},
          {{{"full_path", "/a"}, {"size", R"("medium")"}},
           "",
           R"({"path": "/a", "size": "medium", "animate": true})"},
          {{{"full_path", "/a"}, {"size", "huge"}},
           R"({"name": "size", "reason": "condition"})",
           ""},
          {{{"size", "huge"}},
           R"({"name": "full_path", "reason": "required"})",
           ""},
          {{{"full_path", "[1]"}},
           R"({"name": "full_path", "reason": "type"})",
           ""},
          {{{"full_path", "/a"}, {"size", "5"}},
           R"({"name": "size", "reason": "type"})",
           ""},
          {{{"size", "5"}}, R"({"name": "size", "reason": "type"})", ""},
          {{{"full_path", "/a"}, {"animate", "1"}},
           R"({"name": "animate", "reason": "type"})",
           ""},
          {{{"full_path", "/a"}, {"animate", R"("true")"}},
           R"({"name": "animate", "reason": "type"})",
           ""},
          {{{"animate", "yes"}, {"size", "5"}},
           R"({"name": "animate", "reason": "type"})",
           ""},
      });
}

// The cover is looked for beside the file: everything after the last slash is replaced by
// cover.jpg. "/music/album/" therefore stays in its own folder, "/track.mp3" gives "/cover.jpg",
// and "a//b" keeps both slashes. Unlike the thumbnail, no "animate" is sent along.
TEST_F(FileAPIsTest, Cover) {
  RunCases(module_, "QELD.Quarn.File.Cover", "QELD.Harbex.Thumb", 2, "get",
           {
               {{{"full_path", "/music/album/01 intro.flac"}},
                "",
                R"({"path": "/music/album/cover.jpg", "size": "small"})"},
               {{{"full_path", "/music/album/"}, {"size", "large"}},
                "",
                R"({"path": "/music/album/cover.jpg", "size": "large"})"},
               {{{"full_path", "/track.mp3"}, {"size", "medium"}},
                "",
                R"({"path": "/cover.jpg", "size": "medium"})"},
               {{{"full_path", "a//b"}},
                "",
                R"({"path": "a//cover.jpg", "size": "small"})"},
               {{{"full_path", "/music/album/01 intro.flac"}, {"size", "huge"}},
                R"({"name": "size", "reason": "condition"})",
                ""},
               {{{"size", "huge"}},
                R"({"name": "full_path", "reason": "required"})",
                ""},
               {{{"full_path", "/a"}, {"size", "true"}},
                R"({"name": "size", "reason": "type"})",
                ""},
               {{{"full_path", "{}"}},
                R"({"name": "full_path", "reason": "type"})",
                ""},
           });
}

// The check looks only at type and presence, so these paths pass it, and the handler is the one
// that finds no folder to put cover.jpg in.
TEST_F(FileAPIsTest, CoverOfAPathWithoutSlashIsError120) {
  for (const char* full_path : {"track.mp3", R"("")"}) {
    SCOPED_TRACE(full_path);
    env_.calls.clear();
    // Created inside the loop, so each pass sees just its own log line.
    qeld::SyslogCapture log;
    QELD::APIRequest request({{"full_path", full_path}}, geteuid(),
                             CurrentUserName(), "s");
    QELD::APIResponse response;
    QELD::CallOutcome outcome;
    std::string error;
    ASSERT_TRUE(module_.Call("QELD.Quarn.File.Cover", 1, "get", &request,
                             &response, &outcome, &error));
    // `handled` is true here, unlike in a refusal by the check. The error code is the same 120 but
    // comes without data, and output stays enabled because the API answers by itself.
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(response.GetErrorCode(), 120);
    EXPECT_TRUE(response.GetErrorData().isNull());
    EXPECT_TRUE(response.IsOutputEnabled());
    EXPECT_THAT(outcome.delegated, IsEmpty());
    // The error is found before a child is started for the delegated call.
    EXPECT_THAT(env_.CallsOf("fork"), IsEmpty());
    EXPECT_THAT(
        log.Texts(),
        ElementsAre(MatchesLine(LogLineRegex("src/include/webapi/quarn_api.h",
                                             "Error: ", getpid(), geteuid()))));
  }
}

// The built file, loaded the way the host loads it.
TEST_F(FileAPIsTest, BuiltModuleServesAllThreeAPIs) {
  std::string error;
  std::unique_ptr<QELD::Module> module =
      QELD::Module::Open(QUARN_MODULE_PATH, &error);
  // The runs below dereference the module, so the test must stop here if it did not load.
  ASSERT_TRUE(module) << error;
  // RunCases still reads `env_`, so the calls of the loaded file have to reach this program's
  // ScriptedEnv. One accepted and one refused request show that both the handler and the check
  // table of the file are in use.
  RunCases(
      *module, "QELD.Quarn.File", "QELD.Harbex.Download", 2, "download",
      {{{{"path", R"(["/a"])"}}, "", R"({"path": ["/a"], "mode": "download"})"},
       {{}, R"({"name": "path", "reason": "required"})", ""}});
  RunCases(*module, "QELD.Quarn.File.Thumbnail", "QELD.Harbex.Thumb", 2, "get",
           {{{{"full_path", "/a.gif"}, {"animate", "false"}},
             "",
             R"({"path": "/a.gif", "size": "small", "animate": false})"}});
  RunCases(*module, "QELD.Quarn.File.Cover", "QELD.Harbex.Thumb", 2, "get",
           {{{{"full_path", "/m/t.mp3"}},
             "",
             R"({"path": "/m/cover.jpg", "size": "small"})"}});
}

}  // namespace
}  // namespace webapi
}  // namespace qeldquarn
