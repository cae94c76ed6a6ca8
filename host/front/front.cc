#include "host/front/front.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <iostream>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/base/clock.h"
#include "host/front/page_assets.h"
#include "host/front/protocol.h"
#include "host/http/access_log.h"
#include "host/http/compress.h"
#include "host/http/rules.h"
#include "host/http/status.h"
#include "host/ipc/message.h"
#include "host/login/login_process.h"
#include "host/login/session_table.h"
#include "host/metrics/metrics.h"

namespace quarn_front {
namespace {

using quarn_host::kPageAssetCount;
using quarn_host::kPageAssets;
using quarn_host::kTokenPagePath;
using quarn_host::PageAsset;
using quarn_ipc::Deadline;
using quarn_ipc::Message;

// The host's code for a request it cannot read (as for a missing "api").
constexpr int kHostErrorBadRequest = 103;
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr int kTickMs = 250;
// Answers are compressed as they go, in the event loop: fast over small.
constexpr int kAnswerGzipLevel = 1;
// The page's own files: script and style only from the page's files
// (none inline), pictures also from the blobs "Call an API" shows, files
// viewed in a frame of the page's own, and the page framed by no one.
constexpr char kPagePolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' blob:; media-src 'self'; frame-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";
// Every other answer (envelopes, listings, thumbnails, downloads) unless
// the worker set one (a viewed file).
constexpr char kAnswerPolicy[] =
    "default-src 'none'; sandbox; frame-ancestors 'none'";
// Read from a stream's pipe at most this much at a time.
constexpr size_t kStreamBlock = 64 * 1024;
// Beside the header, the connection's memory holds the parsed fields and
// the answer's header.
constexpr size_t kPoolSlack = 24 * 1024;
// The HTTP library's own messages: at most this many lines a window.
constexpr int kLibraryLines = 10;
constexpr int64_t kLibraryLogWindowMs = 60 * 1000;
// What a connection holds of a file under TLS, on top.
constexpr size_t kTlsSendBuffer = 256 * 1024;

using quarn::NowMs;

int64_t NowMicros() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string ErrorEnvelope(int code, const Json::Value& data = Json::Value()) {
  Json::Value out(Json::objectValue);
  out["success"] = false;
  out["error"]["code"] = code;
  out["error"]["data"] = data;
  return JsonText(out);
}

// What an epoll event is about.
struct Watch {
  enum Kind {
    kDaemon,
    kQueue,
    kStop,
    kReply,
    kPipe,
    kClient,
    kControl,
    kAccept
  };
  Kind kind;
  struct Request* request;
  struct Connection* connection = nullptr;
};

// Follows a request's header as it arrives, from bytes peeked before the
// library reads them, so that a header over a bound gets the front's own
// answer even where it would overflow the library's buffer first (which
// answers with a page of its own).
struct HeaderWatch {
  bool active = true;  // false once the header ended (or was refused)
  size_t bytes = 0;
  size_t line = 0;  // of the line being read, without its CR
  bool first_line = true;
};

class Front;

// One client connection, from its accept to its close.
struct Connection {
  Front* front = nullptr;
  int fd = -1;
  std::list<Connection*>::iterator position;
  int64_t waiting_since_ms = 0;  // for a header, since the accept or the
                                 // end of the last answer
  bool first = true;             // no request served on it yet
  bool in_request = false;       // a whole header arrived; not answered yet
  size_t uri_size = 0;           // of the request being read
  std::string uri;               // its target, for the access log
  bool cut = false;              // shut down by the front
  // While an answer is sent: what the client had acknowledged at the last
  // check of its rate, and when the next check is due.
  bool sending = false;
  uint64_t acked_at_check = 0;
  int64_t next_check_ms = 0;
  struct Request* request = nullptr;
  HeaderWatch header;
  Watch watch{Watch::kClient, nullptr, this};
  int entry = -1;  // in the shared connection counts
};

// One request, from its whole header to the end of its answer.
struct Request {
  enum class State { kReading, kQueued, kAtWorker, kAnswered };
  explicit Request(Connection* c, MHD_Connection* m)
      : connection(c),
        mhd(m),
        reply_watch{Watch::kReply, this},
        pipe_watch{Watch::kPipe, this},
        started_us(NowMicros()),
        started_at(time(nullptr)) {}
  ~Request() {
    if (post != nullptr) MHD_destroy_post_processor(post);
  }

  Connection* connection;
  MHD_Connection* mhd;
  State state = State::kReading;
  bool deferred = false;  // its header is checked at the library's next call
  bool head = false;      // a HEAD: the answer's header without its body
  HandedRequest handed;
  MHD_PostProcessor* post = nullptr;
  size_t body_bytes = 0;
  const char* refused = nullptr;  // a bound the body broke
  // The hand-off.
  uint64_t id = 0;
  UniqueFd reply;
  int64_t deadline_ms = 0;
  bool suspended = false;
  bool have_answer = false;
  Answer answer;
  int failure_status = 0;  // the front's own answer instead of a worker's
  int failure_code = 0;
  // A stream: -1 until the worker says how it ended, then 0 or 1.
  int stream_end = -1;
  bool pipe_eof = false;
  bool pipe_watched = false;
  Watch reply_watch;
  Watch pipe_watch;
  // For the access log.
  int64_t started_us;
  time_t started_at;
  std::string method, version;
  int status = 0;
  int code = 0;               // the envelope's, when an error
  long long body_size = 0;    // of the answer's body; a stream's as it goes
  bool health = false;        // /healthz's probe
  bool page = false;          // one of the page's files
  long long file_offset = 0;  // under TLS, where the file's answer starts
};

// A buffer answer whose size the access log counts.
MHD_Response* BufferResponse(Request* request, size_t size, void* data,
                             MHD_ResponseMemoryMode mode) {
  request->body_size = static_cast<long long>(size);
  return MHD_create_response_from_buffer(size, data, mode);
}

class Front {
 public:
  Front(const FrontConfig& config, int queue_fd)
      : config_(config), queue_fd_(queue_fd), token_(config.token) {}
  ~Front() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
  }

  bool Start(int listen_fd, int stop_fd);
  void Run(int stop_grace_ms);

 private:
  // The library's callbacks.
  static void Log(void* cls, const char* format, va_list args);
  static void* UriLog(void* cls, const char* uri, MHD_Connection* mhd);
  static void Notify(void* cls, MHD_Connection* mhd, void** socket_context,
                     MHD_ConnectionNotificationCode code);
  static void Completed(void* cls, MHD_Connection* mhd, void** request_context,
                        MHD_RequestTerminationCode code);
  static MHD_Result Access(void* cls, MHD_Connection* mhd, const char* url,
                           const char* method, const char* version,
                           const char* upload_data, size_t* upload_data_size,
                           void** request_context);
  static MHD_Result PostField(void* cls, MHD_ValueKind kind, const char* key,
                              const char* filename, const char* content_type,
                              const char* transfer_encoding, const char* data,
                              uint64_t offset, size_t size);
  static ssize_t ReadStream(void* cls, uint64_t position, char* buffer,
                            size_t max);
  static ssize_t ReadFile(void* cls, uint64_t position, char* buffer,
                          size_t max);

  static Connection* ConnectionOf(MHD_Connection* mhd) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Connection*>(info->socket_context)
                           : nullptr;
  }

  MHD_Result Begin(Request* request, const char* url, const char* method);
  MHD_Result Refuse(Request* request, int status, int code, const char* limit,
                    const char* allow = nullptr);
  MHD_Response* BytesResponse(Request* request, const std::string& body,
                              const std::string& type);
  MHD_Result RefuseWithPage(Request* request);
  MHD_Result ServePage(Request* request, const PageAsset& asset,
                       int status = 200);
  // Who the request acts for: the first secret it offers that the session
  // table holds. False when none.
  bool Identify(Request* request, const Credentials& offered);
  MHD_Result BeginSignIn(Request* request, bool post, bool sign_out);
  MHD_Result AnswerSession(Request* request);
  void SendToLogin(Request* request);
  MHD_Result Respond(Request* request);
  void LogAccess(Request* request, MHD_Connection* mhd);
  MHD_Result RespondFile(Request* request, MHD_Response** response,
                         int* status);
  MHD_Result Queue(Request* request, int status, MHD_Response* response,
                   const Answer* answer);
  void Hand(Request* request);
  void FlushQueue();
  void OnReply(Request* request);
  void Fail(Request* request, int code);
  void Suspend(Request* request);
  void Resume(Request* request);
  void WatchFd(int fd, uint32_t events, Watch* watch, bool add);
  void Tick();
  void Cut(Connection* connection);
  void PeekHeader(Connection* connection);
  void WatchHeader(Connection* connection, bool on);
  void OnControl();
  void Accept();
  // Watches the listening socket while this front holds no more than the
  // fewest any front holds (plus one), so that connections spread evenly.
  void UpdateAccepting();
  const char* CookieName() const {
    return config_.tls.empty() ? "token" : kSecureCookieName;
  }

  const FrontConfig& config_;
  const int queue_fd_;
  std::string token_;  // the config's, until a reload replaces it
  MHD_Daemon* daemon_ = nullptr;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  Watch daemon_watch_{Watch::kDaemon, nullptr};
  Watch queue_watch_{Watch::kQueue, nullptr};
  Watch stop_watch_{Watch::kStop, nullptr};
  Watch control_watch_{Watch::kControl, nullptr};
  Watch accept_watch_{Watch::kAccept, nullptr};
  // The listening socket, which this front accepts from itself (every
  // front reads it, and each takes only its share), and the counts.
  int listen_fd_ = -1;
  bool accepting_ = false;
  ConnectionCounts* counts_ = nullptr;
  int slot_ = 0;
  int pending_entry_ = -1;  // of the connection being handed to the library
  std::list<Connection*> connections_;
  std::set<Request*> at_worker_;  // queued or handed, for their deadline
  std::deque<Request*> pending_;  // waiting for room on the queue
  std::vector<std::string> packed_assets_;  // the page's files, gzipped
  bool queue_watched_for_out_ = false;
  bool stopping_ = false;
  uint64_t next_id_ = 1;
  std::string peeked_;             // PeekHeader's buffer
  long access_lines_dropped_ = 0;  // the log's pipe was full
  // The library's messages in the current window.
  int64_t log_window_start_ms_ = 0;
  int log_lines_ = 0;
  long log_dropped_ = 0;
};

void Front::Log(void* cls, const char* format, va_list args) {
  // One line per malformed request or failed handshake: a client can make
  // many, so at most kLibraryLines in each window, then a count.
  Front* front = static_cast<Front*>(cls);
  const int64_t now = NowMs();
  if (now - front->log_window_start_ms_ >= kLibraryLogWindowMs) {
    if (front->log_dropped_ != 0) {
      std::cerr << "webapi-host serve: front: " << front->log_dropped_
                << " more messages of the HTTP library left out\n";
    }
    front->log_window_start_ms_ = now;
    front->log_lines_ = 0;
    front->log_dropped_ = 0;
  }
  if (front->log_lines_ >= kLibraryLines) {
    ++front->log_dropped_;
    return;
  }
  ++front->log_lines_;
  char line[512];
  vsnprintf(line, sizeof(line), format, args);
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::cerr << "webapi-host serve: front: " << text << "\n";
}

void* Front::UriLog(void*, const char* uri, MHD_Connection* mhd) {
  if (Connection* connection = ConnectionOf(mhd)) {
    connection->uri_size = strlen(uri);
    connection->uri = uri;
  }
  return nullptr;
}

void Front::Notify(void* cls, MHD_Connection* mhd, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  Front* front = static_cast<Front*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* connection = new Connection;
    connection->front = front;
    connection->fd = info != nullptr ? info->connect_fd : -1;
    connection->waiting_since_ms = NowMs();
    front->connections_.push_front(connection);
    if (quarn_metrics::g_slot != nullptr) {
      quarn_metrics::g_slot->connections_open.fetch_add(1);
    }
    connection->position = front->connections_.begin();
    *socket_context = connection;
    connection->entry = front->pending_entry_;
    front->pending_entry_ = -1;
    // Under TLS the socket carries records, not the header: the library
    // alone reads it (its memory pool holds the largest header allowed).
    if (connection->fd >= 0 && front->config_.tls.empty()) {
      front->WatchFd(connection->fd, EPOLLIN, &connection->watch, true);
      front->PeekHeader(connection);  // the library reads it next
    }
    return;
  }
  auto* connection = static_cast<Connection*>(*socket_context);
  if (connection == nullptr) return;
  if (connection->fd >= 0) {
    epoll_ctl(front->epoll_fd_, EPOLL_CTL_DEL, connection->fd, nullptr);
  }
  front->connections_.erase(connection->position);
  if (quarn_metrics::g_slot != nullptr) {
    quarn_metrics::g_slot->connections_open.fetch_sub(1);
  }
  if (connection->entry >= 0) {
    front->counts_->Give(front->slot_, connection->entry);
  }
  delete connection;
  *socket_context = nullptr;
  front->UpdateAccepting();
}

void Front::Completed(void* cls, MHD_Connection* mhd, void** request_context,
                      MHD_RequestTerminationCode) {
  Front* front = static_cast<Front*>(cls);
  auto* request = static_cast<Request*>(*request_context);
  if (request == nullptr) return;
  *request_context = nullptr;
  Connection* connection = ConnectionOf(mhd);
  if (front->config_.access_log_fd >= 0) front->LogAccess(request, mhd);
  if (quarn_metrics::Slot* slot = quarn_metrics::g_slot) {
    const int route = quarn_metrics::RouteOf(
        connection != nullptr ? connection->uri : "", request->page);
    quarn_metrics::Add(
        slot->requests[route][quarn_metrics::StatusIndex(request->status)]);
    slot->duration[route].Observe(NowMicros() - request->started_us);
    if (!request->head && request->body_size > 0) {
      quarn_metrics::Add(slot->sent_bytes[route],
                         static_cast<uint64_t>(request->body_size));
    }
  }
  if (connection != nullptr) {
    connection->in_request = false;
    connection->sending = false;
    connection->first = false;
    connection->request = nullptr;
    connection->waiting_since_ms = NowMs();
    connection->header = HeaderWatch();
    if (!connection->cut) {
      front->WatchHeader(connection, true);
      front->PeekHeader(connection);
    }
  }
  front->at_worker_.erase(request);
  for (auto it = front->pending_.begin(); it != front->pending_.end(); ++it) {
    if (*it == request) {
      front->pending_.erase(it);
      break;
    }
  }
  delete request;  // closes the reply socket and the pipe, so the worker
                   // sees the client gone
}

MHD_Result Front::Access(void* cls, MHD_Connection* mhd, const char* url,
                         const char* method, const char* version,
                         const char* upload_data, size_t* upload_data_size,
                         void** request_context) {
  Front* front = static_cast<Front*>(cls);
  auto* request = static_cast<Request*>(*request_context);
  if (request == nullptr) {
    Connection* connection = ConnectionOf(mhd);
    if (connection == nullptr) return MHD_NO;
    request = new Request(connection, mhd);
    *request_context = request;
    request->method = method;
    request->version = version != nullptr ? version : "";
    connection->in_request = true;
    connection->request = request;
    front->WatchHeader(connection, false);
    request->head = strcmp(method, "HEAD") == 0;
    // Framed twice, a request could be read one way here and another by a
    // proxy in front: refused, and the connection closed, so nothing after
    // it is read as a request of its own.
    if (MHD_lookup_connection_value(mhd, MHD_HEADER_KIND,
                                    "Transfer-Encoding") != nullptr &&
        MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Content-Length") !=
            nullptr) {
      return front->Refuse(request, 400, kHostErrorBadRequest, "framing");
    }
    // An answer queued now would be "early" to the library, which then
    // closes the connection; without a body, wait for its next call.
    if (strcmp(method, "POST") != 0) {
      request->deferred = true;
      return MHD_YES;
    }
    return front->Begin(request, url, method);
  }
  if (request->deferred) {
    if (*upload_data_size != 0) {  // a body nobody reads, within the bound
      request->body_bytes += *upload_data_size;
      *upload_data_size = 0;
      return request->body_bytes > front->config_.limits.max_body ? MHD_NO
                                                                  : MHD_YES;
    }
    request->deferred = false;
    return front->Begin(request, url, method);
  }
  if (request->state != Request::State::kReading) {
    // Called again once resumed: the answer (or the front's own) is in.
    return request->have_answer || request->failure_status != 0
               ? front->Respond(request)
               : MHD_YES;
  }
  if (*upload_data_size != 0) {
    request->body_bytes += *upload_data_size;
    // An endless or oversized body is never read to its end: the
    // connection goes.
    if (request->body_bytes > front->config_.limits.max_body) return MHD_NO;
    if (request->post != nullptr && request->refused == nullptr &&
        MHD_post_process(request->post, upload_data, *upload_data_size) !=
            MHD_YES &&
        request->refused == nullptr) {
      request->refused = "form";
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (request->refused != nullptr) {
    // Too many fields, or a form the library could not read.
    return strcmp(request->refused, "parameters") == 0
               ? front->Refuse(request, 413, kFrontErrorTooLarge, "parameters")
               : front->Refuse(request, StatusOfCode(kHostErrorBadRequest),
                               kHostErrorBadRequest, nullptr);
  }
  front->Hand(request);
  return MHD_YES;
}

// Counts header fields and finds one longer than a line may be.
struct HeaderScan {
  size_t max_line;
  size_t count = 0;
  bool long_line = false;
};

MHD_Result ScanHeader(void* cls, MHD_ValueKind, const char*, size_t key_size,
                      const char*, size_t value_size) {
  auto* scan = static_cast<HeaderScan*>(cls);
  ++scan->count;
  if (key_size + 2 + value_size > scan->max_line) scan->long_line = true;
  return MHD_YES;
}

MHD_Result CollectArgument(void* cls, MHD_ValueKind, const char* key,
                           size_t key_size, const char* value,
                           size_t value_size) {
  auto* params = static_cast<Pairs*>(cls);
  std::string name(key, key_size);
  if (name == "token") return MHD_YES;
  params->emplace_back(std::move(name), value != nullptr
                                            ? std::string(value, value_size)
                                            : std::string());
  return MHD_YES;
}

MHD_Result Front::Begin(Request* request, const char* url, const char* method) {
  const FrontLimits& limits = config_.limits;
  MHD_Connection* mhd = request->mhd;
  // Bounds first: the library has held the header within its pool, these
  // give each bound its own answer.
  if (request->connection->uri_size + strlen(method) + 10 >
      limits.max_header_line) {
    return Refuse(request, 414, kFrontErrorTooLarge, "request_line");
  }
  HeaderScan scan{limits.max_header_line};
  MHD_get_connection_values_n(mhd, MHD_HEADER_KIND, ScanHeader, &scan);
  const MHD_ConnectionInfo* size =
      MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (scan.long_line) {
    return Refuse(request, 431, kFrontErrorTooLarge, "header_line");
  }
  if (scan.count > limits.max_params ||
      (size != nullptr && size->header_size > limits.max_header_bytes)) {
    return Refuse(request, 431, kFrontErrorTooLarge, "header");
  }
  MHD_get_connection_values_n(mhd, MHD_GET_ARGUMENT_KIND, CollectArgument,
                              &request->handed.params);
  if (request->handed.params.size() > limits.max_params) {
    return Refuse(request, 414, kFrontErrorTooLarge, "parameters");
  }

  // The token before anything else, on every route.
  Credentials offered;
  offered.query_token =
      MHD_lookup_connection_value(mhd, MHD_GET_ARGUMENT_KIND, "token");
  offered.authorization =
      MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Authorization");
  offered.cookie = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Cookie");
  offered.sec_fetch_site =
      MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Sec-Fetch-Site");
  offered.cookie_name = CookieName();
  const bool get = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
  const bool post = strcmp(method, "POST") == 0;
  const std::string path = url;
  if (get && path == "/healthz") {
    // Without the token: a probe through a worker, with a deadline of its
    // own, answers whether requests are served; nothing else is read.
    request->health = true;
    request->handed = HandedRequest();
    request->handed.route = HandedRequest::Route::kHealth;
    Hand(request);
    request->deadline_ms = NowMs() + config_.limits.health_timeout_ms;
    return MHD_YES;
  }
  // Signing in needs no credential (and may replace one).
  if (config_.sign_in && path == "/login") {
    return BeginSignIn(request, post, false);
  }
  const bool known = config_.sessions != nullptr
                         ? Identify(request, offered)
                         : CarriesToken(offered, token_);
  if (!known) {
    if (config_.sign_in && get) {
      // The sign-in form, and the files it needs.
      for (size_t i = 0; i < kPageAssetCount; ++i) {
        const PageAsset& asset = kPageAssets[i];
        if (path == "/" && strcmp(asset.path, "/login.html") == 0) {
          return ServePage(request, asset, 401);
        }
        if (path == asset.path && (strcmp(asset.path, "/login.js") == 0 ||
                                   strcmp(asset.path, "/login.css") == 0 ||
                                   strcmp(asset.path, "/favicon.svg") == 0)) {
          return ServePage(request, asset);
        }
      }
    }
    // A person at the page's address without the token is told how to
    // get in; everything else gets the envelope.
    if (get && path == "/") return RefuseWithPage(request);
    return Refuse(request, StatusOfCode(kFrontErrorNoToken), kFrontErrorNoToken,
                  nullptr);
  }
  if (config_.sign_in && path == "/logout") {
    return BeginSignIn(request, post, true);
  }
  if (path == "/session" && get) return AnswerSession(request);
  if (get) {
    for (size_t i = 0; i < kPageAssetCount; ++i) {
      if (path == kPageAssets[i].path)
        return ServePage(request, kPageAssets[i]);
    }
  }
  const bool webapi = path == "/webapi";
  const bool search = path == "/search";
  if (!webapi && !search && path != "/list" && path != "/view") {
    return Refuse(request, StatusOfCode(kFrontErrorNoRoute), kFrontErrorNoRoute,
                  nullptr);
  }
  if (!get && !(post && webapi)) {
    return Refuse(request, StatusOfCode(kFrontErrorMethod), kFrontErrorMethod,
                  nullptr, webapi ? "GET, HEAD, POST" : "GET, HEAD");
  }
  request->handed.route = webapi            ? HandedRequest::Route::kWebApi
                          : path == "/list" ? HandedRequest::Route::kList
                          : search          ? HandedRequest::Route::kSearch
                                            : HandedRequest::Route::kView;
  if (const char* tag =
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "If-None-Match")) {
    request->handed.if_none_match = tag;
  }
  if (const char* since = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND,
                                                      "If-Modified-Since")) {
    request->handed.if_modified_since = since;
  }
  if (post) {
    const char* length =
        MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Content-Length");
    if (length != nullptr && strtoull(length, nullptr, 10) > limits.max_body) {
      return Refuse(request, 413, kFrontErrorTooLarge, "body");
    }
    // Other bodies are read (within the bound) and not used.
    request->post =
        MHD_create_post_processor(mhd, 16 * 1024, PostField, request);
    return MHD_YES;
  }
  Hand(request);
  return MHD_YES;
}

MHD_Result Front::PostField(void* cls, MHD_ValueKind, const char* key,
                            const char*, const char*, const char*,
                            const char* data, uint64_t offset, size_t size) {
  auto* request = static_cast<Request*>(cls);
  Pairs& params = request->handed.params;
  std::string name = key != nullptr ? key : "";
  // A long value comes in pieces.
  if (offset != 0 && !params.empty() && params.back().first == name) {
    params.back().second.append(data, size);
    return MHD_YES;
  }
  if (params.size() >= request->connection->front->config_.limits.max_params) {
    request->refused = "parameters";
    return MHD_NO;
  }
  // The token counts only in the query or the header, checked before the
  // body is read; a form field of that name is dropped, as in the query.
  if (name == "token") return MHD_YES;
  params.emplace_back(std::move(name), std::string(data, size));
  return MHD_YES;
}

MHD_Result Front::Refuse(Request* request, int status, int code,
                         const char* limit, const char* allow) {
  request->code = code;
  if (quarn_metrics::g_slot != nullptr && code == kFrontErrorTooLarge) {
    quarn_metrics::Add(
        quarn_metrics::g_slot->refused[quarn_metrics::BoundOfLimit(limit)]);
  }
  if (request->health) {
    // Nothing about why: the prober needs the status alone.
    static char kDown[] = "unavailable\n";
    MHD_Response* response = BufferResponse(request, sizeof(kDown) - 1, kDown,
                                            MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type",
                            "text/plain; charset=utf-8");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    return Queue(request, 503, response, nullptr);
  }
  Json::Value data;
  if (limit != nullptr) data["limit"] = limit;
  MHD_Response* response =
      BytesResponse(request, ErrorEnvelope(code, data), kJsonType);
  if (response == nullptr) return MHD_NO;
  if (status == 401)
    MHD_add_response_header(response, "WWW-Authenticate", "Bearer");
  if (allow != nullptr) MHD_add_response_header(response, "Allow", allow);
  // Whatever else the client sent is not read; a refusal decided from the
  // header alone leaves the connection as it was.
  const bool header_only = code == kFrontErrorNoToken ||
                           code == kFrontErrorNoRoute ||
                           code == kFrontErrorMethod;
  if (!header_only || request->body_bytes != 0) {
    MHD_add_response_header(response, "Connection", "close");
  }
  return Queue(request, status, response, nullptr);
}

MHD_Response* Front::BytesResponse(Request* request, const std::string& body,
                                   const std::string& type) {
  MHD_Response* response = nullptr;
  const bool varies =
      body.size() >= kMinCompressedBody && CompressibleType(type);
  std::string packed;
  if (varies &&
      AcceptsGzip(MHD_lookup_connection_value(request->mhd, MHD_HEADER_KIND,
                                              "Accept-Encoding")) &&
      Gzip(body, kAnswerGzipLevel, &packed) && packed.size() < body.size()) {
    response = BufferResponse(request, packed.size(), &packed[0],
                              MHD_RESPMEM_MUST_COPY);
    if (response != nullptr) {
      MHD_add_response_header(response, "Content-Encoding", "gzip");
    }
  } else {
    response =
        BufferResponse(request, body.size(), const_cast<char*>(body.data()),
                       MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return nullptr;
  MHD_add_response_header(response, "Content-Type", type.c_str());
  if (varies) MHD_add_response_header(response, "Vary", "Accept-Encoding");
  return response;
}

MHD_Result Front::RefuseWithPage(Request* request) {
  const PageAsset* page = nullptr;
  for (size_t i = 0; i < kPageAssetCount; ++i) {
    if (strcmp(kPageAssets[i].path, kTokenPagePath) == 0)
      page = &kPageAssets[i];
  }
  if (page == nullptr) return Refuse(request, 401, kFrontErrorNoToken, nullptr);
  MHD_Response* response = BufferResponse(
      request, page->size, const_cast<unsigned char*>(page->data),
      MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", page->content_type);
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "WWW-Authenticate", "Bearer");
  // Its one style sheet is inline: without the token nothing else loads.
  MHD_add_response_header(
      response, "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  if (request->body_bytes != 0) {
    MHD_add_response_header(response, "Connection", "close");
  }
  return Queue(request, 401, response, nullptr);
}

MHD_Result Front::ServePage(Request* request, const PageAsset& asset,
                            int status) {
  request->page = true;
  // The page's files are compressed once, at their first request.
  const size_t index = static_cast<size_t>(&asset - kPageAssets);
  if (packed_assets_.size() != kPageAssetCount) {
    packed_assets_.assign(kPageAssetCount, std::string());
  }
  std::string& packed = packed_assets_[index];
  const bool varies =
      asset.size >= kMinCompressedBody && CompressibleType(asset.content_type);
  if (varies && packed.empty() &&
      !Gzip(std::string(reinterpret_cast<const char*>(asset.data), asset.size),
            9, &packed)) {
    packed.clear();
  }
  MHD_Response* response;
  if (varies && !packed.empty() &&
      AcceptsGzip(MHD_lookup_connection_value(request->mhd, MHD_HEADER_KIND,
                                              "Accept-Encoding"))) {
    response = BufferResponse(request, packed.size(), &packed[0],
                              MHD_RESPMEM_PERSISTENT);
    if (response != nullptr) {
      MHD_add_response_header(response, "Content-Encoding", "gzip");
    }
  } else {
    response = BufferResponse(request, asset.size,
                              const_cast<unsigned char*>(asset.data),
                              MHD_RESPMEM_PERSISTENT);
  }
  if (response == nullptr) return MHD_NO;
  if (varies) MHD_add_response_header(response, "Vary", "Accept-Encoding");
  MHD_add_response_header(response, "Content-Type", asset.content_type);
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "Content-Security-Policy", kPagePolicy);
  const char* query_token =
      MHD_lookup_connection_value(request->mhd, MHD_GET_ARGUMENT_KIND, "token");
  if (query_token != nullptr && (config_.sessions == nullptr ||
                                 request->handed.credential == query_token)) {
    // Lets plain links and <img> tags carry the token without spelling it.
    const std::string& token =
        config_.sessions != nullptr ? request->handed.credential : token_;
    const std::string cookie = std::string(CookieName()) + "=" + token +
                               "; Path=/; HttpOnly; SameSite=Strict" +
                               (config_.tls.empty() ? "" : "; Secure");
    MHD_add_response_header(response, "Set-Cookie", cookie.c_str());
  }
  return Queue(request, status, response, nullptr);
}

bool Front::Identify(Request* request, const Credentials& offered) {
  const std::vector<std::string> secrets = OfferedSecrets(
      offered, quarn_login::SessionCookieName(!config_.tls.empty()));
  for (const std::string& secret : secrets) {
    quarn_login::Entry entry;
    if (!config_.sessions->Find(secret, config_.session_idle_ms, &entry)) {
      continue;
    }
    config_.sessions->Touch(entry.slot);
    request->handed.credential = secret;
    request->handed.slot = static_cast<long long>(entry.slot);
    return true;
  }
  return false;
}

namespace {

// A sign-in or sign-out form counts only from the page itself: browsers
// mark their own requests (Sec-Fetch-Site) and send Origin with every
// cross-site POST, so another site's form is told apart; a client that is
// no browser sends neither and forges nothing.
bool FromThePage(MHD_Connection* mhd) {
  const char* site =
      MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Sec-Fetch-Site");
  if (site != nullptr) return strcmp(site, "same-origin") == 0;
  const char* origin =
      MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Origin");
  if (origin == nullptr) return true;
  const char* host = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Host");
  if (host == nullptr) return false;
  return origin == std::string("http://") + host ||
         origin == std::string("https://") + host;
}

std::string ClientAddress(MHD_Connection* mhd) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "unknown";
  char text[INET6_ADDRSTRLEN] = "unknown";
  const struct sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET,
              &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr,
              text, sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6,
              &reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr,
              text, sizeof(text));
  }
  return text;
}

}  // namespace

MHD_Result Front::BeginSignIn(Request* request, bool post, bool sign_out) {
  if (!post) {
    return Refuse(request, StatusOfCode(kFrontErrorMethod), kFrontErrorMethod,
                  nullptr, "POST");
  }
  if (!FromThePage(request->mhd)) {
    Json::Value data;
    data["reason"] = "cross-site";
    MHD_Response* response = BytesResponse(
        request, ErrorEnvelope(kFrontErrorNoToken, data), kJsonType);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Connection", "close");
    return Queue(request, 403, response, nullptr);
  }
  request->handed.route =
      sign_out ? HandedRequest::Route::kSignOut : HandedRequest::Route::kSignIn;
  request->handed.address = ClientAddress(request->mhd);
  // The form's fields only: a password never comes in an address.
  request->handed.params.clear();
  if (!sign_out) {
    request->handed.credential.clear();
    request->handed.slot = -1;
  }
  const char* length = MHD_lookup_connection_value(
      request->mhd, MHD_HEADER_KIND, "Content-Length");
  if (length != nullptr &&
      strtoull(length, nullptr, 10) > config_.limits.max_body) {
    return Refuse(request, 413, kFrontErrorTooLarge, "body");
  }
  request->post =
      MHD_create_post_processor(request->mhd, 16 * 1024, PostField, request);
  if (request->post == nullptr) {
    // Not a form (no or another content type): nothing to sign in with.
    if (sign_out) {
      Hand(request);
      return MHD_YES;
    }
    return Refuse(request, 400, kHostErrorBadRequest, nullptr);
  }
  return MHD_YES;
}

MHD_Result Front::AnswerSession(Request* request) {
  quarn_login::Entry entry;
  Json::Value data(Json::objectValue);
  if (config_.sessions->FindAt(static_cast<size_t>(request->handed.slot),
                               request->handed.credential, INT64_MAX, &entry)) {
    data["user"] = entry.user;
    data["session"] = !entry.token;
  }
  data["sign_in"] = config_.sign_in;
  Json::Value out(Json::objectValue);
  out["success"] = true;
  out["data"] = data;
  MHD_Response* response = BytesResponse(request, JsonText(out), kJsonType);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Cache-Control", "no-store");
  return Queue(request, 200, response, nullptr);
}

MHD_Result Front::Queue(Request* request, int status, MHD_Response* response,
                        const Answer* answer) {
  if (answer != nullptr) {
    for (const auto& header : answer->headers) {
      MHD_add_response_header(response, header.first.c_str(),
                              header.second.c_str());
    }
  }
  // Every answer: nothing is sniffed into a type that could run, the
  // address (which may hold the token) is never sent on as a referrer,
  // and what set no policy of its own runs nothing and is framed nowhere.
  if (MHD_get_response_header(response, "X-Content-Type-Options") == nullptr) {
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  }
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  if (MHD_get_response_header(response, "Content-Security-Policy") == nullptr) {
    MHD_add_response_header(response, "Content-Security-Policy", kAnswerPolicy);
  }
  request->state = Request::State::kAnswered;
  MHD_Result queued = MHD_queue_response(request->mhd, status, response);
  MHD_destroy_response(response);
  Connection* connection = request->connection;
  request->status = status;
  if (queued == MHD_YES) {
    connection->sending = true;
    struct tcp_info info;
    socklen_t length = sizeof(info);
    connection->acked_at_check =
        getsockopt(connection->fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0
            ? info.tcpi_bytes_acked
            : 0;
    connection->next_check_ms = NowMs() + config_.limits.min_rate_window_ms;
  }
  return queued;
}

void Front::Hand(Request* request) {
  request->state = Request::State::kQueued;
  request->id = next_id_++;
  request->deadline_ms = NowMs() + config_.limits.worker_timeout_ms;
  at_worker_.insert(request);
  if (request->handed.route == HandedRequest::Route::kSignIn ||
      request->handed.route == HandedRequest::Route::kSignOut) {
    SendToLogin(request);
    return;
  }
  pending_.push_back(request);
  Suspend(request);
  FlushQueue();
}

void Front::SendToLogin(Request* request) {
  Suspend(request);
  Message message;
  UniqueFd mine, theirs;
  bool encoded = EncodeRequest(request->handed, request->id, &message);
  // The password leaves the front's memory with the record.
  for (auto& param : request->handed.params) {
    explicit_bzero(&param.second[0], param.second.size());
  }
  request->handed.params.clear();
  if (!encoded || config_.login_fd < 0 ||
      !quarn_ipc::MakeSocketPair(&mine, &theirs)) {
    explicit_bzero(&message.body[0], message.body.size());
    Fail(request, kFrontErrorNoWorker);
    return;
  }
  message.fds.push_back(std::move(theirs));
  quarn_ipc::Status status =
      quarn_ipc::Send(config_.login_fd, message, Deadline::In(0));
  explicit_bzero(&message.body[0], message.body.size());
  if (status != quarn_ipc::Status::kOk) {
    Fail(request, kFrontErrorNoWorker);
    return;
  }
  request->state = Request::State::kAtWorker;
  request->reply = std::move(mine);
  WatchFd(request->reply.get(), EPOLLIN, &request->reply_watch, true);
}

void Front::FlushQueue() {
  while (!pending_.empty()) {
    Request* request = pending_.front();
    Message message;
    UniqueFd mine, theirs;
    if (!EncodeRequest(request->handed, request->id, &message) ||
        !quarn_ipc::MakeSocketPair(&mine, &theirs)) {
      pending_.pop_front();
      Fail(request, kFrontErrorNoWorker);
      continue;
    }
    message.fds.push_back(std::move(theirs));
    quarn_ipc::Status status =
        quarn_ipc::Send(queue_fd_, message, Deadline::In(0));
    if (status == quarn_ipc::Status::kTimeout) break;  // the queue is full
    pending_.pop_front();
    if (status != quarn_ipc::Status::kOk) {
      Fail(request, kFrontErrorNoWorker);
      continue;
    }
    request->state = Request::State::kAtWorker;
    request->reply = std::move(mine);
    WatchFd(request->reply.get(), EPOLLIN, &request->reply_watch, true);
  }
  const bool want_out = !pending_.empty();
  if (want_out != queue_watched_for_out_) {
    queue_watched_for_out_ = want_out;
    WatchFd(queue_fd_, want_out ? static_cast<uint32_t>(EPOLLOUT) : 0u,
            &queue_watch_, false);
  }
}

void Front::OnReply(Request* request) {
  Message message;
  quarn_ipc::Status status =
      quarn_ipc::Receive(request->reply.get(), &message, Deadline::In(0));
  if (status == quarn_ipc::Status::kTimeout) return;
  // The first record is the answer; for a stream, the next one its end
  // (which may come before the library has even asked for the answer).
  if (!request->have_answer) {
    at_worker_.erase(request);
    const bool login = request->handed.route == HandedRequest::Route::kSignIn ||
                       request->handed.route == HandedRequest::Route::kSignOut;
    if (status != quarn_ipc::Status::kOk ||
        !DecodeAnswer(&message, &request->answer,
                      login ? Answerer::kLogin : Answerer::kWorker)) {
      std::cerr << "webapi-host serve: front: a worker "
                << (status == quarn_ipc::Status::kOk
                        ? "answered with a malformed record"
                        : "ended without answering")
                << "\n";
      request->reply.Reset();
      Fail(request, kFrontErrorWorkerDied);
      return;
    }
    request->have_answer = true;
    // Only a stream has more to say.
    if (request->answer.kind != Answer::Kind::kStream) request->reply.Reset();
    Resume(request);
    return;
  }
  // A stream's end, or the worker gone before saying it.
  bool complete = false;
  request->stream_end = status == quarn_ipc::Status::kOk &&
                        DecodeStreamEnd(message, &complete) && complete;
  request->reply.Reset();
  if (request->pipe_eof && request->suspended) Resume(request);
}

void Front::OnControl() {
  Message message;
  quarn_ipc::Status status =
      quarn_ipc::Receive(config_.control_fd, &message, Deadline::In(0));
  if (status == quarn_ipc::Status::kTimeout) return;
  Reload reload;
  if (status != quarn_ipc::Status::kOk) {
    // The supervisor is gone; its stop signal follows.
    WatchFd(config_.control_fd, 0, &control_watch_, false);
    return;
  }
  if (!DecodeReload(message, &reload)) {
    std::cerr << "webapi-host serve: front: a malformed reload\n";
    return;
  }
  token_ = reload.token;
  if (!config_.tls.empty() && !reload.cert_pem.empty()) {
    std::string error;
    if (!UseTlsIdentity({reload.cert_pem, reload.key_pem}, &error)) {
      std::cerr << "webapi-host serve: front: the new certificate is not "
                   "used: "
                << error << "\n";
    }
  }
}

void Front::Fail(Request* request, int code) {
  at_worker_.erase(request);
  request->failure_status = StatusOfCode(code);
  request->failure_code = code;
  Resume(request);
}

void Front::Suspend(Request* request) {
  if (request->suspended) return;
  request->suspended = true;
  MHD_suspend_connection(request->mhd);
}

void Front::Resume(Request* request) {
  if (!request->suspended) return;
  request->suspended = false;
  MHD_resume_connection(request->mhd);
}

void Front::WatchFd(int fd, uint32_t events, Watch* watch, bool add) {
  struct epoll_event event = {};
  event.events = events;
  event.data.ptr = watch;
  if (epoll_ctl(epoll_fd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) !=
      0) {
    std::cerr << "webapi-host serve: front: epoll_ctl: " << strerror(errno)
              << "\n";
  }
}

MHD_Result Front::Respond(Request* request) {
  if (request->failure_status != 0) {
    return Refuse(request, request->failure_status, request->failure_code,
                  nullptr);
  }
  Answer& answer = request->answer;
  MHD_Connection* mhd = request->mhd;
  request->code = answer.code;
  const std::string etag = answer.Header("ETag");
  const std::string last_modified = answer.Header("Last-Modified");
  if (answer.status == 200 && (!etag.empty() || !last_modified.empty()) &&
      NotModified(
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "If-None-Match"),
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND,
                                      "If-Modified-Since"),
          etag, last_modified)) {
    MHD_Response* response =
        BufferResponse(request, 0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    if (!etag.empty()) MHD_add_response_header(response, "ETag", etag.c_str());
    if (!last_modified.empty()) {
      MHD_add_response_header(response, "Last-Modified", last_modified.c_str());
    }
    if (answer.kind == Answer::Kind::kFile) {
      MHD_add_response_header(response, "Accept-Ranges", "bytes");
    }
    return Queue(request, 304, response, nullptr);
  }
  MHD_Response* response = nullptr;
  int status = answer.status;
  switch (answer.kind) {
    case Answer::Kind::kBytes: {
      // The envelopes and listings; a thumbnail's type is a picture's, so
      // it goes as it is.
      const std::string type = answer.Header("Content-Type");
      if (CompressibleType(type)) {
        response = BytesResponse(request, answer.body, type);
        // Its own Content-Type is set; the rest of the worker's follow.
        for (auto it = answer.headers.begin(); it != answer.headers.end();) {
          it = strcasecmp(it->first.c_str(), "Content-Type") == 0
                   ? answer.headers.erase(it)
                   : it + 1;
        }
      } else {
        response = BufferResponse(request, answer.body.size(), &answer.body[0],
                                  MHD_RESPMEM_MUST_COPY);
      }
      break;
    }
    case Answer::Kind::kFile:
      if (RespondFile(request, &response, &status) != MHD_YES) return MHD_NO;
      break;
    case Answer::Kind::kStream:
      if (request->head) {
        // The library would end a chunked answer even to a HEAD (and
        // says "Content-Length: 0" to an empty one whatever we ask); the
        // stream is dropped, which tells the worker to stop making it.
        answer.fd.Reset();
        request->reply.Reset();
        response = BufferResponse(request, 0, nullptr, MHD_RESPMEM_PERSISTENT);
        break;
      }
      response = MHD_create_response_from_callback(
          MHD_SIZE_UNKNOWN, kStreamBlock, ReadStream, request, nullptr);
      break;
  }
  if (response == nullptr) return MHD_NO;
  return Queue(request, status, response, &answer);
}

MHD_Result Front::RespondFile(Request* request, MHD_Response** response,
                              int* status) {
  Answer& answer = request->answer;
  MHD_Connection* mhd = request->mhd;
  const long long size = answer.size;
  long long first = 0, last = size - 1;
  RangeResult range = RangeResult::kWhole;
  const char* header =
      MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Range");
  if (header != nullptr &&
      IfRangeHolds(
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "If-Range"),
          answer.Header("ETag"), answer.Header("Last-Modified"))) {
    range = ParseRange(header, size, &first, &last);
  }
  if (range == RangeResult::kUnsatisfiable) {
    *response = BufferResponse(request, 0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (*response == nullptr) return MHD_NO;
    MHD_add_response_header(*response, "Content-Range",
                            ("bytes */" + std::to_string(size)).c_str());
    *status = 416;
  } else {
    const long long length = size == 0 ? 0 : last - first + 1;
    if (length == 0) {
      *response = BufferResponse(request, 0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else if (!config_.tls.empty()) {
      // No sendfile under TLS: the library would read the file in small
      // blocks, each its own record and send. Large reads fill the
      // connection's buffer instead; the descriptor stays the request's.
      request->file_offset = first;
      *response = MHD_create_response_from_callback(
          static_cast<uint64_t>(length), kTlsSendBuffer, ReadFile, request,
          nullptr);
    } else {
      // The library closes the descriptor with the answer.
      *response = MHD_create_response_from_fd_at_offset64(
          static_cast<uint64_t>(length), answer.fd.get(),
          static_cast<int64_t>(first));
      if (*response != nullptr) answer.fd.Release();
    }
    if (*response == nullptr) return MHD_NO;
    request->body_size = length;
    if (range == RangeResult::kPart) {
      *status = 206;
      MHD_add_response_header(
          *response, "Content-Range",
          ("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(size))
              .c_str());
    }
  }
  MHD_add_response_header(*response, "Accept-Ranges", "bytes");
  return MHD_YES;
}

ssize_t Front::ReadFile(void* cls, uint64_t position, char* buffer,
                        size_t max) {
  auto* request = static_cast<Request*>(cls);
  for (;;) {
    ssize_t n = pread(request->answer.fd.get(), buffer, max,
                      static_cast<off_t>(request->file_offset + position));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank under the answer ends it short: broken.
    return n > 0 ? n : MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

ssize_t Front::ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
  auto* request = static_cast<Request*>(cls);
  Front* front = request->connection->front;
  if (request->connection->cut) return MHD_CONTENT_READER_END_WITH_ERROR;
  int fd = request->answer.fd.get();
  while (!request->pipe_eof) {
    ssize_t n = read(fd, buffer, max);
    if (n > 0) {
      request->body_size += n;
      return n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Wait for the worker to write more, without holding the loop.
      front->WatchFd(fd, EPOLLIN | EPOLLONESHOT, &request->pipe_watch,
                     !request->pipe_watched);
      request->pipe_watched = true;
      front->Suspend(request);
      return 0;
    }
    request->pipe_eof = true;  // the end, or a broken pipe
  }
  if (request->stream_end == -1) {
    front->Suspend(request);  // until the worker says how it ended
    return 0;
  }
  // A zip that failed half-way ends without its last chunk, so the client
  // sees a broken transfer rather than a short zip.
  return request->stream_end == 1 ? MHD_CONTENT_READER_END_OF_STREAM
                                  : MHD_CONTENT_READER_END_WITH_ERROR;
}

void Front::Cut(Connection* connection) {
  if (connection->cut) return;
  connection->cut = true;
  shutdown(connection->fd, SHUT_RDWR);
  if (connection->request != nullptr && connection->request->suspended &&
      connection->request->state == Request::State::kAnswered) {
    Resume(connection->request);  // the stream's reader ends it
  }
}

void Front::WatchHeader(Connection* connection, bool on) {
  if (!config_.tls.empty()) {  // never watched (Notify)
    connection->header.active = false;
    return;
  }
  connection->header.active = on;
  if (connection->fd >= 0) {
    WatchFd(connection->fd, on ? static_cast<uint32_t>(EPOLLIN) : 0u,
            &connection->watch, false);
  }
}

void Front::PeekHeader(Connection* connection) {
  HeaderWatch& header = connection->header;
  if (!header.active || connection->cut || !config_.tls.empty()) return;
  const FrontLimits& limits = config_.limits;
  // One byte past the header's bound tells it is over.
  const size_t want = limits.max_header_bytes + 1 - header.bytes;
  if (peeked_.size() < want) peeked_.resize(want);
  ssize_t n = recv(connection->fd, &peeked_[0], want, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) {
    // The end of the connection, or an error: the library's to handle.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      WatchHeader(connection, false);
    }
    return;
  }
  // The library reads what is peeked here in this same round (it reads
  // all it has room for), so the next peek starts after it.
  const char* refused = nullptr;
  int status = 0;
  for (ssize_t i = 0; i < n; ++i) {
    const char c = peeked_[i];
    ++header.bytes;
    if (c == '\n') {
      if (header.line == 0 && !header.first_line) {
        WatchHeader(connection, false);  // the header is whole
        return;
      }
      header.first_line = false;
      header.line = 0;
      continue;
    }
    if (c != '\r') ++header.line;
    if (header.line > limits.max_header_line) {
      refused = header.first_line ? "request_line" : "header_line";
      status = header.first_line ? 414 : 431;
      break;
    }
    if (header.bytes > limits.max_header_bytes) {
      refused = "header";
      status = 431;
      break;
    }
  }
  if (refused == nullptr) return;
  Json::Value data;
  data["limit"] = refused;
  const std::string body = ErrorEnvelope(kFrontErrorTooLarge, data);
  const std::string answer =
      std::string("HTTP/1.1 ") + std::to_string(status) +
      (status == 414 ? " URI Too Long" : " Request Header Fields Too Large") +
      "\r\nConnection: close\r\nX-Content-Type-Options: nosniff"
      "\r\nReferrer-Policy: no-referrer\r\nContent-Type: " +
      kJsonType + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ssize_t ignored = send(connection->fd, answer.data(), answer.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)ignored;
  WatchHeader(connection, false);
  Cut(connection);
}

void Front::LogAccess(Request* request, MHD_Connection* mhd) {
  AccessEntry entry;
  const MHD_ConnectionInfo* peer =
      MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char address[INET6_ADDRSTRLEN] = "-";
  if (peer != nullptr && peer->client_addr != nullptr) {
    const struct sockaddr* sa = peer->client_addr;
    if (sa->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr,
                address, sizeof(address));
    } else if (sa->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
                address, sizeof(address));
    }
  }
  entry.client = address;
  entry.when = request->started_at;
  entry.method = request->method;
  entry.target = request->connection->uri;
  entry.version = request->version;
  entry.status = request->status;
  entry.bytes = request->head ? 0 : request->body_size;
  if (const char* referer =
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Referer")) {
    entry.referer = referer;
  }
  if (const char* agent =
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "User-Agent")) {
    entry.user_agent = agent;
  }
  for (const auto& param : request->handed.params) {
    if (param.first == "api") entry.api = param.second;
  }
  entry.code = request->code;
  entry.microseconds = NowMicros() - request->started_us;
  std::string line;
  if (access_lines_dropped_ != 0) {
    // What a full pipe cost, said as soon as there is room again.
    line = "# webapi-host: " + std::to_string(access_lines_dropped_) +
           " access log lines left out: the log's writer fell behind\n";
  }
  line += FormatAccessLine(entry);
  // One write of at most PIPE_BUF per line: never mixed with another
  // front's, and never waited for (the pipe is non-blocking; a full one
  // drops the line and counts it).
  for (size_t at = 0; at < line.size();) {
    const size_t end = line.find('\n', at) + 1;
    ssize_t n = write(config_.access_log_fd, line.data() + at, end - at);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(end - at)) {
      ++access_lines_dropped_;
      return;
    }
    if (at == 0 && access_lines_dropped_ != 0 && line[0] == '#') {
      access_lines_dropped_ = 0;
    }
    at = end;
  }
}

void Front::Tick() {
  const int64_t now = NowMs();
  const FrontLimits& limits = config_.limits;
  for (Connection* connection : connections_) {
    if (connection->cut) continue;
    // A request is read whole (its body too) within the bound, counted
    // from when the connection began to wait for it.
    const bool reading =
        !connection->in_request ||
        (connection->request != nullptr &&
         connection->request->state == Request::State::kReading);
    if (reading) {
      const int64_t allowed =
          connection->first ? limits.header_timeout_ms : limits.idle_timeout_ms;
      if (now - connection->waiting_since_ms < allowed) continue;
      // Nothing of an answer has been sent on it yet.
      if (connection->first || connection->in_request) {
        static const char kTimeout[] =
            "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n";
        ssize_t ignored = send(connection->fd, kTimeout, sizeof(kTimeout) - 1,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
      }
      if (quarn_metrics::g_slot != nullptr) {
        quarn_metrics::Add(
            quarn_metrics::g_slot->refused[quarn_metrics::kBoundHeaderTimeout]);
      }
      Cut(connection);
      continue;
    }
    if (!connection->sending || now < connection->next_check_ms) continue;
    struct tcp_info info;
    socklen_t length = sizeof(info);
    if (getsockopt(connection->fd, IPPROTO_TCP, TCP_INFO, &info, &length) !=
        0) {
      continue;  // not TCP: no rate to measure
    }
    const uint64_t wanted = limits.min_rate *
                            static_cast<uint64_t>(limits.min_rate_window_ms) /
                            1000;
    if (info.tcpi_bytes_acked - connection->acked_at_check < wanted) {
      std::cerr << "webapi-host serve: front: a client read below "
                << limits.min_rate << " bytes/s; its connection is cut\n";
      if (quarn_metrics::g_slot != nullptr) {
        quarn_metrics::Add(
            quarn_metrics::g_slot->refused[quarn_metrics::kBoundMinRate]);
      }
      Cut(connection);
      continue;
    }
    connection->acked_at_check = info.tcpi_bytes_acked;
    connection->next_check_ms = now + limits.min_rate_window_ms;
  }
  for (auto it = at_worker_.begin(); it != at_worker_.end();) {
    Request* request = *it++;
    if (now < request->deadline_ms) continue;
    std::cerr << "webapi-host serve: front: no worker answered within "
              << limits.worker_timeout_ms << " ms\n";
    for (auto p = pending_.begin(); p != pending_.end(); ++p) {
      if (*p == request) {
        pending_.erase(p);
        break;
      }
    }
    request->reply.Reset();
    if (quarn_metrics::g_slot != nullptr && !request->health) {
      quarn_metrics::Add(
          quarn_metrics::g_slot->refused[quarn_metrics::kBoundWorkerTimeout]);
    }
    Fail(request, kFrontErrorNoWorker);
  }
}

bool Front::Start(int listen_fd, int stop_fd) {
  const FrontLimits& limits = config_.limits;
  const bool tls = !config_.tls.empty();
  if (tls) {
    std::string error;
    if (!UseTlsIdentity(config_.tls, &error)) {
      std::cerr << "webapi-host serve: front: " << error << "\n";
      return false;
    }
  }
  // Under TLS a file is not sent with sendfile but read into the
  // connection's memory and encrypted from there: room for large records.
  const size_t pool =
      limits.max_header_bytes + kPoolSlack + (tls ? kTlsSendBuffer : 0);
  // The identity comes from a callback, so a reload replaces it for the
  // next handshakes without a restart.
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_CERT_CALLBACK, 0,
       reinterpret_cast<void*>(&RetrieveTlsIdentity)},
      {MHD_OPTION_END, 0, nullptr},
  };
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG |
          MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET | (tls ? MHD_USE_TLS : 0),
      0, nullptr, nullptr, &Front::Access, this, MHD_OPTION_EXTERNAL_LOGGER,
      &Front::Log, this, MHD_OPTION_ARRAY, tls ? tls_options : tls_options + 1,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool,
      // Its read buffer grows to the header's bound at once, so it reads
      // in one go all that PeekHeader saw.
      MHD_OPTION_CONNECTION_MEMORY_INCREMENT,
      static_cast<size_t>(limits.max_header_bytes + 1),
      // The bounds on connections are the shared counts' (Accept).
      MHD_OPTION_CONNECTION_LIMIT, limits.max_connections,
      // Timeouts are the front's own: the library's is per read.
      MHD_OPTION_CONNECTION_TIMEOUT, 0u,
      // SIGPIPE is ignored (RunFront), which lets the library use sendfile.
      MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_NOTIFY_COMPLETED,
      &Front::Completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Front::Notify,
      this, MHD_OPTION_URI_LOG_CALLBACK, &Front::UriLog, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    std::cerr << "webapi-host serve: front: the HTTP library did not start\n";
    return false;
  }
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (info == nullptr || epoll_fd_ < 0) return false;
  WatchFd(info->epoll_fd, EPOLLIN, &daemon_watch_, true);
  WatchFd(queue_fd_, 0, &queue_watch_, true);
  stop_fd_ = stop_fd;
  WatchFd(stop_fd, EPOLLIN, &stop_watch_, true);
  if (config_.control_fd >= 0) {
    WatchFd(config_.control_fd, EPOLLIN, &control_watch_, true);
  }
  listen_fd_ = listen_fd;
  // Every front reads it: one that lost the race must not block.
  fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  counts_ = config_.counts;
  slot_ = config_.counts_slot;
  UpdateAccepting();
  return true;
}

void Front::UpdateAccepting() {
  if (listen_fd_ < 0 || epoll_fd_ < 0) return;
  const bool want = !stopping_ && counts_->Held(slot_) <= counts_->Fewest() + 1;
  if (want == accepting_) return;
  accepting_ = want;
  if (want) {
    // One front woken per connection, not all of them.
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &accept_watch_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event);
  } else {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  }
}

void Front::Accept() {
  const FrontLimits& limits = config_.limits;
  for (int i = 0; i < 16 && accepting_; ++i) {
    struct sockaddr_storage address;
    socklen_t length = sizeof(address);
    int fd = accept4(listen_fd_, reinterpret_cast<struct sockaddr*>(&address),
                     &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;  // another front took it, or none is left
    const int entry = counts_->Take(
        slot_, reinterpret_cast<struct sockaddr*>(&address), length,
        limits.max_connections, limits.max_connections_per_client);
    if (entry < 0) {
      close(fd);  // over a bound: closed at once
      continue;
    }
    pending_entry_ = entry;
    if (MHD_add_connection(daemon_, fd,
                           reinterpret_cast<struct sockaddr*>(&address),
                           length) != MHD_YES) {
      // The library closed it; counted only if it never started.
      if (pending_entry_ == entry) counts_->Give(slot_, entry);
    }
    pending_entry_ = -1;
    UpdateAccepting();
  }
}

void Front::Run(int stop_grace_ms) {
  int64_t next_tick = NowMs() + kTickMs;
  int64_t stop_by = 0;
  struct epoll_event events[64];
  for (;;) {
    int64_t now = NowMs();
    if (stopping_) {
      bool busy = false;
      for (Connection* connection : connections_) {
        busy = busy || connection->in_request;
      }
      if (!busy || now >= stop_by) break;
    }
    int timeout = static_cast<int>(next_tick > now ? next_tick - now : 0);
    MHD_UNSIGNED_LONG_LONG library_timeout;
    if (MHD_get_timeout(daemon_, &library_timeout) == MHD_YES &&
        library_timeout < static_cast<MHD_UNSIGNED_LONG_LONG>(timeout)) {
      timeout = static_cast<int>(library_timeout);
    }
    int n = epoll_wait(epoll_fd_, events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      std::cerr << "webapi-host serve: front: epoll_wait: " << strerror(errno)
                << "\n";
      break;
    }
    for (int i = 0; i < n; ++i) {
      Watch* watch = static_cast<Watch*>(events[i].data.ptr);
      switch (watch->kind) {
        case Watch::kDaemon:
          break;  // MHD_run below
        case Watch::kQueue:
          FlushQueue();
          break;
        case Watch::kStop:
          if (!stopping_) {
            stopping_ = true;
            stop_by = NowMs() + stop_grace_ms;
            UpdateAccepting();  // no new connection is taken
            close(listen_fd_);
            listen_fd_ = -1;
            WatchFd(stop_fd_, 0, &stop_watch_, false);
          }
          break;
        case Watch::kReply:
          if (watch->request->reply.valid()) OnReply(watch->request);
          break;
        case Watch::kPipe:
          Resume(watch->request);
          break;
        case Watch::kClient:
          PeekHeader(watch->connection);
          break;
        case Watch::kControl:
          OnControl();
          break;
        case Watch::kAccept:
          Accept();
          break;
      }
    }
    // Only here may the library end requests (and free them): no event
    // of this round refers to one that is gone.
    MHD_run(daemon_);
    if (NowMs() >= next_tick) {
      Tick();
      UpdateAccepting();  // the other fronts' counts have changed too
      next_tick = NowMs() + kTickMs;
    }
  }
  // Every suspended connection must be resumed before the library stops.
  for (Connection* connection : connections_) {
    if (connection->request != nullptr) {
      connection->cut = true;
      connection->request->failure_status = StatusOfCode(kFrontErrorNoWorker);
      connection->request->failure_code = kFrontErrorNoWorker;
      Resume(connection->request);
    }
  }
  MHD_run(daemon_);
}

}  // namespace

int RunFront(const FrontConfig& config, int listen_fd, int queue_fd,
             int stop_fd, int stop_grace_ms) {
  // A client gone mid-answer is an error from send or sendfile, not a
  // signal.
  signal(SIGPIPE, SIG_IGN);
  // Every connection, reply socket and pipe is a descriptor.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Alone, the front counts its own connections.
  std::unique_ptr<ConnectionCounts> own;
  FrontConfig counted = config;
  if (counted.counts == nullptr) {
    own = ConnectionCounts::Create(1, config.limits.max_connections);
    if (own == nullptr) return 1;
    own->Open(0);
    counted.counts = own.get();
    counted.counts_slot = 0;
  }
  auto front = std::make_unique<Front>(counted, queue_fd);
  if (!front->Start(listen_fd, stop_fd)) return 1;
  front->Run(stop_grace_ms);
  return 0;
}

}  // namespace quarn_front
