/*
 * Drives the web request frame with a scripted API and checks the order of its steps, the answer,
 * the log lines and the child forked for post actions. A test fills a Script, and TestAPI reads it
 * through g_script at each step, so it must be installed before HandleRequest runs and live until
 * it returns. ScriptedEnv supplies the identity switch and the fork and records the calls, while
 * SyslogCapture collects log lines that are matched by pattern. Tests that need post actions to
 * run put the real fork into the environment and reap the child.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "log_matchers.h"
#include "qeld/host.h"
#include "qeld/syslog_capture.h"
#include "qeld/webapi.h"
#include "scripted_env.h"
#include "testing/child_wait.h"
#include "webapi/quarn_api.h"

namespace qeldquarn {
namespace webapi {
namespace {

using quarn_test::CurrentUserName;
using quarn_test::LogLineRegex;
using quarn_test::MatchesLine;
using quarn_test::ScriptedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The expected log lines start with these paths, while LogLineRegex accepts any line number.
// Editing the sources is harmless here, but moving them is not.
constexpr char kFrameSource[] = "src/include/webapi/quarn_api.h";
constexpr char kTaskSource[] = "src/include/common/sdk/task.h";

// What the test API does at each step; set by each test.
struct Script {
  // An empty function makes its step do nothing.
  std::function<void()> parse, execute, form, post;
  bool clear_output = false;
  Json::Value result;
  std::vector<std::string> steps;
};
// HandleRequest builds the TestAPI itself from the request and response alone, so the script has
// to reach it through a global. The pointer does not own the script.
Script* g_script = nullptr;

class TestAPI : public QuarnAPI {
 public:
  TestAPI(QELD::APIRequest* request, QELD::APIResponse* response)
      : QuarnAPI(request, response) {}

 protected:
  void ParseParams() override { Step("parse", g_script->parse); }
  void Execute() override { Step("execute", g_script->execute); }
  void FormOutput() override {
    Step("form", g_script->form);
    // A null result leaves the frame's own value alone, which is what
    // SuccessCarriesNullWhenNoResultWasSet relies on.
    if (!g_script->result.isNull()) result_ = g_script->result;
    if (g_script->clear_output) {
      response_->SetEnableOutput(false);
      enable_output_ = false;
    }
  }
  // This step is not recorded in steps: it runs in the forked child, whose changes to the script
  // never reach the parent.
  void PostActions() override {
    if (g_script->post) g_script->post();
  }

 private:
  void Step(const char* name, const std::function<void()>& action) {
    // Recorded before the action runs, so a step that throws is still listed as reached.
    g_script->steps.push_back(name);
    if (action) action();
  }
};

// Throws with errno set as given: the log lines depend on it, and a user
// lookup may leave it set (nss modules do).
template <typename T>
[[noreturn]] void ThrowWithErrno(int errno_value, const T& thrown) {
  // A value of 0 keeps the "[err: ...]" part out of the expected line, while EPIPE makes it end in
  // "[err: Broken pipe]".
  errno = errno_value;
  throw thrown;
}
template <typename T>
[[noreturn]] void ThrowClean(const T& thrown) {
  ThrowWithErrno(0, thrown);
}

class RequestFrameTest : public ::testing::Test {
 public:
  // Public, like returned_, because ForcedUnwindPassesThrough reaches both through a plain
  // RequestFrameTest pointer, where protected access would not compile.
  void Handle() { HandleRequest<TestAPI>(&request_, &response_); }
  bool returned_ = false;

 protected:
  void SetUp() override {
    qeld::SetSyslogForwarding(false);
    g_script = &script_;
    env_.admin = [](const std::string&) { return 0; };
    // A value left over from earlier work would otherwise show up in the log lines.
    errno = 0;
  }
  void TearDown() override { g_script = nullptr; }

  // Uses the calling process's pid, so it fits lines written by the parent only; a child's line
  // needs LogLineRegex with the child's pid.
  std::string FrameLine(const std::string& message) const {
    return LogLineRegex(kFrameSource, message, getpid(), geteuid());
  }

  ScriptedEnv env_;
  Script script_;
  QELD::APIRequest request_{{}, geteuid(), CurrentUserName(), "session-1"};
  QELD::APIResponse response_;
  qeld::SyslogCapture log_;
};

TEST_F(RequestFrameTest, RunsStepsAnswersAndForksPostActions) {
  script_.result["answer"] = 42;
  Handle();
  EXPECT_THAT(script_.steps, ElementsAre("parse", "execute", "form"));
  ASSERT_TRUE(response_.IsSuccessSet());
  EXPECT_EQ(response_.GetSuccessData()["answer"].asInt(), 42);
  EXPECT_FALSE(response_.IsError());
  EXPECT_THAT(env_.CallsOf("fork"), ElementsAre("fork 1"));
  EXPECT_THAT(env_.CallsOf("reset"), ElementsAre("reset " + CurrentUserName()));
  // A request that succeeds must log nothing at all.
  EXPECT_THAT(log_.Texts(), IsEmpty());
}

TEST_F(RequestFrameTest, SuccessCarriesNullWhenNoResultWasSet) {
  Handle();
  ASSERT_TRUE(response_.IsSuccessSet());
  EXPECT_TRUE(response_.GetSuccessData().isNull());
}

TEST_F(RequestFrameTest, ClearedOutputMeansNoSuccessButStillAChild) {
  script_.clear_output = true;
  Handle();
  EXPECT_EQ(response_.success_calls(), 0);
  EXPECT_EQ(response_.error_calls(), 0);
  EXPECT_FALSE(response_.IsOutputEnabled());
  EXPECT_THAT(env_.CallsOf("fork"), ElementsAre("fork 1"));
}

TEST_F(RequestFrameTest, EscapingFailuresBecomeErrorAnswersAndLogLines) {
  struct Case {
    const char* name;
    std::function<void()> parse, execute, form;
    int code;
    std::string message;
    std::vector<std::string> steps;
  };
  // An Error answers with its own code, 503 or 120 here, and everything else with 117. The text
  // after the colon is the Error's reason or what(). Without a reason the space before "[err:"
  // remains, hence the two spaces in the second row, and a thrown int has no text at all.
  const std::vector<Case> cases = {
      {"Error in ParseParams",
       [] { ThrowClean(Error(Error::ERR_CREDENTIALS, "R")); },
       nullptr,
       nullptr,
       503,
       "Error: R",
       {"parse"}},
      {"Error with errno in Execute",
       nullptr,
       [] {
         errno = ENOENT;
         throw Error(Error::ERR_INVALID_PARAM);
       },
       nullptr,
       120,
       "Error:  [err: No such file or directory]",
       {"parse", "execute"}},
      {"std::exception in FormOutput",
       nullptr,
       nullptr,
       [] { ThrowClean(std::runtime_error("boom")); },
       117,
       "Unknown error: boom",
       {"parse", "execute", "form"}},
      {"bad_alloc",
       [] { ThrowClean(std::bad_alloc()); },
       nullptr,
       nullptr,
       117,
       "Unknown error: std::bad_alloc",
       {"parse"}},
      {"a thrown int with errno",
       [] {
         errno = EIO;
         throw 7;
       },
       nullptr,
       nullptr,
       117,
       "Unknown error [err: Input/output error]",
       {"parse"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each row starts with empty steps. g_script points into this iteration, so
    // the next row must install its own before handling a request.
    Script script;
    script.parse = c.parse;
    script.execute = c.execute;
    script.form = c.form;
    g_script = &script;
    QELD::APIResponse response;
    qeld::SyslogCapture log;
    // Calls pile up over the rows; clearing them makes the fork check below speak of this row
    // alone.
    env_.calls.clear();
    HandleRequest<TestAPI>(&request_, &response);
    // Checked first, before other calls can disturb errno. The frame must leave it at 0 even when
    // the step failed with ENOENT or EIO.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(script.steps, c.steps);
    EXPECT_TRUE(response.IsError());
    EXPECT_EQ(response.GetErrorCode(), c.code);
    EXPECT_TRUE(response.GetErrorData().isNull());
    EXPECT_EQ(response.success_calls(), 0);
    // A failed request must not start its post actions.
    EXPECT_THAT(env_.CallsOf("fork"), IsEmpty());
    EXPECT_THAT(log.Texts(), ElementsAre(MatchesLine(FrameLine(c.message))));
  }
}

TEST_F(RequestFrameTest, FailedSwitchAnswers503WithoutRunning) {
  env_.reset = [](const std::string&) { return false; };
  Handle();
  EXPECT_THAT(script_.steps, IsEmpty());
  EXPECT_EQ(response_.GetErrorCode(), 503);
  // The switch's own line, then the handler's.
  const std::vector<std::string> lines = log_.Texts();
  // Fatal, because lines[1] below would be out of range with fewer lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], MatchesLine(FrameLine("Error: ")));
}

TEST_F(RequestFrameTest, FailedForkIsLoggedAndTheAnswerStands) {
  // Fails as the real fork does, returning -1 with the reason in errno.
  env_.fork = [](int) {
    errno = EAGAIN;
    return -1;
  };
  Handle();
  EXPECT_TRUE(response_.IsSuccessSet());
  EXPECT_FALSE(response_.IsError());
  EXPECT_EQ(errno, 0);
  EXPECT_THAT(
      log_.Texts(),
      ElementsAre(MatchesLine(LogLineRegex(
          kTaskSource, "Failed to fork [err: Resource temporarily unavailable]",
          getpid(), geteuid()))));
}

// Runs the request and reaps the post-action child; returns its status.
int HandleAndReapChild(ScriptedEnv* env, QELD::APIRequest* request,
                       QELD::APIResponse* response, pid_t* child) {
  *child = -1;
  // The assignment happens in both processes: the parent stores the child's pid, the child stores
  // 0 in its own copy. The child is expected to exit inside HandleRequest, so only the parent goes
  // on to wait.
  env->fork = [child](int) { return *child = ::fork(); };
  HandleRequest<TestAPI>(request, response);
  // If the wait fails, -1 remains, for which WIFEXITED is false, so the callers' assertion stops
  // the test.
  int status = -1;
  EXPECT_TRUE(qeld_testing::WaitForExit(*child, 30000, &status));
  return status;
}

TEST_F(RequestFrameTest, ChildRunsPostActionsAndExitsZero) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  script_.post = [&] {
    // A short write turns into exit status 3, which the parent tells apart from the expected 0.
    if (write(pipe_fds[1], "ran", 3) != 3) _exit(3);
  };
  pid_t child;
  const int status = HandleAndReapChild(&env_, &request_, &response_, &child);
  // The parent's write end has to be closed before reading. Otherwise a child that wrote nothing
  // would leave read blocked instead of returning 0.
  close(pipe_fds[1]);
  // The zero fill ends the three bytes read, as EXPECT_STREQ needs.
  char buffer[8] = {};
  EXPECT_EQ(read(pipe_fds[0], buffer, sizeof(buffer)), 3);
  close(pipe_fds[0]);
  EXPECT_STREQ(buffer, "ran");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RequestFrameTest, FailingPostActionsAreLoggedByTheChild) {
  struct Case {
    std::function<void()> post;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { ThrowClean(Error(Error::ERR_INVALID_PARAM, "R")); },
       "Failed to execute, 120 R"},
      {[] { ThrowClean(std::runtime_error("boom")); },
       "Failed to execute, boom"},
      {[] { ThrowWithErrno(EPIPE, 1); },
       "Failed to execute [err: Broken pipe]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Must exist before the fork: the child writes the line and the parent reads it from this
    // capture.
    qeld::SyslogCapture log;
    QELD::APIResponse response;
    script_.post = c.post;
    pid_t child;
    const int status = HandleAndReapChild(&env_, &request_, &response, &child);
    ASSERT_TRUE(WIFEXITED(status));
    // The failure is only logged; the child still exits with 0 and the parent's answer stays a
    // success.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(response.IsSuccessSet());
    EXPECT_FALSE(response.IsError());
    EXPECT_THAT(log.Texts(), ElementsAre(MatchesLine(LogLineRegex(
                                 kTaskSource, c.message, child, geteuid()))));
  }
}

// pthread_exit unwinds with the runtime's forced-unwind exception, which the
// handler must let through.
TEST_F(RequestFrameTest, ForcedUnwindPassesThrough) {
  // pthread_exit ends the thread that calls it, so the request runs on a thread of its own and the
  // test's thread survives to check the outcome.
  script_.execute = [] { pthread_exit(nullptr); };
  pthread_t thread;
  auto body = [](void* self) -> void* {
    static_cast<RequestFrameTest*>(self)->Handle();
    // Reached only if Handle returns normally, which would mean that the frame swallowed the
    // unwind. The join below makes the flag safe to read.
    static_cast<RequestFrameTest*>(self)->returned_ = true;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, nullptr, body, this), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_FALSE(returned_);
  // The unwind leaves from execute, so form never runs, and neither an answer nor a log line may
  // be produced on the way out.
  EXPECT_THAT(script_.steps, ElementsAre("parse", "execute"));
  EXPECT_EQ(response_.error_calls(), 0);
  EXPECT_EQ(response_.success_calls(), 0);
  EXPECT_THAT(log_.Texts(), IsEmpty());
}

}  // namespace
}  // namespace webapi
}  // namespace qeldquarn
