// Where the host's own programs are found: beside the running program, in
// the build tree as in the folder they are installed in together. Every
// program the host starts (workers, decoders, the zip writer, the keeper)
// is found by this one rule.
#ifndef QUARN_HOST_BASE_PROGRAMS_H_
#define QUARN_HOST_BASE_PROGRAMS_H_

#include <limits.h>
#include <unistd.h>

#include <string>

namespace quarn {

// The path of the host program `name` beside the running one (the bare
// name when the running program cannot be found).
inline std::string HostProgram(const std::string& name) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return name;
  const std::string self(buffer, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + name;
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_PROGRAMS_H_
