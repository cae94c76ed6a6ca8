/*
 * Carries a request through the module's check and handler and copies what it leaves into an
 * Outcome. Host::Create loads the module and then registers the file manager; the destructor
 * undoes the registration. Run and RunTakingBody both lead to RunRequest and differ in where a
 * body goes: through DeliverBody into a sink, or out to the caller as an object, possibly while
 * the handler still runs. One log capture spans the call and the delivery, and OutcomeToJson turns
 * the finished Outcome into its printed form.
 */
#include "host/runner/module_runner.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "host/filemanager/harbex.h"
#include "host/filemanager/thumbnail.h"
#include "qeld/proc_stats.h"
#include "qeld/syslog_capture.h"

namespace quarn_runner {
namespace {

// Copies a file body from its descriptor; pread keeps the descriptor's own
// offset untouched for whoever else reads it.
bool CopyFileBody(const QELD::ResponseBody& body, BodySink* sink,
                  long long* bytes) {
  // Reads go in pieces of at most 65536 bytes, so a large file is not held in memory whole.
  std::vector<char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(body.fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A refused piece ends the copy before it is counted: if the second full piece is refused, the
    // count stays at 65536.
    if (!sink->Write(buffer.data(), static_cast<size_t>(n))) return false;
    offset += n;
    *bytes += n;
  }
}

// Runs or copies the body into `sink` (or only counts it).
void DeliverBody(const QELD::ResponseBody& body, BodySink* sink,
                 BodySummary* summary) {
  summary->content_type = body.content_type;
  summary->filename = body.filename;
  summary->bytes = 0;
  // Begin comes first even for an empty body, so a sink learns the type and name when no byte
  // follows.
  if (sink != nullptr && !sink->Begin(body)) {
    summary->complete = false;
    return;
  }
  if (body.produce) {
    // Counts each chunk before passing it on. Without a sink it answers true, so the producer runs
    // to its end and the total is the full size.
    QELD::ResponseBody::Writer writer = [&](const char* data, size_t size) {
      summary->bytes += static_cast<long long>(size);
      return sink == nullptr || sink->Write(data, size);
    };
    summary->complete = body.produce(writer);
    return;
  }
  if (body.fd < 0) {  // an empty body
    summary->complete = true;
    return;
  }
  // With nobody to receive the bytes, the file is measured and not read. A negative size means it
  // was not given, and fstat supplies it; if that fails too, the body is reported with -1 bytes
  // and as incomplete.
  if (sink == nullptr) {
    off_t size = body.size;
    struct stat st;
    if (size < 0 && fstat(body.fd, &st) == 0) size = st.st_size;
    summary->bytes = size;
    summary->complete = size >= 0;
    return;
  }
  summary->complete = CopyFileBody(body, sink, &summary->bytes);
}

}  // namespace

bool LookUpUser(const std::string& user, uid_t* uid, std::string* error) {
  errno = 0;
  struct passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) {
    *error = "no such user: " + user;
    return false;
  }
  *uid = pw->pw_uid;
  return true;
}

bool RealUserName(std::string* user, std::string* error) {
  // The real uid, not the effective one, which may differ while an identity is switched.
  uid_t uid = getuid();
  struct passwd* pw = getpwuid(uid);
  if (pw == nullptr) {
    *error = "the real uid " + std::to_string(uid) + " has no account";
    return false;
  }
  *user = pw->pw_name;
  return true;
}

std::unique_ptr<Host> Host::Create(const HostOptions& options,
                                   std::string* error) {
  std::unique_ptr<QELD::Module> module =
      QELD::Module::Open(options.module_path, error);
  if (module == nullptr) {
    *error = "cannot load the module: " + *error;
    return nullptr;
  }
  harbex::Options fm_options;
  fm_options.root = options.root;
  fm_options.record_only = options.record_only;
  fm_options.decoders = options.decoders;
  fm_options.thumbnail_cache = options.cache_queue;
  // Registration reports failure by throwing. It is turned into the null and error text that
  // callers expect, and the module opened above is released on the way out.
  try {
    harbex::RegisterFileManager(fm_options);
  } catch (const std::exception& e) {
    *error = std::string("the file manager cannot start: ") + e.what();
    return nullptr;
  }
  return std::unique_ptr<Host>(new Host(std::move(module)));
}

Host::Host(std::unique_ptr<QELD::Module> module) : module_(std::move(module)) {}

// A destructor's body runs before its members are destroyed, so the file manager is unregistered
// while the module is still loaded.
Host::~Host() { harbex::UnregisterFileManager(); }

bool Host::Run(const Request& request, BodySink* sink, Outcome* outcome,
               std::string* error) {
  return RunRequest(request, sink, nullptr, nullptr, outcome, error);
}

bool Host::RunTakingBody(const Request& request, Outcome* outcome,
                         std::unique_ptr<QELD::ResponseBody>* body,
                         std::string* error, const EarlyAnswer& early) {
  // Cleared first, so a request that fails leaves no body from an earlier one. An empty `early`
  // becomes a null pointer, and no callback is then installed.
  body->reset();
  return RunRequest(request, nullptr, body, early ? &early : nullptr, outcome,
                    error);
}

bool Host::RunRequest(const Request& request, BodySink* sink,
                      std::unique_ptr<QELD::ResponseBody>* taken,
                      const EarlyAnswer* early, Outcome* outcome,
                      std::string* error) {
  *outcome = Outcome();
  // Both the check and the handler must exist before anything runs; a row with only one of them is
  // refused here with the outcome still at its defaults.
  if (module_->FindCheck(request.api, request.version, request.method) ==
          nullptr ||
      module_->FindHandler(request.api, request.version, request.method) ==
          nullptr) {
    *error = "the module serves no " + request.api + " version " +
             std::to_string(request.version) + " method " + request.method;
    return false;
  }

  qeld::SyslogCapture capture;
  QELD::APIRequest api_request(request.params, request.uid, request.user,
                               request.session_id);
  QELD::APIResponse response;
  QELD::CallOutcome call;
  // The count is process-wide, so only the difference belongs to this request: 3 before and 5
  // after gives 2.
  const int forks_before = qeld::ForkedChildCount();
  QELD::RequestContext context;
  context.client_gone_fd = request.client_gone_fd;
  context.if_none_match = request.if_none_match;
  context.if_modified_since = request.if_modified_since;
  BodySummary early_body;
  if (early != nullptr) {
    // Runs inside Call below, so the locals it captures by reference are still alive. The type and
    // name are copied before the offer because the receiver may move the body away. A declined
    // body goes back into the response and is picked up after the call like any other.
    context.answer_ready = [&](QELD::APIResponse* ready) {
      std::unique_ptr<QELD::ResponseBody> body = ready->TakeBody();
      early_body.content_type = body->content_type;
      early_body.filename = body->filename;
      if ((*early)(&body)) {
        outcome->answered_early = true;
      } else {
        ready->SetBody(std::move(body));
      }
    };
  }
  bool called = module_->Call(request.api, request.version, request.method,
                              &api_request, &response, &call, error, context);
  // The outcome is not filled in here, though answered_early may already be set by the callback.
  if (!called) return false;
  outcome->post_action_children = qeld::ForkedChildCount() - forks_before;
  // Read after the call has returned, so these show the identity the request left the process
  // with.
  outcome->euid_after = geteuid();
  outcome->egid_after = getegid();
  outcome->check = call.check;
  outcome->handled = call.handled;
  outcome->delegated = std::move(call.delegated);
  outcome->is_error = response.IsError();
  outcome->error_code = response.GetErrorCode();
  outcome->error_data = response.GetErrorData();
  outcome->success_set = response.IsSuccessSet();
  outcome->success_data = response.GetSuccessData();
  outcome->output_enabled = response.IsOutputEnabled();

  // The body is delivered inside the capture: producing it may log too.
  if (outcome->answered_early) {
    outcome->has_body = true;
    outcome->body.content_type = early_body.content_type;
    outcome->body.filename = early_body.filename;
  }
  if (std::unique_ptr<QELD::ResponseBody> body = response.TakeBody()) {
    outcome->has_body = true;
    // A caller that takes the body gets its ownership, and the byte count stays 0 because nothing
    // has been delivered yet. Otherwise the body is consumed here and destroyed at the end of this
    // block.
    if (taken != nullptr) {
      outcome->body.content_type = body->content_type;
      outcome->body.filename = body->filename;
      *taken = std::move(body);
    } else {
      DeliverBody(*body, sink, &outcome->body);
    }
  }
  outcome->log = capture.Texts();
  return true;
}

// Each top-level key is present whatever happened: an error, success or body that did not occur is
// written as null, so a reader need not test for missing keys.
Json::Value OutcomeToJson(const Outcome& outcome) {
  Json::Value out(Json::objectValue);
  out["check"] = outcome.check;
  out["handled"] = outcome.handled;
  if (outcome.is_error) {
    out["error"]["code"] = outcome.error_code;
    out["error"]["data"] = outcome.error_data;
  } else {
    out["error"] = Json::Value();
  }
  if (outcome.success_set) {
    out["success"]["data"] = outcome.success_data;
  } else {
    out["success"] = Json::Value();
  }
  out["output_enabled"] = outcome.output_enabled;
  // Made an array up front, so a request without delegated calls prints [] and not null; the log
  // below is treated the same way.
  out["delegated"] = Json::Value(Json::arrayValue);
  for (const QELD::DelegatedCall& call : outcome.delegated) {
    out["delegated"].append(QELD::DelegatedCallToJson(call));
  }
  if (outcome.has_body) {
    Json::Value& body = out["body"];
    body["content_type"] = outcome.body.content_type;
    // JsonCpp has no constructor for long long as such, so the cast picks its 64-bit integer type.
    body["bytes"] = static_cast<Json::Int64>(outcome.body.bytes);
    body["filename"] = outcome.body.filename;
  } else {
    out["body"] = Json::Value();
  }
  out["log"] = Json::Value(Json::arrayValue);
  for (const std::string& line : outcome.log) out["log"].append(line);
  out["post_action_children"] = outcome.post_action_children;
  out["euid_after"] = static_cast<Json::UInt>(outcome.euid_after);
  out["egid_after"] = static_cast<Json::UInt>(outcome.egid_after);
  return out;
}

}  // namespace quarn_runner
