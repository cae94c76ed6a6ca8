// The lockdown a decoder process enters before it reads a byte of a
// picture: another account, no capabilities, no new privileges, no file
// system (Landlock, where the kernel has it), a system-call filter that
// allows only reading the descriptors it was handed, memory, threads, its
// sockets and memfds for large answers, and an address-space limit.
#ifndef QUARN_HOST_THUMBNAILER_SANDBOX_H_
#define QUARN_HOST_THUMBNAILER_SANDBOX_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace quarn_thumbnailer {

struct SandboxOptions {
  // Switched to when the process is root; otherwise the process keeps its
  // own ids (an unprivileged starter cannot switch accounts).
  uid_t uid = 0;
  gid_t gid = 0;
  // RLIMIT_AS in bytes; 0 for none.
  int64_t address_space = 0;
  // The process dies with this parent (0: not watched); it exits at once
  // when the parent is already gone.
  pid_t parent = 0;
};

// What the lockdown achieved, for the log.
struct SandboxReport {
  bool switched_account = false;
  int landlock_abi = 0;             // 0: the kernel has no Landlock
  std::string landlock_unenforced;  // what this kernel could not restrict
};

// Whether this build sets the address-space limit: not under
// AddressSanitizer, whose shadow memory alone is terabytes of address space.
bool AddressSpaceLimitApplies();

// Enters the lockdown; irreversible. False, with `*error` set, when any
// step fails: the caller must then exit without decoding anything.
bool EnterSandbox(const SandboxOptions& options, SandboxReport* report,
                  std::string* error);

// Closes every descriptor from 3 up except `keep_a` and `keep_b` (-1 for
// none), so nothing the starter held open is inherited.
void CloseOtherDescriptors(int keep_a, int keep_b);

}  // namespace quarn_thumbnailer

#endif  // QUARN_HOST_THUMBNAILER_SANDBOX_H_
