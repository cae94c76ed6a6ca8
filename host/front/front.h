// The serve front: one event-driven process (epoll) that accepts and holds
// every client connection, reads requests within fixed bounds, checks the
// access token, serves the page itself and hands every other complete,
// bounded request to a free worker over the shared queue socket. It sends
// what the worker answers: bytes, a file descriptor with sendfile (ranges,
// conditional requests), or a pipe the worker fills (chunked). It runs no
// module code and opens no path, so it runs without privilege.
#ifndef QUARN_HOST_FRONT_FRONT_H_
#define QUARN_HOST_FRONT_FRONT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/front/connection_counts.h"
#include "host/front/tls.h"

namespace quarn_login {
class SessionTable;
}

namespace quarn_front {

// The front's own error codes in the JSON envelope (beside the host's 102
// and 103 and the file manager's codes); their statuses are in
// host/http/status.h.
enum FrontError {
  kFrontErrorNoRoute = 104,     // no such route (404)
  kFrontErrorNoToken = 105,     // no valid access token (401)
  kFrontErrorNoWorker = 106,    // no worker answered in time (503)
  kFrontErrorWorkerDied = 107,  // the worker ended without answering (502)
  kFrontErrorTooLarge = 108,    // a request over a bound (413, 414, 431)
  kFrontErrorMethod = 110,      // a method the route does not take (405)
};

// Every bound on what one client may make the front hold.
struct FrontLimits {
  // The first request's header and body, from the accept; then each next
  // one's, from the end of the answer before (keep-alive).
  int header_timeout_ms = 10 * 1000;
  int idle_timeout_ms = 15 * 1000;
  size_t max_header_line = 8 * 1024;  // the request line, any header line
  size_t max_header_bytes = 32 * 1024;
  size_t max_params = 200;  // header fields; query and form parameters
  size_t max_body = 64 * 1024;
  size_t min_rate = 1024;              // bytes/s a reader must take ...
  int min_rate_window_ms = 60 * 1000;  // ... averaged over this long
  unsigned max_connections = 1024;
  unsigned max_connections_per_client = 256;
  int worker_timeout_ms = 120 * 1000;  // from hand-off to the answer
  int health_timeout_ms = 2 * 1000;    // /healthz's probe, likewise
};

struct FrontConfig {
  // Without a session table: the one token every request must carry.
  std::string token;
  // With one: every token and signed-in session, each acting for its own
  // account (host/login/session_table.h); not owned, made read-only by
  // the front's process.
  quarn_login::SessionTable* sessions = nullptr;
  int64_t session_idle_ms = 30 * 60 * 1000;
  // Sign-in with the machine's accounts: the page shows a form, /login and
  // /logout go to the login process over `login_fd`.
  bool sign_in = false;
  int login_fd = -1;
  // Names the server is reached by besides its own addresses
  // (--server-name: NAME, NAME:PORT or an origin): the sign-in form's
  // Origin must be one of them or of those.
  std::vector<std::string> server_names;
  FrontLimits limits;
  // With a certificate, every connection is TLS; the cookie is then
  // Secure and __Host- prefixed.
  TlsPem tls;
  // What TLS handshakes may agree on (a GnuTLS priority string).
  std::string tls_priorities = kDefaultTlsPriorities;
  // The supervisor's end sends Reload records (host/ipc/control.h);
  // -1 for none.
  int control_fd = -1;
  // The write end of the access log's pipe (non-blocking), whose other
  // end a writer process drains into the file; -1: no access log.
  int access_log_fd = -1;
  // The connections all fronts hold (the supervisor's, shared) and this
  // front's slot in it; null: a count of this front's own.
  ConnectionCounts* counts = nullptr;
  int counts_slot = 0;
};

// Serves connections from `listen_fd`, handing requests to the workers on
// `queue_fd`, until `stop_fd` becomes readable; then stops accepting and
// finishes what is in progress for at most `stop_grace_ms`. Returns 0, or
// 1 when the HTTP library could not start (a line on stderr).
int RunFront(const FrontConfig& config, int listen_fd, int queue_fd,
             int stop_fd, int stop_grace_ms = 2500);

}  // namespace quarn_front

#endif  // QUARN_HOST_FRONT_FRONT_H_
