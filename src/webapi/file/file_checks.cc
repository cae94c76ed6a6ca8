/*
 * Decides from the raw request whether a file, thumbnail or cover call may go on. Each check
 * fetches its parameters through typed getters, and the first one found bad ends it: Refuse writes
 * the error answer and its false is passed straight back. The thumbnail and cover checks meet in
 * CheckSizeAndPath, so a size or path rule put there reaches both.
 */
#include <json/json.h>

#include <string>

#include "qeld/webapi.h"
#include "webapi/file/file_apis.h"

namespace qeldquarn {
namespace webapi {
namespace {

using Request = QELD::APIRequest;

constexpr int kInvalidParam = 120;  // Error::ERR_INVALID_PARAM
// Holds JSON text that is parsed anew for each size looked up, so it has to stay a valid array.
constexpr char kAllowedSizes[] = R"(["small", "medium", "large"])";

bool Refuse(QELD::APIResponse* response, const char* name, const char* reason) {
  Json::Value error;
  error["name"] = name;
  error["reason"] = reason;
  response->SetError(kInvalidParam, error);
  return false;
}

// A holder that failed its getter: missing when not set, else the wrong type.
template <typename T>
bool RefuseHolder(QELD::APIResponse* response, const char* name,
                  const QELD::APIParameter<T>& holder) {
  return Refuse(response, name, holder.IsSet() ? "type" : "required");
}

// What the thumbnail and cover checks share once their own holders passed:
// "size", then "full_path", then the size list, consulted only when "size"
// is there.
bool CheckSizeAndPath(const QELD::APIParameter<std::string>& size,
                      const QELD::APIParameter<std::string>& full_path,
                      QELD::APIResponse* response) {
  if (size.IsInvalid()) return RefuseHolder(response, "size", size);
  if (full_path.IsInvalid()) {
    return RefuseHolder(response, "full_path", full_path);
  }
  // An absent size passes here, and the handlers give "small" as their fallback; "huge" goes on to
  // the list and is refused with "condition".
  if (!size.IsSet()) return true;
  if (QELD::APIValidator::IsBelong(
          size, QELD::WebAPIUtil::ParseJson(kAllowedSizes))) {
    return true;
  }
  return Refuse(response, "size", "condition");
}

}  // namespace

bool CheckFileGetParams(Request* request, QELD::APIResponse* response) {
  QELD::APIParameter<Json::Value> path =
      request->GetAndCheckUnitArray("path", Request::PARAM_REQUIRED, nullptr);
  if (path.IsInvalid()) return RefuseHolder(response, "path", path);
  if (!path.IsSet()) return true;
  const Json::Value paths = path.Get();
  for (Json::Value::const_iterator it = paths.begin(); it != paths.end();
       ++it) {
    // One element of another type refuses the whole list: ["/a", 5] would stop at the 5.
    if (!(*it).isString()) return Refuse(response, "path", "type");
  }
  return true;
}

bool CheckThumbnailGetParams(Request* request, QELD::APIResponse* response) {
  QELD::APIParameter<bool> animate =
      request->GetAndCheckBool("animate", Request::PARAM_OPTIONAL, nullptr);
  animate.SetDefault(false);
  QELD::APIParameter<std::string> size =
      request->GetAndCheckString("size", Request::PARAM_OPTIONAL, nullptr);
  QELD::APIParameter<std::string> full_path =
      request->GetAndCheckString("full_path", Request::PARAM_REQUIRED, nullptr);
  // Tested before the shared checks, so when both animate and size have the wrong type the answer
  // names animate.
  if (animate.IsInvalid()) return RefuseHolder(response, "animate", animate);
  return CheckSizeAndPath(size, full_path, response);
}

bool CheckCoverGetParams(Request* request, QELD::APIResponse* response) {
  QELD::APIParameter<std::string> size =
      request->GetAndCheckString("size", Request::PARAM_OPTIONAL, nullptr);
  QELD::APIParameter<std::string> full_path =
      request->GetAndCheckString("full_path", Request::PARAM_REQUIRED, nullptr);
  return CheckSizeAndPath(size, full_path, response);
}

}  // namespace webapi
}  // namespace qeldquarn
