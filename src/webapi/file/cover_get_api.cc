/*
 * Derives the cover's path from that of the file found and asks the file manager for its thumbnail
 * as the login user, then keeps Run from adding a success answer.
 */
#include "common/error.h"
#include "common/quarn_common.h"
#include "qeld/webapi.h"
#include "webapi/file/file_apis.h"

namespace qeldquarn {
namespace webapi {

void CoverGetAPI::ParseParams() {
  using Request = QELD::APIRequest;
  QELD::APIParameter<std::string> full_path = request_->GetAndCheckString(
      "full_path", Request::PARAM_REQUIRED, nullptr);
  QELD::APIParameter<std::string> size =
      request_->GetAndCheckString("size", Request::PARAM_REQUIRED, nullptr);
  full_path_ = full_path.Get();
  size_ = size.Get("small");
}

void CoverGetAPI::Execute() {
  Json::Value result;
  Json::Value params;
  // The + 1 below keeps the slash: "/music/a/song.mp3" has its last one at 8, so 9 characters,
  // "/music/a/", precede "cover.jpg". A path without a slash names no folder and is refused.
  const std::string::size_type slash = full_path_.rfind('/');
  if (slash == std::string::npos) throw Error(Error::ERR_INVALID_PARAM);
  params["path"] = full_path_.substr(0, slash + 1) + "cover.jpg";
  params["size"] = size_;
  const std::string user = request_->GetLoginUserName();
  QELD::APIRunner::Exec(result, "QELD.Harbex.Thumb", 2, "get", params,
                        user.c_str());
}

void CoverGetAPI::FormOutput() {
  response_->SetEnableOutput(false);
  enable_output_ = false;
}

}  // namespace webapi
}  // namespace qeldquarn
