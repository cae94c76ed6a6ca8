#include "host/cache/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "host/base/programs.h"
#include "host/cache/client.h"
#include "host/cache/key.h"
#include "testing/account_reach.h"
#include "testing/child_wait.h"
#include "testing/temp_dir.h"

namespace quarn_cache {
namespace {

using quarn::UniqueFd;

constexpr uid_t kNobody = 65534;
constexpr uid_t kTestUser = 61002;  // quarnuser of the test accounts

Key KeyOf(int n) {
  Key key;
  key.inode = static_cast<uint64_t>(n);
  key.edge = 256;
  return key;
}

// uid_wrapper only pretends: the kernel would still see the real ids.
bool RealRoot() { return geteuid() == 0 && getenv("UID_WRAPPER") == nullptr; }

// One field of /proc/PID/status, as its text.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      size_t start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "?";
}

// Runs `body` in a child that has taken on `uid` for good; its result.
bool AsUser(uid_t uid, const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(2);
    }
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  if (!qeld_testing::WaitForExit(pid, 30000, &status)) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class KeeperProcessTest : public ::testing::Test {
 protected:
  KeeperProcessTest() {
    options_.dir = base_.path() + "/cache/thumbnails";
    options_.account = "nobody";
  }
  ~KeeperProcessTest() override { Stop(); }

  void Start() {
    std::string error;
    ASSERT_TRUE(SpawnKeeper(options_, &queue_, &pid_, &error)) << error;
  }
  // Closes the queue, which ends the keeper; its exit status.
  int Stop() {
    queue_.Reset();
    if (pid_ <= 0) return -1;
    int status = 0;
    EXPECT_TRUE(qeld_testing::WaitForExit(pid_, 30000, &status))
        << "the keeper did not end";
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  qeld_testing::TempDir base_;
  Options options_;
  UniqueFd queue_;
  pid_t pid_ = 0;
};

TEST_F(KeeperProcessTest, AsRootTheCacheIsTheAccountsAlone) {
  if (!RealRoot()) GTEST_SKIP() << "needs root";
  Start();
  Client client(queue_.get());
  ASSERT_EQ(client.Lookup(KeyOf(1)).result, LookupResult::kDecode);
  ASSERT_TRUE(client.Store(KeyOf(1), "image/jpeg", "thumbnail bytes"));
  // The keeper itself: the account's ids only, no groups, no way back.
  EXPECT_EQ(StatusField(pid_, "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(StatusField(pid_, "Gid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(StatusField(pid_, "Groups"), "");
  EXPECT_EQ(StatusField(pid_, "NoNewPrivs"), "1");
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {options_.dir, S_IFDIR | 0700},
      {options_.dir + "/data", S_IFDIR | 0700},
      {options_.dir + "/index.sqlite", S_IFREG | 0600},
      {options_.dir + "/data/" + KeyText(KeyOf(1)), S_IFREG | 0600},
  };
  for (const Case& c : cases) {
    struct stat st;
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode, c.mode) << c.path;
    EXPECT_EQ(st.st_uid, kNobody) << c.path;
    // A login user gets nothing of it, not even the names.
    std::string path = c.path;
    EXPECT_TRUE(AsUser(kTestUser, [path] {
      return open(path.c_str(), O_RDONLY) < 0 && errno == EACCES;
    })) << c.path;
  }
  EXPECT_EQ(Stop(), 0);
}

TEST_F(KeeperProcessTest, EntriesSurviveARestartUnderAnotherAccount) {
  if (!RealRoot()) GTEST_SKIP() << "needs root";
  options_.account = "daemon";
  Start();
  ASSERT_TRUE(Client(queue_.get()).Store(KeyOf(1), "image/png", "png"));
  // A second keeper on the same folder is refused while the first runs.
  UniqueFd second_queue;
  pid_t second = 0;
  std::string error;
  ASSERT_TRUE(SpawnKeeper(options_, &second_queue, &second, &error));
  int status = 0;
  EXPECT_TRUE(qeld_testing::WaitForExit(second, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kKeeperFolderInUse);
  EXPECT_EQ(Stop(), 0);
  // The folder is handed over with what is in it.
  options_.account = "nobody";
  Start();
  LookupReply reply = Client(queue_.get()).Lookup(KeyOf(1));
  EXPECT_EQ(reply.result, LookupResult::kHit);
  EXPECT_EQ(reply.data, "png");
  EXPECT_EQ(reply.content_type, "image/png");
}

TEST_F(KeeperProcessTest, NotRootTheKeeperKeepsItsOwnIds) {
  // As root, as a test user that owns the folder above; else as ourselves.
  uid_t uid = RealRoot() ? kTestUser : geteuid();
  if (RealRoot()) {
    ASSERT_EQ(chown(base_.path().c_str(), uid, uid), 0);
  }
  std::string dir = options_.dir;
  Options options = options_;
  // Started by that user: from a folder it can reach, whatever the build's.
  qeld_testing::ReachableCopies reachable;
  options.program = reachable.Add(quarn::HostProgram(kKeeperProgram));
  auto body = [&] {
    UniqueFd queue;
    pid_t pid = 0;
    std::string error;
    if (!SpawnKeeper(options, &queue, &pid, &error)) return false;
    bool stored = Client(queue.get()).Store(KeyOf(1), "image/jpeg", "x");
    std::string id = std::to_string(uid);
    bool own =
        StatusField(pid, "Uid") == id + "\t" + id + "\t" + id + "\t" + id;
    queue.Reset();
    int status = 0;
    EXPECT_TRUE(qeld_testing::WaitForExit(pid, 30000, &status));
    struct stat st;
    return stored && own && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           stat(dir.c_str(), &st) == 0 && st.st_uid == uid &&
           (st.st_mode & 07777) == 0700;
  };
  EXPECT_TRUE(RealRoot() ? AsUser(uid, body) : body());
}

TEST_F(KeeperProcessTest, AsRootNoFolderAnotherUserCouldChange) {
  if (!RealRoot()) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chown(base_.path().c_str(), kTestUser, kTestUser), 0);
  // Beneath a folder of another user: the keeper does not start.
  options_.dir = base_.path() + "/by-root";
  Start();
  EXPECT_EQ(Stop(), 1);
  std::string error;
  EXPECT_FALSE(PrepareCacheDir(options_.dir, kNobody, kNobody, &error));
  EXPECT_NE(error.find("another user than root"), std::string::npos) << error;
  // That user's own folder is refused to a third one, not taken over.
  std::string theirs = base_.path();
  EXPECT_TRUE(AsUser(kTestUser + 1, [&] {
    std::string error;
    return !PrepareCacheDir(theirs, kTestUser + 1, kTestUser + 1, &error) &&
           error.find("another user") != std::string::npos;
  }));
}

// Locked down to its folder (its store, its socket, nothing else), the
// keeper still evicts when full, and a keeper killed mid-write leaves
// nothing the next one cannot clean up or read.
TEST_F(KeeperProcessTest, LockedDownItEvictsAndOutlivesAKill) {
  options_.max_bytes = 256 << 10;
  Start();
  const std::string picture(40 << 10, 'p');
  for (int n = 1; n <= 12; ++n) {
    ASSERT_TRUE(Client(queue_.get()).Store(KeyOf(n), "image/jpeg", picture));
  }
  // Serving, so locked down already.
  EXPECT_EQ(StatusField(pid_, "Seccomp"), "2");
  EXPECT_EQ(StatusField(pid_, "NoNewPrivs"), "1");
  EXPECT_EQ(Client(queue_.get()).Lookup(KeyOf(1)).result,
            LookupResult::kDecode);
  ASSERT_EQ(Client(queue_.get()).Lookup(KeyOf(12)).result, LookupResult::kHit);
  // What a write cut short leaves: a file not yet renamed into place.
  const std::string stray = options_.dir + "/data/.tmp-" + KeyText(KeyOf(13));
  std::ofstream(stray) << "half";
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(qeld_testing::WaitForExit(pid_, 30000, &status));
  pid_ = 0;
  queue_.Reset();
  Start();
  LookupReply reply = Client(queue_.get()).Lookup(KeyOf(12));
  EXPECT_EQ(reply.result, LookupResult::kHit);
  EXPECT_EQ(reply.data, picture);
  EXPECT_EQ(access(stray.c_str(), F_OK), -1);
  EXPECT_EQ(Stop(), 0);
}

TEST(PrepareCacheDirTest, RefusesWhatIsNoPlainFolder) {
  qeld_testing::TempDir base;
  std::string link = base.path() + "/link";
  ASSERT_EQ(symlink("/etc", link.c_str()), 0);
  std::string file = base.path() + "/file";
  std::ofstream(file) << "x";
  for (const std::string& dir : {std::string("relative/dir"), link, file}) {
    std::string error;
    EXPECT_FALSE(PrepareCacheDir(dir, geteuid(), getegid(), &error)) << dir;
    EXPECT_FALSE(error.empty());
  }
  struct stat st;
  ASSERT_EQ(stat("/etc", &st), 0);
  EXPECT_NE(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace quarn_cache
