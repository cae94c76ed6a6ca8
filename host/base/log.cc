/*
 * Sends finished log text out by two routes: lines for stderr pass through WriteLine, while
 * SystemLog hands its text to syslog. The process-wide name and level shape only the stderr route;
 * a SystemLog line consults neither. SystemLog is built around errno, which its constructor
 * captures and its destructor reports and then clears.
 */
#include "host/base/log.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

namespace quarn {
namespace {

std::string& Name() {
  static std::string name = "webapi-host";
  return name;
}

LogLevel g_level = LogLevel::kInfo;

// One write(2), so that lines of processes sharing stderr never mix.
void WriteLine(std::string line) {
  // A write can change errno, so it is put back for a caller that logs first and inspects it
  // afterwards.
  const int saved_errno = errno;
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  errno = saved_errno;
}

}  // namespace

void SetLogName(std::string name) { Name() = std::move(name); }

void SetLogLevel(LogLevel level) { g_level = level; }

void LogLine(LogLevel level, const std::string& text) {
  // Larger values are less urgent: at kWarning (1), kInfo (2) is dropped.
  if (static_cast<int>(level) > static_cast<int>(g_level)) return;
  std::string line = Name() + ": ";
  if (level == LogLevel::kWarning) line += "warning: ";
  WriteLine(line + text);
}

void LogRelayed(const std::string& line) { WriteLine(line); }

SystemLog::SystemLog(LogLevel level, const char* file, int line)
    : level_(level), errno_(errno) {
  text_ << file << ":" << line << " (" << getpid() << ", " << geteuid() << ") ";
}

SystemLog::~SystemLog() {
  if (errno_ != 0) {
    char buffer[128];
    text_ << " [err: " << strerror_r(errno_, buffer, sizeof(buffer)) << "]";
  }
  int priority = LOG_ERR;
  if (level_ == LogLevel::kWarning) priority = LOG_WARNING;
  if (level_ == LogLevel::kInfo) priority = LOG_INFO;
  syslog(priority, "%s", text_.str().c_str());
  errno = 0;
}

}  // namespace quarn
