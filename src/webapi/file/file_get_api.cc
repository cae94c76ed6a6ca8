/*
 * Passes the whole JSON array of paths to the file manager's download call in the login user's
 * name, then switches off this API's own output, because Run would otherwise add a success answer
 * with the null result_.
 */
#include "common/quarn_common.h"
#include "qeld/webapi.h"
#include "webapi/file/file_apis.h"

namespace qeldquarn {
namespace webapi {

void FileGetAPI::ParseParams() {
  QELD::APIParameter<Json::Value> path = request_->GetAndCheckArray(
      "path", QELD::APIRequest::PARAM_REQUIRED, nullptr);
  path_ = path.Get();
}

void FileGetAPI::Execute() {
  Json::Value result;
  Json::Value params;
  params["path"] = path_;
  params["mode"] = "download";
  const std::string user = request_->GetLoginUserName();
  QELD::APIRunner::Exec(result, "QELD.Harbex.Download", 2, "download", params,
                        user.c_str());
}

void FileGetAPI::FormOutput() {
  response_->SetEnableOutput(false);
  enable_output_ = false;
}

}  // namespace webapi
}  // namespace qeldquarn
