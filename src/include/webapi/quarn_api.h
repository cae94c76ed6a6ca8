// The base of every web API of the module, with its fixed request sequence,
// and the entry handler through which the host runs one request.
#ifndef QUARN_INCLUDE_WEBAPI_QUARN_API_H_
#define QUARN_INCLUDE_WEBAPI_QUARN_API_H_

#include <cxxabi.h>
#include <json/json.h>
#include <sys/types.h>

#include <exception>
#include <string>

#include "common/credentials.h"
#include "common/attributes.h"
#include "common/error.h"
#include "common/log.h"
#include "qeld/webapi.h"

namespace qeldquarn {
namespace webapi {

// Serves one request under the login user's identity (or root's, for an
// administrator), which is in force from construction to destruction.
class QuarnAPI {
 public:
  QuarnAPI(QELD::APIRequest* request, QELD::APIResponse* response);
  virtual ~QuarnAPI();
  QuarnAPI(const QuarnAPI&) = delete;
  QuarnAPI& operator=(const QuarnAPI&) = delete;

  // ParseParams, Execute, FormOutput; success with result_ while
  // enable_output_ is set; then PostActions in a detached child.
  virtual void Run();

 protected:
  virtual void ParseParams() {}
  virtual void Execute() {}
  // Either fills result_, or writes the response itself and clears
  // enable_output_.
  virtual void FormOutput() {}
  // Runs in the forked child, after the answer.
  virtual void PostActions() {}

  QELD::APIRequest* request_;
  QELD::APIResponse* response_;
  bool enable_output_;
  uid_t uid_;
  std::string session_id_;
  sdk::SDKCredentials credentials_;
  Json::Value result_;
};

// The host's handler for `API`. Every failure becomes an error answer and a
// log line, written once the object (and so the identity switch) is gone.
template <typename API>
QUARN_NO_SANITIZE_NULL void HandleRequest(QELD::APIRequest* request, QELD::APIResponse* response) {
  try {
    API api(request, response);
    api.Run();
  } catch (const Error& e) {
    QUARN_LOG_ERR("Error: %s", e.what());
    response->SetError(e.GetCode(), Json::Value());
  } catch (const std::exception& e) {
    QUARN_LOG_ERR("Unknown error: %s", e.what());
    response->SetError(Error::ERR_UNKNOWN, Json::Value());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    QUARN_LOG_ERR("Unknown error");
    response->SetError(Error::ERR_UNKNOWN, Json::Value());
  }
}

}  // namespace webapi
}  // namespace qeldquarn

#endif  // QUARN_INCLUDE_WEBAPI_QUARN_API_H_
