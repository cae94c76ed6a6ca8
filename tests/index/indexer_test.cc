// The indexer in-process: live changes through inotify, a lost event queue,
// a full watch table, and its answers over the queue socket.
#include "host/index/indexer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "host/base/clock.h"
#include "host/index/client.h"
#include "host/index/protocol.h"
#include "host/ipc/message.h"
#include "testing/child_wait.h"
#include "testing/temp_dir.h"
#include "tests/index/full_disk.h"

namespace quarn_index {
namespace {

using qeld_testing::TempDir;

class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    index_ = tmp_ / "index";
    mkdir(root_.c_str(), 0755);
    mkdir(index_.c_str(), 0700);
    for (const char* dir : {"/a", "/a/b", "/c"}) {
      mkdir((root_ + dir).c_str(), 0755);
    }
    std::ofstream(root_ + "/a/b/first.txt");
    root_fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  void TearDown() override { close(root_fd_); }

  void StartIndexer() {
    std::string error;
    store_ = Store::Open(index_, &error);
    ASSERT_TRUE(store_) << error;
    indexer_ = std::make_unique<Indexer>(store_.get(), root_fd_, options_);
    ASSERT_TRUE(indexer_->Start(&error)) << error;
    indexer_->Settle();
  }

  std::vector<std::string> Find(const std::string& q) {
    QueryRequest request;
    request.q = q;
    request.sort = Sort::kName;
    request.limit = 100000;
    QueryReply reply;
    indexer_->Answer(request, &reply);
    std::vector<std::string> paths;
    for (const Candidate& c : reply.candidates) paths.push_back(c.path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  using Paths = std::vector<std::string>;
  TempDir tmp_{"indexer-test"};
  std::string root_, index_;
  int root_fd_ = -1;
  IndexerOptions options_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Indexer> indexer_;
};

TEST_F(IndexerTest, FollowsChanges) {
  StartIndexer();
  EXPECT_TRUE(indexer_->complete());
  EXPECT_TRUE(indexer_->live());
  EXPECT_EQ(Find("first"), Paths{"a/b/first.txt"});
  // Words that all fold to nothing (a lone combining accent) are nothing to
  // search for: refused, never answered with every name. The searching side
  // leaves them to the indexer, since it does not fold.
  QueryRequest marks;
  marks.q = "\xCC\x81";
  QueryReply refused;
  indexer_->Answer(marks, &refused);
  EXPECT_EQ(refused.code, 1001);
  EXPECT_TRUE(refused.candidates.empty());

  std::ofstream(root_ + "/c/second.txt") << "12345";
  mkdir((root_ + "/c/new folder").c_str(), 0755);
  std::ofstream(root_ + "/c/new folder/inside.txt");
  indexer_->Settle();
  EXPECT_EQ(Find("second"), Paths{"c/second.txt"});
  EXPECT_EQ(Find("inside"), Paths{"c/new folder/inside.txt"});
  QueryRequest sized;
  sized.q = "second";
  QueryReply reply;
  indexer_->Answer(sized, &reply);
  ASSERT_EQ(reply.candidates.size(), 1u);
  EXPECT_EQ(reply.candidates[0].size, 5);
  // A write that changes the size.
  std::ofstream(root_ + "/c/second.txt", std::ios::app) << "678";
  indexer_->Settle();
  indexer_->Answer(sized, &reply);
  ASSERT_EQ(reply.candidates.size(), 1u);
  EXPECT_EQ(reply.candidates[0].size, 8);
  // Its mtime set alone (as touch -m does), which the kernel reports as a
  // write.
  struct timespec back[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/c/second.txt").c_str(), back, 0), 0);
  indexer_->Settle();
  indexer_->Answer(sized, &reply);
  ASSERT_EQ(reply.candidates.size(), 1u);
  EXPECT_EQ(reply.candidates[0].mtime, 1000000000);

  // A file and a folder renamed; a folder moved with what is inside.
  ASSERT_EQ(rename((root_ + "/c/second.txt").c_str(),
                   (root_ + "/c/third.txt").c_str()),
            0);
  ASSERT_EQ(rename((root_ + "/a/b").c_str(), (root_ + "/c/bee").c_str()), 0);
  indexer_->Settle();
  EXPECT_EQ(Find("second"), Paths{});
  EXPECT_EQ(Find("third"), Paths{"c/third.txt"});
  EXPECT_EQ(Find("first"), Paths{"c/bee/first.txt"});
  // The moved folder is still watched.
  std::ofstream(root_ + "/c/bee/fourth.txt");
  indexer_->Settle();
  EXPECT_EQ(Find("fourth"), Paths{"c/bee/fourth.txt"});

  // Deleted, and moved out of the root.
  unlink((root_ + "/c/third.txt").c_str());
  ASSERT_EQ(rename((root_ + "/c/bee").c_str(), (tmp_ / "outside").c_str()), 0);
  indexer_->Settle();
  EXPECT_EQ(Find("third"), Paths{});
  EXPECT_EQ(Find("first"), Paths{});
  EXPECT_EQ(Find("fourth"), Paths{});
  // What happens outside is not followed any more.
  std::ofstream(tmp_ / "outside/fifth.txt");
  indexer_->Settle();
  EXPECT_EQ(Find("fifth"), Paths{});
}

TEST_F(IndexerTest, LostEventsAreRecoveredByARescan) {
  StartIndexer();
  long max_events = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  if (max_events > 100000) GTEST_SKIP() << "the event queue is too large";
  // Nothing drains while these are made: the kernel's queue overflows.
  for (long i = 0; i < max_events + 100; ++i) {
    std::string name = root_ + "/c/f" + std::to_string(i);
    close(open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  indexer_->Settle();
  EXPECT_EQ(indexer_->overflows(), 1u);
  EXPECT_EQ(Find("f" + std::to_string(max_events + 99)),
            Paths{"c/f" + std::to_string(max_events + 99)});
}

TEST_F(IndexerTest, AFullWatchTableIsPolled) {
  options_.max_watches = 2;
  options_.poll_interval_ms = 0;
  options_.poll_rate = 1000000;
  StartIndexer();
  EXPECT_FALSE(indexer_->live());
  EXPECT_EQ(indexer_->watches(), 2u);
  // Whichever folders are polled, every change shows.
  for (const char* dir : {"/a", "/a/b", "/c", ""}) {
    std::ofstream(root_ + dir + "/polled.txt");
    struct timespec later[2] = {{0, UTIME_OMIT}, {4000000000, 0}};
    utimensat(AT_FDCWD, (root_ + dir).c_str(), later, 0);
  }
  usleep(2000);
  indexer_->Settle();
  indexer_->PollFolders();
  EXPECT_EQ(Find("polled"), (Paths{"a/b/polled.txt", "a/polled.txt",
                                   "c/polled.txt", "polled.txt"}));
}

// Far more folders than watches, polled at a rate that would take a
// minute a round: the round's bound speeds the polling up, and folders
// leaving meanwhile do not start the round again (which kept it from ever
// reaching the last folders while others came and went).
TEST_F(IndexerTest, ManyPolledFoldersShowAChangeWithinARound) {
  for (int d = 0; d < 600; ++d) {
    mkdir((root_ + "/c/p" + std::to_string(d)).c_str(), 0755);
  }
  options_.max_watches = 4;
  options_.poll_interval_ms = 0;
  options_.poll_rate = 10;
  options_.poll_round_ms = 2000;
  StartIndexer();
  ASSERT_FALSE(indexer_->live());
  // The last folder made has the highest row: polled last in each round.
  std::ofstream(root_ + "/c/p599/late.txt");
  const std::string churn = root_ + "/c/churn";
  const int64_t deadline = quarn::NowMs() + 10000;
  for (int i = 0; Find("late").empty() && quarn::NowMs() < deadline; ++i) {
    // A polled folder made, then gone.
    ASSERT_EQ(i % 2 == 0 ? mkdir(churn.c_str(), 0755) : rmdir(churn.c_str()),
              0);
    indexer_->DrainEvents();
    while (indexer_->StepWalk()) {
    }
    indexer_->PollFolders();
    usleep(2000);
  }
  EXPECT_EQ(Find("late"), Paths{"c/p599/late.txt"});
}

TEST_F(IndexerTest, RestartReconcilesAndAnswersOverTheQueue) {
  // A tick after the fixture was made: its folders are read once, for good.
  usleep(static_cast<useconds_t>(ClockTickNs() / 1000 + 1000));
  StartIndexer();
  indexer_.reset();
  store_.reset();
  // Changed while no indexer ran: a new name, and a write, which changes
  // the file but not its folder (the pass after the reconcile sees it).
  std::ofstream(root_ + "/c/meanwhile.txt");
  std::ofstream(root_ + "/a/b/first.txt", std::ios::app) << "12345";
  StartIndexer();
  EXPECT_EQ(indexer_->last_walk().read, 1u);
  EXPECT_EQ(Find("meanwhile"), Paths{"c/meanwhile.txt"});
  QueryRequest first;
  first.q = "first";
  QueryReply sized;
  indexer_->Answer(first, &sized);
  ASSERT_EQ(sized.candidates.size(), 1u);
  EXPECT_EQ(sized.candidates[0].size, 5);
  EXPECT_FALSE(sized.stale);

  quarn::UniqueFd callers, server;
  ASSERT_TRUE(quarn_ipc::MakeSocketPair(&callers, &server));
  pid_t child = fork();
  if (child == 0) {
    callers.Reset();
    _exit(indexer_->Serve(server.get(), -1, -1));
  }
  server.Reset();
  // The searcher's side: the indexer asks it what may be seen, then answers.
  SearchParams params;
  params.q = "txt";
  params.sort = Sort::kName;
  Json::Value data;
  int code = 0;
  ASSERT_TRUE(Search(root_fd_, callers.get(), params, &data, &code)) << code;
  ASSERT_EQ(data["total"].asUInt(), 2u) << data;
  EXPECT_EQ(data["hits"][0]["path"].asString(), "/a/b/first.txt");
  EXPECT_TRUE(data["complete"].asBool());
  // A malformed query is refused with 1001 at once, and the indexer goes on.
  QueryRequest request;
  request.q = "txt";
  quarn_ipc::Message message, answer;
  EncodeQueryRequest(request, &message);
  QueryReply reply;
  message.meta["max"] = 0;
  ASSERT_EQ(quarn_ipc::Call(callers.get(), message, &answer,
                            quarn_ipc::Deadline::In(5000)),
            quarn_ipc::Status::kOk);
  ASSERT_TRUE(DecodeQueryReply(answer, &reply));
  EXPECT_EQ(reply.code, 1001);
  callers.Reset();
  int status = 0;
  EXPECT_TRUE(qeld_testing::WaitForExit(child, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A change within the clock tick of a folder's reading may leave the
// folder's mtime, or a file's times, as they were read. The reconcile
// alone (no pass over the files after it) must still read such a folder.
TEST_F(IndexerTest, AChangeInTheTickOfAReadingIsReadByTheReconcile) {
  // The folder: its mtime in the reading's tick (here: later than the
  // clock), then a name made and the mtime left as it was.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec same[2] = {{0, UTIME_OMIT}, {now.tv_sec + 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/c").c_str(), same, 0), 0);
  // The file: a tick as long as an hour puts its creation in the tick of
  // the first walk's reading; its write afterwards changes no folder.
  options_.walk.tick_ns = 3600LL * 1000000000;
  StartIndexer();
  indexer_.reset();
  store_.reset();
  std::ofstream(root_ + "/c/sametick.txt");
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/c").c_str(), same, 0), 0);
  std::ofstream(root_ + "/a/b/first.txt", std::ios::app) << "12345";

  std::string error;
  store_ = Store::Open(index_, &error);
  ASSERT_TRUE(store_) << error;
  indexer_ = std::make_unique<Indexer>(store_.get(), root_fd_, options_);
  ASSERT_TRUE(indexer_->Start(&error)) << error;
  while (indexer_->StepWalk()) {
  }
  EXPECT_TRUE(indexer_->passing());  // what follows is the reconcile's alone
  EXPECT_EQ(Find("sametick"), Paths{"c/sametick.txt"});
  QueryRequest first;
  first.q = "first";
  QueryReply reply;
  indexer_->Answer(first, &reply);
  ASSERT_EQ(reply.candidates.size(), 1u);
  EXPECT_EQ(reply.candidates[0].size, 5);
}

// The indexer killed (SIGKILL) and another started on the same event
// queue, which the test keeps as the supervisor does. The changes made
// in between, writes included, come to the replacement as events: it
// walks nothing. One killed after taking a batch of events from the
// queue, before applying it, has recorded the batch's folders, which the
// replacement reads again (the events themselves are gone with it).
TEST_F(IndexerTest, AReplacementGoesOnWithTheKilledOnesEventQueue) {
  for (bool mid_batch : {false, true}) {
    SCOPED_TRACE(mid_batch ? "killed within a batch" : "killed idle");
    std::string error;
    quarn::UniqueFd kept(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(kept.valid());
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t first = fork();
    if (first == 0) {
      close(ready[0]);
      std::unique_ptr<Store> store = Store::Open(index_, &error);
      IndexerOptions options = options_;
      options.end_after_recording = mid_batch;
      Indexer indexer(store.get(), root_fd_, options);
      if (!store || !indexer.Start(&error, dup(kept.get()), nullptr)) _exit(1);
      indexer.Settle();
      if (write(ready[1], "r", 1) != 1) _exit(1);
      _exit(indexer.Serve(-1, -1, -1));
    }
    close(ready[1]);
    struct pollfd p = {ready[0], POLLIN, 0};
    char byte = 0;
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    const std::string suffix = mid_batch ? "2" : "1";
    int status = 0;
    if (!mid_batch) {
      kill(first, SIGKILL);
      ASSERT_TRUE(qeld_testing::WaitForExit(first, 30000, &status));
    }
    std::ofstream(root_ + "/c/meanwhile" + suffix + ".txt");
    std::ofstream(root_ + "/a/b/first.txt", std::ios::app) << "12345";
    if (mid_batch) {
      // It ends by itself once it has recorded the batch of these.
      ASSERT_TRUE(qeld_testing::WaitForExit(first, 30000, &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 137);
    }

    std::vector<KernelWatch> watches;
    ASSERT_TRUE(ReadKernelWatches(kept.get(), &watches));
    EXPECT_EQ(watches.size(), 4u);  // the root, a, a/b and c
    store_ = Store::Open(index_, &error);
    ASSERT_TRUE(store_) << error;
    indexer_ = std::make_unique<Indexer>(store_.get(), root_fd_, options_);
    ASSERT_TRUE(indexer_->Start(&error, dup(kept.get()), &watches)) << error;
    EXPECT_TRUE(indexer_->took_over());
    EXPECT_EQ(indexer_->watches(), 4u);
    EXPECT_FALSE(indexer_->passing());
    indexer_->DrainEvents();
    if (mid_batch) {
      // The recorded folders, read again (c, and a/b when the write was in
      // the same batch), nothing else.
      while (indexer_->StepWalk()) {
      }
      EXPECT_GE(indexer_->last_walk().read, 1u);
      EXPECT_LE(indexer_->last_walk().read, 2u);
    } else {
      EXPECT_FALSE(indexer_->StepWalk());  // nothing to walk
      EXPECT_EQ(indexer_->last_walk().folders, 0u);
    }
    EXPECT_EQ(Find("meanwhile" + suffix),
              Paths{"c/meanwhile" + suffix + ".txt"});
    QueryRequest first_file;
    first_file.q = "first";
    QueryReply reply;
    indexer_->Answer(first_file, &reply);
    ASSERT_EQ(reply.candidates.size(), 1u);
    EXPECT_EQ(reply.candidates[0].size, mid_batch ? 10 : 5);
    EXPECT_FALSE(reply.stale);
    indexer_.reset();
    store_.reset();
  }
}

// A walk killed part-way, and one killed in a burst of changes, lose
// nothing committed; the next start completes the index.
TEST_F(IndexerTest, AKillDuringAWalkOrABurstLosesNothingCommitted) {
  // Every name counted, however slow the machine: past the page the count
  // goes on only for its own bound.
  options_.query_count_ms = 60000;
  for (int d = 0; d < 200; ++d) {
    std::string dir = root_ + "/c/d" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < 20; ++f) {
      close(open((dir + "/f" + std::to_string(d * 20 + f)).c_str(),
                 O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "walk" : "burst");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      std::string error;
      auto store = Store::Open(index_, &error);
      options_.walk_step = 1;
      Indexer indexer(store.get(), root_fd_, options_);
      if (!store || !indexer.Start(&error)) _exit(1);
      if (round == 1) indexer.Settle();
      ssize_t ignored = write(ready[1], "r", 1);
      (void)ignored;
      // Walks and follows events until killed.
      for (;;) {
        indexer.DrainEvents();
        if (!indexer.StepWalk()) usleep(100);
      }
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    if (round == 1) {
      for (int i = 0; i < 300; ++i) {
        std::string from = root_ + "/c/d" + std::to_string(i % 200) + "/f" +
                           std::to_string((i % 200) * 20 + i / 200);
        rename(from.c_str(), (from + "-renamed").c_str());
      }
    } else {
      usleep(20000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    StartIndexer();
    EXPECT_EQ(Find("f3999").size(), 1u);
    EXPECT_EQ(Find("d199").size(), 1u);
    if (round == 1) {
      EXPECT_EQ(Find("renamed").size(), 300u);
    }
    QueryRequest all;
    all.q = "f";
    all.max = 100000;
    QueryReply reply;
    indexer_->Answer(all, &reply);
    EXPECT_TRUE(reply.exact);
    EXPECT_EQ(reply.total, 4001u);  // and first.txt
    indexer_.reset();
    store_.reset();
  }
}

// Events about a folder that moved before they were read: its path in the
// index is the old one until the move's own events are in, so nothing may
// be taken as gone (or as read) meanwhile.
TEST_F(IndexerTest, ChangesInAFolderThatMovesMeanwhileAreKept) {
  StartIndexer();
  // Made in a folder, then the folder renamed, before any event is read.
  std::ofstream(root_ + "/c/made.txt");
  ASSERT_EQ(rename((root_ + "/c").c_str(), (root_ + "/cee").c_str()), 0);
  indexer_->Settle();
  EXPECT_EQ(Find("made"), Paths{"cee/made.txt"});

  // A new folder seen, then renamed before the walk reaches it.
  mkdir((root_ + "/a/new").c_str(), 0755);
  std::ofstream(root_ + "/a/new/inside.txt");
  indexer_->DrainEvents();
  ASSERT_EQ(rename((root_ + "/a/new").c_str(), (root_ + "/a/newer").c_str()),
            0);
  while (indexer_->StepWalk()) {
  }
  indexer_->Settle();
  EXPECT_EQ(Find("inside"), Paths{"a/newer/inside.txt"});
  // ... and watched.
  std::ofstream(root_ + "/a/newer/later.txt");
  indexer_->Settle();
  EXPECT_EQ(Find("later"), Paths{"a/newer/later.txt"});
  EXPECT_TRUE(indexer_->live());

  // Two folders swap names: each row must keep its own names.
  mkdir((root_ + "/one").c_str(), 0755);
  mkdir((root_ + "/two").c_str(), 0755);
  std::ofstream(root_ + "/one/in-one.txt");
  std::ofstream(root_ + "/two/in-two.txt");
  indexer_->Settle();
  ASSERT_EQ(rename((root_ + "/one").c_str(), (root_ + "/tmp").c_str()), 0);
  ASSERT_EQ(rename((root_ + "/two").c_str(), (root_ + "/one").c_str()), 0);
  ASSERT_EQ(rename((root_ + "/tmp").c_str(), (root_ + "/two").c_str()), 0);
  std::ofstream(root_ + "/one/new-in-one.txt");
  std::ofstream(root_ + "/two/new-in-two.txt");
  indexer_->Settle();
  EXPECT_EQ(Find("in-one"), (Paths{"one/new-in-one.txt", "two/in-one.txt"}));
  EXPECT_EQ(Find("in-two"), (Paths{"one/in-two.txt", "two/new-in-two.txt"}));

  // A folder moved out, and another moved to its name, in one drain: what
  // goes out is the row that had the name then.
  ASSERT_EQ(rename((root_ + "/one").c_str(), (tmp_ / "gone").c_str()), 0);
  ASSERT_EQ(rename((root_ + "/two").c_str(), (root_ + "/one").c_str()), 0);
  indexer_->Settle();
  EXPECT_EQ(Find("in-one"), Paths{"one/in-one.txt"});
  EXPECT_EQ(Find("in-two"), Paths{"one/new-in-two.txt"});

  // A folder moved into a new one that a walk reads before the move's
  // events are in: the folder has two rows for a while, and what changes
  // in it meanwhile is kept by the one that stays, which keeps the watch.
  mkdir((root_ + "/home").c_str(), 0755);
  indexer_->DrainEvents();
  ASSERT_EQ(rename((root_ + "/one").c_str(), (root_ + "/home/one").c_str()), 0);
  while (indexer_->StepWalk()) {
  }
  std::ofstream(root_ + "/home/one/in-one-later.txt");
  indexer_->Settle();
  EXPECT_EQ(Find("in-one"),
            (Paths{"home/one/in-one-later.txt", "home/one/in-one.txt"}));
  std::ofstream(root_ + "/home/one/in-one-last.txt");
  indexer_->Settle();
  EXPECT_EQ(Find("in-one-last"), Paths{"home/one/in-one-last.txt"});
  EXPECT_TRUE(indexer_->live());
}

TEST_F(IndexerTest, WatchesFollowTheShare) {
  mkdir((root_ + "/a/b/deep").c_str(), 0755);
  StartIndexer();
  EXPECT_EQ(indexer_->watches(), 5u);  // the root, a, a/b, a/b/deep, c
  ASSERT_EQ(rename((root_ + "/a").c_str(), (tmp_ / "out").c_str()), 0);
  indexer_->Settle();
  EXPECT_EQ(indexer_->watches(), 2u);
  EXPECT_EQ(Find("first"), Paths{});
  EXPECT_TRUE(indexer_->live());
  // Back in under another name: watched again, and read.
  ASSERT_EQ(rename((tmp_ / "out").c_str(), (root_ + "/c/back").c_str()), 0);
  indexer_->Settle();
  EXPECT_EQ(indexer_->watches(), 5u);
  EXPECT_EQ(Find("first"), Paths{"c/back/b/first.txt"});
  // A folder that could not be watched makes the index not live until it
  // is: here the watch table holds fewer than there are folders.
  options_.max_watches = 3;
  indexer_.reset();
  store_.reset();
  StartIndexer();
  EXPECT_FALSE(indexer_->live());
}

// The store refuses to write: nothing is lost, the answers say so, and it
// catches up by itself once it can write again.
TEST_F(IndexerTest, AFullDiskLosesNothingAndIsCaughtUp) {
  quarn_index_testing::FullDisk disk(index_);
  SCOPED_TRACE(disk.how());
  options_.retry_ms = 20;
  StartIndexer();
  disk.Fill();
  for (int i = 0; i < 300; ++i) {
    std::ofstream(root_ + "/c/while full " + std::to_string(i) + ".txt");
  }
  mkdir((root_ + "/c/new folder").c_str(), 0755);
  std::ofstream(root_ + "/c/new folder/deeper.txt");
  std::ofstream(root_ + "/a/b/first.txt", std::ios::app) << "grown";
  indexer_->Settle();
  QueryRequest request;
  request.q = "full";
  request.max = 1000;
  QueryReply reply;
  indexer_->Answer(request, &reply);
  EXPECT_TRUE(reply.stale);
  EXPECT_EQ(reply.stale_reason, "disk_full");
  EXPECT_TRUE(reply.complete);
  // Started again while the disk is full: it opens the index it has, and
  // says it is stale once it cannot write.
  indexer_.reset();
  store_.reset();
  std::ofstream(root_ + "/c/while full 300.txt");
  StartIndexer();
  indexer_->Answer(request, &reply);
  EXPECT_TRUE(reply.stale);

  disk.Free();
  // Tried again every retry_ms, with no event to prompt it.
  for (int i = 0; i < 200 && indexer_->stale(); ++i) {
    usleep(5000);
    indexer_->Settle();
  }
  indexer_->Answer(request, &reply);
  EXPECT_FALSE(reply.stale);
  EXPECT_EQ(reply.total, 301u);
  EXPECT_EQ(Find("deeper"), Paths{"c/new folder/deeper.txt"});
  QueryRequest first;
  first.q = "first";
  indexer_->Answer(first, &reply);
  ASSERT_EQ(reply.candidates.size(), 1u);
  EXPECT_EQ(reply.candidates[0].size, 5);
  // And the new folder is followed.
  std::ofstream(root_ + "/c/new folder/after.txt");
  indexer_->Settle();
  EXPECT_EQ(Find("after"), Paths{"c/new folder/after.txt"});
  // What it caught up with is on disk: a restart finds it all.
  indexer_.reset();
  store_.reset();
  StartIndexer();
  EXPECT_EQ(Find("deeper"), Paths{"c/new folder/deeper.txt"});
}

// A small event queue overflows in a burst: the pass after it stats every
// file, so writes (which change no folder) are found too.
TEST_F(IndexerTest, AnOverflowIsFollowedByAPassOverEveryFile) {
  options_.max_queued_events = 20;
  StartIndexer();
  for (int i = 0; i < 40; ++i) {
    std::ofstream(root_ + "/c/burst" + std::to_string(i));
  }
  std::ofstream(root_ + "/a/b/first.txt", std::ios::app) << "123";
  indexer_->Settle();
  EXPECT_GE(indexer_->overflows(), 1u);
  EXPECT_EQ(Find("burst39"), Paths{"c/burst39"});
  QueryRequest first;
  first.q = "first";
  QueryReply reply;
  indexer_->Answer(first, &reply);
  ASSERT_EQ(reply.candidates.size(), 1u);
  EXPECT_EQ(reply.candidates[0].size, 3);
  EXPECT_FALSE(reply.stale);
}

}  // namespace
}  // namespace quarn_index
