// What the zip writer holds itself to before it reads a file: no new
// privileges, no core dumps or tracing, files readable only beneath the
// share root (Landlock, where the kernel has it) and a system-call filter
// that allows opening beneath a descriptor, reading, writing what it holds
// and memory, and ends it for running a program or changing ids. Its
// identity is the user's already (or root's, for an administrator): the
// kernel still decides, as that user, what it may open.
#ifndef QUARN_HOST_ZIPWRITER_LOCKDOWN_H_
#define QUARN_HOST_ZIPWRITER_LOCKDOWN_H_

#include <string>

namespace quarn_zip {

// Irreversible. False, with `*error` set, when a step failed: the caller
// then writes nothing.
bool LockDown(int root_fd, std::string* error);

}  // namespace quarn_zip

#endif  // QUARN_HOST_ZIPWRITER_LOCKDOWN_H_
