// Real effective identity switches to the test accounts. Needs them served
// (nss_wrapper) and root, real or simulated by uid_wrapper.
#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qeld/credentials.h"
#include "testing/ids.h"
#include "testing/nss_accounts.h"

namespace {

using qeld_testing::Account;
using qeld_testing::Ids;
using qeld_testing::ReadIds;
using qeld_testing::LookUpAccount;

// What the process looks like while it acts as `account` from `start`.
Ids ActingAs(const Ids& start, const Account& account) {
  Ids ids = start;
  ids.euid = account.uid;
  ids.egid = account.gid;
  ids.groups = account.groups;
  return ids;
}

class IdentityTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!qeld_testing::TestAccountsServed()) {
      GTEST_SKIP() << "test accounts not served (run under nss_wrapper)";
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root or uid_wrapper";
    start_ = ReadIds();
    user_ = *LookUpAccount(qeld_testing::kUser);
    other_ = *LookUpAccount(qeld_testing::kOtherUser);
    root_ = *LookUpAccount("root");
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Put back whatever a failed test left.
    if (seteuid(0) == 0) {
      setgroups(start_.groups.size(), start_.groups.data());
      setegid(start_.egid);
      seteuid(start_.euid);
    }
    EXPECT_EQ(ReadIds(), start_);
  }

  Ids start_;
  Account user_, other_, root_;
};

TEST_F(IdentityTest, SwitchesToAccountAndBackKeepingRealAndSavedIds) {
  ASSERT_EQ(user_.groups, (std::vector<gid_t>{61002, 61101}));
  ASSERT_TRUE(ResetCredentialsByName(qeld_testing::kUser, true));
  EXPECT_EQ(ReadIds(), ActingAs(start_, user_));
  EXPECT_EQ(ReadIds().ruid, 0u);
  EXPECT_EQ(ReadIds().suid, 0u);

  // Again: already in force, nothing to do.
  EXPECT_TRUE(ResetCredentialsByName(qeld_testing::kUser, true));
  EXPECT_EQ(ReadIds(), ActingAs(start_, user_));

  ASSERT_TRUE(ResetCredentialsByName("root", true));
  EXPECT_EQ(ReadIds(), ActingAs(start_, root_));
}

TEST_F(IdentityTest, SwitchesBetweenAccountsThroughRoot) {
  ASSERT_TRUE(ResetCredentialsByName(qeld_testing::kUser, true));
  ASSERT_TRUE(ResetCredentialsByName(qeld_testing::kOtherUser, true));
  EXPECT_EQ(ReadIds(), ActingAs(start_, other_));
  ASSERT_TRUE(ResetCredentialsByName(qeld_testing::kAdminUser, true));
  EXPECT_EQ(ReadIds(),
            ActingAs(start_, *LookUpAccount(qeld_testing::kAdminUser)));
  ASSERT_TRUE(ResetCredentialsByName("root", true));
}

TEST_F(IdentityTest, FailedSwitchLeavesIdentityAsItWas) {
  for (bool as_user : {false, true}) {
    SCOPED_TRACE(as_user ? "acting as a user" : "as root");
    if (as_user) {
      ASSERT_TRUE(ResetCredentialsByName(qeld_testing::kUser, true));
    }
    const Ids before = ReadIds();
    errno = 0;
    EXPECT_FALSE(ResetCredentialsByName(qeld_testing::kUnknownUser, true));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(ReadIds(), before);
    EXPECT_FALSE(ResetCredentialsByName(qeld_testing::kOtherUser, false));
    EXPECT_EQ(ReadIds(), before);
  }
  ASSERT_TRUE(ResetCredentialsByName("root", true));
}

// A process that gave up root for good may only keep its own identity.
TEST_F(IdentityTest, WithoutPrivilegeOnlyTheCurrentIdentityIsAccepted) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(user_.groups.size(), user_.groups.data()) != 0 ||
        setresgid(user_.gid, user_.gid, user_.gid) != 0 ||
        setresuid(user_.uid, user_.uid, user_.uid) != 0) {
      _exit(10);
    }
    const Ids before = ReadIds();
    errno = 0;
    if (ResetCredentialsByName(qeld_testing::kOtherUser, true)) _exit(11);
    if (errno != EPERM) _exit(12);
    if (!(ReadIds() == before)) _exit(13);
    if (ResetCredentialsByName("root", true)) _exit(14);
    if (!(ReadIds() == before)) _exit(15);
    if (!ResetCredentialsByName(qeld_testing::kUser, true)) _exit(16);
    if (!(ReadIds() == before)) _exit(17);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step, see the _exit codes";
}

}  // namespace
