// APIRunner::Exec: dispatch to registered APIs and the record of calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include "qeld/host.h"

namespace QELD {
namespace {

// Exercises APIRunner::Exec, which finds a callback by name, version and method and runs it for
// the request being served. That request is the innermost RequestScope: its response and context
// go to the callback, and its call list gets the record. With no scope open, nothing is
// dispatched. Registrations outlive a scope, so each test removes Test.Echo itself.
TEST(RunnerTest, ExecOutsideARequestDoesNothing) {
  bool ran = false;
  APIRunner::Register("Test.Echo", 1, "get",
                      [&](const Json::Value&, const std::string&,
                          const RequestContext&, APIResponse*, Json::Value*) {
                        ran = true;
                        return 0;
                      });
  Json::Value result;
  EXPECT_EQ(APIRunner::Exec(result, "Test.Echo", 1, "get", Json::Value(), "u"),
            kHostErrorNoRequest);
  EXPECT_FALSE(ran);
  APIRunner::Unregister("Test.Echo", 1, "get");
}

TEST(RunnerTest, DispatchesAndRecordsInTheInnermostScope) {
  APIRunner::Register("Test.Echo", 1, "get",
                      [](const Json::Value& params, const std::string& user,
                         const RequestContext& context, APIResponse* response,
                         Json::Value* result) {
                        (*result)["user"] = user;
                        (*result)["if_none_match"] = context.if_none_match;
                        (*result)["gone_fd"] = context.client_gone_fd;
                        // One registration serves both outcomes. What the callback returns, 0 or
                        // 408, is also what Exec returns to its caller.
                        if (params["fail"].asBool()) {
                          response->SetError(408);
                          return 408;
                        }
                        response->SetSuccess(params);
                        return 0;
                      });
  APIResponse outer_response;
  // Makes no calls of its own. It shows that work in the inner scope leaves this call list and
  // response untouched, and that this scope is current again once the inner one is destroyed.
  RequestScope outer(&outer_response);
  {
    APIResponse inner_response;
    // The API reads the context of the request being served, and only its.
    RequestContext context;
    context.if_none_match = "\"v1\"";
    context.client_gone_fd = 7;
    RequestScope inner(&inner_response, context);
    EXPECT_EQ(RequestScope::Current(), &inner);
    Json::Value params;
    params["fail"] = false;
    Json::Value result;
    EXPECT_EQ(APIRunner::Exec(result, "Test.Echo", 1, "get", params, "bob"), 0);
    EXPECT_EQ(result["user"], "bob");
    EXPECT_EQ(result["if_none_match"], "\"v1\"");
    EXPECT_EQ(result["gone_fd"], 7);
    EXPECT_TRUE(inner_response.IsSuccessSet());
    params["fail"] = true;
    EXPECT_EQ(APIRunner::Exec(result, "Test.Echo", 1, "get", params, "bob"),
              408);
    EXPECT_EQ(inner_response.GetErrorCode(), 408);
    ASSERT_EQ(inner.calls().size(), 2u);
    // Calls are kept in order, so index 1 is the one with fail set to true. A failing call is
    // recorded like a successful one.
    Json::Value json = DelegatedCallToJson(inner.calls()[1]);
    EXPECT_EQ(json["api"], "Test.Echo");
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["method"], "get");
    EXPECT_EQ(json["params"], params);
    EXPECT_EQ(json["user"], "bob");
    EXPECT_EQ(json["euid"].asUInt(), geteuid());
    EXPECT_EQ(json["egid"].asUInt(), getegid());
  }
  EXPECT_EQ(RequestScope::Current(), &outer);
  EXPECT_TRUE(outer.calls().empty());
  EXPECT_EQ(outer_response.error_calls() + outer_response.success_calls(), 0);
  APIRunner::Unregister("Test.Echo", 1, "get");
}

TEST(RunnerTest, UnknownApiIsRecordedAndAnswered) {
  APIRunner::Register(
      "Test.Echo", 1, "get",
      [](const Json::Value&, const std::string&, const RequestContext&,
         APIResponse*, Json::Value*) { return 0; });
  // Version 1 was known until here and version 2 never was; both must get the same answer.
  APIRunner::Unregister("Test.Echo", 1, "get");
  APIResponse response;
  RequestScope scope(&response);
  Json::Value result;
  for (int version : {1, 2}) {
    EXPECT_EQ(APIRunner::Exec(result, "Test.Echo", version, "get",
                              Json::Value(), "u"),
              kHostErrorUnknownAPI);
  }
  // Exec also sets the error on the request's response, although no callback ran to do it.
  EXPECT_EQ(response.GetErrorCode(), kHostErrorUnknownAPI);
  ASSERT_EQ(scope.calls().size(), 2u);
  EXPECT_EQ(scope.calls()[1].version, 2);
}

}  // namespace
}  // namespace QELD
