// What the serve front's parts share (its files split it by concern): the
// Front class over the HTTP library, and the connection, request and
// epoll-event records it keeps. Internal to host/front/; the front's own
// interface is host/front/front.h.
//   routes.cc   the library's access callback: bounds, credentials,
//               routing, the sign-in hand-off
//   answers.cc  the answers: a worker's, the page's files, refusals
//   loop.cc     the event loop: start, epoll, ticks, the queue to the
//               workers, their replies, connections' lifecycle
#ifndef QUARN_HOST_FRONT_FRONT_INTERNAL_H_
#define QUARN_HOST_FRONT_FRONT_INTERNAL_H_

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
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
#include "host/front/front.h"
#include "host/front/page_assets.h"
#include "host/http/access_log.h"
#include "host/http/compress.h"
#include "host/http/framing.h"
#include "host/http/rules.h"
#include "host/http/status.h"
#include "host/ipc/handoff.h"
#include "host/ipc/message.h"
#include "host/login/login_process.h"
#include "host/login/session_table.h"
#include "host/metrics/metrics.h"

namespace quarn_front {

using quarn_http::AcceptsGzip;
using quarn_http::AccessEntry;
using quarn_http::CarriesToken;
using quarn_http::CompressibleType;
using quarn_http::Credentials;
using quarn_http::FormatAccessLine;
using quarn_http::Gzip;
using quarn_http::IfRangeHolds;
using quarn_http::kMinCompressedBody;
using quarn_http::kSecureCookieName;
using quarn_http::NotModified;
using quarn_http::OfferedSecrets;
using quarn_http::ParseRange;
using quarn_http::RangeResult;
using quarn_http::StatusOfCode;
using quarn_ipc::Answer;
using quarn_ipc::Answerer;
using quarn_ipc::HandedRequest;

using quarn_ipc::Deadline;
using quarn_ipc::Message;
using quarn_ipc::UniqueFd;

// The host's code for a request it cannot read (as for a missing "api").
constexpr int kHostErrorBadRequest = 103;
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr int kTickMs = 250;
// How soon a front that does not take connections now looks again whether
// it holds the fewest.
constexpr int kAcceptRecheckMs = 5;
// ... for this long after the fronts' counts last changed; then on ticks.
constexpr int kAcceptRecheckForMs = 1000;
// The library's runs in a row, before the loop waits for events again.
constexpr int kLibraryRunsAtOnce = 4;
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
// A file up to this size is read into its answer and sent with the header
// in one go; a larger one, with sendfile.
constexpr size_t kSmallFile = 16 * 1024;
// Read from a stream's pipe at most this much at a time.
constexpr size_t kStreamBlock = 64 * 1024;
// The library keeps each request's header in its connection's memory, and
// beside it a record of each field, cookie and query parameter (and a copy
// of the cookies), then the answer's header. It zeroes all of that memory
// after every request, so a kept-alive connection holds all of it while
// idle: the header's bound and one page. Of that page, kRecordRoom may go
// to the records beyond the bound (PeekHeader counts them), the rest is
// the answer's header.
constexpr size_t kPoolSlack = 4 * 1024;
constexpr size_t kRecordRoom = 1536;
// What the library keeps of one field, cookie or parameter (its record;
// smaller on 32-bit machines).
constexpr size_t kRecordBytes = 64;
// The HTTP library's own messages: at most this many lines a window.
constexpr int kLibraryLines = 10;
constexpr int64_t kLibraryLogWindowMs = 60 * 1000;
// What a connection holds of a file under TLS, on top.
constexpr size_t kTlsSendBuffer = 256 * 1024;

using quarn::NowMs;

inline int64_t NowMicros() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

inline std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

inline std::string ErrorEnvelope(int code,
                                 const Json::Value& data = Json::Value()) {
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
  bool first_line = true;
  int8_t query = 0;   // in the request line: 0 before its '?', 1 in the
                      // query, 2 after it
  int8_t cookie = 0;  // of this line's "cookie:" matched so far; -1:
                      // another field
  // Bytes, within the largest bound (256 KiB).
  uint32_t bytes = 0;
  uint32_t line = 0;  // of the line being read, without its CR
  // What the library will keep besides the bytes: records (header fields,
  // query parameters, cookies) and the cookies' copy.
  uint32_t fields = 0;
  uint32_t params = 0;
  uint32_t records = 0;
  uint32_t cookie_bytes = 0;
  // Where the stream stood after the last byte counted, once a header
  // spans peeks: the library may not have read all that was peeked, and
  // what it left is not counted twice.
  bool positioned = false;
  uint64_t counted_to = 0;
  quarn_http::FramingWatch framing;
};

// Whether what the library read of the header frames the body more than
// one way (the fields host/http/framing.h refuses, as the library left
// them).
bool AmbiguousFraming(MHD_Connection* mhd);

// The client's address as text ("unknown" when it has none).
std::string ClientAddress(MHD_Connection* mhd);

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
  std::string uri;               // its target, until its Request takes it
  bool cut = false;              // shut down by the front
  bool armed = false;            // its socket watched for the header
  // While an answer is sent: what the client had acknowledged at the last
  // check of its rate, and when the next check is due (0: the first tick
  // of the answer starts its window).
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
  std::string uri;  // the target, as the client sent it
  std::string method, version;
  int status = 0;
  int code = 0;               // the envelope's, when an error
  long long body_size = 0;    // of the answer's body; a stream's as it goes
  bool health = false;        // /healthz's probe
  bool page = false;          // one of the page's files
  long long file_offset = 0;  // under TLS, where the file's answer starts
};

// A buffer answer whose size the access log counts.
inline MHD_Response* BufferResponse(Request* request, size_t size, void* data,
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

  // A request whose header is in, in stages: its bounds, the probe, the
  // sign-in, its credentials, then its route.
  MHD_Result Begin(Request* request, const char* url, const char* method);
  // True when the header broke a bound, with the refusal in `refused`.
  bool OverBounds(Request* request, const char* method, MHD_Result* refused);
  MHD_Result BeginHealth(Request* request);
  // Whether the request carries the token or a session's secret.
  bool Known(Request* request);
  // One with neither: the sign-in form (when on), the way in, or a refusal.
  MHD_Result RefuseStranger(Request* request, const std::string& path,
                            bool get);
  // The page's files, or a hand-off to a worker.
  MHD_Result Route(Request* request, const std::string& path, bool get,
                   bool post);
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
  // Why a sign-in form is not the page's own ("cross-site", "origin"), or
  // null when it is.
  const char* NotFromThePage(MHD_Connection* mhd);
  // Whether `origin` (an Origin header; null: none) is one of the server's
  // own: a --server-name, or this front's listening address (every
  // address of the machine when it listens on all of them, and
  // "localhost" then or on the loopback) with its port and scheme.
  bool OwnOrigin(const char* origin);
  std::vector<std::string> OwnHosts() const;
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
  // Cuts the connection off; `reset` drops what is queued for it in the
  // kernel too (an RST rather than a FIN after the queue), for a reader who
  // is cut for reading too slowly.
  void Cut(Connection* connection, bool reset = false);
  void PeekHeader(Connection* connection);
  void WatchHeader(Connection* connection, bool on);
  // Whether epoll tells of the connection's bytes (only when it changes).
  void Arm(Connection* connection, bool on);
  void OnControl();
  void Accept();
  // Watches the listening socket while this front holds no more than the
  // fewest any front holds, so that connections spread evenly, and while no
  // other front watches it.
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
  struct sockaddr_storage listen_addr_ = {};
  int listen_port_ = 0;
  std::vector<quarn_http::Origin> named_origins_;  // --server-name
  bool accepting_ = false;
  // The counts' Changes() as last seen, and when they were seen to change.
  unsigned counts_changes_ = 0;
  int64_t counts_changed_ms_ = 0;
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
  // PeekHeader's buffer, of the header's bound and one byte; left
  // uninitialised, so only what a peek fills is ever resident.
  std::unique_ptr<char[]> peeked_;
  size_t peeked_size_ = 0;
  long access_lines_dropped_ = 0;  // the log's pipe was full
  // The library's messages in the current window.
  int64_t log_window_start_ms_ = 0;
  int log_lines_ = 0;
  long log_dropped_ = 0;
};

}  // namespace quarn_front

#endif  // QUARN_HOST_FRONT_FRONT_INTERNAL_H_
