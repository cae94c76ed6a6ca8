// The host's log line: the process's name in front, a level, one line per
// call however it was made, and the ones below the level dropped.
#include "host/base/log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qeld/syslog_capture.h"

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

// A system-log line has the platform's shape, names the errno that was set
// as it began (once: errno is cleared), and keeps its level's priority.
TEST(LogTest, SystemLogLinesHaveThePlatformsShape) {
  qeld::SetSyslogForwarding(false);
  std::vector<qeld::LogLine> lines;
  int line = 0;
  {
    qeld::SyslogCapture capture;
    errno = EACCES;
    line = __LINE__ + 1;
    QUARN_SYSTEM_LOG(kError) << "cannot remove " << 3 << " files";
    EXPECT_EQ(errno, 0);
    QUARN_SYSTEM_LOG(kWarning) << "slow";
    lines = capture.Lines();
  }
  qeld::SetSyslogForwarding(true);
  const std::string where = std::string(__FILE__) + ":";
  const std::string ids =
      " (" + std::to_string(getpid()) + ", " + std::to_string(geteuid()) + ") ";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].text,
            where + std::to_string(line) + ids +
                "cannot remove 3 files [err: " + strerror(EACCES) + "]");
  EXPECT_EQ(lines[1].priority, LOG_WARNING);
  EXPECT_EQ(lines[1].text, where + std::to_string(line + 2) + ids + "slow");
}

}  // namespace
}  // namespace quarn
