// A tiny web-API module for the loader tests. "Test.Api" checks the bool
// parameter "ok"; its handler logs a line and delegates to "Test.Inner".
// "Test.CheckOnly" has a check row but no handler row.
#include <errno.h>
#include <syslog.h>

#include "qeld/webapi.h"
#include "qeld/webapi_table.h"

namespace {

bool CheckOk(QELD::APIRequest* request, QELD::APIResponse* response) {
  QELD::APIParameter<bool> ok =
      request->GetAndCheckBool("ok", QELD::APIRequest::PARAM_REQUIRED, nullptr);
  if (ok.IsInvalid() || !ok.Get()) {
    response->SetError(120, Json::Value("ok"));
    return false;
  }
  return true;
}

void Handle(QELD::APIRequest* request, QELD::APIResponse* response) {
  errno = EACCES;
  syslog(LOG_ERR, "module handled for %s [err: %m]",
         request->GetLoginUserName().c_str());
  Json::Value params;
  params["path"] = "/share/a.txt";
  Json::Value result;
  QELD::APIRunner::Exec(result, "Test.Inner", 2, "run", params,
                        request->GetLoginUserName().c_str());
  response->SetEnableOutput(false);
}

const APITableEntry kTable[] = {
    {"Test.Api", 1, "get", Handle},
    {nullptr, 0, nullptr, nullptr},
};

const APICheckTableEntry kCheckTable[] = {
    {"Test.Api", 1, "get", CheckOk, nullptr, nullptr},
    {"Test.CheckOnly", 1, "get", CheckOk, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" const APITableEntry* GetAPITable() { return kTable; }
extern "C" const APICheckTableEntry* GetAPICheckTable() { return kCheckTable; }
