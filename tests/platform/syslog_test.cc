// The syslog capture: formatting, errno, children's lines, forwarding.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "qeld/proc.h"
#include "qeld/syslog_capture.h"

namespace qeld {
namespace {

using Texts = std::vector<std::string>;

// Checks that syslog() calls made in this process reach the capturing version and come back as
// formatted text. A SyslogCapture collects lines while it exists, those of forked children
// included, and hands them out through Lines() or Texts(). Forwarding to the real syslog is a
// separate switch that outlasts a capture, so the tests that turn it off turn it on again.
TEST(SyslogTest, InterposerWinsOverLibc) {
  void* symbol = dlsym(RTLD_DEFAULT, "syslog");
  Dl_info info;
  ASSERT_NE(dladdr(symbol, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libqeldcore"), std::string::npos)
      << info.dli_fname;
}

TEST(SyslogTest, FormatsWithCallersErrnoAndKeepsIt) {
  SetSyslogForwarding(false);
  SyslogCapture capture;
  errno = ENOENT;
  syslog(LOG_ERR, "%s:%d (%d, %u) Failed [%s] [err: %m]", "credentials", 7, 42,
         0u, "x");
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  syslog(LOG_WARNING, "plain");
  EXPECT_EQ(errno, 0);
  // The 5000 characters and the mark after them must come back whole, so a fixed buffer shorter
  // than that would fail here.
  std::string long_text(5000, 'x');
  syslog(LOG_ERR, "%s!", long_text.c_str());
  std::vector<LogLine> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].text,
            "credentials:7 (42, 0) Failed [x] [err: No such file or "
            "directory]");
  EXPECT_EQ(lines[1].priority, LOG_WARNING);
  EXPECT_EQ(lines[1].text, "plain");
  EXPECT_EQ(lines[2].text, long_text + "!");
  SetSyslogForwarding(true);
}

TEST(SyslogTest, KeepsLinesOfForkedChildrenOnlyWhileOpen) {
  SetSyslogForwarding(false);
  {
    SyslogCapture capture;
    syslog(LOG_ERR, "parent");
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = QLIBCProcForkEx(QELD_FORK_DETACHED);
    if (pid == 0) {
      close(done[0]);
      syslog(LOG_ERR, "child %d", 1);
      _exit(0);  // closes `done`: the parent's read ends
    }
    ASSERT_GT(pid, 0);
    // The parent's write end has to go first: read() returns 0 only once every write end is
    // closed, so keeping this one would block the next line forever.
    close(done[1]);
    char c;
    EXPECT_EQ(read(done[0], &c, 1), 0);
    close(done[0]);
    EXPECT_EQ(capture.Texts(), (Texts{"parent", "child 1"}));
  }
  syslog(LOG_ERR, "between captures");
  SyslogCapture later;
  EXPECT_TRUE(later.Lines().empty());
  SetSyslogForwarding(true);
}

// LOG_PERROR makes the real syslog echo to stderr: there forwarding shows.
TEST(SyslogTest, ForwardsToTheRealSyslogUnlessTurnedOff) {
  fflush(stderr);
  // Keeps the real stderr so that it can be put back after the temporary file has taken its place.
  int saved_stderr = dup(STDERR_FILENO);
  FILE* sink = tmpfile();
  ASSERT_NE(sink, nullptr);
  dup2(fileno(sink), STDERR_FILENO);
  openlog("qeldtest", LOG_PERROR, LOG_USER);
  SyslogCapture capture;
  syslog(LOG_ERR, "forwarded %d", 1);
  SetSyslogForwarding(false);
  syslog(LOG_ERR, "kept here only");
  SetSyslogForwarding(true);
  closelog();
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);

  std::string echoed;
  char buffer[256];
  rewind(sink);
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), sink)) > 0) {
    echoed.append(buffer, n);
  }
  fclose(sink);
  EXPECT_NE(echoed.find("forwarded 1"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("kept here only"), std::string::npos) << echoed;
  // Capturing does not depend on forwarding: both lines are kept, though only the first was
  // echoed.
  EXPECT_EQ(capture.Texts(), (Texts{"forwarded 1", "kept here only"}));
}

}  // namespace
}  // namespace qeld
