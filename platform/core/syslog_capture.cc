// Interposes syslog() so that every line written in the process can be kept
// by a SyslogCapture and then handed on to the real system log. Works for
// code loaded later with dlopen as long as this library comes before libc
// in the global search order (the host links it directly).
#include "qeld/syslog_capture.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "qeld/syslog_interposer.h"

namespace qeld {
namespace {

std::atomic<int> g_capture_fd{-1};
std::atomic<bool> g_forward{true};

// Each record in the capture file: this header, then `size` bytes of text.
struct RecordHeader {
  uint32_t size;
  int32_t priority;
};

using SyslogFunc = void (*)(int, const char*, ...);

SyslogFunc RealSyslog() {
  static const SyslogFunc real =
      reinterpret_cast<SyslogFunc>(dlsym(RTLD_NEXT, "syslog"));
  return real;
}

void Append(int fd, int priority, const std::string& text) {
  std::string record(sizeof(RecordHeader) + text.size(), '\0');
  RecordHeader header = {static_cast<uint32_t>(text.size()), priority};
  memcpy(&record[0], &header, sizeof(header));
  memcpy(&record[sizeof(header)], text.data(), text.size());
  // One write per record: O_APPEND keeps records of several processes whole.
  ssize_t ignored = write(fd, record.data(), record.size());
  (void)ignored;
}

void Log(int priority, const char* format, va_list args) {
  const int caller_errno = errno;
  std::string text = SyslogText(caller_errno, format, args);
  int fd = g_capture_fd.load();
  if (fd >= 0) Append(fd, priority, text);
  if (g_forward.load()) {
    if (SyslogFunc real = RealSyslog()) real(priority, "%s", text.c_str());
  }
  errno = caller_errno;
}

int OpenCaptureFile() {
  int fd = memfd_create("qeld-syslog", MFD_CLOEXEC);
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_APPEND) == 0) return fd;
    close(fd);
  }
  return open("/tmp", O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

SyslogCapture::SyslogCapture() : fd_(OpenCaptureFile()) {
  g_capture_fd.store(fd_);
}

SyslogCapture::~SyslogCapture() {
  int expected = fd_;
  g_capture_fd.compare_exchange_strong(expected, -1);
  if (fd_ >= 0) close(fd_);
}

std::vector<LogLine> SyslogCapture::Lines() const {
  std::vector<LogLine> lines;
  if (fd_ < 0) return lines;
  std::string data;
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd_, buffer, sizeof(buffer), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  size_t pos = 0;
  while (data.size() - pos >= sizeof(RecordHeader)) {
    RecordHeader header;
    memcpy(&header, data.data() + pos, sizeof(header));
    pos += sizeof(header);
    if (data.size() - pos < header.size) break;
    lines.push_back({header.priority, data.substr(pos, header.size)});
    pos += header.size;
  }
  return lines;
}

std::vector<std::string> SyslogCapture::Texts() const {
  std::vector<std::string> texts;
  for (LogLine& line : Lines()) texts.push_back(std::move(line.text));
  return texts;
}

void SetSyslogForwarding(bool forward) { g_forward.store(forward); }

void TakeSyslogLine(int priority, const char* format, va_list args) {
  Log(priority, format, args);
}

}  // namespace qeld
