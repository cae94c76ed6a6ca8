// `webapi-host thumbnails` through the built program: what a warm run
// fills, that `call` then finds it, and how a run ends when interrupted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "call_support.h"
#include "testing/child_wait.h"
#include "testing/service_accounts.h"

namespace quarn_test {
namespace {

namespace fs = std::filesystem;

const std::string kPicture = kShare + "/Fotos für Oma/Straße.jpg";

// A count of -1 means no complete summary line was read, which keeps a missing line apart from a
// run that counted 0.
struct Summary {
  bool interrupted = false;
  long files = -1, made = -1, cached = -1, not_pictures = -1, failed = -1;
};

// Reads the summary line; files stays -1 when there is none.
Summary ParseSummary(const std::string& out) {
  Summary summary;
  size_t at = out.find("thumbnails");
  if (at == std::string::npos) return summary;
  const char* line = out.c_str() + at;
  // 25 is the length of the compared text, colon included, so the plain form "thumbnails:"
  // compares unequal.
  summary.interrupted = out.compare(at, 25, "thumbnails (interrupted):") == 0;
  const char* colon = strchr(line, ':');
  Summary read;
  int end = 0;
  // sscanf counts neither %*f nor %n, so a full match returns 5. It returns 5 as well when the
  // text stops fitting after the last count; end is set only once "seconds" has matched, which is
  // why it is checked too, along with the newline behind it. The counts go into a separate
  // Summary, so a line that fits only in part leaves those of the returned one at -1.
  if (colon != nullptr &&
      sscanf(colon + 1,
             " %ld files, %ld thumbnails made, %ld already cached, %ld not "
             "pictures, %ld failed, %*f seconds%n",
             &read.files, &read.made, &read.cached, &read.not_pictures,
             &read.failed, &end) == 5 &&
      end > 0 && colon[1 + end] == '\n') {
    read.interrupted = summary.interrupted;
    return read;
  }
  return summary;
}

// A cache folder that does not exist yet: as root, the keeper makes it
// and every folder above it must be root's.
std::string FreshCacheDir() {
  // mkdtemp is used only to find a free name; the folder is removed again so that the run under
  // test has to create it.
  std::string dir = "/tmp/warm-cache-XXXXXX";
  EXPECT_NE(mkdtemp(&dir[0]), nullptr);
  rmdir(dir.c_str());
  return dir;
}

ProgramResult Warm(std::vector<std::string> args) {
  // The program's path must come first, since RunProgram execs argv[0]; the caller's arguments
  // follow the command.
  args.insert(args.begin(), {kHost, "thumbnails"});
  return RunProgram(args);
}

// The children of `pid`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; its stat then reads as empty, has no
    // parenthesis and is passed over.
    std::string stat = ReadFile(entry.path() / "stat");
    // The process name stands in parentheses and may itself hold spaces or a closing one, so the
    // fields are read from the last one on. From "42 (a) b) S 7" this takes state S and parent 7.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) == 2 &&
        parent == pid) {
      children.push_back(atoi(name.c_str()));
    }
  }
  return children;
}

class ThumbnailsTest : public ::testing::Test {
 protected:
  // Lays out what the tests' figures rest on: beneath the root are three pictures (a.jpg,
  // harbour.jpg, diagram.png) and notes.txt, so a full walk counts 4 files. Following the link out
  // of the root would add elsewhere.jpg as a fifth, and walking the root twice through "up" would
  // count files again. A file added here changes the expected numbers in several tests.
  void SetUp() override {
    cache_ = FreshCacheDir();
    fs::copy_file(kPicture, root_ / "a.jpg");
    fs::create_directories(root_ / "photos/deeper");
    fs::copy_file(kShare + "/photos/harbour.jpg", root_ / "photos/harbour.jpg");
    fs::copy_file(kShare + "/pictures/diagram.png",
                  root_ / "photos/deeper/diagram.png");
    WriteFile(root_ / "notes.txt", "not a picture\n");
    // Back to the root: its folders must not be walked twice.
    fs::create_directory_symlink("../..", root_ / "photos/deeper/up");
    // Out of the root: never followed.
    fs::copy_file(kPicture, outside_ / "elsewhere.jpg");
    fs::create_directory_symlink(outside_.path(), root_ / "out");
  }
  void TearDown() override { fs::remove_all(cache_); }

  TempDir root_;
  TempDir outside_;
  // Only a name after SetUp: the folder appears once a run has made it, and TearDown removes it
  // with what it holds.
  std::string cache_;
};

TEST_F(ThumbnailsTest, WarmRunFillsTheCacheThatCallThenAnswersFrom) {
  std::vector<std::string> args = {"--root", root_.path(), "--thumbnail-cache",
                                   cache_,   "--sizes",    "small,large",
                                   "--jobs", "2"};
  ProgramResult first = Warm(args);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  Summary made = ParseSummary(first.out);
  EXPECT_FALSE(made.interrupted);
  EXPECT_EQ(made.files, 4) << first.out;  // nothing out of the root
  // Thumbnails are counted per size: three pictures in small and large make 6.
  EXPECT_EQ(made.made, 3 * 2) << first.out;
  EXPECT_EQ(made.cached, 0);
  // Counted per file and not per size: notes.txt gives 1 although two sizes were asked for.
  EXPECT_EQ(made.not_pictures, 1);
  EXPECT_EQ(made.failed, 0);

  // With no room to decode, only the cache can answer.
  CallResult hit = Call({"--root", root_.path(), "--thumbnail-cache", cache_,
                         "--decode-memory", "1K", "--output",
                         outside_ / "t.jpg", "QELD.Quarn.File.Thumbnail", "1",
                         "get", "full_path=/photos/harbour.jpg", "size=large"});
  ASSERT_EQ(hit.program.exit_status, 0) << Describe(hit);
  EXPECT_FALSE(ReadFile(outside_ / "t.jpg").empty());

  ProgramResult second = Warm(args);
  ASSERT_EQ(second.exit_status, 0) << second.err;
  Summary again = ParseSummary(second.out);
  EXPECT_EQ(again.files, 4) << second.out;
  EXPECT_EQ(again.made, 0);
  // The same arguments again: each of the 6 thumbnails made before must now be found, and none
  // made anew.
  EXPECT_EQ(again.cached, made.made);
  EXPECT_EQ(again.not_pictures, 1);
  EXPECT_EQ(again.failed, 0);

  // A folder beneath the root alone.
  ProgramResult part = Warm({"--root", root_.path(), "--thumbnail-cache",
                             cache_, "--sizes", "medium", "/photos/deeper"});
  ASSERT_EQ(part.exit_status, 0) << part.err;
  Summary deeper = ParseSummary(part.out);
  EXPECT_EQ(deeper.files, 4) << part.out;  // "up" leads back to the root
  // medium was not among the sizes asked for before, so the three pictures give three new
  // thumbnails.
  EXPECT_EQ(deeper.made, 3);
}

// Beside a server on the same cache folder: the server's keeper holds
// the folder, and the run reaches it through the folder's socket, so the
// server answers from what was made.
TEST_F(ThumbnailsTest, WarmsTheCacheOfARunningServer) {
  // RunProgram does this for the programs it starts, but the server is forked by hand and comes
  // before the first such call.
  qeld_testing::EnsureServiceAccounts();
  const std::string out_path = outside_ / "serve.out";
  pid_t server = fork();
  if (server == 0) {
    // The server's stdout goes to a file, which the parent can read again and again while the
    // server keeps running.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_WRONLY);
    if (out < 0 || null < 0 || dup2(out, 1) < 0 || dup2(null, 2) < 0) {
      _exit(127);
    }
    // Port 0 has the kernel pick a free one, so the test cannot collide with another server on the
    // machine.
    execl(kHost.c_str(), kHost.c_str(), "serve", "--listen", "127.0.0.1:0",
          "--root", root_.path().c_str(), "--user",
          geteuid() == 0   ? "root"
          : getenv("USER") ? getenv("USER")
                           : "root",
          "--workers", "1", "--no-search", "--thumbnail-cache", cache_.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(server, 0);
  // Up to 1500 waits of 20 ms, 30 s in all. Waiting for the newline keeps a half-written line from
  // being taken for the address.
  for (int i = 0;
       i < 1500 && ReadFile(out_path).find('\n') == std::string::npos; ++i) {
    usleep(20 * 1000);
  }
  ASSERT_NE(ReadFile(out_path).find("http://"), std::string::npos);
  // The server answers before its keeper listens in the folder.
  const std::string socket_path = cache_ + "/keeper.sock";
  // At most 250 waits of 20 ms, 5 s. Running out is not a failure here; the warm runs that follow
  // show whether the cache can be reached.
  for (int i = 0; i < 250 && access(socket_path.c_str(), F_OK) != 0; ++i) {
    usleep(20 * 1000);
  }
  std::vector<std::string> args = {"--root", root_.path(), "--thumbnail-cache",
                                   cache_,   "--sizes",    "small",
                                   "--jobs", "2"};
  ProgramResult first = Warm(args);
  EXPECT_EQ(first.exit_status, 0) << first.err;
  // Three pictures in the one size asked for.
  EXPECT_EQ(ParseSummary(first.out).made, 3) << first.out;
  ProgramResult second = Warm(args);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(ParseSummary(second.out).cached, 3) << second.out;
  // `call` on the same folder reaches it too: with no room to decode, only
  // the cache can answer.
  CallResult hit = Call({"--root", root_.path(), "--thumbnail-cache", cache_,
                         "--decode-memory", "1K", "--output",
                         outside_ / "t.jpg", "QELD.Quarn.File.Thumbnail", "1",
                         "get", "full_path=/photos/harbour.jpg", "size=small"});
  EXPECT_EQ(hit.program.exit_status, 0) << Describe(hit);
  kill(server, SIGTERM);
  int status = 0;
  // The status itself is not checked, only that the server ends within 30 s of SIGTERM.
  EXPECT_TRUE(qeld_testing::WaitForExit(server, 30000, &status))
      << "serve did not stop";
}

TEST_F(ThumbnailsTest, RefusesWhatItCannotRun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"an unknown size", {"--sizes", "small,huge"}},
      {"no jobs", {"--jobs", "0"}},
      {"no such root", {"--root", "/nonexistent-warm-root"}},
      {"no such folder", {"/missing"}},
      {"a folder that is a file", {"/a.jpg"}},
      {"a folder out of the root", {"/out"}},
      {"a relative folder", {"photos"}},
      {"the cache turned off", {"--no-thumbnail-cache"}},
      {"an unknown option", {"--fast"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--root", root_.path(),
                                     "--thumbnail-cache", cache_};
    // Each row's arguments come after a root and a cache folder that are in order, so a refusal is
    // due to what the row adds. The row with its own --root gives that option a second time.
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = Warm(args);
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    // A files count of -1 shows that no full summary line was printed: the refusal comes in place
    // of a run, not at the end of one.
    EXPECT_EQ(ParseSummary(r.out).files, -1) << r.out;
  }
}

TEST_F(ThumbnailsTest, InterruptStopsCleanly) {
  // Enough work for a single job that the signal lands in the middle; were the run to finish
  // first, the checks for an interrupted summary and for made below kCopies would fail.
  constexpr int kCopies = 300;
  for (int i = 0; i < kCopies; ++i) {
    fs::copy_file(kPicture, root_ / ("many-" + std::to_string(i) + ".jpg"));
  }
  TempDir out;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open((out / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    execl(kHost.c_str(), kHost.c_str(), "thumbnails", "--root",
          root_.path().c_str(), "--thumbnail-cache", cache_.c_str(), "--sizes",
          "small", "--jobs", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Interrupted once it is well under way: the first thumbnail is stored.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code error;
  // Until the data folder exists, is_empty returns false and sets error, so error has to keep the
  // loop going as well. A later call that succeeds clears it.
  while (fs::is_empty(fs::path(cache_) / "data", error) || error) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Listed before the signal: once the run has ended, its children have another parent and could
  // not be found by its pid.
  std::vector<pid_t> children = ChildrenOf(pid);
  EXPECT_GE(children.size(), 2u);  // a keeper and a decoder
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_TRUE(qeld_testing::WaitForExit(pid, 30000, &status));
  ASSERT_TRUE(WIFEXITED(status));
  // 128 plus SIGINT's number, 2. The check before it makes sure that the process exited with this
  // status itself and was not ended by the signal.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  Summary summary = ParseSummary(ReadFile(out / "stdout"));
  EXPECT_TRUE(summary.interrupted);
  // 300 copies and the 4 files of SetUp make 304: the count of files must be whole although the
  // thumbnails were cut short.
  EXPECT_EQ(summary.files, kCopies + 4);
  EXPECT_GT(summary.made, 0);
  EXPECT_LT(summary.made, kCopies);
  EXPECT_EQ(summary.failed, 0);
  for (pid_t child : children) {
    // Signal 0 delivers nothing and only tests whether the pid exists, so a failing kill means
    // that the child is gone.
    EXPECT_NE(kill(child, 0), 0) << "left behind: " << child;
  }
}

}  // namespace
}  // namespace quarn_test
