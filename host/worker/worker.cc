#include "host/worker/worker.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "host/base/clock.h"
#include "host/base/log.h"
#include "host/cache/key.h"
#include "host/filemanager/harbex.h"
#include "host/filemanager/listing.h"
#include "host/filemanager/zip_process.h"
#include "host/http/rules.h"
#include "host/http/status.h"
#include "host/index/client.h"
#include "host/ipc/handoff.h"
#include "host/login/session_table.h"
#include "host/metrics/metrics.h"
#include "host/worker/search_params.h"
#include "host/worker/zip_slots.h"
#include "qeld/proc_stats.h"
#include "qeld/user.h"
#include "qeld/webapi.h"

namespace quarn_worker {
namespace {

using quarn::UniqueFd;
using quarn_ipc::Answer;
using quarn_ipc::Deadline;
using quarn_ipc::HandedRequest;
using quarn_ipc::Message;

constexpr char kSessionId[] = "webapi-host-serve";
constexpr char kJsonType[] = "application/json; charset=utf-8";
// The thumbnail API, and the parameter of its address that the host reads
// itself: the source's stamp as the listing gave it.
constexpr char kThumbnailApi[] = "QELD.Quarn.File.Thumbnail";
constexpr char kStampParam[] = "stamp";
// How long the front may take to read an answer's record.
constexpr int kAnswerSendMs = 10 * 1000;
// A stream's pipe: bounded, so a slow reader holds the zip writer back,
// and as large as an unprivileged pipe may be (fs.pipe-max-size), so the
// writer's 1 MiB pieces go in whole: a smaller pipe halves a stored zip's
// speed.
constexpr int kStreamPipeBytes = 1024 * 1024;

// The zip writers started; those that are this process's own children
// (where the supervisor could not take them) are reaped between requests.
std::vector<pid_t> g_zip_writers;

void ReapZipWriters() {
  for (auto it = g_zip_writers.begin(); it != g_zip_writers.end();) {
    const pid_t ended = waitpid(*it, nullptr, WNOHANG);
    it = ended != 0 ? g_zip_writers.erase(it) : it + 1;  // or not ours
  }
}

volatile sig_atomic_t g_busy = 0;
volatile sig_atomic_t g_stop = 0;

// Taken by the loop between requests: a record already received is
// served first.
void OnRetireSignal(int) { g_stop = 1; }

void OnStopSignal(int) {
  // An idle worker only waits for the queue: nothing is lost by leaving.
  if (!g_busy) _exit(kWorkerStopped);
  g_stop = 1;
}

int64_t NowMicros() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

Answer Envelope(int status, const Json::Value& out) {
  Answer answer;
  answer.status = status;
  answer.body = JsonText(out);
  answer.headers = {{"Content-Type", kJsonType}};
  return answer;
}

Answer Success(const Json::Value& data) {
  Json::Value out(Json::objectValue);
  out["success"] = true;
  out["data"] = data;
  return Envelope(200, out);
}

// The status follows the code (host/http/status.h); the envelope says
// the rest.
Answer Error(int code, const Json::Value& data = Json::Value()) {
  Json::Value out(Json::objectValue);
  out["success"] = false;
  out["error"]["code"] = code;
  out["error"]["data"] = data;
  Answer answer = Envelope(quarn_http::StatusOfCode(code), out);
  answer.code = code;
  return answer;
}

Answer BadRequest(const std::string& name, const char* reason) {
  Json::Value data;
  data["name"] = name;
  data["reason"] = reason;
  return Error(QELD::kHostErrorNoRequest, data);
}

std::string PercentEncodeUtf8(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || strchr("!#$&+-.^_`|~", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool SendAnswer(int reply_fd, Answer answer, uint64_t id) {
  Message message;
  if (!quarn_ipc::EncodeAnswer(std::move(answer), id, &message)) {
    quarn::Log() << "an answer that cannot be sent";
    return false;
  }
  return quarn_ipc::Send(reply_fd, message, Deadline::In(kAnswerSendMs)) ==
         quarn_ipc::Status::kOk;
}

// The file manager hands this request's zips to `handoff` while it lives.
class ScopedZipHandoff {
 public:
  explicit ScopedZipHandoff(harbex::ZipHandoff handoff) {
    harbex::SetZipHandoff(std::move(handoff));
  }
  ~ScopedZipHandoff() { harbex::SetZipHandoff(nullptr); }
  ScopedZipHandoff(const ScopedZipHandoff&) = delete;
  ScopedZipHandoff& operator=(const ScopedZipHandoff&) = delete;
};

class RequestServer : public quarn_ipc::RouteHandlers {
 public:
  RequestServer(const WorkerConfig& config, quarn_runner::Host* host)
      : config_(config), host_(host) {}

  void Serve(const Message& message, int reply_fd, bool* identity_lost) {
    HandedRequest request;
    if (!quarn_ipc::DecodeHttpRequest(message, &request)) {
      // Only the front writes here: a bad record is its bug, and the
      // closed reply socket tells it so.
      quarn::Log() << "a malformed request from the front";
      return;
    }
    const quarn_ipc::RouteRow* route = quarn_ipc::RowOfRoute(request.route);
    if (route == nullptr || route->handler == nullptr) {
      quarn::Log() << "a request from the front for a route no worker answers";
      return;
    }
    const uid_t euid = geteuid();
    const gid_t egid = getegid();
    (this->*route->handler)(request, message.id, reply_fd);
    *identity_lost = geteuid() != euid || getegid() != egid;
  }

 private:
  // The routes' handlers, each named by its row of the route table.
  void Health(const HandedRequest&, uint64_t id, int reply_fd) override {
    Answer ok;
    ok.body = "ok\n";
    ok.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                  {"Cache-Control", "no-store"}};
    SendAnswer(reply_fd, std::move(ok), id);
  }

  void List(const HandedRequest& request, uint64_t id, int reply_fd) override {
    SendAnswer(reply_fd, Listing(request), id);
  }

  void Search(const HandedRequest& request, uint64_t id,
              int reply_fd) override {
    SendAnswer(reply_fd, SearchAnswer(request), id);
  }

  // The account a request acts for: its session's, or the server's one
  // login user.
  struct Identity {
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;
    bool list_as_user = false;
    std::string session_id = kSessionId;
  };

  bool Resolve(const HandedRequest& request, Identity* who) {
    if (config_.sessions == nullptr || request.credential.empty()) {
      if (config_.sessions != nullptr) return false;  // every request has one
      who->user = config_.user;
      who->uid = config_.uid;
      who->gid = config_.gid;
      who->list_as_user = config_.list_as_user;
      return true;
    }
    quarn_login::Entry entry;
    if (request.slot < 0 ||
        !config_.sessions->FindAt(static_cast<size_t>(request.slot),
                                  request.credential, config_.session_idle_ms,
                                  &entry)) {
      return false;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    if (qeld::LookUpAccountIds(entry.user, &uid, &gid) != 0) return false;
    who->user = entry.user;
    who->uid = uid;
    who->gid = gid;
    who->list_as_user = geteuid() == 0 && uid != 0;
    if (!entry.token) who->session_id = request.credential;
    return true;
  }

  // The answer for a request whose account cannot be had: what the module
  // answers when it cannot take on the login user's identity.
  static Answer NoIdentity() { return Error(503); }

  Answer Listing(const HandedRequest& request) {
    Identity who;
    if (!Resolve(request, &who)) return NoIdentity();
    std::string path = "/", sort, offset, limit;
    for (const auto& param : request.params) {
      if (param.first == "path") path = param.second;
      if (param.first == "sort") sort = param.second;
      if (param.first == "offset") offset = param.second;
      if (param.first == "limit") limit = param.second;
    }
    Json::Value data;
    int code = 0;
    harbex::ListOrder order;
    bool ok;
    if (!harbex::ParseListOrder(sort, offset, limit, &order)) {
      ok = false;
      code = harbex::kErrorBadParameter;
      data["path"] = path;
    } else if (who.list_as_user) {
      ok = harbex::ListFolderAsUser(config_.root_fd, path, order, who.user,
                                    who.uid, who.gid, &data, &code);
    } else {
      ok = harbex::ListFolder(config_.root_fd, path, order, &data, &code);
    }
    Answer answer = ok ? Success(data) : Error(code, data);
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
  }

  // One file for the page's viewer: fetched through the module's own
  // download, so it is opened beneath the root as the login user like any
  // download, and answered inline.
  void View(const HandedRequest& handed, uint64_t id, int reply_fd) override {
    std::string path;
    for (const auto& param : handed.params) {
      if (param.first == "path") path = param.second;
    }
    quarn_runner::Request request;
    request.api = "QELD.Quarn.File";
    request.version = 1;
    request.method = "get";
    Json::Value paths(Json::arrayValue);
    paths.append(path);
    request.params.emplace("path", JsonText(paths));
    Identity who;
    if (!Resolve(handed, &who)) {
      SendAnswer(reply_fd, NoIdentity(), id);
      return;
    }
    request.user = who.user;
    request.uid = who.uid;
    request.session_id = who.session_id;
    request.client_gone_fd = reply_fd;
    quarn_runner::Outcome outcome;
    std::unique_ptr<QELD::ResponseBody> body;
    std::string error;
    bool ran = host_->RunTakingBody(request, &outcome, &body, &error);
    for (const std::string& line : outcome.log) quarn::LogRelayed(line);
    Json::Value where;
    where["path"] = path;
    if (ran && outcome.is_error) {
      SendAnswer(reply_fd, Error(outcome.error_code, outcome.error_data), id);
      return;
    }
    // A folder would come as a zip: the viewer shows single files only.
    if (!ran || body == nullptr || body->produce || body->fd < 0) {
      SendAnswer(reply_fd, Error(harbex::kErrorNotAFile, where), id);
      return;
    }
    const std::string type =
        ViewContentType(body->filename, body->content_type);
    Answer answer;
    answer.headers.emplace_back("Content-Type", type);
    answer.headers.emplace_back("Content-Disposition",
                                ContentDisposition("inline", body->filename));
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Cache-Control", "private, no-cache");
    answer.headers.emplace_back("Content-Security-Policy",
                                ViewContentSecurityPolicy(type));
    SendFile(std::move(answer), *body, id, reply_fd);
  }

  Answer SearchAnswer(const HandedRequest& request) {
    Identity who;
    if (!Resolve(request, &who)) return NoIdentity();
    quarn_index::SearchParams search;
    search.max_candidates = config_.search_max_candidates;
    Json::Value data;
    int code = harbex::kErrorBadParameter;
    bool ok = false;
    if (config_.index_queue < 0) {
      code = harbex::kErrorIo;
      data["reason"] = "search is off";
    } else if (ReadSearchParams(request.params, &search, &data)) {
      // The module acts as root for an administrator; so does the search.
      const bool as_user = who.list_as_user &&
                           QLIBGroupIsAdminGroupMem(who.user.c_str(), 0) != 1;
      ok = quarn_index::SearchAsUser(config_.root_fd, config_.index_queue,
                                     search, as_user, who.user, who.uid,
                                     who.gid, &data, &code);
    }
    Answer answer = ok ? Success(data) : Error(code, data);
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
  }

  // The module's request from the handed one: api, version and method
  // once each, the other parameters once each but the token, and a
  // thumbnail's stamp (the host's own parameter, checked against the file
  // in SendBody and never handed to the module) in `*stamp`. False, with
  // the answer refusing it.
  static bool ReadModuleRequest(const HandedRequest& handed,
                                quarn_runner::Request* request,
                                std::string* stamp, Answer* refusal) {
    const char* const kNames[] = {"api", "version", "method"};
    const std::string* fixed[3] = {nullptr, nullptr, nullptr};
    for (const auto& param : handed.params) {
      bool is_fixed = false;
      for (int i = 0; i < 3; ++i) {
        if (param.first != kNames[i]) continue;
        is_fixed = true;
        if (fixed[i] != nullptr) {
          *refusal = BadRequest(param.first, "twice");
          return false;
        }
        fixed[i] = &param.second;
      }
      if (is_fixed || param.first == "token") continue;
      if (!request->params.emplace(param.first, param.second).second) {
        *refusal = BadRequest(param.first, "twice");
        return false;
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (fixed[i] == nullptr) {
        *refusal = BadRequest(kNames[i], "required");
        return false;
      }
    }
    if (*fixed[0] == kThumbnailApi) {
      auto found = request->params.find(kStampParam);
      if (found != request->params.end()) {
        *stamp = found->second;
        request->params.erase(found);
      }
    }
    request->api = *fixed[0];
    request->method = *fixed[2];
    const std::string& version = *fixed[1];
    char* end = nullptr;
    errno = 0;
    long number = strtol(version.c_str(), &end, 10);
    if (version.empty() || *end != '\0' || errno != 0 || number < INT_MIN ||
        number > INT_MAX) {
      *refusal = BadRequest("version", "type");
      return false;
    }
    request->version = static_cast<int>(number);
    return true;
  }

  // The API's request and time, and a decode's refusal, in the metrics.
  static void CountApiRequest(const quarn_runner::Request& request,
                              const quarn_runner::Outcome& outcome,
                              int64_t started_us) {
    quarn_metrics::Slot* slot = quarn_metrics::g_slot;
    if (slot == nullptr) return;
    const int which = quarn_metrics::ApiOf(request.api);
    quarn_metrics::Add(slot->api_requests[which]);
    slot->api_duration[which].Observe(NowMicros() - started_us);
    if (outcome.is_error && outcome.error_code >= harbex::kErrorDecodeMemory &&
        outcome.error_code <= harbex::kErrorDecoderFailed) {
      quarn_metrics::Add(slot->decode_refusals[outcome.error_code -
                                               harbex::kErrorDecodeMemory]);
    }
  }

  // What the module's run comes to, when it was not answered early: its
  // error, its body, its data or no answer at all.
  void AnswerOutcome(const quarn_runner::Request& request, bool ran,
                     const quarn_runner::Outcome& outcome,
                     std::unique_ptr<QELD::ResponseBody> body,
                     const std::string& stamp, uint64_t id, int reply_fd) {
    if (!ran) {
      Json::Value data;
      data["api"] = request.api;
      data["version"] = request.version;
      data["method"] = request.method;
      SendAnswer(reply_fd, Error(QELD::kHostErrorUnknownAPI, data), id);
      return;
    }
    Answer answer;
    if (outcome.is_error) {
      answer = Error(outcome.error_code, outcome.error_data);
    } else if (body != nullptr) {
      SendBody(request.api, std::move(body), id, reply_fd, stamp);
      return;
    } else if (outcome.output_enabled) {
      answer =
          Success(outcome.success_set ? outcome.success_data : Json::Value());
    } else {
      answer.status = 204;  // output off and nothing written: no answer
    }
    answer.headers.emplace_back("Cache-Control", "private, no-cache");
    SendAnswer(reply_fd, std::move(answer), id);
  }

  void WebApi(const HandedRequest& handed, uint64_t id, int reply_fd) override {
    quarn_runner::Request request;
    std::string stamp;
    Answer refusal;
    if (!ReadModuleRequest(handed, &request, &stamp, &refusal)) {
      SendAnswer(reply_fd, std::move(refusal), id);
      return;
    }
    Identity who;
    if (!Resolve(handed, &who)) {
      SendAnswer(reply_fd, NoIdentity(), id);
      return;
    }
    request.user = who.user;
    request.uid = who.uid;
    request.session_id = who.session_id;
    // The front closes its end once the client is gone: a decode for it
    // then stops.
    request.client_gone_fd = reply_fd;
    // A thumbnail answers 304 from these before anything is decoded.
    request.if_none_match = handed.if_none_match;
    request.if_modified_since = handed.if_modified_since;

    quarn_runner::Outcome outcome;
    std::unique_ptr<QELD::ResponseBody> body;
    std::string error;
    // A whole answer goes to the front as soon as the file manager made it:
    // the client is being sent its file while the module forks its
    // post-action child and switches back.
    const std::string api = request.api;
    // A zip is answered, and its writer started, from inside the file
    // manager (StartZip): the body handed on after it carries nothing.
    bool zip_answered = false;
    auto early = [this, &api, &stamp, id, reply_fd,
                  &zip_answered](std::unique_ptr<QELD::ResponseBody>* made) {
      if (zip_answered) {
        made->reset();
      } else {
        SendBody(api, std::move(*made), id, reply_fd, stamp);
      }
      return true;
    };
    ScopedZipHandoff handoff([&](int root_fd, const harbex::Identity& identity,
                                 const std::vector<harbex::ZipItem>& items,
                                 QELD::ResponseBody* made, Json::Value* data) {
      return StartZip(api, handed.address, handed.head, root_fd, identity,
                      items, *made, id, reply_fd, data, &zip_answered);
    });
    const int64_t started_us = NowMicros();
    bool ran = host_->RunTakingBody(request, &outcome, &body, &error, early);
    CountApiRequest(request, outcome, started_us);
    for (const std::string& line : outcome.log) quarn::LogRelayed(line);
    if (outcome.answered_early) {
      if (outcome.is_error || body != nullptr) {
        quarn::Log() << "the module changed an answer already sent";
      }
      return;
    }
    AnswerOutcome(request, ran, outcome, std::move(body), stamp, id, reply_fd);
  }

  // The headers of a body's answer.
  static Answer BodyAnswer(const std::string& api,
                           const QELD::ResponseBody& body) {
    Answer answer;
    answer.headers.emplace_back("Content-Type", body.content_type.empty()
                                                    ? "application/octet-stream"
                                                    : body.content_type);
    if (!body.filename.empty()) {
      answer.headers.emplace_back(
          "Content-Disposition",
          ContentDisposition(api == "QELD.Quarn.File" ? "attachment" : "inline",
                             body.filename));
    }
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Cache-Control", "private, no-cache");
    return answer;
  }

  // Takes a zip the file manager has checked: claims a slot of the bounds,
  // answers with the read end of a pipe and starts the zip writer on the
  // write end, which tells the front how the stream ended. Called under the
  // identity that checked the paths; the writer keeps it for good.
  int StartZip(const std::string& api, const std::string& address, bool head,
               int root_fd, const harbex::Identity& identity,
               const std::vector<harbex::ZipItem>& items,
               const QELD::ResponseBody& body, uint64_t id, int reply_fd,
               Json::Value* data, bool* answered) {
    UniqueFd held;
    if (config_.zip_slots >= 0) {
      const ZipClaim claim =
          ClaimZipSlot(config_.zip_slots, config_.max_zips,
                       config_.max_zips_per_client, address, &held);
      if (claim == ZipClaim::kFailed) {
        quarn::Log() << "the table of zips in flight cannot be used: "
                     << (errno == ETIMEDOUT
                             ? "another process held it past " +
                                   std::to_string(kZipClaimWaitMs) + " ms"
                             : std::string(strerror(errno)));
        return harbex::kErrorIo;
      }
      if (claim != ZipClaim::kTaken) {
        quarn::Log() << "a zip refused: "
                     << (claim == ZipClaim::kOverTotal
                             ? std::to_string(config_.max_zips) +
                                   " zips are in flight (--max-zips)"
                             : std::to_string(config_.max_zips_per_client) +
                                   " zips are in flight for " + address +
                                   " (--max-zips-per-client)");
        if (quarn_metrics::g_slot != nullptr) {
          quarn_metrics::Add(
              quarn_metrics::g_slot->refused[quarn_metrics::kBoundZips]);
        }
        (*data)["limit"] = "zips";
        return kErrorTooManyZips;
      }
    }
    if (head) {
      // Checked and within the bounds: the header says so, and no writer
      // starts for a body nobody will read (nor reports it cut).
      if (!SendAnswer(reply_fd, BodyAnswer(api, body), id)) {
        return harbex::kErrorIo;
      }
      *answered = true;
      return 0;
    }
    const std::string program = config_.zip_program.empty()
                                    ? harbex::ZipWriterBesideProgram()
                                    : config_.zip_program;
    // Before the answer: once it has gone, a failure can only cut it.
    if (access(program.c_str(), X_OK) != 0) {
      quarn::Log() << "no zip writer at " << program << ": " << strerror(errno);
      return harbex::kErrorIo;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return harbex::kErrorIo;
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    fcntl(write_end.get(), F_SETPIPE_SZ, kStreamPipeBytes);
    Answer answer = BodyAnswer(api, body);
    answer.kind = Answer::Kind::kStream;
    answer.fd = std::move(read_end);
    // The answer goes first: the writer's record of the stream's end must
    // come after it on the reply socket.
    if (!SendAnswer(reply_fd, std::move(answer), id)) return harbex::kErrorIo;
    *answered = true;
    harbex::ZipWriterStart start;
    start.program = program;
    start.root_fd = root_fd;
    start.out_fd = write_end.get();
    start.reply_fd = reply_fd;
    start.id = id;
    start.hold_fd = held.get();
    start.stall_ms = config_.stall_timeout_ms;
    start.to_parent = config_.supervisor != 0;
    std::string error;
    const pid_t writer = harbex::StartZipWriter(start, identity, items, &error);
    if (writer > 0) g_zip_writers.push_back(writer);
    if (writer < 0) {
      quarn::Log() << error;
      write_end.Reset();
      Message end;
      quarn_ipc::EncodeStreamEnd(false, id, &end);
      quarn_ipc::Send(reply_fd, end, Deadline::In(kAnswerSendMs));
    }
    return 0;
  }

  // `stamp`: the source stamp the request's address carries (empty: none).
  // Only an answer made from the file that stamp names may be kept by the
  // browser for good; any other is answered as without one.
  void SendBody(const std::string& api,
                std::unique_ptr<QELD::ResponseBody> body, uint64_t id,
                int reply_fd, const std::string& stamp) {
    Answer answer = BodyAnswer(api, *body);
    const bool picture = body->content_type.compare(0, 6, "image/") == 0;
    if (!stamp.empty() && stamp == body->source_stamp) {
      for (auto& header : answer.headers) {
        if (header.first == "Cache-Control") {
          header.second = quarn_cache::kCacheControlStamped;
        }
      }
    }
    if (!body->etag.empty()) {
      answer.headers.emplace_back("ETag", body->etag);
      answer.headers.emplace_back("Last-Modified",
                                  quarn_http::HttpDate(body->mtime.tv_sec));
    }
    if (body->not_modified) {
      Answer not_modified;
      not_modified.status = 304;
      for (auto& header : answer.headers) {
        if (header.first == "ETag" || header.first == "Last-Modified" ||
            header.first == "Cache-Control") {
          not_modified.headers.push_back(std::move(header));
        }
      }
      SendAnswer(reply_fd, std::move(not_modified), id);
    } else if (!body->produce && body->fd >= 0) {
      SendFile(std::move(answer), *body, id, reply_fd);
    } else if (body->produce && picture) {
      // A thumbnail is small and made whole already: one record.
      std::string data;
      if (!body->produce([&data](const char* bytes, size_t size) {
            data.append(bytes, size);
            return true;
          })) {
        SendAnswer(reply_fd, Error(harbex::kErrorIo), id);
        return;
      }
      answer.body = std::move(data);
      SendAnswer(reply_fd, std::move(answer), id);
    } else if (body->produce) {
      // Only a zip is a long stream, and the zip writer makes it (StartZip):
      // a worker never holds one while a client reads.
      quarn::Log() << "a generated body of " << body->content_type
                   << " that is not a picture is not sent";
      SendAnswer(reply_fd, Error(harbex::kErrorIo), id);
    } else {
      SendAnswer(reply_fd, std::move(answer), id);
    }
  }

  void SendFile(Answer answer, const QELD::ResponseBody& body, uint64_t id,
                int reply_fd) {
    struct stat st;
    if (fstat(body.fd, &st) != 0) {
      SendAnswer(reply_fd, Error(harbex::kErrorIo), id);
      return;
    }
    const long long size = body.size >= 0 ? body.size : st.st_size;
    const struct timespec mtime =
        body.mtime.tv_sec != 0 ? body.mtime : st.st_mtim;
    char etag[96];
    snprintf(etag, sizeof(etag), "\"%jx-%llx-%jx.%lx\"",
             static_cast<uintmax_t>(st.st_ino), size,
             static_cast<uintmax_t>(mtime.tv_sec), mtime.tv_nsec);
    answer.headers.emplace_back("ETag", etag);
    answer.headers.emplace_back("Last-Modified",
                                quarn_http::HttpDate(mtime.tv_sec));
    answer.kind = Answer::Kind::kFile;
    answer.size = size;
    // The front gets its own copy of the descriptor (the kernel's), opened
    // under the user's identity: it needs no right to the path.
    answer.fd = UniqueFd(fcntl(body.fd, F_DUPFD_CLOEXEC, 0));
    if (!answer.fd.valid()) {
      SendAnswer(reply_fd, Error(harbex::kErrorIo), id);
      return;
    }
    SendAnswer(reply_fd, std::move(answer), id);
  }

  const WorkerConfig& config_;
  quarn_runner::Host* host_;
};

}  // namespace

std::string ViewContentType(const std::string& filename,
                            const std::string& download_type) {
  if (download_type != "application/octet-stream" && !download_type.empty()) {
    return download_type;
  }
  // Text the download table leaves untyped, which a browser shows as it is.
  static const char* const kText[] = {
      "md",   "markdown", "log", "ini",  "conf", "cfg", "toml", "yaml", "yml",
      "c",    "h",        "cc",  "cpp",  "hpp",  "py",  "rs",   "go",   "java",
      "js",   "mjs",      "css", "sh",   "sql",  "srt", "vtt",  "tex",  "rst",
      "diff", "patch",    "tsv", "text", "nfo",  "m3u", "cue",  "org"};
  const size_t dot = filename.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = filename.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(tolower(c));
    for (const char* text : kText) {
      if (ext == text) return "text/plain; charset=utf-8";
    }
  }
  return "application/octet-stream";
}

std::string ViewContentSecurityPolicy(const std::string& content_type) {
  // Pictures, sound and video cannot run script, and a PDF needs the
  // browser's viewer, which a sandbox refuses; everything else (HTML, SVG,
  // XML, ...) is sandboxed: no script, no same-origin access to the page.
  const bool inert = content_type == "application/pdf" ||
                     content_type.compare(0, 6, "audio/") == 0 ||
                     content_type.compare(0, 6, "video/") == 0 ||
                     (content_type.compare(0, 6, "image/") == 0 &&
                      content_type.compare(0, 13, "image/svg+xml") != 0);
  return inert ? "frame-ancestors 'self'" : "sandbox; frame-ancestors 'self'";
}

std::string ContentDisposition(const std::string& disposition,
                               const std::string& filename) {
  // The fallback keeps printable ASCII; each other character (a whole
  // UTF-8 sequence) becomes one "_".
  std::string ascii;
  for (size_t i = 0; i < filename.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(filename[i]);
    if (c >= 0x80) {
      while (i + 1 < filename.size() &&
             (static_cast<unsigned char>(filename[i + 1]) & 0xC0) == 0x80) {
        ++i;
      }
      ascii += '_';
    } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      ascii += '_';
    } else {
      ascii += static_cast<char>(c);
    }
  }
  return disposition + "; filename=\"" + ascii + "\"; filename*=UTF-8''" +
         PercentEncodeUtf8(filename);
}

void ReturnFreeMemory() { malloc_trim(0); }

void ServeOne(const WorkerConfig& config, quarn_runner::Host* host,
              const Message& request, int reply_fd, bool* identity_lost) {
  *identity_lost = false;
  RequestServer server(config, host);
  server.Serve(request, reply_fd, identity_lost);
}

int ServeRequests(const WorkerConfig& config, quarn_runner::Host* host,
                  int queue_fd) {
  quarn::SetLogName("webapi-host serve: worker " + std::to_string(getpid()));
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Not restarted: a wait for the queue ends with EINTR and the loop
  // sees the request to retire.
  struct sigaction retire = {};
  retire.sa_handler = OnRetireSignal;
  sigemptyset(&retire.sa_mask);
  sigaction(kWorkerRetireSignal, &retire, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The supervisor reaps every child that comes to it: the module's
  // post-action children go straight to it, with no middle process.
  if (config.supervisor != 0) qeld::GiveForkedChildrenToParent(true);
  for (;;) {
    if (g_stop) return kWorkerStopped;
    if (config.supervisor != 0 && getppid() != config.supervisor) {
      return kWorkerStopped;
    }
    Message request;
    UniqueFd reply_to;
    // A bounded wait, so that a parent that is gone is noticed.
    quarn_ipc::Status status = quarn_ipc::ReceiveCall(
        queue_fd, &request, &reply_to, Deadline::In(1000));
    if (status == quarn_ipc::Status::kTimeout) continue;
    if (status == quarn_ipc::Status::kMalformed) {
      quarn::Log() << "a malformed record on the queue";
      continue;
    }
    if (status != quarn_ipc::Status::kOk) {
      if (status == quarn_ipc::Status::kError && errno == EINTR) continue;
      quarn::Log() << "the queue " << quarn_ipc::StatusName(status);
      return kWorkerQueueGone;
    }
    g_busy = 1;
    if (config.busy_since != nullptr) config.busy_since->store(quarn::NowMs());
    if (quarn_metrics::g_slot != nullptr) quarn_metrics::g_slot->busy.store(1);
    bool identity_lost = false;
    ServeOne(config, host, request, reply_to.get(), &identity_lost);
    reply_to.Reset();
    ReapZipWriters();
    ReturnFreeMemory();
    g_busy = 0;
    if (config.busy_since != nullptr) config.busy_since->store(0);
    if (quarn_metrics::g_slot != nullptr) quarn_metrics::g_slot->busy.store(0);
    if (identity_lost) {
      quarn::Log() << "left under euid " << geteuid() << ", egid " << getegid()
                   << " after a request; replacing it";
      return kWorkerIdentityLost;
    }
    // A change of identity clears the parent-death signal: arm it again.
    if (config.supervisor != 0) prctl(PR_SET_PDEATHSIG, SIGTERM);
  }
}

}  // namespace quarn_worker
