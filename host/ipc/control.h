// What the supervisor tells the processes it runs on their control
// sockets, outside any request: a front's settings read again on SIGHUP,
// and the access log writer's newly opened file. The shapes are rows of
// host/ipc/table.h, which each reader checks first.
#ifndef QUARN_HOST_IPC_CONTROL_H_
#define QUARN_HOST_IPC_CONTROL_H_

#include <string>

#include "host/ipc/message.h"

namespace quarn_ipc {

// What the supervisor hands a running front on SIGHUP: the token and, with
// TLS, the certificate chain and key (PEM), all read again.
struct Reload {
  std::string token;
  std::string cert_pem;
  std::string key_pem;
};
bool EncodeReload(const Reload& reload, Message* message);
bool DecodeReload(const Message& message, Reload* reload);

// The message that hands the access log writer a newly opened log file
// (a duplicate of `file_fd`; the caller keeps its own).
bool EncodeLogFile(int file_fd, Message* message);

}  // namespace quarn_ipc

#endif  // QUARN_HOST_IPC_CONTROL_H_
