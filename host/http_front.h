// One serve worker's HTTP side: the access token, the page, the folder
// listing and the /webapi route that runs a request through the Host and
// sends what it answered. Serves one connection at a time on one thread.
#ifndef QUARN_HOST_HTTP_FRONT_H_
#define QUARN_HOST_HTTP_FRONT_H_

#include <sys/types.h>

#include <string>

#include "host/request_runner.h"

namespace quarn_host {

// The host's own error codes in the JSON envelope, beside the host's 102
// and 103 and the file manager's codes (which the listing uses too).
enum FrontError {
  kFrontErrorNoToken = 105,  // the request carries no valid access token
};

// Exit statuses of a worker.
enum WorkerExit {
  kWorkerStopped = 0,
  kWorkerCannotStart = 3,   // the module or the file manager did not load
  kWorkerIdentityLost = 4,  // a request left the process under another id
  kWorkerListenFailed = 5,  // the listening socket stopped accepting
};

struct FrontConfig {
  std::string token;
  std::string user;  // the login user every request acts for
  uid_t uid = 0;
  gid_t gid = 0;
  int root_fd = -1;           // the share root, for the listing
  bool list_as_user = false;  // list in a child under the user's identity
  pid_t supervisor = 0;       // the worker ends when this parent is gone
};

// Serves connections accepted on `listen_fd` until a stop is requested
// (SIGTERM, SIGINT) or a request left the process under another identity.
// Returns the worker's exit status. Installs its own signal handlers.
int ServeConnections(const FrontConfig& config, Host* host, int listen_fd);

// Content-Disposition for `filename`: an ASCII fallback and the UTF-8 name.
std::string ContentDisposition(const std::string& disposition,
                               const std::string& filename);

}  // namespace quarn_host

#endif  // QUARN_HOST_HTTP_FRONT_H_
