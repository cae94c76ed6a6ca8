#include "host/supervisor/log_writer.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "host/base/io.h"
#include "host/base/log.h"
#include "host/ipc/table.h"

namespace quarn_supervisor {
namespace {

using quarn_ipc::Message;

using quarn::WriteAll;

}  // namespace

int RunLogWriter(int pipe_fd, int control_fd, int file_fd) {
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kLogWriter);
  quarn::UniqueFd file(file_fd);
  char buffer[64 * 1024];
  bool warned = false;
  for (;;) {
    struct pollfd watch[2] = {{pipe_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    const int count = control_fd >= 0 ? 2 : 1;
    if (poll(watch, count, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (count == 2 && watch[1].revents != 0) {
      Message message;
      quarn_ipc::Status status =
          quarn_ipc::ReceiveExpect(control_fd, quarn_ipc::Type::kLogFile,
                                   &message, quarn_ipc::Deadline::In(0));
      if (status == quarn_ipc::Status::kOk) {
        file = std::move(message.fds[0]);  // the old one is closed
        warned = false;
      } else if (status != quarn_ipc::Status::kTimeout) {
        control_fd = -1;  // the supervisor is gone: drain what is left
      }
    }
    if (watch[0].revents == 0) continue;
    ssize_t n = read(pipe_fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return 0;  // no writer left
    if (!WriteAll(file.get(), buffer, static_cast<size_t>(n)) && !warned) {
      // Said once per file: a full disk would otherwise say it per line.
      quarn::Log() << "the access log cannot be written: " << strerror(errno);
      warned = true;
    }
  }
}

}  // namespace quarn_supervisor
