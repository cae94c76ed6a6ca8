#include "host/login/session_table.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "host/base/accounts.h"
#include "host/login/login_process.h"
#include "host/login/sign_in.h"
#include "testing/child_wait.h"
#include "testing/manual_clock.h"
#include "testing/service_accounts.h"

namespace quarn_login {
namespace {

constexpr int64_t kDay = 24 * 3600 * 1000LL;

std::unique_ptr<SessionTable> NewTable(
    size_t sessions, size_t tokens,
    const quarn::Clock* clock = quarn::SystemClock()) {
  std::string error;
  auto table = SessionTable::Create(sessions, tokens, &error, clock);
  EXPECT_NE(table, nullptr) << error;
  return table;
}

TEST(SessionTableTest, FindsEachSecretsAccountAndNothingElse) {
  auto table = NewTable(8, 8);
  Entry token, session;
  ASSERT_TRUE(table->Add("the-token", "quarnuser", 0, &token));
  ASSERT_TRUE(table->Add("the-session", "quarnother", kDay, &session));
  Entry found;
  ASSERT_TRUE(table->Find("the-token", kDay, &found));
  EXPECT_EQ(found.user, "quarnuser");
  EXPECT_TRUE(found.token);
  ASSERT_TRUE(table->Find("the-session", kDay, &found));
  EXPECT_EQ(found.user, "quarnother");
  EXPECT_FALSE(found.token);
  EXPECT_EQ(found.slot, session.slot);
  struct {
    const char* secret;
    size_t slot;
  } misses[] = {
      {"the-tokem", token.slot},    // another secret
      {"", token.slot},             // none
      {"the-session", token.slot},  // a secret, but not that slot's
      {"the-token", session.slot},
      {"the-token", 1000},  // no such slot
  };
  for (const auto& miss : misses) {
    SCOPED_TRACE(std::string(miss.secret) + " @" + std::to_string(miss.slot));
    EXPECT_FALSE(table->FindAt(miss.slot, miss.secret, kDay, &found));
  }
  EXPECT_FALSE(table->Find("the-tokem", kDay, &found));
  EXPECT_TRUE(table->FindAt(session.slot, "the-session", kDay, &found));
}

TEST(SessionTableTest, SessionsEndIdleAtTheirEndOrWhenEndedTokensNever) {
  qeld_testing::ManualClock clock;
  auto table = NewTable(8, 8, &clock);
  ASSERT_TRUE(table->Add("token", "quarnuser", 0));
  Entry idle, short_lived, ended;
  ASSERT_TRUE(table->Add("idle", "quarnuser", kDay, &idle));
  ASSERT_TRUE(table->Add("short", "quarnuser", 150, &short_lived));
  ASSERT_TRUE(table->Add("ended", "quarnuser", kDay, &ended));
  EXPECT_TRUE(table->End("ended"));
  EXPECT_FALSE(table->End("token"));  // tokens last as long as the server
  Entry found;
  EXPECT_FALSE(table->Find("ended", kDay, &found));
  // A session lives until just before its end, and while idle for no more
  // than the limit.
  clock.Advance(149);
  EXPECT_TRUE(table->Find("short", kDay, &found));
  clock.Advance(1);
  EXPECT_FALSE(table->Find("short", kDay, &found));
  clock.Advance(50);
  EXPECT_TRUE(table->Find("idle", 200, &found));
  clock.Advance(1);
  // The short one stays past its absolute end however it is used.
  table->Touch(short_lived.slot);
  EXPECT_FALSE(table->Find("idle", 200, &found));
  EXPECT_TRUE(table->Find("idle", 1000, &found));
  EXPECT_FALSE(table->Find("short", kDay, &found));
  EXPECT_TRUE(table->Find("token", 1, &found));
  EXPECT_EQ(table->Sweep(200), 2u);  // idle and short
  EXPECT_FALSE(table->Find("idle", kDay, &found));
  EXPECT_TRUE(table->Find("token", 1, &found));
}

TEST(SessionTableTest, AFullTableDropsTheSessionIdleLongestNeverAToken) {
  qeld_testing::ManualClock clock;
  auto table = NewTable(2, 1, &clock);
  ASSERT_TRUE(table->Add("token", "quarnuser", 0));
  Entry a, b;
  ASSERT_TRUE(table->Add("a", "quarnuser", kDay, &a));
  clock.Advance(5);
  ASSERT_TRUE(table->Add("b", "quarnuser", kDay, &b));
  clock.Advance(5);
  table->Touch(a.slot);
  ASSERT_TRUE(table->Add("c", "quarnuser", kDay));
  Entry found;
  EXPECT_TRUE(table->Find("a", kDay, &found));
  EXPECT_FALSE(table->Find("b", kDay, &found));
  EXPECT_TRUE(table->Find("c", kDay, &found));
  EXPECT_TRUE(table->Find("token", kDay, &found));
  // Tokens have slots of their own, and no more.
  EXPECT_FALSE(table->Add("token2", "quarnuser", 0));
  EXPECT_FALSE(table->Add("x", std::string(kMaxUserName + 1, 'u'), kDay));
  EXPECT_FALSE(table->Add("x", "", kDay));
}

TEST(SessionTableTest, NoAccountSignsAnotherOut) {
  // An account over its own bound loses its own session unused longest.
  qeld_testing::ManualClock clock;
  auto table = NewTable(8, 1, &clock);
  Entry alice;
  ASSERT_TRUE(table->Add("alice", "alice", kDay, &alice, 2));
  for (const char* bob : {"bob1", "bob2", "bob3", "bob4"}) {
    clock.Advance(2);
    ASSERT_TRUE(table->Add(bob, "bob", kDay, nullptr, 2));
  }
  Entry found;
  EXPECT_TRUE(table->Find("alice", kDay, &found));
  EXPECT_FALSE(table->Find("bob1", kDay, &found));
  EXPECT_FALSE(table->Find("bob2", kDay, &found));
  EXPECT_TRUE(table->Find("bob3", kDay, &found));
  EXPECT_TRUE(table->Find("bob4", kDay, &found));
  EXPECT_EQ(table->SessionUsers(), (std::vector<std::string>{"alice", "bob"}));

  // A full table takes the room from whoever holds the most, even when
  // another's session is older.
  auto full = NewTable(3, 1, &clock);
  ASSERT_TRUE(full->Add("alice", "alice", kDay, nullptr, 16));
  clock.Advance(2);
  ASSERT_TRUE(full->Add("bob1", "bob", kDay, nullptr, 16));
  clock.Advance(2);
  ASSERT_TRUE(full->Add("bob2", "bob", kDay, nullptr, 16));
  clock.Advance(2);
  ASSERT_TRUE(full->Add("carol", "carol", kDay, nullptr, 16));
  EXPECT_TRUE(full->Find("alice", kDay, &found));
  EXPECT_FALSE(full->Find("bob1", kDay, &found));
  EXPECT_TRUE(full->Find("bob2", kDay, &found));
  EXPECT_TRUE(full->Find("carol", kDay, &found));
  // And an account's sessions end together (its tokens stay).
  ASSERT_TRUE(full->Add("bob-token", "bob", 0));
  EXPECT_EQ(full->EndUser("bob"), 1u);
  EXPECT_FALSE(full->Find("bob2", kDay, &found));
  EXPECT_TRUE(full->Find("bob-token", kDay, &found));
}

TEST(SessionTableTest, AReaderCannotWriteEntriesNorRegainTheRight) {
  auto table = NewTable(4, 4);
  ASSERT_TRUE(table->Add("token", "quarnuser", 0));
  std::string error;
  // A process that opens the table as the fronts and workers do.
  auto reader =
      SessionTable::Open(table->table_fd(), table->activity_fd(), true, &error);
  ASSERT_NE(reader, nullptr) << error;
  ASSERT_TRUE(reader->MakeReadOnly(&error)) << error;
  EXPECT_FALSE(reader->Add("forged", "root", 0));
  EXPECT_FALSE(reader->End("token"));
  Entry found;
  ASSERT_TRUE(reader->Find("token", kDay, &found));
  // What it holds now is a read-only descriptor: no way back to writing.
  EXPECT_EQ(fcntl(reader->table_fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
  // The writer's entries show through to the reader.
  ASSERT_TRUE(table->Add("later", "quarnother", kDay));
  ASSERT_TRUE(reader->Find("later", kDay, &found));
  EXPECT_EQ(found.user, "quarnother");
  // Touching (what a front does) is allowed and seen by the writer.
  reader->Touch(found.slot);
}

// What a taken-over front would try: it holds the table read-only (made so
// as root, then its account taken, as the supervisor starts one), and asks
// for a writable descriptor again through /proc, then writes a token row.
TEST(SessionTableTest, AFrontCannotReopenTheTableForWriting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take the front's account";
  qeld_testing::EnsureServiceAccounts();
  struct passwd* front = getpwnam(quarn::kFrontAccount);
  ASSERT_NE(front, nullptr);
  const uid_t uid = front->pw_uid;
  const gid_t gid = front->pw_gid;
  auto table = NewTable(4, 4);
  ASSERT_TRUE(table->Add("token", "quarnuser", 0));
  // Both memfds keep their size for good; neither is sealed against the
  // writes their writers go on making.
  for (int fd : {table->table_fd(), table->activity_fd()}) {
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(fcntl(fd, F_GET_SEALS),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    if (!table->MakeReadOnly(&error) || setgroups(0, nullptr) != 0 ||
        setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
      _exit(10);
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", table->table_fd());
    const int writable = open(path, O_RDWR | O_CLOEXEC);
    if (writable < 0) _exit(errno == EACCES ? 0 : 11);
    const char row[64] = "forged";
    _exit(pwrite(writable, row, sizeof(row), 64) == sizeof(row) ? 12 : 13);
  }
  int status = 0;
  ASSERT_TRUE(qeld_testing::WaitForExit(child, 30000, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: could not take the account, 11: another error, "
         "12: wrote a row, 13: reopened for writing";
}

TEST(SessionTableTest, ReplacingTheTokensKeepsThoseThatStay) {
  auto table = NewTable(4, 3);
  using Tokens = std::vector<std::pair<std::string, std::string>>;
  ASSERT_TRUE(
      table->ReplaceTokens(Tokens{{"a", "quarnuser"}, {"b", "quarnother"}}));
  Entry a_before, found;
  ASSERT_TRUE(table->Find("a", kDay, &a_before));
  ASSERT_TRUE(table->Add("session", "quarnuser", kDay));
  // b goes, c comes, a stays where it was; b's user moves to c.
  ASSERT_TRUE(
      table->ReplaceTokens(Tokens{{"c", "quarnother"}, {"a", "quarnuser"}}));
  ASSERT_TRUE(table->Find("a", kDay, &found));
  EXPECT_EQ(found.slot, a_before.slot);
  EXPECT_FALSE(table->Find("b", kDay, &found));
  ASSERT_TRUE(table->Find("c", kDay, &found));
  EXPECT_EQ(found.user, "quarnother");
  EXPECT_TRUE(table->Find("session", kDay, &found));  // sessions untouched
  // A token that changes its user is a new row.
  ASSERT_TRUE(table->ReplaceTokens(Tokens{{"a", "quarnother"}}));
  ASSERT_TRUE(table->Find("a", kDay, &found));
  EXPECT_EQ(found.user, "quarnother");
  EXPECT_FALSE(table->Find("c", kDay, &found));
  // More than fit: refused, nothing changed.
  EXPECT_FALSE(table->ReplaceTokens(
      Tokens{{"w", "u"}, {"x", "u"}, {"y", "u"}, {"z", "u"}}));
  EXPECT_TRUE(table->Find("a", kDay, &found));
}

TEST(SessionTableTest, NewSecretsAre256RandomBits) {
  std::string a = NewSecret(), b = NewSecret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SignInLimiterTest, FiveFailuresFreeThenAWaitThatGrows) {
  SignInLimiter limiter;
  const int64_t t0 = 1000000;
  int64_t now = t0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(limiter.RetryAfterMs("10.0.0.1", "quarnuser", now), 0) << i;
    limiter.Failed("10.0.0.1", "quarnuser", true, now);
    now += 1000;
  }
  // The sixth try waits a minute after the fifth failure ...
  const int64_t fifth = now - 1000;
  EXPECT_EQ(limiter.RetryAfterMs("10.0.0.1", "quarnuser", now),
            fifth + 60000 - now);
  // ... from that address for any account, and for that account from any
  // address.
  EXPECT_GT(limiter.RetryAfterMs("10.0.0.1", "quarnother", now), 0);
  EXPECT_GT(limiter.RetryAfterMs("10.0.0.2", "quarnuser", now), 0);
  EXPECT_EQ(limiter.RetryAfterMs("10.0.0.2", "quarnother", now), 0);
  // Each further failure doubles the wait.
  now = fifth + 60000;
  limiter.Failed("10.0.0.1", "quarnuser", true, now);
  EXPECT_EQ(limiter.RetryAfterMs("10.0.0.1", "quarnuser", now), 120000);
  now += 120000;
  limiter.Failed("10.0.0.1", "quarnuser", true, now);
  EXPECT_EQ(limiter.RetryAfterMs("10.0.0.1", "quarnuser", now), 240000);
  // A success clears the account, not the address that failed so often.
  limiter.Succeeded("quarnuser");
  EXPECT_EQ(limiter.RetryAfterMs("10.0.0.2", "quarnuser", now), 0);
  EXPECT_GT(limiter.RetryAfterMs("10.0.0.1", "quarnother", now), 0);
  // Hours later it is all forgotten.
  now += 3 * 3600 * 1000LL;
  EXPECT_EQ(limiter.RetryAfterMs("10.0.0.1", "quarnother", now), 0);
}

TEST(SignInLimiterTest, AFloodOfMadeUpNamesNeverFlushesAHeldBackAccount) {
  SignInLimiter limiter(5, 100);
  int64_t now = 1000000;
  for (int i = 0; i < 6; ++i) limiter.Failed("10.0.0.1", "alice", true, ++now);
  ASSERT_GT(limiter.RetryAfterMs("10.9.9.9", "alice", now), 0);
  // Many times the bound in cheap failures for names the machine does not
  // have, each from an address of its own, then for a known account that
  // is not held back.
  for (int i = 0; i < 1000; ++i) {
    limiter.Failed(
        "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
        "nobody" + std::to_string(i), false, ++now);
  }
  limiter.Failed("10.0.0.2", "bob", true, ++now);
  EXPECT_LE(limiter.records(), 100u);
  EXPECT_GT(limiter.RetryAfterMs("10.9.9.9", "alice", now), 0);
}

TEST(RefusalClockTest, FollowsTheSlowChecksAndNoFloodOfQuickOnes) {
  RefusalClock clock(20);
  EXPECT_EQ(clock.FloorMs(), 20);
  clock.Observe(80);  // a known account's hashing
  EXPECT_EQ(clock.FloorMs(), 100);
  for (int i = 0; i < 1000; ++i) clock.Observe(1);  // unknown names
  EXPECT_EQ(clock.FloorMs(), 100);
  // Checks that got quicker for good take over once they fill the window.
  for (int i = 0; i < 32; ++i) clock.Observe(48);
  EXPECT_EQ(clock.FloorMs(), 60);
}

TEST(SignInLimiterTest, AnIpv6AddressCountsByItsSlash64) {
  SignInLimiter limiter;
  const int64_t now = 1000000;
  for (int i = 0; i < 5; ++i) {
    limiter.Failed("2001:db8:1:2::" + std::to_string(i + 1),
                   "u" + std::to_string(i), false, now + i);
  }
  EXPECT_GT(limiter.RetryAfterMs("2001:db8:1:2:ffff::9", "x", now + 5), 0);
  EXPECT_EQ(limiter.RetryAfterMs("2001:db8:1:3::1", "x", now + 5), 0);
  struct {
    const char* address;
    const char* key;
  } keys[] = {
      {"10.0.0.1", "a:10.0.0.1"},
      {"::ffff:10.0.0.1", "a:10.0.0.1"},
      {"2001:db8:1:2:aa:bb:cc:dd", "a:2001:db8:1:2::/64"},
      {"::1", "a:::/64"},
      {"unknown", "a:unknown"},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(SignInLimiter::AddressKey(k.address), k.key) << k.address;
  }
}

}  // namespace
}  // namespace quarn_login
