// The host's view of the system log: every syslog() line written in this
// process (and in children forked while a capture is open) is also kept
// here, exactly as written, so that a host or a test can show it.
#ifndef QELD_SYSLOG_CAPTURE_H_
#define QELD_SYSLOG_CAPTURE_H_

#include <string>
#include <vector>

namespace qeld {

struct LogLine {
  int priority;
  std::string text;
};

// Keeps the lines written while it exists. Lines written by forked children
// arrive too (they share the capture's file). Captures do not nest.
class SyslogCapture {
 public:
  SyslogCapture();
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  // Every line so far, in the order written.
  std::vector<LogLine> Lines() const;
  std::vector<std::string> Texts() const;

 private:
  int fd_;
};

// Whether lines still go on to the real system log (default true).
void SetSyslogForwarding(bool forward);

}  // namespace qeld

#endif  // QELD_SYSLOG_CAPTURE_H_
