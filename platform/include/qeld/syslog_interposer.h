// The system log's entry points (syslog, vsyslog and what _FORTIFY_SOURCE
// makes of them), each handing its line to qeld::TakeSyslogLine, which the
// program defines: the platform's keeps and forwards lines, a locked-down
// program with no way to the system log writes them to its own log.
//
// Include this in exactly one source file of the program (or library)
// that takes the lines over: the entry points are defined here, with
// default visibility so that they win over libc's.
#ifndef QELD_SYSLOG_INTERPOSER_H_
#define QELD_SYSLOG_INTERPOSER_H_

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace qeld {

// One line as the caller wrote it: `format` with `args`, `%m` naming the
// caller's error. Defined by the program.
void TakeSyslogLine(int priority, const char* format, va_list args);

// The text of a line, whatever its length; `caller_errno` for `%m`.
inline std::string SyslogText(int caller_errno, const char* format,
                              va_list args) {
  if (format == nullptr) return std::string();
  char stack[1024];
  va_list copy;
  va_copy(copy, args);
  errno = caller_errno;
  int length = vsnprintf(stack, sizeof(stack), format, copy);
  va_end(copy);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof(stack)) {
    return std::string(stack, static_cast<size_t>(length));
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  errno = caller_errno;
  vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace qeld

extern "C" {

__attribute__((visibility("default"))) void vsyslog(int priority,
                                                    const char* format,
                                                    va_list args) {
  qeld::TakeSyslogLine(priority, format, args);
}

__attribute__((visibility("default"))) void syslog(int priority,
                                                   const char* format, ...) {
  va_list args;
  va_start(args, format);
  qeld::TakeSyslogLine(priority, format, args);
  va_end(args);
}

__attribute__((visibility("default"))) void __syslog_chk(int priority,
                                                         int /*flag*/,
                                                         const char* format,
                                                         ...) {
  va_list args;
  va_start(args, format);
  qeld::TakeSyslogLine(priority, format, args);
  va_end(args);
}

__attribute__((visibility("default"))) void __vsyslog_chk(int priority,
                                                          int /*flag*/,
                                                          const char* format,
                                                          va_list args) {
  qeld::TakeSyslogLine(priority, format, args);
}

}  // extern "C"

#endif  // QELD_SYSLOG_INTERPOSER_H_
