#include "host/thumbnailer/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/base/io.h"
#include "host/lockdown/identity.h"
#include "host/lockdown/kind.h"

namespace quarn_thumbnailer {
namespace {

using quarn::Errno;

// The highest capability the kernel knows, for dropping the bounding set.
int LastCapability() {
  FILE* file = fopen("/proc/sys/kernel/cap_last_cap", "r");
  int last = CAP_LAST_CAP;
  if (file != nullptr) {
    if (fscanf(file, "%d", &last) != 1) last = CAP_LAST_CAP;
    fclose(file);
  }
  return last;
}

// Only root may: the bounding set keeps what a later exec could regain.
bool DropBoundingSet(std::string* error) {
  for (int cap = 0; cap <= LastCapability(); ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
      *error = Errno("cannot drop capability " + std::to_string(cap));
      return false;
    }
  }
  return true;
}

bool ClearCapabilities(std::string* error) {
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, data) != 0) {
    *error = Errno("cannot clear the capabilities");
    return false;
  }
  return true;
}

}  // namespace

bool AddressSpaceLimitApplies() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

void CloseOtherDescriptors(int keep_a, int keep_b) {
  std::vector<int> keep;
  for (int fd : {keep_a, keep_b}) {
    if (fd >= 3) keep.push_back(fd);
  }
  std::sort(keep.begin(), keep.end());
  unsigned int from = 3;
  for (int fd : keep) {
    if (static_cast<unsigned int>(fd) > from) close_range(from, fd - 1, 0);
    from = static_cast<unsigned int>(fd) + 1;
  }
  close_range(from, ~0U, 0);
}

bool EnterSandbox(const SandboxOptions& options, SandboxReport* report,
                  std::string* error) {
  *report = SandboxReport();
  if (options.address_space > 0 && AddressSpaceLimitApplies()) {
    struct rlimit as = {static_cast<rlim_t>(options.address_space),
                        static_cast<rlim_t>(options.address_space)};
    if (setrlimit(RLIMIT_AS, &as) != 0) {
      *error = Errno("cannot limit the address space");
      return false;
    }
  }
  if (geteuid() == 0) {
    if (options.uid == 0 || options.gid == 0) {
      *error = "the decoder account must not be root";
      return false;
    }
    if (!DropBoundingSet(error) ||
        !quarn_lockdown::DropIdentityForGood(options.uid, options.gid,
                                             "the decoder", error)) {
      return false;
    }
    report->switched_account = true;
  }
  if (!ClearCapabilities(error)) return false;
  // Set after the switch, which clears it.
  if (options.parent > 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != options.parent) _exit(0);
  }
  // No file may be opened, created or executed (nor, where the kernel can
  // say so, a TCP port bound or reached, a signal sent out or an abstract
  // socket reached): every right is handled and none granted.
  const quarn_lockdown::LandlockRules nothing;
  quarn_lockdown::LandlockOutcome outcome;
  const bool ok =
      quarn_lockdown::LockDownAsKind("thumbnailer", &nothing, &outcome, error);
  report->landlock_abi = outcome.abi;
  report->landlock_unenforced = outcome.unenforced;
  return ok;
}

}  // namespace quarn_thumbnailer
