#include <json/json.h>

#include <string>

#include "qeld/webapi.h"
#include "webapi/file/file_apis.h"

namespace qeldquarn {
namespace webapi {
namespace {

using Request = QELD::APIRequest;

constexpr int kInvalidParam = 120;  // Error::ERR_INVALID_PARAM
constexpr char kAllowedSizes[] = R"(["small", "medium", "large"])";

// Fills `error` for a holder that failed its getter.
template <typename T>
void RefuseHolder(const char* name, const QELD::APIParameter<T>& holder,
                  Json::Value* error) {
  (*error)["name"] = name;
  (*error)["reason"] = holder.IsSet() ? "type" : "required";
}

bool Refuse(QELD::APIResponse* response, const Json::Value& error) {
  response->SetError(kInvalidParam, error);
  return false;
}

// Common tail of the thumbnail and cover checks, once every holder passed.
bool CheckSize(const QELD::APIParameter<std::string>& size,
               QELD::APIResponse* response) {
  if (!size.IsSet()) return true;
  if (QELD::APIValidator::IsBelong(
          size, QELD::WebAPIUtil::ParseJson(kAllowedSizes))) {
    return true;
  }
  Json::Value error;
  error["name"] = "size";
  error["reason"] = "condition";
  return Refuse(response, error);
}

}  // namespace

bool CheckFileGetParams(Request* request, QELD::APIResponse* response) {
  QELD::APIParameter<Json::Value> path =
      request->GetAndCheckUnitArray("path", Request::PARAM_REQUIRED, nullptr);
  Json::Value error;
  if (path.IsInvalid()) {
    RefuseHolder("path", path, &error);
    return Refuse(response, error);
  }
  if (!path.IsSet()) return true;
  const Json::Value paths = path.Get();
  for (Json::Value::const_iterator it = paths.begin(); it != paths.end();
       ++it) {
    if (!(*it).isString()) {
      error["name"] = "path";
      error["reason"] = "type";
      return Refuse(response, error);
    }
  }
  return true;
}

bool CheckThumbnailGetParams(Request* request, QELD::APIResponse* response) {
  Json::Value error;
  QELD::APIParameter<bool> animate =
      request->GetAndCheckBool("animate", Request::PARAM_OPTIONAL, nullptr);
  animate.SetDefault(false);
  QELD::APIParameter<std::string> size =
      request->GetAndCheckString("size", Request::PARAM_OPTIONAL, nullptr);
  QELD::APIParameter<std::string> full_path =
      request->GetAndCheckString("full_path", Request::PARAM_REQUIRED, nullptr);
  if (animate.IsInvalid()) {
    RefuseHolder("animate", animate, &error);
  } else if (size.IsInvalid()) {
    RefuseHolder("size", size, &error);
  } else if (full_path.IsInvalid()) {
    RefuseHolder("full_path", full_path, &error);
  } else {
    return CheckSize(size, response);
  }
  return Refuse(response, error);
}

bool CheckCoverGetParams(Request* request, QELD::APIResponse* response) {
  QELD::APIParameter<std::string> size =
      request->GetAndCheckString("size", Request::PARAM_OPTIONAL, nullptr);
  QELD::APIParameter<std::string> full_path =
      request->GetAndCheckString("full_path", Request::PARAM_REQUIRED, nullptr);
  Json::Value error;
  if (size.IsInvalid()) {
    RefuseHolder("size", size, &error);
  } else if (full_path.IsInvalid()) {
    RefuseHolder("full_path", full_path, &error);
  } else {
    return CheckSize(size, response);
  }
  return Refuse(response, error);
}

}  // namespace webapi
}  // namespace qeldquarn
