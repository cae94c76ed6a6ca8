// Descriptors a process was started with that are none of its business.
#ifndef QUARN_HOST_BASE_INHERITED_FDS_H_
#define QUARN_HOST_BASE_INHERITED_FDS_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>

namespace quarn {

// How many listening sockets systemd passed from descriptor 3 on: the
// count in LISTEN_FDS when LISTEN_PID names this process, else 0.
inline int PassedListenSockets() {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return 0;
  char* end = nullptr;
  const long named = strtol(pid, &end, 10);
  if (*pid == '\0' || *end != '\0' || named != static_cast<long>(getpid())) {
    return 0;
  }
  const long count = strtol(fds, &end, 10);
  if (*fds == '\0' || *end != '\0' || count < 0 || count > 1024) return 0;
  return static_cast<int>(count);
}

// Closes every descriptor but 0, 1 and 2 and the listening sockets systemd
// passed, so that nothing of the starting program (a pipe, a file it had
// open) lives on in the server and every child it starts.
inline void CloseInheritedDescriptors() {
  const unsigned first = 3u + static_cast<unsigned>(PassedListenSockets());
  if (close_range(first, ~0u, 0) == 0) return;
  // A kernel without close_range.
  const long most = sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (most > 0 ? most : 1024); ++fd) {
    close(static_cast<int>(fd));
  }
}

// Whether `fd` is open: in a program started with its row's descriptors, a
// handed one an option did not call for is not.
inline bool IsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

// Keeps 0, 1, 2 and the descriptors `fds` point to, renumbered from 3 on in
// their order (each *fd updated; -1 stays -1 and its number stays closed,
// so that the ones after it keep theirs), and closes every other one: a
// process forked from the supervisor holds what it names and nothing it was
// not told of. False when one could not be moved (what is open then is
// undefined: the caller exits).
inline bool KeepOnlyDescriptors(std::initializer_list<int*> fds) {
  const int above = 3 + static_cast<int>(fds.size());
  // Copied above every number they take first, so none lands on another.
  for (int* fd : fds) {
    if (*fd < 0) continue;
    *fd = fcntl(*fd, F_DUPFD_CLOEXEC, above);
    if (*fd < 0) return false;
  }
  int next = 3;
  for (int* fd : fds) {
    if (*fd >= 0) {
      if (dup3(*fd, next, O_CLOEXEC) != next) return false;
      *fd = next;
    } else {
      close(next);
    }
    ++next;
  }
  if (close_range(static_cast<unsigned>(next), ~0u, 0) == 0) return true;
  const long most = sysconf(_SC_OPEN_MAX);
  for (long fd = next; fd < (most > 0 ? most : 1024); ++fd) {
    close(static_cast<int>(fd));
  }
  return true;
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_INHERITED_FDS_H_
