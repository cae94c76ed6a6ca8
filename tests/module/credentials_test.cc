/*
 * Checks how SDKCredentials switches the effective user on construction and restores it on
 * destruction, and that the SDK mutex is shared between threads. ScriptedEnv replaces the
 * platform's lookup, administrator and reset calls and records them in order, while SyslogCapture
 * collects the log lines. Most tests only pretend to switch; the restore tests really change the
 * effective group and need root.
 */
#include "common/credentials.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/error.h"
#include "log_matchers.h"
#include "qeld/syslog_capture.h"
#include "scripted_env.h"

namespace qeldquarn {
namespace sdk {
namespace {

using quarn_test::CurrentUserName;
using quarn_test::LogLineRegex;
using quarn_test::MatchesLine;
using quarn_test::ScriptedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kSource[] = "src/common/credentials.cc";

// The ids are read when the expectation is built, so it has to be built while the process has the
// effective user that the log line was written under.
std::string Line(const std::string& message) {
  return LogLineRegex(kSource, message, getpid(), geteuid());
}

class CredentialsTest : public ::testing::Test {
 protected:
  // A failed check appends the text of errno to its log line, so a value left by earlier code
  // would change the expected text.
  void SetUp() override {
    qeld::SetSyslogForwarding(false);
    errno = 0;
  }
  ScriptedEnv env_;
  qeld::SyslogCapture log_;
};

// Only the answer 1 selects root. An error (-1) or an unknown answer (2) keeps the named user, so
// a failing administrator check never raises rights.
TEST_F(CredentialsTest, SwitchesToUserOrToRootForAdministrators) {
  struct Case {
    int admin_answer;
    const char* expected_target;
  };
  const Case cases[] = {{1, "root"}, {0, "alice"}, {-1, "alice"}, {2, "alice"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admin_answer);
    env_.calls.clear();
    env_.admin = [&](const std::string&) { return c.admin_answer; };
    env_.reset = [](const std::string&) { return true; };
    {
      // The inner scope runs the destructor before the count of resets below.
      SDKCredentials credentials("alice");
      EXPECT_THAT(
          env_.calls,
          ElementsAre("lookup " + std::to_string(geteuid()), "admin alice",
                      std::string("reset ") + c.expected_target));
    }
    // The scripted switch changed nothing, so there is nothing to restore.
    EXPECT_THAT(env_.CallsOf("reset"), ::testing::SizeIs(1));
  }
  EXPECT_THAT(log_.Texts(), IsEmpty());
}

TEST_F(CredentialsTest, DefaultConstructorRecordsWithoutSwitching) {
  { SDKCredentials credentials; }
  EXPECT_THAT(env_.calls, ElementsAre("lookup " + std::to_string(geteuid())));
}

TEST_F(CredentialsTest, FailedLookupThrows503WithPlatformError) {
  struct Case {
    int errno_value;
    std::string log_suffix;
  };
  const Case cases[] = {{0, ""}, {EACCES, " [err: Permission denied]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errno_value);
    env_.calls.clear();
    // The lookup reports its failure twice: `error` goes into the reason, errno only into the log.
    // Running once with errno 0 and once with EACCES shows that the suffix depends on errno alone.
    env_.lookup = [&](uid_t, std::string*, int* error) {
      *error = 42;
      errno = c.errno_value;
      return -1;
    };
    try {
      SDKCredentials credentials("alice");
      FAIL() << "no error thrown";
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), Error::ERR_CREDENTIALS);
      EXPECT_EQ(e.GetReason(), "QELDUserGetByUID failed, err=42");
    }
    // The error path has to leave errno cleared, or the next failed check would log a stale cause.
    EXPECT_EQ(errno, 0);
    EXPECT_THAT(env_.CallsOf("reset"), IsEmpty());
  }
  // The log is not emptied between the two passes, so it holds one line from each, in order.
  const std::string check =
      "Failed [0 > QELDUserGetByUID(euid_, &user_info) || !user_info], "
      "reason: QELDUserGetByUID failed, err=42";
  EXPECT_THAT(log_.Texts(),
              ElementsAre(MatchesLine(Line(check)),
                          MatchesLine(Line(check + cases[1].log_suffix))));
}

TEST_F(CredentialsTest, FailedSwitchThrows503WithoutReason) {
  env_.reset = [](const std::string&) {
    errno = EPERM;
    return false;
  };
  try {
    SDKCredentials credentials("alice");
    FAIL() << "no error thrown";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), Error::ERR_CREDENTIALS);
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_EQ(errno, 0);
  // The object never existed, so no restore was attempted.
  EXPECT_THAT(env_.CallsOf("reset"), ElementsAre("reset alice"));
  // The two spaces after "reason:" are an empty reason followed by the errno suffix, which begins
  // with a space of its own.
  EXPECT_THAT(log_.Texts(),
              ElementsAre(MatchesLine(
                  Line("Failed [!ResetCredentialsByName(target_username)], "
                       "reason:  [err: Operation not permitted]"))));
}

// The destructor decides by the effective ids alone; changing them needs
// root (or uid_wrapper), so the scripted switch really changes the egid.
class CredentialsRestoreTest : public CredentialsTest {
 protected:
  // gtest runs TearDown even when SetUp skips, which is why TearDown checks for root again:
  // `original_gid_` would still be 0 there.
  void SetUp() override {
    CredentialsTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "changing the egid needs root";
    original_gid_ = getegid();
    me_ = CurrentUserName();
    env_.admin = [](const std::string&) { return 0; };
  }
  void TearDown() override {
    if (geteuid() == 0) {
      ASSERT_EQ(setegid(original_gid_), 0);
    }
  }
  gid_t original_gid_ = 0;
  std::string me_;
};

// The first reset moves the group to the original plus 4242, and only the one for the current user
// moves it back. The user id never changes, so the group alone must trigger the restore.
TEST_F(CredentialsRestoreTest, RestoresWhenOnlyTheGroupDiffers) {
  env_.reset = [this](const std::string& name) {
    return setegid(name == me_ ? original_gid_ : original_gid_ + 4242) == 0;
  };
  {
    SDKCredentials credentials("alice");
    EXPECT_EQ(getegid(), original_gid_ + 4242);
  }
  EXPECT_EQ(getegid(), original_gid_);
  EXPECT_THAT(env_.CallsOf("reset"),
              ElementsAre("reset alice", "reset " + me_));
  EXPECT_THAT(log_.Texts(), IsEmpty());
}

TEST_F(CredentialsRestoreTest, FailedRestoreIsLoggedNotThrown) {
  // Returns without touching errno, so the expected log line ends after "reason: " with no suffix.
  // The group stays changed until TearDown puts it back.
  env_.reset = [this](const std::string& name) {
    if (name == me_) return false;
    return setegid(original_gid_ + 4242) == 0;
  };
  EXPECT_NO_THROW({ SDKCredentials credentials("alice"); });
  EXPECT_EQ(getegid(), original_gid_ + 4242);
  EXPECT_THAT(log_.Texts(),
              ElementsAre(MatchesLine(Line(
                  "Failed [!ResetCredentialsByName(username_)], reason: "))));
}

TEST(SDKMutexTest, OneMutexForAllThreads) {
  // Each thread writes its own slot, and both are joined before the slots are read, so the test
  // needs no lock.
  Mutex* seen[2] = {nullptr, nullptr};
  std::thread first([&] { seen[0] = &SDKMutex(); });
  std::thread second([&] { seen[1] = &SDKMutex(); });
  first.join();
  second.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &SDKMutex());
}

// Through the old version of pthread_mutex_trylock, which the module's
// sources bind (common/symbol_versions.h; module_tests_bind_old_trylock
// checks that this program does).
TEST(MutexTest, TryLockFailsWhileAnotherThreadHoldsIt) {
  Mutex mutex;
  {
    LockMutex lock(mutex);
    // Starts as true, so that false can only come from the other thread's attempt.
    bool acquired = true;
    std::thread other([&] { acquired = mutex.TryLock(); });
    other.join();
    EXPECT_FALSE(acquired);
  }
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_TRUE(mutex.Unlock());
}

}  // namespace
}  // namespace sdk
}  // namespace qeldquarn
