// What the front and a worker say to each other about one HTTP request:
// the request, reduced to what a worker needs, and the answer, whose body
// comes as bytes, as an open file (sent by the front with sendfile) or as
// the read end of a pipe the worker fills (a zip). The framing is
// quarn_ipc's; the message types and their members are rows of
// host/ipc/table.h, which each Decode checks first. Both sides treat a
// record as untrusted input.
#ifndef QUARN_HOST_IPC_HANDOFF_H_
#define QUARN_HOST_IPC_HANDOFF_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "host/ipc/message.h"

namespace quarn_ipc {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A request that the front has read whole and let through.
struct HandedRequest {
  // /webapi, /list, /view, /search go to a worker; kHealth: /healthz's
  // probe, answered at once with no parameters read; /login and /logout
  // (kSignIn, kSignOut) to the login process.
  enum class Route {
    kWebApi,
    kList,
    kView,
    kSearch,
    kHealth,
    kSignIn,
    kSignOut
  };
  Route route = Route::kWebApi;
  // The query's and the posted form's parameters, in order, repeats kept
  // (the worker refuses a parameter given twice); never the token.
  Pairs params;
  // The client's validators, so a worker can answer 304 before doing the
  // work; empty when absent.
  std::string if_none_match;
  std::string if_modified_since;
  // A HEAD: the answer's header is all that is sent, so a worker starts
  // no stream for it (a zip's writer).
  bool head = false;
  // The secret the client proved itself with (a token or a session's id)
  // and the slot of the session table the front found it in; the worker
  // takes the login user from that slot, for that secret. Empty and -1
  // when the server has no session table (one user, no sign-in).
  std::string credential;
  long long slot = -1;
  // The client's address, for the login process's bounds (sign-in only).
  std::string address;
};

// Who answers: a worker, or the login process, which alone may set a
// cookie or send the client elsewhere.
enum class Answerer { kWorker, kLogin };

// What a worker does for each route it answers: each sends its answer for
// the request `id` over `reply_fd`. The worker implements them; a route's
// row names its own.
class RouteHandlers {
 public:
  virtual ~RouteHandlers() = default;
  virtual void Health(const HandedRequest& request, uint64_t id,
                      int reply_fd) = 0;
  virtual void WebApi(const HandedRequest& request, uint64_t id,
                      int reply_fd) = 0;
  virtual void List(const HandedRequest& request, uint64_t id,
                    int reply_fd) = 0;
  virtual void View(const HandedRequest& request, uint64_t id,
                    int reply_fd) = 0;
  virtual void Search(const HandedRequest& request, uint64_t id,
                      int reply_fd) = 0;
};
using RouteHandler = void (RouteHandlers::*)(const HandedRequest& request,
                                             uint64_t id, int reply_fd);

// The routes the front hands on, one row each: the path, the methods it
// takes (its Allow header), who answers, the name the record carries and,
// for a worker's route, its handler.
struct RouteRow {
  HandedRequest::Route route;
  const char* path;
  const char* methods;  // "GET, HEAD", "GET, HEAD, POST", "POST"
  Answerer answerer;
  const char* name;
  RouteHandler handler;  // null: the login process answers
};
const std::vector<RouteRow>& HandedRoutes();
// The row of `path`, or of `route`; null when there is none.
const RouteRow* RouteOfPath(const std::string& path);
const RouteRow* RowOfRoute(HandedRequest::Route route);
// Whether the row takes `method` ("HEAD" goes with "GET").
bool RouteTakes(const RouteRow& row, const std::string& method);

// A parameter set larger than this does not go to a worker; the front's
// largest limits (a 96 KiB body, a 16 KiB request line, 1000 parameters)
// keep below it, and it fits one record inline.
constexpr size_t kMaxHandedParams = 124 * 1024;

bool EncodeHttpRequest(const HandedRequest& request, uint64_t id,
                       Message* message);
bool DecodeHttpRequest(const Message& message, HandedRequest* request);

// A worker's answer.
struct Answer {
  enum class Kind { kBytes, kFile, kStream };
  Kind kind = Kind::kBytes;
  int status = 200;
  int code = 0;  // an error envelope's code, for the access log; 0: none
  // Only the names in AnswerHeaderAllowed, values without control bytes.
  Pairs headers;
  std::string body;    // kBytes
  UniqueFd fd;         // kFile: the open file; kStream: the pipe
  long long size = 0;  // kFile: its length in bytes
  std::string Header(const char* name) const;  // "" when absent
};

// The headers an answerer may set; the front adds the rest itself.
bool AnswerHeaderAllowed(const std::string& name,
                         Answerer answerer = Answerer::kWorker);

// The largest bytes body an answer carries (a thumbnail, an envelope, a
// listing).
constexpr size_t kMaxAnswerBody = 64 * 1024 * 1024;

// Moves `answer` into `message` (its descriptor too). False when a header
// is not allowed or the body cannot be attached.
bool EncodeAnswer(Answer answer, uint64_t id, Message* message,
                  Answerer answerer = Answerer::kWorker);
// Takes the answer out of `message` (with its descriptor). False for
// anything but a well-formed answer.
bool DecodeAnswer(Message* message, Answer* answer,
                  Answerer answerer = Answerer::kWorker);

// Sent after a stream's last byte: whether it was made whole. A stream
// without it (the worker died) counts as broken.
bool EncodeStreamEnd(bool complete, uint64_t id, Message* message);
bool DecodeStreamEnd(const Message& message, bool* complete);
}  // namespace quarn_ipc

#endif  // QUARN_HOST_IPC_HANDOFF_H_
