// The descriptors a kind's program is started with: the handed ones take
// 3, 4 ... in their row's order, one left out keeps its number closed, and
// nothing else stays open.
#include "host/base/inherited_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/base/process_kinds.h"
#include "testing/child_wait.h"

namespace {

ino_t InodeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Runs `body` in a child; its exit status is the number of the first check
// that failed (0: none).
int InChild(int (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = -1;
  if (pid < 0 || !qeld_testing::WaitForExit(pid, 10000, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(InheritedFdsTest, HandedOnesTakeTheirPlacesAndNothingElseStays) {
  EXPECT_EQ(InChild([]() -> int {
              // What a library opened early, on the numbers the handed ones
              // take, and the handed ones far above.
              close_range(3, ~0u, 0);
              int early[3];
              for (int& fd : early) fd = open("/dev/null", O_RDONLY);
              if (early[0] != 3) return 1;
              int fds[2];
              if (pipe(fds) != 0) return 2;
              int first = fcntl(fds[0], F_DUPFD, 40);
              int third = fcntl(fds[1], F_DUPFD, 50);
              const ino_t pipe_inode = InodeOf(first);
              int absent = -1;
              if (!quarn::KeepOnlyDescriptors({&first, &absent, &third})) {
                return 3;
              }
              if (first != 3 || absent != -1 || third != 5) return 4;
              if (InodeOf(3) != pipe_inode || InodeOf(5) != pipe_inode) {
                return 5;
              }
              // The left-out one's number is closed; so is everything else.
              if (quarn::IsOpen(4)) return 6;
              for (int fd = 6; fd < 64; ++fd) {
                if (quarn::IsOpen(fd)) return 7;
              }
              // Close-on-exec: the start path clears it for the handed ones.
              if (!(fcntl(3, F_GETFD) & FD_CLOEXEC)) return 8;
              return 0;
            }),
            0);
}

// The numbers a program reads its descriptors at are its row's.
TEST(InheritedFdsTest, AHandedDescriptorsNumberIsItsPlaceInTheRow) {
  const quarn::ProcessKind& index = *quarn::FindProcessKind("webapi-index");
  EXPECT_EQ(quarn::HandedFdNumber(index, "its queue"), 3);
  EXPECT_EQ(quarn::HandedFdNumber(index, "the text decoders' queue"), 4);
  // One it makes itself, or none of its, has no number.
  EXPECT_EQ(quarn::HandedFdNumber(index, "its watches"), -1);
  EXPECT_EQ(quarn::HandedFdNumber(index, "the session table"), -1);
}

}  // namespace
