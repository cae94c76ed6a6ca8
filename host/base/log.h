// The host's own log lines: one line each, with the process's name in
// front and a level, written to stderr in one write(2) so that the lines
// of processes sharing it never mix:
//
//   quarn::SetLogName("webapi-host serve: worker " + std::to_string(pid));
//   quarn::Log(quarn::LogLevel::kError) << "a malformed request";
//   -> "webapi-host serve: worker 123: a malformed request"
//
// Lines that an operator reads in the system log (the file manager's, as
// the platform's own would be, and the cache keeper's and the indexer's)
// go there instead, in the platform's shape, through QUARN_SYSTEM_LOG:
//
//   QUARN_SYSTEM_LOG(kError) << "cannot remove the cache file " << key;
//   -> "host/cache/store.cc:413 (123, 0) cannot remove the cache file ..."
#ifndef QUARN_HOST_BASE_LOG_H_
#define QUARN_HOST_BASE_LOG_H_

#include <sstream>
#include <string>

namespace quarn {

enum class LogLevel {
  kError,    // something failed; the line says what and what was done
  kWarning,  // written as "warning: ..."
  kInfo,     // what a process did that an operator may want to know
};

// The name in front of every line of this process ("webapi-host serve",
// "thumbnailer"); set at its start, and again in a child that is another.
void SetLogName(std::string name);
// Lines of a lower priority than `level` are dropped (default kInfo).
void SetLogLevel(LogLevel level);

// Writes "<name>: [warning: ]<text>" as one line.
void LogLine(LogLevel level, const std::string& text);

// A line another process (or the platform's system log) wrote, passed on
// as it was: no name in front, one write.
void LogRelayed(const std::string& line);

// A line made with <<, written when the object goes.
class Log {
 public:
  explicit Log(LogLevel level = LogLevel::kError) : level_(level) {}
  ~Log() { LogLine(level_, text_.str()); }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  template <typename T>
  Log& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  LogLevel level_;
  std::ostringstream text_;
};

// A system-log line made with <<, written when the object goes:
// "<file>:<line> (<pid>, <euid>) <text>", with " [err: <errno's text>]"
// when errno was set as the line began; errno is then cleared, so that a
// reported failure is not reported again by a later line.
class SystemLog {
 public:
  SystemLog(LogLevel level, const char* file, int line);
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  template <typename T>
  SystemLog& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  LogLevel level_;
  int errno_;
  std::ostringstream text_;
};

}  // namespace quarn

#define QUARN_SYSTEM_LOG(level) \
  ::quarn::SystemLog(::quarn::LogLevel::level, __FILE__, __LINE__)

#endif  // QUARN_HOST_BASE_LOG_H_
