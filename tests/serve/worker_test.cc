// A worker serving one request in-process: when its answer reaches the
// front, measured against the module's post-action fork.
#include "host/worker/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/ipc/handoff.h"
#include "host/ipc/message.h"
#include "host/runner/module_runner.h"
#include "host/worker/zip_slots.h"
#include "qeld/env.h"
#include "testing/child_wait.h"
#include "testing/temp_dir.h"
#include "testing/zip_reader.h"

namespace {

using quarn::UniqueFd;
using quarn_ipc::Answer;
using quarn_ipc::HandedRequest;

// Notes, at the module's post-action fork, whether an answer was already
// waiting on the front's end of the reply socket.
class ForkWatch : public qeld::EnvWrapper {
 public:
  // Everything but Fork goes to the default environment. The descriptor is only borrowed and has
  // to stay open while the watch is in use.
  explicit ForkWatch(int front_end)
      : EnvWrapper(qeld::Env::Default()), front_end_(front_end) {}
  // MSG_PEEK leaves the byte in place for the test to receive later, and MSG_DONTWAIT returns at
  // once if nothing is there. The flags are set before the real fork, so the parent's copy has
  // them.
  pid_t Fork(int option) override {
    char byte;
    answered_before_fork_ =
        recv(front_end_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    forked_ = true;
    return target()->Fork(option);
  }
  // Tells "no answer yet at the fork" from "no fork at all"; answered_before_fork_ is false in
  // both.
  bool forked_ = false;
  bool answered_before_fork_ = false;

 private:
  int front_end_;
};

TEST(WorkerTest, AFileIsAnsweredBeforeThePostActionFork) {
  qeld_testing::TempDir share("quarn-worker");
  std::ofstream(share / "a.txt") << "hello";
  mkdir((share / "folder").c_str(), 0755);
  std::ofstream(share / "folder/b.txt") << "inside";

  std::string user, error;
  ASSERT_TRUE(quarn_runner::RealUserName(&user, &error)) << error;
  quarn_runner::HostOptions options;
  options.module_path = QUARN_MODULE_PATH;
  options.root = share.path();
  std::unique_ptr<quarn_runner::Host> host =
      quarn_runner::Host::Create(options, &error);
  ASSERT_NE(host, nullptr) << error;
  UniqueFd root(open(share.path().c_str(), O_DIRECTORY | O_RDONLY));
  quarn_worker::WorkerConfig config;
  config.user = user;
  config.uid = getuid();
  config.gid = getgid();
  config.root_fd = root.get();

  struct Case {
    const char* path;
    Answer::Kind kind;
    bool before_fork;
  };
  for (const Case& c : {Case{"/a.txt", Answer::Kind::kFile, true},
                        Case{"/folder", Answer::Kind::kStream, true}}) {
    SCOPED_TRACE(c.path);
    UniqueFd worker_end, front_end;
    ASSERT_TRUE(quarn_ipc::MakeSocketPair(&worker_end, &front_end));
    HandedRequest request;
    request.params = {{"api", "QELD.Quarn.File"},
                      {"version", "1"},
                      {"method", "get"},
                      {"path", std::string("[\"") + c.path + "\"]"}};
    quarn_ipc::Message message;
    ASSERT_TRUE(quarn_ipc::EncodeHttpRequest(request, 7, &message));
    ForkWatch watch(front_end.get());
    bool identity_lost = true;
    {
      qeld::ScopedEnv scoped(&watch);
      quarn_worker::ServeOne(config, host.get(), message, worker_end.get(),
                             &identity_lost);
    }
    EXPECT_FALSE(identity_lost);
    EXPECT_TRUE(watch.forked_);
    EXPECT_EQ(watch.answered_before_fork_, c.before_fork);
    quarn_ipc::Message reply;
    ASSERT_EQ(quarn_ipc::Receive(front_end.get(), &reply,
                                 quarn_ipc::Deadline::In(5000)),
              quarn_ipc::Status::kOk);
    Answer answer;
    ASSERT_TRUE(quarn_ipc::DecodeAnswer(&reply, &answer));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.kind, c.kind);
    // Only the one answer (and a stream's end) was sent.
    if (c.kind == Answer::Kind::kFile) {
      EXPECT_EQ(answer.size, 5);
      char byte;
      EXPECT_LT(recv(front_end.get(), &byte, 1, MSG_DONTWAIT), 0);
      continue;
    }
    // The zip comes from its own writer, which says how it ended.
    std::string zip;
    char buffer[4096];
    ssize_t n;
    while ((n = read(answer.fd.get(), buffer, sizeof(buffer))) > 0) {
      zip.append(buffer, static_cast<size_t>(n));
    }
    std::vector<qeld_testing::ZipEntry> entries = qeld_testing::ReadZip(zip);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "folder/");
    EXPECT_EQ(entries[1].name, "folder/b.txt");
    EXPECT_EQ(entries[1].data, "inside");
    quarn_ipc::Message end;
    ASSERT_EQ(quarn_ipc::Receive(front_end.get(), &end,
                                 quarn_ipc::Deadline::In(5000)),
              quarn_ipc::Status::kOk);
    bool complete = false;
    EXPECT_TRUE(quarn_ipc::DecodeStreamEnd(end, &complete));
    EXPECT_TRUE(complete);
  }
}

// The table of zips in flight is handed to the workers alone, and a process
// that takes its lock and keeps it (one taken over) holds a claim up for a
// bounded time only, not every worker for good.
TEST(ZipSlotsTest, AHeldLockDelaysAClaimOnlyUntilItsDeadline) {
  quarn::UniqueFd table = quarn_worker::CreateZipSlots(4);
  ASSERT_TRUE(table.valid());
  EXPECT_EQ(fcntl(table.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat st;
  ASSERT_EQ(fstat(table.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);  // reopened as any user, not run
  const std::string path = "/proc/self/fd/" + std::to_string(table.get());
  quarn::UniqueFd hostile(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(hostile.valid());
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(hostile.get(), F_OFD_SETLK, &lock), 0);
  // In a child that an alarm ends, should the claim wait for good.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    quarn::UniqueFd held;
    const quarn_worker::ZipClaim claim =
        quarn_worker::ClaimZipSlot(table.get(), 4, 4, "127.0.0.1", &held, 300);
    _exit(claim == quarn_worker::ZipClaim::kFailed && errno == ETIMEDOUT ? 0
                                                                         : 1);
  }
  int status = 0;
  ASSERT_TRUE(qeld_testing::WaitForExit(child, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the claim did not fail within its deadline (status " << status << ")";
  // Once the lock is let go, claims go through again.
  lock.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(hostile.get(), F_OFD_SETLK, &lock), 0);
  quarn::UniqueFd held;
  EXPECT_EQ(
      quarn_worker::ClaimZipSlot(table.get(), 4, 4, "127.0.0.1", &held, 300),
      quarn_worker::ZipClaim::kTaken);
  EXPECT_EQ(quarn_worker::ZipsInFlight(table.get(), 4), 1u);
}

}  // namespace
