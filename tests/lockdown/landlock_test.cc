// Landlock's rules as each kernel version is handed them (a pretended
// kernel records the calls), and as this machine's kernel enforces them on
// a child that then tries what must be refused.
#include "host/lockdown/landlock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "in_child.h"
#include "testing/temp_dir.h"

namespace quarn_lockdown {
namespace {

using quarn_lockdown_test::Describe;
using quarn_lockdown_test::InChild;
using quarn_lockdown_test::Outcome;

// A kernel of version `abi` that records what it is given; `fail` names a
// call that fails (with EINVAL).
class PretendKernel : public LandlockKernel {
 public:
  // The name in `fail` is compared with the strings create, add and restrict that the methods
  // below give to Result, and it fails that call each time it is made.
  explicit PretendKernel(int abi, std::string fail = "")
      : abi_(abi), fail_(std::move(fail)) {}
  int Abi() override { return abi_; }
  // Copies no more than the caller says it passed, so after a size of 8 the network and scope
  // fields keep the zeros attr_ began with. The 7 returned is only a number that AddRule and Close
  // look for, not an open descriptor.
  int CreateRuleset(const void* attr, size_t size) override {
    size_ = size;
    memcpy(&attr_, attr, size < sizeof(attr_) ? size : sizeof(attr_));
    return Result("create", 7);
  }
  int AddRule(int ruleset, int type, const void* attr) override {
    EXPECT_EQ(ruleset, 7);
    // Only the granted rights are kept, not the folder's descriptor, so a test can check what was
    // allowed but not for which folder.
    if (type == kRulePathBeneath) {
      struct landlock_path_beneath_attr rule;
      memcpy(&rule, attr, sizeof(rule));
      beneath_.push_back(rule.allowed_access);
    } else {
      // The kernel's port rule is two 64-bit words, the allowed access first and the port second,
      // while LandlockRules::Port has the port first. The words {kNetConnectTcp, 443} are
      // therefore stored as {443, kNetConnectTcp}.
      uint64_t port[2];
      memcpy(port, attr, sizeof(port));
      ports_.push_back({port[1], port[0]});
    }
    return Result("add", 0);
  }
  int RestrictSelf(int) override {
    // Set before the result is chosen, so it means that restricting was attempted, even when that
    // call is the one made to fail.
    restricted_ = true;
    return Result("restrict", 0);
  }
  // Holds whether the latest close was of the ruleset, so a later close of another descriptor
  // would turn it false again.
  void Close(int fd) override { closed_ = fd == 7; }

  int abi_;
  std::string fail_;
  // Stays 0 until CreateRuleset is called, which the tests use to tell that no ruleset was made.
  size_t size_ = 0;
  RulesetAttr attr_ = {};
  std::vector<uint64_t> beneath_;
  std::vector<LandlockRules::Port> ports_;
  bool restricted_ = false;
  bool closed_ = false;

 private:
  // Fails the way a system call does, with -1 and errno. The callers have recorded their arguments
  // by then, so a failed call leaves its trace too.
  int Result(const char* call, int value) {
    if (fail_ != call) return value;
    errno = EINVAL;
    return -1;
  }
};

// kFsMakeSym is bit 12, so the shift gives 0x2000 and subtracting one gives 0x1fff, with bits 0 to
// 12 set. This works only because it is the highest right of version 1.
constexpr uint64_t kV1 = (kFsMakeSym << 1) - 1;  // the first 13 rights

// Rules that ask for every kind of right: a folder granted rights of
// versions 1, 2 and 3, and a TCP port.
LandlockRules EveryKind() {
  // The handled rights and scopes keep the defaults of LandlockRules, which the cases below expect
  // to cover everything up to version 6. Descriptor 3 need not be open, since the pretended kernel
  // never uses it.
  LandlockRules rules;
  rules.beneath.push_back(
      {3, "", kFsReadFile | kFsReadDir | kFsRefer | kFsTruncate});
  rules.ports.push_back({443, kNetConnectTcp});
  return rules;
}

TEST(LandlockTest, EachVersionIsHandedWhatItKnowsAndTheRestIsNamed) {
  // These two rights exist in every version, so each case's grant starts from them and gains
  // kFsRefer at version 2 and kFsTruncate at version 3.
  const uint64_t granted_v1 = kFsReadFile | kFsReadDir;
  struct Case {
    int abi;
    uint64_t fs, net, scoped;
    // The attribute grows by one 64-bit field at a time: 8 bytes for file rights, 16 once version
    // 4 adds the network, 24 once version 6 adds scopes. A version must not be handed fields it
    // does not know.
    size_t size;
    // What is left of the folder's rule after the rights unknown to this version are taken out.
    // The real kernel refuses a rule that grants a right its ruleset does not handle.
    uint64_t granted;
    bool port_rule;
    // The list need not be complete, as each entry is only searched for in the text. An empty list
    // is stricter: the text must then be empty as well.
    std::vector<std::string> unenforced;  // words that must be said
  } cases[] = {
      {1,
       kV1,
       0,
       0,
       8,
       granted_v1,
       false,
       {"truncating files", "device ioctls", "binding TCP ports", "signalling",
        "abstract Unix sockets", "Landlock 1", "moving files between folders"}},
      {2,
       kV1 | kFsRefer,
       0,
       0,
       8,
       granted_v1 | kFsRefer,
       false,
       {"truncating files", "TCP", "signalling"}},
      {3,
       kV1 | kFsRefer | kFsTruncate,
       0,
       0,
       8,
       granted_v1 | kFsRefer | kFsTruncate,
       false,
       {"device ioctls", "TCP", "signalling"}},
      {4,
       kV1 | kFsRefer | kFsTruncate,
       kNetBindTcp | kNetConnectTcp,
       0,
       16,
       granted_v1 | kFsRefer | kFsTruncate,
       true,
       {"device ioctls", "signalling"}},
      {5,
       kV1 | kFsRefer | kFsTruncate | kFsIoctlDev,
       kNetBindTcp | kNetConnectTcp,
       0,
       16,
       granted_v1 | kFsRefer | kFsTruncate,
       true,
       {"signalling"}},
      {6,
       kV1 | kFsRefer | kFsTruncate | kFsIoctlDev,
       kNetBindTcp | kNetConnectTcp,
       kScopeAbstractUnixSocket | kScopeSignal,
       24,
       granted_v1 | kFsRefer | kFsTruncate,
       true,
       {}},
      // A newer kernel than this builder knows is handed version 6's, and
      // what it may restrict beyond them is said to be left open.
      {9,
       kV1 | kFsRefer | kFsTruncate | kFsIoctlDev,
       kNetBindTcp | kNetConnectTcp,
       kScopeAbstractUnixSocket | kScopeSignal,
       24,
       granted_v1 | kFsRefer | kFsTruncate,
       true,
       {"whatever Landlock 7 to 9 adds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Landlock " + std::to_string(c.abi));
    PretendKernel kernel(c.abi);
    LandlockOutcome outcome;
    std::string error;
    ASSERT_TRUE(ApplyLandlock(EveryKind(), &outcome, &error, kernel)) << error;
    EXPECT_EQ(outcome.abi, c.abi);
    EXPECT_EQ(kernel.size_, c.size);
    EXPECT_EQ(kernel.attr_.handled_access_fs, c.fs);
    // Fields beyond the size handed over were never passed, so they are compared only when the
    // size reaches them.
    if (c.size > 8) {
      EXPECT_EQ(kernel.attr_.handled_access_net, c.net);
    }
    if (c.size > 16) {
      EXPECT_EQ(kernel.attr_.scoped, c.scoped);
    }
    EXPECT_EQ(kernel.beneath_, std::vector<uint64_t>{c.granted});
    ASSERT_EQ(kernel.ports_.size(), c.port_rule ? 1u : 0u);
    if (c.port_rule) {
      EXPECT_EQ(kernel.ports_[0].port, 443u);
      EXPECT_EQ(kernel.ports_[0].allowed, kNetConnectTcp);
    }
    EXPECT_TRUE(kernel.restricted_);
    EXPECT_TRUE(kernel.closed_);
    for (const std::string& words : c.unenforced) {
      EXPECT_NE(outcome.unenforced.find(words), std::string::npos)
          << words << " in: " << outcome.unenforced;
    }
    if (c.unenforced.empty()) {
      EXPECT_EQ(outcome.unenforced, "");
    }
  }
}

TEST(LandlockTest, RulesOfOnlyWhatAVersionLacksAreLeftOut) {
  // Only the rights of later versions: at version 2 there is nothing to
  // hand the kernel, and a rule granting none of its rights is left out.
  LandlockRules rules;
  // Version 2 knows reading but not truncating, so only kFsReadFile should reach the kernel.
  rules.handled_fs = kFsTruncate | kFsReadFile;
  rules.handled_net = kNetBindTcp;
  rules.scoped = 0;
  // Cut down to version 2 this rule grants nothing, and the real kernel answers a rule with no
  // rights with an error, so it has to be dropped rather than added.
  rules.beneath.push_back({3, "", kFsTruncate});
  PretendKernel kernel(2);
  LandlockOutcome outcome;
  std::string error;
  ASSERT_TRUE(ApplyLandlock(rules, &outcome, &error, kernel)) << error;
  EXPECT_EQ(kernel.attr_.handled_access_fs, kFsReadFile);
  EXPECT_TRUE(kernel.beneath_.empty());
  // The two phrases are matched as one string, which also fixes their order and the comma: file
  // rights come before ports.
  EXPECT_NE(outcome.unenforced.find("truncating files, binding TCP ports"),
            std::string::npos)
      << outcome.unenforced;

  // With reading gone, and the port right still unknown to version 2, no handled right remains.
  // The real kernel refuses an empty ruleset, so success here must come without making one.
  rules.handled_fs = kFsTruncate;
  PretendKernel nothing_known(2);
  ASSERT_TRUE(ApplyLandlock(rules, &outcome, &error, nothing_known));
  EXPECT_EQ(nothing_known.size_, 0u) << "no ruleset should be made";
  EXPECT_FALSE(nothing_known.restricted_);
}

TEST(LandlockTest, NoLandlockIsSaidAndAFailedStepStopsTheRest) {
  LandlockOutcome outcome;
  std::string error;
  PretendKernel none(0);
  // A kernel without Landlock counts as success, so a caller that depends on the restriction has
  // to look at outcome.abi too.
  EXPECT_TRUE(ApplyLandlock(EveryKind(), &outcome, &error, none));
  EXPECT_EQ(outcome.abi, 0);
  EXPECT_NE(outcome.unenforced.find("no Landlock"), std::string::npos);
  EXPECT_EQ(none.size_, 0u);

  struct Case {
    const char* fail;
    const char* error;
  } cases[] = {
      {"create", "cannot make the Landlock ruleset"},
      {"add", "cannot add the Landlock rule"},
      {"restrict", "cannot restrict the file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // Version 6 takes both the folder rule and the port rule, so each of the three calls is
    // reached unless an earlier one fails.
    PretendKernel kernel(6, c.fail);
    error.clear();
    EXPECT_FALSE(ApplyLandlock(EveryKind(), &outcome, &error, kernel));
    // A search that may match only at position 0 is a prefix test, which leaves the rest of the
    // message free.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // Only the restrict case gets as far as RestrictSelf; a failed rule must stop before it, or
    // the process would be confined without all its grants.
    EXPECT_EQ(kernel.restricted_, std::string(c.fail) == "restrict");
    // When creating fails there is no descriptor to close. After the other two failures the
    // ruleset exists and must not leak.
    EXPECT_EQ(kernel.closed_, std::string(c.fail) != "create");
  }
  // A rule's folder that cannot be opened.
  LandlockRules missing;
  // With -1 for the descriptor, the folder is opened from its path, and the failure must name that
  // path.
  missing.beneath.push_back({-1, "/nonexistent/folder", kFsReadDir});
  PretendKernel kernel(2);
  EXPECT_FALSE(ApplyLandlock(missing, &outcome, &error, kernel));
  EXPECT_NE(error.find("/nonexistent/folder"), std::string::npos) << error;
  EXPECT_FALSE(kernel.restricted_);
}

// This kernel's Landlock: a child may read beneath one folder, make,
// truncate and remove files beneath another, and nothing else; what a
// later version than this kernel's restricts still works.
TEST(LandlockTest, ThisKernelRefusesWhatTheRulesDoNotGrant) {
  const int abi = RunningKernel().Abi();
  if (abi < 1) GTEST_SKIP() << "no Landlock in this kernel";
  qeld_testing::TempDir dir("landlock");
  const std::string readable = dir / "readable";
  const std::string store = dir / "store";
  mkdir(readable.c_str(), 0755);
  mkdir(store.c_str(), 0755);
  std::ofstream(readable + "/file") << "text";
  std::ofstream(store + "/file") << "text";
  std::ofstream(dir / "outside") << "text";
  // Runs in the child, because a Landlock restriction cannot be lifted from a process. Success at
  // version 0 would mean nothing is enforced, so it is turned into a failure here.
  const auto lock = [&] {
    LandlockRules rules;
    rules.beneath.push_back({-1, readable, kFsReadFile | kFsReadDir});
    rules.beneath.push_back({-1, store,
                             kFsReadFile | kFsWriteFile | kFsReadDir |
                                 kFsMakeReg | kFsRemoveFile | kFsTruncate});
    LandlockOutcome outcome;
    std::string error;
    return ApplyLandlock(rules, &outcome, &error) && outcome.abi > 0;
  };
  const std::string r_file = readable + "/file";
  const std::string s_file = store + "/file";
  const std::string outside = dir / "outside";
  // Refused from Landlock `from` on (0: never).
  struct Case {
    const char* what;
    std::function<bool()> attempt;
    // The rights that decide a case may not exist in older versions, where the attempt is expected
    // to work.
    int from;
  } cases[] = {
      {"read beneath the readable folder",
       [&] { return open(r_file.c_str(), O_RDONLY) >= 0; }, 0},
      {"write beneath the readable folder",
       [&] { return open(r_file.c_str(), O_WRONLY) >= 0; }, 1},
      {"make a file beneath the readable folder",
       [&] {
         return open((readable + "/new").c_str(), O_CREAT | O_WRONLY, 0600) >=
                0;
       },
       1},
      {"read a file outside both",
       [&] { return open(outside.c_str(), O_RDONLY) >= 0; }, 1},
      {"list the folder above them",
       [&] { return open(dir.path().c_str(), O_RDONLY | O_DIRECTORY) >= 0; },
       1},
      {"make and remove a file in the store",
       [&] {
         // Removes what it made, as all cases share these folders and a file left behind would
         // still be there for the next one.
         const std::string made = store + "/made";
         return open(made.c_str(), O_CREAT | O_WRONLY, 0600) >= 0 &&
                unlink(made.c_str()) == 0;
       },
       0},
      {"make a folder in the store",
       [&] { return mkdir((store + "/sub").c_str(), 0700) == 0; }, 1},
      {"move a file from the store to the readable folder",
       [&] {
         // Version 1 refuses any move between different folders. Later versions allow it only with
         // kFsRefer, which neither folder is granted.
         return rename(s_file.c_str(), (readable + "/moved").c_str()) == 0;
       },
       1},
      {"link a file of the store into the readable folder",
       [&] {
         return link(s_file.c_str(), (readable + "/linked").c_str()) == 0;
       },
       1},
      {"run a program",
       [&] {
         // No rule covers /bin, so running is refused. execv returns only on failure, which makes
         // the false below the refused outcome.
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         execv("/bin/true", argv);
         return false;
       },
       1},
      {"truncate a file beneath the readable folder",
       [&] { return truncate(r_file.c_str(), 0) == 0; }, 3},
      {"truncate a file in the store",
       [&] { return truncate(s_file.c_str(), 1) == 0; }, 0},
      {"connect to a TCP port",
       [] {
         // The rules name no port, so once version 4 handles connecting, every port is refused.
         const int fd = socket(AF_INET, SOCK_STREAM, 0);
         struct sockaddr_in to = {};
         to.sin_family = AF_INET;
         to.sin_port = htons(1);
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         // Nothing listens there: refused by the kernel's TCP, not by
         // Landlock, is what this test calls working.
         return connect(fd, reinterpret_cast<struct sockaddr*>(&to),
                        sizeof(to)) == 0 ||
                errno == ECONNREFUSED;
       },
       4},
      {"signal a process outside its domain",
       [] { return kill(getppid(), 0) == 0; }, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = InChild(lock, c.attempt);
    ASSERT_NE(outcome.kind, Outcome::kLockdownFailed);
    // For truncating beneath the readable folder, `from` is 3: on Landlock 2 the attempt must
    // work, on Landlock 3 it must be refused. A `from` of 0 expects it to work on every version.
    const bool refused = c.from != 0 && abi >= c.from;
    EXPECT_EQ(outcome.kind, refused ? Outcome::kRefused : Outcome::kWorked)
        << Describe(outcome) << " on Landlock " << abi;
  }
}

}  // namespace
}  // namespace quarn_lockdown
