// What /proc says about a process the tests started: its files, a status
// field, its parent and the files it holds open.
#ifndef QUARN_TESTS_TESTING_PROC_VIEW_H_
#define QUARN_TESTS_TESTING_PROC_VIEW_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace qeld_testing {

// The whole of /proc/PID/NAME; empty when the process is gone.
std::string ProcFile(pid_t pid, const char* name);

// One field of /proc/PID/status, its words joined by single spaces; empty
// when there is no such field.
std::string StatusField(pid_t pid, const std::string& field);

// The parent's pid, from /proc/PID/stat; 0 when the process is gone.
pid_t ParentOf(pid_t pid);

// Whether `pid` holds the file `path` open.
bool Holds(pid_t pid, const std::string& path);

// One open descriptor of a process: its number, what it refers to (the
// link in /proc/PID/fd: "socket:[N]", "pipe:[N]", "/memfd:NAME (deleted)",
// "anon_inode:[signalfd]", a path) as a kind ("socket", "pipe",
// "memfd:NAME", "anon:signalfd", "dir", "file"), and its access mode (O_RDONLY,
// O_WRONLY, O_RDWR).
struct Descriptor {
  int fd = -1;
  std::string target;
  std::string kind;
  int access = 0;
};
std::vector<Descriptor> DescriptorsOf(pid_t pid);

}  // namespace qeld_testing

#endif  // QUARN_TESTS_TESTING_PROC_VIEW_H_
