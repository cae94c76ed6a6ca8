// Two small helpers around system calls that many processes of the host
// need: a message that names what failed with errno's text, and a write
// that goes on until every byte is written.
#ifndef QUARN_HOST_BASE_IO_H_
#define QUARN_HOST_BASE_IO_H_

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace quarn {

// "WHAT: errno's text", for the errno of the call that just failed.
inline std::string Errno(const std::string& what) {
  return what + ": " + strerror(errno);
}

// Writes all of `data` (retrying after signals and short writes). False
// when a write fails or writes nothing; errno tells why.
inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
inline bool WriteAll(int fd, const std::string& data) {
  return WriteAll(fd, data.data(), data.size());
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_IO_H_
