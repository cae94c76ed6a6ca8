// The access log's writer: a process of its own that drains the pipe the
// fronts write their lines into and appends them to the log file, so that
// a slow disk holds back this process alone, never a front. The
// supervisor opens the file (again on SIGUSR1) and hands each new one
// over the control socket (host/ipc/control.h).
#ifndef QUARN_HOST_SUPERVISOR_LOG_WRITER_H_
#define QUARN_HOST_SUPERVISOR_LOG_WRITER_H_

#include <string>

#include "host/ipc/message.h"

namespace quarn_supervisor {

// The pipe's size: what the writer may fall behind by before lines are
// dropped (and counted) by the fronts.
constexpr int kAccessLogPipeBytes = 1024 * 1024;

// Runs until the pipe has no writer left; returns the exit status.
int RunLogWriter(int pipe_fd, int control_fd, int file_fd);

}  // namespace quarn_supervisor

#endif  // QUARN_HOST_SUPERVISOR_LOG_WRITER_H_
