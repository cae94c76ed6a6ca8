// The web-API host's request and response objects, its typed parameter
// getters, the in-process API runner and the small helpers that modules use.
//
// Parameter convention: every request parameter arrives as text. Text that
// is valid JSON is read as that JSON value; any other text is a plain
// string. See APIRequest for what each getter accepts.
#ifndef QELD_WEBAPI_H_
#define QELD_WEBAPI_H_

#include <json/json.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "qeld/webapi_table.h"

namespace QELD {

// A typed parameter as a getter found it in the request.
template <typename T>
class APIParameter {
 public:
  APIParameter() : invalid_(false), set_(false), value_(), default_() {}
  APIParameter(bool invalid, bool set, T value)
      : invalid_(invalid), set_(set), value_(std::move(value)), default_() {}

  // Missing though required, or present but not acceptable as T.
  bool IsInvalid() const { return invalid_; }
  // Present in the request, acceptable or not.
  bool IsSet() const { return set_; }
  // The value; the holder's default when the request did not carry it.
  T Get() const { return set_ && !invalid_ ? value_ : default_; }
  T Get(const T& default_value) const {
    return set_ && !invalid_ ? value_ : default_value;
  }
  void SetDefault(const T& value) { default_ = value; }

 private:
  bool invalid_;
  bool set_;
  T value_;
  T default_;
};

// One request as the host received it.
class APIRequest {
 public:
  enum PARAM_NECESSITY {
    PARAM_REQUIRED = 0,
    PARAM_OPTIONAL = 1,
  };

  // Raw request parameters: name to text, as they came off the wire.
  using Params = std::map<std::string, std::string>;

  APIRequest(Params params, uid_t login_uid, std::string login_user,
             std::string session_id);

  uid_t GetLoginUID() const { return login_uid_; }
  std::string GetLoginUserName() const { return login_user_; }
  std::string GetSessionID() const { return session_id_; }
  const Params& GetParams() const { return params_; }

  // A JSON string or plain (non-JSON) text; nothing else.
  APIParameter<std::string> GetAndCheckString(
      const std::string& name, PARAM_NECESSITY necessity,
      bool (*validator)(const std::string&)) const;
  // A JSON boolean only.
  APIParameter<bool> GetAndCheckBool(const std::string& name,
                                     PARAM_NECESSITY necessity,
                                     bool (*validator)(const bool&)) const;
  // A JSON array only.
  APIParameter<Json::Value> GetAndCheckArray(
      const std::string& name, PARAM_NECESSITY necessity,
      bool (*validator)(const Json::Value&)) const;
  // A JSON array only; its elements are for the caller to judge.
  APIParameter<Json::Value> GetAndCheckUnitArray(
      const std::string& name, PARAM_NECESSITY necessity,
      bool (*validator)(const Json::Value&)) const;

 private:
  Params params_;
  uid_t login_uid_;
  std::string login_user_;
  std::string session_id_;
};

// What a delegated API wrote as the answer's body.
struct ResponseBody {
  ResponseBody() = default;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;
  ~ResponseBody();

  std::string content_type;
  // The name under which a client saves the body (UTF-8); may be empty.
  std::string filename;

  // A regular file answered whole: the descriptor it was opened with (under
  // the requesting user's identity), its size and modification time. Lets a
  // front end serve ranges and conditional requests. -1 when not a file.
  int fd = -1;
  off_t size = -1;
  struct timespec mtime = {0, 0};

  // A generated body (a zip, a thumbnail): writes every byte through `write`
  // and returns false when producing or writing failed. Runs once. Unset
  // for a file body.
  using Writer = std::function<bool(const char* data, size_t size)>;
  std::function<bool(const Writer& write)> produce;

  // For a generated body: its validator, known before it is produced (a
  // thumbnail's, from its source); the Last-Modified date is `mtime`.
  // Empty: none.
  std::string etag;
  // For a thumbnail: its source file's stamp, which the host compares with
  // the one its address carries to decide how long the answer may be
  // cached. Empty: none.
  std::string source_stamp;
  // The request's validators show the client's copy current: the answer
  // is "not modified", with no bytes and no `produce`.
  bool not_modified = false;
};

// The answer the host sends for one request.
class APIResponse {
 public:
  APIResponse() = default;
  APIResponse(const APIResponse&) = delete;
  APIResponse& operator=(const APIResponse&) = delete;

  void SetError(int code, const Json::Value& data = Json::Value());
  void SetSuccess(const Json::Value& data = Json::Value());
  // false: the host adds no answer of its own; what a delegated API wrote
  // (a body or an error) is the whole answer.
  void SetEnableOutput(bool enable);

  // Delegated APIs write their body here. Replaces an earlier body.
  void SetBody(std::unique_ptr<ResponseBody> body);

  bool IsError() const { return error_set_; }
  int GetErrorCode() const { return error_code_; }
  const Json::Value& GetErrorData() const { return error_data_; }
  bool IsSuccessSet() const { return success_set_; }
  const Json::Value& GetSuccessData() const { return success_data_; }
  bool IsOutputEnabled() const { return output_enabled_; }
  ResponseBody* GetBody() const { return body_.get(); }
  std::unique_ptr<ResponseBody> TakeBody() { return std::move(body_); }

  // How many times each setter was called; lets tests see that a module
  // left a response untouched.
  int error_calls() const { return error_calls_; }
  int success_calls() const { return success_calls_; }

 private:
  bool error_set_ = false;
  int error_code_ = 0;
  Json::Value error_data_;
  bool success_set_ = false;
  Json::Value success_data_;
  bool output_enabled_ = true;
  std::unique_ptr<ResponseBody> body_;
  int error_calls_ = 0;
  int success_calls_ = 0;
};

struct RequestContext;  // qeld/host.h

// Runs another web API of the host in-process and synchronously.
class APIRunner {
 public:
  // A registered API: writes its answer (a body or an error) into
  // `response`, the response of the request being served, whose context
  // (qeld/host.h) it may read. Returns 0 on success, else the error code it
  // set.
  using Handler =
      std::function<int(const Json::Value& params, const std::string& user,
                        const RequestContext& context, APIResponse* response,
                        Json::Value* result)>;

  // Runs (api, version, method) with `params` as `user`, writing into the
  // response of the request that is being served on this thread. Returns 0,
  // or the error code the API (or the runner, for an unknown API) set.
  static int Exec(Json::Value& result, const char* api, int version,
                  const char* method, const Json::Value& params,
                  const char* user);

  static void Register(const std::string& api, int version,
                       const std::string& method, Handler handler);
  static void Unregister(const std::string& api, int version,
                         const std::string& method);
};

class APIValidator {
 public:
  // True when the parameter is set, valid, and its value is one of the
  // strings of `list`.
  static bool IsBelong(const APIParameter<std::string>& parameter,
                       const Json::Value& list);
};

class WebAPIUtil {
 public:
  // The value of a JSON text; null when the text is not JSON.
  static Json::Value ParseJson(const std::string& text);
};

// Error codes of the host itself.
enum HostError {
  kHostErrorUnknownAPI = 102,
  kHostErrorNoRequest = 103,
};

}  // namespace QELD

#endif  // QELD_WEBAPI_H_
