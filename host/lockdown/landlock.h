// Landlock, for every process of the host that restricts what it may reach:
// one builder that asks the running kernel which version it speaks, hands
// it the part of the rules that version knows and says what it could not
// enforce. The rights of later versions than this system's headers know
// are defined here, by the kernel's numbers for them.
#ifndef QUARN_HOST_LOCKDOWN_LANDLOCK_H_
#define QUARN_HOST_LOCKDOWN_LANDLOCK_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace quarn_lockdown {

// File rights, version 1 unless said.
inline constexpr uint64_t kFsExecute = 1ULL << 0;
inline constexpr uint64_t kFsWriteFile = 1ULL << 1;
inline constexpr uint64_t kFsReadFile = 1ULL << 2;
inline constexpr uint64_t kFsReadDir = 1ULL << 3;
inline constexpr uint64_t kFsRemoveDir = 1ULL << 4;
inline constexpr uint64_t kFsRemoveFile = 1ULL << 5;
inline constexpr uint64_t kFsMakeChar = 1ULL << 6;
inline constexpr uint64_t kFsMakeDir = 1ULL << 7;
inline constexpr uint64_t kFsMakeReg = 1ULL << 8;
inline constexpr uint64_t kFsMakeSock = 1ULL << 9;
inline constexpr uint64_t kFsMakeFifo = 1ULL << 10;
inline constexpr uint64_t kFsMakeBlock = 1ULL << 11;
inline constexpr uint64_t kFsMakeSym = 1ULL << 12;
// Moving or linking a file into another folder (version 2). Version 1
// handles no such right and refuses every such move.
inline constexpr uint64_t kFsRefer = 1ULL << 13;
inline constexpr uint64_t kFsTruncate = 1ULL << 14;  // version 3
inline constexpr uint64_t kFsIoctlDev = 1ULL << 15;  // version 5
// TCP ports (version 4).
inline constexpr uint64_t kNetBindTcp = 1ULL << 0;
inline constexpr uint64_t kNetConnectTcp = 1ULL << 1;
// What may not reach out of the process's own domain (version 6).
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr uint64_t kScopeSignal = 1ULL << 1;

// The newest version this builder knows; a newer kernel is used as this.
inline constexpr int kNewestLandlockAbi = 6;

// What version `abi` can restrict (0: no Landlock; newer than the newest
// known: the newest's).
uint64_t FsRightsOf(int abi);
uint64_t NetRightsOf(int abi);
uint64_t ScopesOf(int abi);

// What a process may reach. By default the ruleset handles every right and
// scope there is (all refused), and the rules grant some back.
struct LandlockRules {
  uint64_t handled_fs = (kFsIoctlDev << 1) - 1;
  uint64_t handled_net = kNetBindTcp | kNetConnectTcp;
  uint64_t scoped = kScopeAbstractUnixSocket | kScopeSignal;
  // `allowed` beneath a folder: by a descriptor of it when `fd` >= 0
  // (O_PATH is enough), else by its path.
  struct Beneath {
    int fd = -1;
    std::string path;
    uint64_t allowed = 0;
  };
  std::vector<Beneath> beneath;
  // `allowed` (kNet... rights) for a TCP port.
  struct Port {
    uint64_t port = 0;
    uint64_t allowed = 0;
  };
  std::vector<Port> ports;
};

// What the kernel was given, and what it was not.
struct LandlockOutcome {
  int abi = 0;  // the kernel's version; 0: no Landlock in this kernel
  // What this kernel cannot do as the rules ask, in words ("" when it
  // does it all), for the caller's log: rights it cannot restrict, moves
  // between folders a version 1 refuses even where granted, and that a
  // newer version than this builder knows may restrict more.
  std::string unenforced;
};

// The Landlock calls, apart so that a test can pretend to be a kernel of
// any version. Each returns what the system call would (-1 and errno).
class LandlockKernel {
 public:
  virtual ~LandlockKernel() = default;
  // The version; 0 (or below) when Landlock is missing or disabled.
  virtual int Abi() = 0;
  virtual int CreateRuleset(const void* attr, size_t size) = 0;
  virtual int AddRule(int ruleset, int type, const void* attr) = 0;
  virtual int RestrictSelf(int ruleset) = 0;
  // Closes a descriptor CreateRuleset returned.
  virtual void Close(int fd) = 0;
};

// The running kernel's calls.
LandlockKernel& RunningKernel();

// The rule types and attributes as the kernel takes them.
inline constexpr int kRulePathBeneath = 1;
inline constexpr int kRuleNetPort = 2;
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // version 4
  uint64_t scoped;              // version 6
};
// The attribute's size a version takes: a kernel refuses fields it does
// not know unless they are zero, and older kernels refuse a larger size.
size_t RulesetAttrSize(int abi);

// Restricts the calling thread (and what it starts later) to `rules`, as
// far as the kernel can: every right it cannot handle is left out of the
// ruleset and out of the rules, and named in `outcome->unenforced`. True
// with nothing done when the kernel has no Landlock. False, with `*error`,
// when a step failed; the caller then must not go on.
bool ApplyLandlock(const LandlockRules& rules, LandlockOutcome* outcome,
                   std::string* error,
                   LandlockKernel& kernel = RunningKernel());

}  // namespace quarn_lockdown

#endif  // QUARN_HOST_LOCKDOWN_LANDLOCK_H_
