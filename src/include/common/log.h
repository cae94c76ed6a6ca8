// The module's system-log line: source file and line, process id and
// effective user id, then the message; " [err: %m]" is appended while errno
// is set, and errno is cleared once it has been reported.
#ifndef QUARN_COMMON_LOG_H_
#define QUARN_COMMON_LOG_H_

#include <errno.h>
#include <syslog.h>
#include <unistd.h>

// `fmt` must be a literal; variable texts go in as "%s" arguments.
#define QUARN_LOG_ERR(fmt, ...)                                               \
  do {                                                                        \
    if (errno != 0) {                                                         \
      syslog(LOG_ERR, "%s:%d (%d, %u) " fmt " [err: %m]", __FILE__, __LINE__, \
             getpid(), geteuid(), ##__VA_ARGS__);                             \
      errno = 0;                                                              \
    } else {                                                                  \
      syslog(LOG_ERR, "%s:%d (%d, %u) " fmt, __FILE__, __LINE__, getpid(),    \
             geteuid(), ##__VA_ARGS__);                                       \
    }                                                                         \
  } while (0)

#endif  // QUARN_COMMON_LOG_H_
