// Loading a module file and serving requests through its tables.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "qeld/host.h"
#include "qeld/syslog_capture.h"

namespace QELD {
namespace {

// Opens the test module with Module::Open and drives it through Module::Call, to see how check,
// handler and delegated call follow one another. The fixture registers a callback as Test.Inner,
// which the module's handler reaches through APIRunner::Exec; the callback stores what it was
// given in the fixture's members, so a test can tell from them whether the handler got that far.
// Other tests cover a refusing check, missing table rows, files that do not open as a module, and
// a response body that closes its descriptor.
class ModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = Module::Open(QELD_TEST_MODULE, &error);
    ASSERT_NE(module_, nullptr) << error;
    // The callback captures this and writes to the fixture's members, so the registration must not
    // outlive the fixture. TearDown removes it by the same name, version and method.
    APIRunner::Register(
        "Test.Inner", 2, "run",
        [this](const Json::Value& params, const std::string& user,
               const RequestContext&, APIResponse* response, Json::Value*) {
          inner_path_ = params["path"].asString();
          inner_user_ = user;
          auto body = std::make_unique<ResponseBody>();
          body->content_type = "text/plain";
          response->SetBody(std::move(body));
          return 0;
        });
  }
  void TearDown() override { APIRunner::Unregister("Test.Inner", 2, "run"); }

  std::unique_ptr<Module> module_;
  std::string inner_path_;
  std::string inner_user_;
};

TEST_F(ModuleTest, CheckThenHandlerThenDelegation) {
  qeld::SyslogCapture capture;
  APIRequest request({{"ok", "true"}}, 1000, "alice", "sid");
  APIResponse response;
  CallOutcome outcome;
  std::string error;
  ASSERT_TRUE(module_->Call("Test.Api", 1, "get", &request, &response, &outcome,
                            &error))
      << error;
  EXPECT_TRUE(outcome.check);
  EXPECT_TRUE(outcome.handled);
  ASSERT_EQ(outcome.delegated.size(), 1u);
  const DelegatedCall& call = outcome.delegated[0];
  EXPECT_EQ(call.api, "Test.Inner");
  EXPECT_EQ(call.version, 2);
  EXPECT_EQ(call.method, "run");
  EXPECT_EQ(call.user, "alice");
  EXPECT_EQ(call.params["path"], "/share/a.txt");
  EXPECT_EQ(call.euid, geteuid());
  EXPECT_EQ(call.egid, getegid());
  EXPECT_EQ(inner_path_, "/share/a.txt");
  EXPECT_EQ(inner_user_, "alice");
  ASSERT_NE(response.GetBody(), nullptr);
  EXPECT_EQ(response.GetBody()->content_type, "text/plain");
  EXPECT_FALSE(response.IsOutputEnabled());
  // The module was loaded with dlopen: its syslog() still reaches us.
  EXPECT_EQ(capture.Texts(), std::vector<std::string>{
                                 "module handled for alice [err: Permission "
                                 "denied]"});
  EXPECT_EQ(RequestScope::Current(), nullptr);
}

TEST_F(ModuleTest, RefusingCheckKeepsHandlerFromRunning) {
  // Both texts are refused, for different reasons: false is a valid bool that is not true, while
  // the quoted text is a JSON string and so an invalid bool. CheckOk answers either with error
  // 120.
  for (const char* ok : {"false", "\"true\""}) {
    APIRequest request({{"ok", ok}}, 1000, "alice", "sid");
    APIResponse response;
    CallOutcome outcome;
    // Call still returns true: a refusal is an answer, not a failed call.
    ASSERT_TRUE(module_->Call("Test.Api", 1, "get", &request, &response,
                              &outcome, nullptr));
    EXPECT_FALSE(outcome.check);
    EXPECT_FALSE(outcome.handled);
    EXPECT_TRUE(outcome.delegated.empty());
    EXPECT_TRUE(response.IsError());
    EXPECT_EQ(response.GetErrorCode(), 120);
    EXPECT_TRUE(response.IsOutputEnabled());
    EXPECT_TRUE(inner_user_.empty());
  }
}

TEST_F(ModuleTest, MissingRowIsAnError) {
  struct Row {
    const char* api;
    int version;
    const char* method;
  };
  // Each row misses in its own way: version, method, name, and a check row without a handler row.
  // Since ok is true, a refusing check cannot be the cause.
  for (const Row& row :
       {Row{"Test.Api", 2, "get"}, Row{"Test.Api", 1, "set"},
        Row{"Test.Nope", 1, "get"}, Row{"Test.CheckOnly", 1, "get"}}) {
    APIRequest request({{"ok", "true"}}, 1000, "alice", "sid");
    APIResponse response;
    CallOutcome outcome;
    std::string error;
    EXPECT_FALSE(module_->Call(row.api, row.version, row.method, &request,
                               &response, &outcome, &error))
        << row.api;
    EXPECT_NE(error, "");
    EXPECT_FALSE(outcome.handled);
    EXPECT_EQ(response.error_calls() + response.success_calls(), 0);
  }
}

TEST(ModuleOpenTest, FailsWithoutFileOrExports) {
  std::string error;
  EXPECT_EQ(Module::Open("/nonexistent/module.so", &error), nullptr);
  EXPECT_NE(error, "");
  error.clear();
  EXPECT_EQ(Module::Open(QELD_CORE_LIBRARY, &error), nullptr);
  EXPECT_NE(error.find("GetAPITable"), std::string::npos) << error;
}

TEST(ResponseTest, BodyClosesItsFile) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    APIResponse response;
    auto body = std::make_unique<ResponseBody>();
    body->fd = fd;
    response.SetBody(std::move(body));
  }
  // This must follow the block directly: a file opened in between could reuse the number and make
  // the descriptor look open.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace QELD
