// The system-call filters of the host's locked-down processes, by name.
// Each kind's row in the table of process kinds names its list; the lists
// themselves are data (system_calls.cc): a base every list has (the calls
// that end any of them: tracing, mounting, the kernel's administration),
// running a program and changing ids in every list but the login
// process's, plus each list's own additions.
#ifndef QUARN_HOST_LOCKDOWN_SYSTEM_CALLS_H_
#define QUARN_HOST_LOCKDOWN_SYSTEM_CALLS_H_

#include <string>

namespace quarn_lockdown {

enum class SystemCallList {
  kNone,       // no filter
  kDecoder,    // only its descriptors, memory, threads and memfds
  kZipWriter,  // opening beneath a descriptor, reading and writing
  // Anything but what it never does, and only Unix sockets of its own: the
  // indexer (it runs SQLite and ICU, whose needs change with their
  // versions), the access log's writer and the metrics.
  kService,
  // Anything but the base and root's administration of the machine: the
  // login process, whose PAM modules may run helpers and change ids.
  kLogin,
};

// The list's name, for the docs' table of processes ("-" for kNone).
const char* SystemCallListName(SystemCallList list);

// Loads `list` into the calling process's filter, for good; true with
// nothing done for kNone. A call the list refuses fails with EPERM (or the
// errno the list gives it); one it kills ends the process with SIGSYS.
// False, with `*error`, when the filter could not be made or loaded.
bool LoadSystemCallList(SystemCallList list, std::string* error);

// The list the row of the process kind `kind` names, loaded as above; false
// when there is no such row.
bool LoadKindsSystemCallList(const char* kind, std::string* error);

}  // namespace quarn_lockdown

#endif  // QUARN_HOST_LOCKDOWN_SYSTEM_CALLS_H_
