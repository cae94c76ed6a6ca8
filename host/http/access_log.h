// One line of the access log: the combined log format, then the API, the
// envelope's code, the body's bytes and the time taken. No secret
// appears: the values of parameters that may hold one (in the request and
// in the Referer) are replaced (RedactSecrets), and no Cookie or
// Authorization is written.
#ifndef QUARN_HOST_HTTP_ACCESS_LOG_H_
#define QUARN_HOST_HTTP_ACCESS_LOG_H_

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

namespace quarn_http {

struct AccessEntry {
  std::string client;  // the peer's address
  time_t when = 0;     // when the request's header had come
  std::string method;
  std::string target;  // as sent: path and query
  std::string version;
  int status = 0;
  long long bytes = 0;  // of the body sent
  std::string referer;
  std::string user_agent;
  std::string api;  // the "api" parameter; empty: none
  int code = 0;     // the error envelope's code; 0: none
  int64_t microseconds = 0;
};

// A line is at most this long (newline included), so that a line written
// whole into a pipe (PIPE_BUF) is never mixed with another front's.
constexpr size_t kMaxAccessLine = 4096;

// The line, ending in "\n":
//   127.0.0.1 - - [25/Dec/2026:13:00:00 +0000] "GET /list?path=%2F&token=-
//   HTTP/1.1" 200 512 "-" "curl/7.88.1" api=- code=- us=1234
// Quotes, backslashes and control bytes inside fields are escaped as \xHH;
// over-long fields are cut so the line fits kMaxAccessLine.
std::string FormatAccessLine(const AccessEntry& entry);

// `target` (or a URL) with the value of every query parameter that may
// hold a secret replaced by "-": each one whose name has "token", "pass",
// "secret", "key", "auth", "session", "cookie" or "credential" in it (in
// any case, as decoded), and every one of /login's and /logout's, whose
// form belongs in the body but may come in the address.
std::string RedactSecrets(const std::string& target);

}  // namespace quarn_http

#endif  // QUARN_HOST_HTTP_ACCESS_LOG_H_
