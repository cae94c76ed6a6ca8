// The host's log line: the process's name in front, a level, one line per
// call however it was made, and the ones below the level dropped.
#include "host/base/log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace quarn {
namespace {

// What `write` puts on stderr.
template <typename Write>
std::string Captured(Write write) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  write();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  close(fds[0]);
  return text;
}

TEST(LogTest, OneLineWithTheNameAndTheLevel) {
  SetLogName("webapi-host serve: worker 7");
  errno = EACCES;
  std::string text = Captured([] {
    Log() << "cannot list as "
          << "ann";
    Log(LogLevel::kWarning) << "slow";
    LogLine(LogLevel::kInfo, "ready\n");
  });
  EXPECT_EQ(errno, EACCES);  // left as it was, for the caller
  EXPECT_EQ(text,
            "webapi-host serve: worker 7: cannot list as ann\n"
            "webapi-host serve: worker 7: warning: slow\n"
            "webapi-host serve: worker 7: ready\n");
  SetLogLevel(LogLevel::kWarning);
  text = Captured([] {
    Log(LogLevel::kInfo) << "dropped";
    Log(LogLevel::kError) << "kept";
  });
  SetLogLevel(LogLevel::kInfo);
  EXPECT_EQ(text, "webapi-host serve: worker 7: kept\n");
}

}  // namespace
}  // namespace quarn
