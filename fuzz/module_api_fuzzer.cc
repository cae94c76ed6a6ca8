// Arbitrary parameter sets for each of the module's APIs, served as the host
// serves them: the row's check, then the handler only when it passed.
//
// Input: the first byte picks the row of gTable; the rest is one parameter
// a line, "name=value" (a line without "=" is a name with empty text).
//
// The file manager's APIs are stand-ins that only look at what they were
// handed. The identity switch goes to the current user, so nothing needs
// privilege, and the fork wrapper answers with a made-up child so that no
// process is created per input.
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "fuzz/fuzz_check.h"
#include "qeld/env.h"
#include "qeld/host.h"
#include "qeld/proc_stats.h"
#include "qeld/syslog_capture.h"
#include "qeld/webapi.h"
#include "qeld/webapi_table.h"

extern "C" APITableEntry gTable[];
extern "C" APICheckTableEntry gCheckTable[];

namespace {

constexpr pid_t kFakeChild = 4242;

std::string& CurrentUser() {
  static std::string* const user = [] {
    struct passwd* pw = getpwuid(geteuid());
    if (pw == nullptr) {
      fprintf(stderr, "the effective uid has no account\n");
      abort();
    }
    return new std::string(pw->pw_name);
  }();
  return *user;
}

// Real user lookups and switches, but only ever to the current user, no
// administrators, and forks that create nothing.
class FuzzEnv : public qeld::EnvWrapper {
 public:
  FuzzEnv() : EnvWrapper(qeld::Env::Default()) {}
  int IsAdminGroupMember(const std::string&) override { return 0; }
  bool ResetCredentials(const std::string& name) override {
    FUZZ_CHECK(name == CurrentUser());
    return EnvWrapper::ResetCredentials(name);
  }
  pid_t Fork(int) override { return kFakeChild; }
};

bool IsSize(const Json::Value& value) {
  return value.isString() &&
         (value.asString() == "small" || value.asString() == "medium" ||
          value.asString() == "large");
}

// What the module may hand each file manager API.
int Download(const Json::Value& params, const std::string& user,
             const QELD::RequestContext&, QELD::APIResponse*, Json::Value*) {
  FUZZ_CHECK(user == CurrentUser());
  FUZZ_CHECK(params["mode"] == "download");
  FUZZ_CHECK(params["path"].isArray());
  for (const Json::Value& path : params["path"]) FUZZ_CHECK(path.isString());
  return 0;
}

int Thumb(const Json::Value& params, const std::string& user,
          const QELD::RequestContext&, QELD::APIResponse*, Json::Value*) {
  FUZZ_CHECK(user == CurrentUser());
  FUZZ_CHECK(params["path"].isString());
  FUZZ_CHECK(IsSize(params["size"]));
  FUZZ_CHECK(!params.isMember("animate") || params["animate"].isBool());
  return 0;
}

// The parameters a row's check may name when it refuses.
std::set<std::string> ParamsOf(const std::string& api) {
  if (api == "QELD.Quarn.File") return {"path"};
  if (api == "QELD.Quarn.File.Thumbnail")
    return {"full_path", "size", "animate"};
  return {"full_path", "size"};
}

QELD::APIRequest::Params ParseParams(const std::string& text) {
  QELD::APIRequest::Params params;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      params[line] = "";
    } else {
      params[line.substr(0, equals)] = line.substr(equals + 1);
    }
    start = end + 1;
  }
  return params;
}

// The text of "full_path" as the getters read it, when it is a string.
bool FullPathText(const QELD::APIRequest& request, std::string* text) {
  QELD::APIParameter<std::string> holder = request.GetAndCheckString(
      "full_path", QELD::APIRequest::PARAM_REQUIRED, nullptr);
  if (holder.IsInvalid()) return false;
  *text = holder.Get();
  return true;
}

void CheckDelegation(const std::string& api, const QELD::APIRequest& request,
                     const QELD::DelegatedCall& call) {
  FUZZ_CHECK(call.version == 2);
  FUZZ_CHECK(call.user == CurrentUser());
  FUZZ_CHECK(call.euid == geteuid());
  if (api == "QELD.Quarn.File") {
    FUZZ_CHECK(call.api == "QELD.Harbex.Download" && call.method == "download");
    return;
  }
  FUZZ_CHECK(call.api == "QELD.Harbex.Thumb" && call.method == "get");
  std::string full_path;
  FUZZ_CHECK(FullPathText(request, &full_path));
  if (api == "QELD.Quarn.File.Cover") {
    // The folder part of "full_path", untouched, and the cover's name.
    const std::string path = call.params["path"].asString();
    const size_t slash = full_path.rfind('/');
    FUZZ_CHECK(slash != std::string::npos);
    FUZZ_CHECK(path == full_path.substr(0, slash + 1) + "cover.jpg");
  } else {
    FUZZ_CHECK(call.params["path"].asString() == full_path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeld::SetSyslogForwarding(false);
  static FuzzEnv env;
  qeld::SetEnv(&env);
  CurrentUser();
  QELD::APIRunner::Register("QELD.Harbex.Download", 2, "download", Download);
  QELD::APIRunner::Register("QELD.Harbex.Thumb", 2, "get", Thumb);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const QELD::Module module(gTable, gCheckTable);
  int rows = 0;
  while (gTable[rows].api != nullptr) ++rows;
  const APITableEntry& row = gTable[data[0] % rows];
  const std::string api = row.api;

  QELD::APIRequest request(
      ParseParams(
          std::string(reinterpret_cast<const char*>(data) + 1, size - 1)),
      geteuid(), CurrentUser(), "fuzz-session");
  QELD::APIResponse response;
  QELD::CallOutcome outcome;
  std::string error;
  const uid_t euid = geteuid();
  const gid_t egid = getegid();
  const int forks = qeld::ForkedChildCount();
  FUZZ_CHECK(module.Call(api, row.version, row.method, &request, &response,
                         &outcome, &error));

  // Whatever happened, the identity is the one from before.
  FUZZ_CHECK(geteuid() == euid && getegid() == egid);
  // The module never answers success of its own.
  FUZZ_CHECK(response.success_calls() == 0);
  FUZZ_CHECK(response.error_calls() <= 1);

  if (!outcome.check) {
    // Refused: error 120 naming one of the row's parameters, and nothing
    // else happened.
    FUZZ_CHECK(!outcome.handled && outcome.delegated.empty());
    FUZZ_CHECK(response.IsError() && response.GetErrorCode() == 120);
    const Json::Value& data = response.GetErrorData();
    FUZZ_CHECK(data.isObject() && data.size() == 2);
    FUZZ_CHECK(data["name"].isString() && data["reason"].isString());
    FUZZ_CHECK(ParamsOf(api).count(data["name"].asString()) == 1);
    const std::string reason = data["reason"].asString();
    FUZZ_CHECK(reason == "required" || reason == "type" ||
               reason == "condition");
    FUZZ_CHECK(response.IsOutputEnabled());
    FUZZ_CHECK(qeld::ForkedChildCount() == forks);
    return 0;
  }

  FUZZ_CHECK(outcome.handled);
  if (response.IsError()) {
    // Failed inside the handler: nothing was handed on, no child forked.
    FUZZ_CHECK(outcome.delegated.empty());
    FUZZ_CHECK(response.IsOutputEnabled());
    FUZZ_CHECK(qeld::ForkedChildCount() == forks);
    // Only a cover path without a folder may fail once the check passed.
    FUZZ_CHECK(api == "QELD.Quarn.File.Cover");
    FUZZ_CHECK(response.GetErrorCode() == 120);
    FUZZ_CHECK(response.GetErrorData().isNull());
    std::string full_path;
    FUZZ_CHECK(FullPathText(request, &full_path));
    FUZZ_CHECK(full_path.find('/') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(outcome.delegated.size() == 1);
  CheckDelegation(api, request, outcome.delegated[0]);
  FUZZ_CHECK(!response.IsOutputEnabled());
  FUZZ_CHECK(qeld::ForkedChildCount() == forks + 1);
  return 0;
}
