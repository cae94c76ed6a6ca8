// The user database calls, the administrators' group test, and the Env
// through which every public call goes.
#include "qeld/user.h"

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "qeld/credentials.h"
#include "qeld/env.h"
#include "qeld/proc.h"
#include "testing/account_clock_env.h"
#include "testing/nss_accounts.h"

namespace {

using qeld_testing::TestAccountsServed;

// Asks for accounts by uid and for group membership, first against the system's accounts and then
// with a scripted Env in their place. The calls work through qeld::CurrentEnv(), which a ScopedEnv
// replaces for the length of a block. A negative return means failure, with the reason in
// QLIBCErrGet(), and a returned record is released with QELDUserFree.
TEST(UserTest, LooksUpAccountsById) {
  QELDUserRecord* record = nullptr;
  ASSERT_EQ(QELDUserGetByUID(0, &record), 0);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "root");
  EXPECT_EQ(record->uid, 0u);
  EXPECT_EQ(record->gid, 0u);
  QELDUserFree(record);

  if (TestAccountsServed()) {
    record = nullptr;
    ASSERT_EQ(QELDUserGetByUID(61004, &record), 0);
    EXPECT_STREQ(record->name, qeld_testing::kAdminPrimaryUser);
    EXPECT_EQ(record->gid, 61100u);
    QELDUserFree(record);
  }

  record = nullptr;
  EXPECT_LT(QELDUserGetByUID(3999999, &record), 0);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(QLIBCErrGet(), QELD_ERR_NO_SUCH_USER);
}

TEST(UserTest, AdministratorsGroupMembership) {
  if (!TestAccountsServed()) {
    // Without the test accounts only the system's own can be asked.
    if (getgrnam("administrators") == nullptr) {
      // Without such a group nobody is a member, which is a plain 0. An unknown user is an error
      // instead.
      EXPECT_EQ(QLIBGroupIsAdminGroupMem("root", 0), 0);
    }
    EXPECT_LT(QLIBGroupIsAdminGroupMem(qeld_testing::kUnknownUser, 0), 0);
    GTEST_SKIP() << "test accounts not served (run under nss_wrapper)";
  }
  EXPECT_EQ(QLIBGroupIsAdminGroupMem(qeld_testing::kAdminUser, 0), 1);
  EXPECT_EQ(QLIBGroupIsAdminGroupMem(qeld_testing::kAdminPrimaryUser, 0), 1);
  EXPECT_EQ(QLIBGroupIsAdminGroupMem(qeld_testing::kUser, 0), 0);
  // Uid 0 alone does not make root a member; only the group counts.
  EXPECT_EQ(QLIBGroupIsAdminGroupMem("root", 0), 0);
  EXPECT_LT(QLIBGroupIsAdminGroupMem(qeld_testing::kUnknownUser, 0), 0);
  EXPECT_EQ(QLIBCErrGet(), QELD_ERR_NO_SUCH_USER);
}

// A busy worker asks for the same accounts many times a second: the files
// behind the answers are stat'ed once, not on every lookup, until the clock
// moves on.
TEST(UserTest, RepeatedLookupsDoNotStatTheAccountFiles) {
  qeld_testing::AccountClockEnv clock;
  qeld::ScopedEnv scoped(&clock);
  const auto ask = [] {
    QELDUserRecord* record = nullptr;
    ASSERT_EQ(QELDUserGetByUID(0, &record), 0);
    QELDUserFree(record);
    EXPECT_GE(QLIBGroupIsAdminGroupMem("root", 0), 0);
  };
  clock.AdvanceMs(1000);  // past any check made before the test
  ask();
  const int first = clock.stats();
  EXPECT_GT(first, 0);
  for (int i = 0; i < 100; ++i) ask();
  EXPECT_EQ(clock.stats(), first);
  clock.AdvanceMs(1000);
  ask();
  EXPECT_GT(clock.stats(), first);
}

// Fails every call the way a test would script it.
class FailingEnv : public qeld::EnvWrapper {
 public:
  FailingEnv() : EnvWrapper(qeld::Env::Default()) {}
  int GetUserNameByUID(uid_t, std::string*, int* error) override {
    *error = EIO;
    return -1;
  }
  // Unlike its neighbours this override succeeds, so the 1 for the made-up name someone shows that
  // the call came here.
  int IsAdminGroupMember(const std::string& name) override {
    asked_ = name;
    return 1;
  }
  bool ResetCredentials(const std::string& name) override {
    asked_ = name;
    errno = EPERM;
    return false;
  }
  pid_t Fork(int) override {
    errno = EAGAIN;
    return -1;
  }
  std::string asked_;
};

TEST(EnvTest, PublicCallsGoThroughTheCurrentEnv) {
  FailingEnv env;
  {
    qeld::ScopedEnv scoped(&env);
    EXPECT_EQ(qeld::CurrentEnv(), &env);
    QELDUserRecord* record = nullptr;
    EXPECT_LT(QELDUserGetByUID(0, &record), 0);
    EXPECT_EQ(QLIBCErrGet(), EIO);
    EXPECT_EQ(QLIBGroupIsAdminGroupMem("someone", 0), 1);
    EXPECT_EQ(env.asked_, "someone");
    // Cleared before the call so that EPERM afterwards can only come from the override; the same
    // goes for EAGAIN below.
    errno = 0;
    EXPECT_FALSE(ResetCredentialsByName("root", true));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(env.asked_, "root");
    errno = 0;
    EXPECT_LT(QLIBCProcForkEx(QELD_FORK_DETACHED), 0);
    EXPECT_EQ(errno, EAGAIN);
  }
  // Leaving the block restored the default. env is declared outside it and so outlives the
  // ScopedEnv that points to it.
  EXPECT_EQ(qeld::CurrentEnv(), qeld::Env::Default());
}

}  // namespace
