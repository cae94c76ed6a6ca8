#include <unistd.h>

#include "qeld/webapi.h"

namespace QELD {

ResponseBody::~ResponseBody() {
  if (fd >= 0) close(fd);
}

// An answer is either an error or a success; the later call decides.
void APIResponse::SetError(int code, const Json::Value& data) {
  ++error_calls_;
  error_set_ = true;
  error_code_ = code;
  error_data_ = data;
  success_set_ = false;
  success_data_ = Json::Value();
}

void APIResponse::SetSuccess(const Json::Value& data) {
  ++success_calls_;
  success_set_ = true;
  success_data_ = data;
  error_set_ = false;
  error_code_ = 0;
  error_data_ = Json::Value();
}

void APIResponse::SetEnableOutput(bool enable) { output_enabled_ = enable; }

void APIResponse::SetBody(std::unique_ptr<ResponseBody> body) {
  body_ = std::move(body);
}

}  // namespace QELD
