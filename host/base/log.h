// The host's own log lines: one line each, with the process's name in
// front and a level, written to stderr in one write(2) so that the lines
// of processes sharing it never mix:
//
//   quarn::SetLogName("webapi-host serve: worker " + std::to_string(pid));
//   quarn::Log(quarn::LogLevel::kError) << "a malformed request";
//   -> "webapi-host serve: worker 123: a malformed request"
//
// The file manager's lines are the platform's and go to the system log
// through the module's own macro, as the platform's would.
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

}  // namespace quarn

#endif  // QUARN_HOST_BASE_LOG_H_
