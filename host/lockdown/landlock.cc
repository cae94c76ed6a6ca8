/*
 * Restricts the calling thread with Landlock as far as the kernel's version allows, and puts into
 * words what it could not enforce. ApplyLandlock asks for the version, masks the wanted rights to
 * those the version has, builds a ruleset from the folder and port rules, and applies it last.
 * Ruleset calls go through the LandlockKernel interface, so the logic can run against another
 * implementation that reports a different version.
 */
#include "host/lockdown/landlock.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/base/io.h"

namespace quarn_lockdown {

// The rights this system's headers know are the kernel's numbers too.
static_assert(kFsExecute == LANDLOCK_ACCESS_FS_EXECUTE);
static_assert(kFsMakeSym == LANDLOCK_ACCESS_FS_MAKE_SYM);
#ifdef LANDLOCK_ACCESS_FS_REFER
// Newer names are compared only where the headers have them, so the file still builds with older
// headers.
static_assert(kFsRefer == LANDLOCK_ACCESS_FS_REFER);
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
static_assert(kFsTruncate == LANDLOCK_ACCESS_FS_TRUNCATE);
#endif
#ifdef LANDLOCK_ACCESS_FS_IOCTL_DEV
static_assert(kFsIoctlDev == LANDLOCK_ACCESS_FS_IOCTL_DEV);
#endif
#ifdef LANDLOCK_ACCESS_NET_BIND_TCP
static_assert(kNetBindTcp == LANDLOCK_ACCESS_NET_BIND_TCP);
static_assert(kNetConnectTcp == LANDLOCK_ACCESS_NET_CONNECT_TCP);
#endif
#ifdef LANDLOCK_SCOPE_SIGNAL
static_assert(kScopeSignal == LANDLOCK_SCOPE_SIGNAL);
#endif
static_assert(kRulePathBeneath == LANDLOCK_RULE_PATH_BENEATH);
// The struct is packed: 8 bytes of rights and a 4-byte descriptor, without padding.
static_assert(sizeof(struct landlock_path_beneath_attr) == 12);

namespace {

using quarn::Errno;

// As the kernel takes a port rule (version 4).
struct NetPortAttr {
  uint64_t allowed_access;
  uint64_t port;
};

class Kernel : public LandlockKernel {
 public:
  // The version flag makes this call return the version instead of a ruleset. A failure, as on a
  // kernel without Landlock, becomes 0.
  int Abi() override {
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0,
                       LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
  }
  int CreateRuleset(const void* attr, size_t size) override {
    return static_cast<int>(
        syscall(SYS_landlock_create_ruleset, attr, size, 0));
  }
  int AddRule(int ruleset, int type, const void* attr) override {
    return static_cast<int>(
        syscall(SYS_landlock_add_rule, ruleset, type, attr, 0));
  }
  int RestrictSelf(int ruleset) override {
    return static_cast<int>(syscall(SYS_landlock_restrict_self, ruleset, 0));
  }
  void Close(int fd) override { close(fd); }
};

// The rights and scopes a version lacks, in words.
struct Named {
  uint64_t bit;
  const char* words;
};
// kFsRefer is not listed because version 1 refuses such moves by itself: lacking the right makes
// the kernel stricter, not laxer. ApplyLandlock reports that case separately.
constexpr Named kFsNames[] = {
    {kFsTruncate, "truncating files"},
    {kFsIoctlDev, "device ioctls"},
};
constexpr Named kNetNames[] = {
    {kNetBindTcp, "binding TCP ports"},
    {kNetConnectTcp, "connecting to TCP ports"},
};
constexpr Named kScopeNames[] = {
    {kScopeAbstractUnixSocket, "reaching abstract Unix sockets"},
    {kScopeSignal, "signalling other processes"},
};

// Appends the words for bits that are wanted but not known, separated by commas. Asking version 2
// for truncation gives "truncating files".
void NameMissing(uint64_t wanted, uint64_t known, const Named* names,
                 size_t count, std::string* out) {
  for (size_t i = 0; i < count; ++i) {
    if ((wanted & names[i].bit) && !(known & names[i].bit)) {
      *out += (out->empty() ? "" : ", ") + std::string(names[i].words);
    }
  }
}

// A kernel newer than this program is treated as the newest version known here.
int Clamp(int abi) {
  return abi > kNewestLandlockAbi ? kNewestLandlockAbi : abi;
}

}  // namespace

uint64_t FsRightsOf(int abi) {
  abi = Clamp(abi);
  if (abi < 1) return 0;
  // Sets kFsMakeSym's bit and all below it, the rights of version 1: with bit 12 that is (1 << 13)
  // - 1 = 8191.
  uint64_t rights = (kFsMakeSym << 1) - 1;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

uint64_t NetRightsOf(int abi) {
  return Clamp(abi) >= 4 ? kNetBindTcp | kNetConnectTcp : 0;
}

uint64_t ScopesOf(int abi) {
  return Clamp(abi) >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0;
}

// Cuts the struct before the first field the version lacks: versions 1 to 3 stop before the
// network field, 4 and 5 before the scopes.
size_t RulesetAttrSize(int abi) {
  abi = Clamp(abi);
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return offsetof(RulesetAttr, scoped);
  return offsetof(RulesetAttr, handled_access_net);
}

LandlockKernel& RunningKernel() {
  static Kernel kernel;
  return kernel;
}

// True does not mean that everything asked for is enforced: on a kernel without Landlock it
// returns true with nothing restricted. Callers who need to know must read `outcome->unenforced`.
bool ApplyLandlock(const LandlockRules& rules, LandlockOutcome* outcome,
                   std::string* error, LandlockKernel& kernel) {
  *outcome = LandlockOutcome();
  const int abi = kernel.Abi();
  if (abi < 1) {
    outcome->unenforced =
        "any file, port or scope (no Landlock in this kernel)";
    return true;
  }
  outcome->abi = abi;
  RulesetAttr attr = {};
  // Masked because the kernel refuses a ruleset that names rights it does not know.
  attr.handled_access_fs = rules.handled_fs & FsRightsOf(abi);
  attr.handled_access_net = rules.handled_net & NetRightsOf(abi);
  attr.scoped = rules.scoped & ScopesOf(abi);
  std::string missing;
  NameMissing(rules.handled_fs, FsRightsOf(abi), kFsNames,
              sizeof(kFsNames) / sizeof(kFsNames[0]), &missing);
  NameMissing(rules.handled_net, NetRightsOf(abi), kNetNames,
              sizeof(kNetNames) / sizeof(kNetNames[0]), &missing);
  NameMissing(rules.scoped, ScopesOf(abi), kScopeNames,
              sizeof(kScopeNames) / sizeof(kScopeNames[0]), &missing);
  const auto say = [outcome](const std::string& words) {
    std::string& said = outcome->unenforced;
    said += (said.empty() ? "" : "; ") + words;
  };
  if (!missing.empty()) {
    say(missing + " (Landlock " + std::to_string(abi) + " cannot restrict it)");
  }
  bool grants_refer = false;
  for (const LandlockRules::Beneath& rule : rules.beneath) {
    grants_refer = grants_refer || (rule.allowed & kFsRefer);
  }
  if (grants_refer && !(FsRightsOf(abi) & kFsRefer)) {
    say("moving files between folders is refused even where granted "
        "(Landlock 1)");
  }
  // One version ahead is named alone, several as a range: if the newest known were 6, a kernel at
  // 8 would give "Landlock 7 to 8".
  if (abi > kNewestLandlockAbi) {
    say("whatever Landlock " + std::to_string(kNewestLandlockAbi + 1) +
        (abi > kNewestLandlockAbi + 1 ? " to " + std::to_string(abi) : "") +
        " adds (newer than this program knows)");
  }
  // The kernel refuses an empty ruleset, so this case has to return before one is made.
  if (attr.handled_access_fs == 0 && attr.handled_access_net == 0 &&
      attr.scoped == 0) {
    return true;  // nothing this kernel can restrict
  }
  const int ruleset = kernel.CreateRuleset(&attr, RulesetAttrSize(abi));
  if (ruleset < 0) {
    *error = Errno("cannot make the Landlock ruleset");
    return false;
  }
  // From here on failures set `ok` instead of returning, so that the ruleset is closed on each
  // path.
  bool ok = true;
  for (const LandlockRules::Beneath& rule : rules.beneath) {
    struct landlock_path_beneath_attr beneath = {};
    // A right the ruleset does not handle is not refused: granting it is
    // both needless and refused by the kernel.
    beneath.allowed_access = rule.allowed & attr.handled_access_fs;
    // A rule that grants nothing is an error to the kernel, so it is skipped.
    if (beneath.allowed_access == 0) continue;
    int opened = -1;
    beneath.parent_fd = rule.fd;
    // A negative fd means the rule goes by path. Only a descriptor opened here is closed here; one
    // given by the caller stays the caller's.
    if (rule.fd < 0) {
      opened = open(rule.path.c_str(), O_PATH | O_CLOEXEC);
      if (opened < 0) {
        *error = Errno("cannot open " + rule.path + " for its Landlock rule");
        ok = false;
        break;
      }
      beneath.parent_fd = opened;
    }
    if (kernel.AddRule(ruleset, kRulePathBeneath, &beneath) != 0) {
      *error = Errno("cannot add the Landlock rule for " +
                     (rule.fd < 0 ? rule.path : std::string("a folder")));
      ok = false;
    }
    // The ruleset keeps its own hold on the folder, so the descriptor is no longer needed once the
    // rule is added.
    if (opened >= 0) close(opened);
    if (!ok) break;
  }
  for (size_t i = 0; ok && i < rules.ports.size(); ++i) {
    NetPortAttr port = {rules.ports[i].allowed & attr.handled_access_net,
                        rules.ports[i].port};
    // Below version 4 the handled network rights are 0, so each port rule is skipped and the
    // kernel never sees a rule type it lacks.
    if (port.allowed_access == 0) continue;
    if (kernel.AddRule(ruleset, kRuleNetPort, &port) != 0) {
      *error = Errno("cannot add the Landlock rule for port " +
                     std::to_string(port.port));
      ok = false;
    }
  }
  // Nothing binds the thread until this call, and it cannot be undone afterwards. Children created
  // later inherit the restriction.
  if (ok && kernel.RestrictSelf(ruleset) != 0) {
    *error = Errno("cannot restrict the file system");
    ok = false;
  }
  // Closing may change errno, so the value from the step that failed is put back for the caller.
  const int saved = errno;
  kernel.Close(ruleset);
  errno = saved;
  return ok;
}

}  // namespace quarn_lockdown
