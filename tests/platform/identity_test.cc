// Real effective identity switches to the test accounts. Needs them served
// (nss_wrapper) and root, real or simulated by uid_wrapper.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qeld/credentials.h"
#include "qeld/env.h"
#include "qeld/user.h"
#include "testing/account_clock_env.h"
#include "testing/child_wait.h"
#include "testing/ids.h"
#include "testing/nss_accounts.h"

namespace {

using qeld_testing::Account;
using qeld_testing::Ids;
using qeld_testing::LookUpAccount;
using qeld_testing::ReadIds;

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
  ASSERT_TRUE(qeld_testing::WaitForExit(pid, 30000, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step, see the _exit codes";
}

// Rewrites an account file the way the account tools do (a new file put
// in place), moving its mtime to a second of its own: nss_wrapper reloads
// a file only when its mtime's second changed.
class AccountFile {
 public:
  // Each write moves `clock` on by just under a second.
  AccountFile(const char* variable, qeld_testing::AccountClockEnv* clock)
      : path_(getenv(variable)), clock_(clock) {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    original_ = text.str();
    struct stat st;
    stat(path_.c_str(), &st);
    mtime_ = st.st_mtime;
  }
  ~AccountFile() { Write(original_); }

  void Write(const std::string& text) {
    const std::string temporary = path_ + ".new";
    std::ofstream(temporary) << text;
    struct timespec times[2] = {{++mtime_, 0}, {mtime_, 0}};
    utimensat(AT_FDCWD, temporary.c_str(), times, 0);
    rename(temporary.c_str(), path_.c_str());
    clock_->AdvanceMs(999);
  }
  const std::string& original() const { return original_; }

 private:
  std::string path_;
  qeld_testing::AccountClockEnv* clock_;
  std::string original_;
  time_t mtime_;
};

// The lookups behind a switch are cached; a change of the account files
// must still take effect within a second (the clock is stepped by just
// under one after each change, so the cache's own lifetime cannot be what
// notices it). Needs account files of its own (it rewrites them): CMake
// runs it once with copies.
TEST_F(IdentityTest, AccountChangesTakeEffectWithinASecond) {
  if (getenv("QELD_TEST_ACCOUNTS_WRITABLE") == nullptr) {
    GTEST_SKIP() << "needs account files of its own";
  }
  qeld_testing::AccountClockEnv clock;
  qeld::ScopedEnv scoped(&clock);
  AccountFile passwd("NSS_WRAPPER_PASSWD", &clock);
  AccountFile group("NSS_WRAPPER_GROUP", &clock);
  const std::string temp_user = "quarntemp:x:61005:61005::/tmp:/bin/false\n";
  const std::string temp_group = "quarntemp:x:61005:\n";
  const std::string shared_with_temp =
      "quarnshare:x:61101:quarnuser,quarnother,quarntemp\n";
  const auto groups_of_temp = [&]() {
    EXPECT_TRUE(ResetCredentialsByName("quarntemp", true));
    std::vector<gid_t> groups = ReadIds().groups;
    EXPECT_EQ(ReadIds().euid, 61005u);
    EXPECT_TRUE(ResetCredentialsByName("root", true));
    return groups;
  };

  // Unknown, and asked for, so that a cache would hold its absence.
  EXPECT_FALSE(ResetCredentialsByName("quarntemp", true));
  passwd.Write(passwd.original() + temp_user);
  group.Write(group.original() + temp_group);
  EXPECT_EQ(groups_of_temp(), (std::vector<gid_t>{61005}));

  // A membership added, then taken away again.
  std::string with = group.original() + temp_group;
  with.replace(
      with.find("quarnshare:"),
      with.find('\n', with.find("quarnshare:")) - with.find("quarnshare:") + 1,
      shared_with_temp);
  group.Write(with);
  EXPECT_EQ(groups_of_temp(), (std::vector<gid_t>{61005, 61101}));
  group.Write(group.original() + temp_group);
  EXPECT_EQ(groups_of_temp(), (std::vector<gid_t>{61005}));

  // The account removed: neither a switch nor a lookup finds it.
  QELDUserRecord* record = nullptr;
  ASSERT_EQ(QELDUserGetByUID(61005, &record), 0);
  QELDUserFree(record);
  passwd.Write(passwd.original());
  EXPECT_FALSE(ResetCredentialsByName("quarntemp", true));
  record = nullptr;
  EXPECT_LT(QELDUserGetByUID(61005, &record), 0);
  EXPECT_EQ(ReadIds(), start_);
}

}  // namespace
