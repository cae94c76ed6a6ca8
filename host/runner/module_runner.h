// Runs one web-API request through a loaded module exactly as the host does
// (check, then handler) and collects everything the request left behind.
// Shared by the host's subcommands; knows nothing of argument parsing.
#ifndef QUARN_HOST_RUNNER_MODULE_RUNNER_H_
#define QUARN_HOST_RUNNER_MODULE_RUNNER_H_

#include <json/json.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/cache/options.h"
#include "host/decoder/client.h"
#include "qeld/host.h"
#include "qeld/webapi.h"

namespace quarn_runner {

struct HostOptions {
  std::string module_path;   // the module file to dlopen
  std::string root;          // folder that the platform's absolute paths name
  bool record_only = false;  // file manager records calls, serves nothing
  quarn_decoder::ClientOptions decoders;  // where thumbnails are decoded
  quarn_cache::Options cache;             // the thumbnail cache's settings
  // The cache keeper's queue (quarn_cache::SpawnKeeper), not owned; -1:
  // thumbnails are decoded every time.
  int cache_queue = -1;
};

// One request as a client sends it.
struct Request {
  std::string api;
  int version = 0;
  std::string method;
  QELD::APIRequest::Params params;  // raw text, the host's convention
  std::string user;                 // login user
  uid_t uid = 0;                    // login user's uid
  std::string session_id;
  // Readable or hung up once the client has left (-1: never); a thumbnail
  // being decoded for it is then abandoned.
  int client_gone_fd = -1;
  // The client's If-None-Match and If-Modified-Since (empty: absent): a
  // thumbnail answers "not modified" from them before any decode.
  std::string if_none_match;
  std::string if_modified_since;
};

// What a body the file manager wrote amounted to.
struct BodySummary {
  std::string content_type;
  std::string filename;
  long long bytes = 0;    // bytes of the body (delivered, or counted)
  bool complete = false;  // produced and delivered without failure
};

// Everything one request left behind.
struct Outcome {
  bool check = false;
  bool handled = false;
  bool is_error = false;
  int error_code = 0;
  Json::Value error_data;
  bool success_set = false;
  Json::Value success_data;
  bool output_enabled = true;
  std::vector<QELD::DelegatedCall> delegated;
  bool has_body = false;
  BodySummary body;
  std::vector<std::string> log;  // system-log lines, in order, as written
  int post_action_children = 0;
  // The body went out through an EarlyAnswer while the module still ran.
  bool answered_early = false;
  uid_t euid_after = 0;
  gid_t egid_after = 0;
};

// Receives a body's bytes. Begin is called once before any byte, with the
// body's description; false refuses the body (nothing is read from it).
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool Begin(const QELD::ResponseBody& body) = 0;
  virtual bool Write(const char* data, size_t size) = 0;
};

// The login uid for `user`, from the user database. False when unknown.
bool LookUpUser(const std::string& user, uid_t* uid, std::string* error);
// The account name of the real uid. False when it has none.
bool RealUserName(std::string* user, std::string* error);

// A loaded module with the file manager's APIs registered beside it; one
// per process, serving requests one at a time (the identity a request runs
// under belongs to the whole process).
class Host {
 public:
  // Null, with `*error` set, when the module does not load.
  static std::unique_ptr<Host> Create(const HostOptions& options,
                                      std::string* error);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Serves `request`. A body goes to `sink` while the log is still being
  // captured; a null sink only counts it (a generated body is run for it).
  // False, with `*error` set, when the request could not be run at all
  // (no row for its API, version and method).
  bool Run(const Request& request, BodySink* sink, Outcome* outcome,
           std::string* error);
  // Like Run, but hands a body over undelivered, for a front end that sends
  // it after the request (ranges, streaming). `outcome->body` then has only
  // its content type and file name; `*body` is null when there was none.
  // `early`, when set, is offered the body as soon as the file manager has
  // made a whole one (a file's descriptor, a thumbnail, "not modified"),
  // while the module's handler still runs: a front end sends it at once,
  // and the module's post-action fork and switch back happen meanwhile.
  // When it takes the body, `outcome->answered_early` is set and `*body`
  // stays null.
  using EarlyAnswer =
      std::function<bool(std::unique_ptr<QELD::ResponseBody>* body)>;
  bool RunTakingBody(const Request& request, Outcome* outcome,
                     std::unique_ptr<QELD::ResponseBody>* body,
                     std::string* error, const EarlyAnswer& early = nullptr);

 private:
  explicit Host(std::unique_ptr<QELD::Module> module);
  bool RunRequest(const Request& request, BodySink* sink,
                  std::unique_ptr<QELD::ResponseBody>* taken,
                  const EarlyAnswer* early, Outcome* outcome,
                  std::string* error);

  std::unique_ptr<QELD::Module> module_;
};

// The outcome as the host prints it.
Json::Value OutcomeToJson(const Outcome& outcome);

}  // namespace quarn_runner

#endif  // QUARN_HOST_RUNNER_MODULE_RUNNER_H_
