// Runs a program to completion and keeps what it printed, for tests that
// drive the built binaries from outside.
#ifndef QUARN_TESTS_HOST_SUBPROCESS_H_
#define QUARN_TESTS_HOST_SUBPROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace quarn_test {

struct ProgramResult {
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;        // the signal that ended it, if any
  std::string out;
  std::string err;
};

// An identity for the child to take on before it execs (needs root).
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// Runs `argv` (argv[0] is the program's path) with the current environment
// plus `env` (a value replaces the variable; an empty value removes it),
// as `run_as` when given. One still running after 90 s is killed, and its
// stderr says so.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const RunAs* run_as = nullptr);

}  // namespace quarn_test

#endif  // QUARN_TESTS_HOST_SUBPROCESS_H_
