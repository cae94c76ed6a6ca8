/*
 * Turns the request into a "get" call on the file manager's thumbnail API: ParseParams fills the
 * three members, Execute copies them into the call's JSON under the login user's name, and
 * FormOutput stops the base class from answering.
 */
#include "common/quarn_common.h"
#include "qeld/webapi.h"
#include "webapi/file/file_apis.h"

namespace qeldquarn {
namespace webapi {

void ThumbnailGetAPI::ParseParams() {
  using Request = QELD::APIRequest;
  QELD::APIParameter<std::string> full_path = request_->GetAndCheckString(
      "full_path", Request::PARAM_REQUIRED, nullptr);
  QELD::APIParameter<std::string> size =
      request_->GetAndCheckString("size", Request::PARAM_REQUIRED, nullptr);
  QELD::APIParameter<bool> animate =
      request_->GetAndCheckBool("animate", Request::PARAM_REQUIRED, nullptr);
  full_path_ = full_path.Get();
  size_ = size.Get("small");
  animate_ = animate.Get(true);
}

void ThumbnailGetAPI::Execute() {
  Json::Value result;
  Json::Value params;
  params["path"] = full_path_;
  params["size"] = size_;
  params["animate"] = animate_;
  const std::string user = request_->GetLoginUserName();
  QELD::APIRunner::Exec(result, "QELD.Harbex.Thumb", 2, "get", params,
                        user.c_str());
}

void ThumbnailGetAPI::FormOutput() {
  response_->SetEnableOutput(false);
  // Left set, this flag would make Run call SetSuccess with the still null result_.
  enable_output_ = false;
}

}  // namespace webapi
}  // namespace qeldquarn
