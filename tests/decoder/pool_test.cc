// Real thumbnailer processes: a pool starts them (at once, or on need as
// serve's does), a decoder that dies or overruns its time is answered for
// and replaced, and the next picture is decoded as usual.
#include "host/decoder/pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/base/error_codes.h"
#include "host/decoder/client.h"
#include "host/ipc/decode.h"
#include "testing/child_wait.h"
#include "testing/hostile_pictures.h"
#include "testing/proc_view.h"
#include "testing/service_accounts.h"

namespace quarn_decoder {
namespace {

using quarn_ipc::DecodeReply;

using qeld_testing::Holds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qeld_testing::EnsureServiceAccounts();
    char pattern[] = "/tmp/pool-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Half a minute or more to draw whole, in one call nothing can stop
    // (300 times a form of 100000 squares), on any machine.
    std::ofstream(dir_ + "/slow.pdf", std::ios::binary)
        << qeld_testing::SlowPdf(100000, 1000, 1000, 300);
    std::ofstream(dir_ + "/small.pdf", std::ios::binary)
        << qeld_testing::PdfOfPages(1, 400, 300);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  std::unique_ptr<DecoderPool> StartPool(int decoders) {
    PoolOptions options;
    options.decoders = decoders;
    std::string error;
    std::unique_ptr<DecoderPool> pool = DecoderPool::Create(options, &error);
    EXPECT_NE(pool, nullptr) << error;
    if (pool != nullptr) {
      EXPECT_TRUE(pool->Start(&error)) << error;
    }
    return pool;
  }

  // `*why` (when given) gets what the client says went wrong.
  static DecodeReply Decode(int queue, const std::string& name, int64_t max_ms,
                            int edge = 256, std::string* why = nullptr) {
    ClientOptions options;
    options.queue = queue;
    options.max_ms = max_ms;
    DecoderClient client(options);
    quarn::UniqueFd fd(open((dir_ + "/" + name).c_str(), O_RDONLY));
    EXPECT_TRUE(fd.valid()) << name;
    DecodeReply reply;
    std::string said;
    client.Decode(fd.get(), edge, true, -1, &reply, &said);
    if (why != nullptr) *why = said;
    return reply;
  }

  // Reaps `pid` as the supervisor would, and gives it to the pool; one
  // that has not ended within 10 s fails the test (and is killed).
  static int Reap(DecoderPool* pool, pid_t pid) {
    int status = 0;
    EXPECT_TRUE(qeld_testing::WaitForExit(pid, 10000, &status))
        << "decoder " << pid << " did not end";
    EXPECT_TRUE(pool->OnChildEnded(pid, status));
    return status;
  }

  static std::string dir_;
};
std::string PoolTest::dir_;

// The budgets agree: a picture whose estimate is just within
// --decode-memory is decoded whatever the libraries mapped at start (the
// address space is set on top of that), one just over it is 1012; and
// under an address space that leaves no room for it the answer is 1012
// too, never "not a picture".
TEST_F(PoolTest, APictureWithinTheMemoryBudgetFitsTheAddressSpace) {
  ASSERT_EQ(VIPS_INIT("pool_test"), 0);
  // Interlaced, so decoded at full size: 9000 x 9000 x 3 = 243 MB, 9500 x
  // 9500 x 3 = 271 MB, about the 256 MiB budget.
  for (int side : {9000, 9500}) {
    const std::string path = dir_ + "/big" + std::to_string(side) + ".png";
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, side, side, "bands", 3, nullptr), 0);
    ASSERT_EQ(vips_pngsave(black, path.c_str(), "interlace", TRUE,
                           "compression", 1, nullptr),
              0)
        << vips_error_buffer();
    g_object_unref(black);
  }
  std::unique_ptr<DecoderPool> pool = StartPool(1);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(Decode(pool->queue(), "big9000.png", 30000).code, 0);
  EXPECT_EQ(Decode(pool->queue(), "big9500.png", 30000).code,
            harbex::kErrorDecodeMemory);
#if !defined(__SANITIZE_ADDRESS__)
  // An explicit limit below what the picture needs beside the libraries
  // (under AddressSanitizer no address-space limit is set: its shadow
  // alone is larger).
  PoolOptions tight;
  tight.address_space = 384LL << 20;
  std::string error;
  std::unique_ptr<DecoderPool> small = DecoderPool::Create(tight, &error);
  ASSERT_NE(small, nullptr) << error;
  ASSERT_TRUE(small->Start(&error)) << error;
  EXPECT_EQ(Decode(small->queue(), "big9000.png", 30000).code,
            harbex::kErrorDecodeMemory);
  EXPECT_EQ(Decode(small->queue(), "small.pdf", 5000).code, 0);
#endif
}

TEST_F(PoolTest, DecodersStartNamedAndAnswer) {
  std::unique_ptr<DecoderPool> pool = StartPool(2);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(pool->pids().size(), 2u);
  for (pid_t pid : pool->pids()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    comm >> name;
    EXPECT_EQ(name, "thumbnailer");
  }
  EXPECT_EQ(Decode(pool->queue(), "small.pdf", 5000).code, 0);
  EXPECT_FALSE(pool->OnChildEnded(getpid(), 0)) << "not one of its decoders";
}

TEST_F(PoolTest, AKilledDecoderIsAnsweredForAndReplaced) {
  std::unique_ptr<DecoderPool> pool = StartPool(1);
  ASSERT_NE(pool, nullptr);
  pid_t decoder = pool->pids().at(0);
  auto start = steady_clock::now();
  std::future<DecodeReply> busy = std::async(std::launch::async, [&] {
    return Decode(pool->queue(), "slow.pdf", 60000, 1024);
  });
  // Killed while it draws: the picture has reached it.
  auto deadline = steady_clock::now() + milliseconds(10000);
  while (!Holds(decoder, dir_ + "/slow.pdf") &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_EQ(kill(decoder, SIGKILL), 0);
  EXPECT_EQ(busy.get().code, harbex::kErrorDecoderFailed);
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  int status = Reap(pool.get(), decoder);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(pool->pids().size(), 1u);
  EXPECT_NE(pool->pids()[0], decoder);
  EXPECT_EQ(Decode(pool->queue(), "small.pdf", 5000).code, 0);
}

TEST_F(PoolTest, ADecoderPastItsTimeAnswersAndEnds) {
  std::unique_ptr<DecoderPool> pool = StartPool(1);
  ASSERT_NE(pool, nullptr);
  pid_t decoder = pool->pids().at(0);
  auto start = steady_clock::now();
  std::string why;
  DecodeReply reply = Decode(pool->queue(), "slow.pdf", 300, 1024, &why);
  // The decoder's own answer, not the client's giving up on it.
  EXPECT_EQ(reply.code, harbex::kErrorDecodeTime);
  EXPECT_EQ(why, "the decode ran past its time budget");
  // The budget, the decoder's grace and a margin; drawing whole takes
  // several seconds.
  EXPECT_LT(steady_clock::now() - start, milliseconds(300 + 500 + 700));
  int status = Reap(pool.get(), decoder);
  EXPECT_TRUE(WIFEXITED(status) &&
              WEXITSTATUS(status) == quarn_ipc::kDecoderExitTimedOut)
      << status;
  EXPECT_EQ(Decode(pool->queue(), "small.pdf", 5000).code, 0);
}

// An empty file of any kind is not a picture, told at once, and no library
// aborts on it: the decoder that was asked lives on. A picture cut short
// but with rows to show still decodes.
TEST_F(PoolTest, AnEmptyFileIsNotAPictureAndEndsNoDecoder) {
  ASSERT_EQ(VIPS_INIT("pool_test"), 0);
  VipsImage* noise = nullptr;
  ASSERT_EQ(vips_gaussnoise(&noise, 256, 256, nullptr), 0);
  void* buffer = nullptr;
  size_t length = 0;
  ASSERT_EQ(vips_jpegsave_buffer(noise, &buffer, &length, nullptr), 0);
  g_object_unref(noise);
  const std::string jpeg(static_cast<const char*>(buffer), length);
  g_free(buffer);
  struct Case {
    std::string name;
    std::string bytes;
    int code;
  } cases[] = {
      {"empty.jpg", "", harbex::kErrorNotAnImage},
      {"empty.png", "", harbex::kErrorNotAnImage},
      {"empty.gif", "", harbex::kErrorNotAnImage},
      {"empty.webp", "", harbex::kErrorNotAnImage},
      {"empty.heic", "", harbex::kErrorNotAnImage},
      {"empty.mp4", "", harbex::kErrorNotAnImage},
      {"empty.pdf", "", harbex::kErrorNotAnImage},
      {"one-byte.jpg", "\xff", harbex::kErrorNotAnImage},
      {"cut-short.jpg", jpeg.substr(0, jpeg.size() * 2 / 3), 0},
  };
  std::unique_ptr<DecoderPool> pool = StartPool(1);
  ASSERT_NE(pool, nullptr);
  const pid_t decoder = pool->pids().at(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ + "/" + c.name, std::ios::binary) << c.bytes;
    auto start = steady_clock::now();
    std::string why;
    EXPECT_EQ(Decode(pool->queue(), c.name, 5000, 256, &why).code, c.code)
        << why;
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
    int status;
    ASSERT_EQ(waitpid(decoder, &status, WNOHANG), 0) << "the decoder ended";
  }
}

// A pool on need driven as serve's supervisor drives it: its loop waits on
// NeedFd, reaps the decoders and calls Tend, in a thread of its own.
class NeedLoop {
 public:
  explicit NeedLoop(DecoderPool* pool) : pool_(pool) {
    thread_ = std::thread([this] { Run(); });
  }
  ~NeedLoop() {
    stop_ = true;
    thread_.join();
  }
  std::vector<pid_t> pids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pool_->pids();
  }

 private:
  void Run() {
    while (!stop_) {
      int fd, timeout;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = pool_->NeedFd();
        timeout = pool_->NeedTimeoutMs();
      }
      struct pollfd p = {fd, POLLIN, 0};
      poll(&p, fd >= 0 ? 1 : 0, timeout < 0 || timeout > 20 ? 20 : timeout);
      std::lock_guard<std::mutex> lock(mutex_);
      for (pid_t pid : pool_->pids()) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          pool_->OnChildEnded(pid, status);
        }
      }
      pool_->Tend();
    }
  }

  DecoderPool* pool_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(PoolTest, OnNeedADecoderStartsForTheFirstPictureAndAfterOneDied) {
  PoolOptions options;
  options.decoders = 2;
  options.on_need = true;
  std::string error;
  std::unique_ptr<DecoderPool> pool = DecoderPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  NeedLoop loop(pool.get());
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(loop.pids().empty()) << "started before any need";
  EXPECT_EQ(Decode(pool->queue(), "small.pdf", 5000).code, 0);
  // One after the other, pictures need no second decoder.
  EXPECT_EQ(Decode(pool->queue(), "small.pdf", 5000).code, 0);
  std::vector<pid_t> first = loop.pids();
  ASSERT_EQ(first.size(), 1u);
  // One busy for long: the next picture gets a second decoder.
  std::future<DecodeReply> busy = std::async(std::launch::async, [&] {
    return Decode(pool->queue(), "slow.pdf", 60000, 1024);
  });
  auto deadline = steady_clock::now() + milliseconds(10000);
  while (!Holds(first[0], dir_ + "/slow.pdf") &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(Decode(pool->queue(), "small.pdf", 5000).code, 0);
  EXPECT_EQ(loop.pids().size(), 2u);
  // A decoder that dies is replaced when a picture needs one, not before.
  ASSERT_EQ(kill(first[0], SIGKILL), 0);
  EXPECT_EQ(busy.get().code, harbex::kErrorDecoderFailed);
  for (pid_t pid : loop.pids()) kill(pid, SIGKILL);
  deadline = steady_clock::now() + milliseconds(5000);
  while (!loop.pids().empty() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(loop.pids().empty()) << "replaced before any need";
  EXPECT_EQ(Decode(pool->queue(), "small.pdf", 5000).code, 0);
  EXPECT_EQ(loop.pids().size(), 1u);
}

// Requests that wait together start decoders together, not one start
// after another: each takes one of them, side by side.
TEST_F(PoolTest, OnNeedABurstStartsSeveralDecodersAtOnce) {
  PoolOptions options;
  options.decoders = 4;
  options.on_need = true;
  std::string error;
  std::unique_ptr<DecoderPool> pool = DecoderPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  std::vector<std::future<DecodeReply>> burst;
  for (int i = 0; i < 4; ++i) {
    burst.push_back(std::async(std::launch::async, [&] {
      return Decode(pool->queue(), "slow.pdf", 60000, 1024);
    }));
  }
  std::this_thread::sleep_for(milliseconds(300));  // queued, none running
  NeedLoop loop(pool.get());
  auto deadline = steady_clock::now() + milliseconds(5000);
  while (loop.pids().empty() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_GE(loop.pids().size(), 2u) << "one start at a time";
  deadline = steady_clock::now() + milliseconds(20000);
  auto all_busy = [&] {
    std::vector<pid_t> pids = loop.pids();
    return pids.size() == 4 &&
           std::all_of(pids.begin(), pids.end(), [&](pid_t pid) {
             return Holds(pid, dir_ + "/slow.pdf");
           });
  };
  while (!all_busy() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(all_busy()) << "the burst was not decoded side by side";
  for (pid_t pid : loop.pids()) kill(pid, SIGKILL);
  for (auto& reply : burst) {
    EXPECT_EQ(reply.get().code, harbex::kErrorDecoderFailed);
  }
}

TEST_F(PoolTest, OnNeedADecoderWithNothingToDoLeavesQuietly) {
  PoolOptions options;
  options.on_need = true;
  options.idle_ms = 300;
  std::string error;
  std::unique_ptr<DecoderPool> pool = DecoderPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  NeedLoop loop(pool.get());
  EXPECT_EQ(Decode(pool->queue(), "small.pdf", 5000).code, 0);
  ASSERT_EQ(loop.pids().size(), 1u);
  auto deadline = steady_clock::now() + milliseconds(5000);
  while (!loop.pids().empty() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(loop.pids().empty()) << "still there after its idle time";
  EXPECT_EQ(Decode(pool->queue(), "small.pdf", 5000).code, 0);
}

TEST_F(PoolTest, OnNeedAPictureIsFailedAtOnceWhenNoDecoderCanStart) {
  PoolOptions options;
  options.on_need = true;
  options.program = "/bin/false";  // ends before it is ready
  std::string error;
  std::unique_ptr<DecoderPool> pool = DecoderPool::Create(options, &error);
  ASSERT_NE(pool, nullptr) << error;
  NeedLoop loop(pool.get());
  for (int i = 0; i < 2; ++i) {  // the failed start, then the pause after it
    auto start = steady_clock::now();
    EXPECT_EQ(Decode(pool->queue(), "small.pdf", 5000).code,
              harbex::kErrorDecoderFailed);
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  }
}

TEST_F(PoolTest, WhatKeepsDecodersFromStartingIsSaid) {
  const struct passwd* own = getpwnam(kDefaultDecoderUser);
  const int64_t own_uid = own != nullptr ? own->pw_uid : -1;
  struct Case {
    const char* what;
    PoolOptions options;
    const char* said;
  } cases[] = {
      {"no program",
       {1, "/nonexistent/thumbnailer", "", kDefaultAddressSpace, -1, false,
        false},
       "no decoder program"},
      // Only root switches accounts, so only root looks the account up.
      {"no account",
       {1, "", "no-such-account", kDefaultAddressSpace, -1, false, false},
       geteuid() == 0 ? "no such decoder account" : nullptr},
      {"nobody, which other software runs as",
       {1, "", "nobody", kDefaultAddressSpace, -1, false, false},
       geteuid() == 0 ? "is shared" : nullptr},
      {"the login user's account",
       {1, "", kDefaultDecoderUser, kDefaultAddressSpace, own_uid, false,
        false},
       geteuid() != 0   ? nullptr
       : own != nullptr ? "is the login user's"
                        : "no such decoder account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    std::unique_ptr<DecoderPool> pool = DecoderPool::Create(c.options, &error);
    if (c.said == nullptr) {
      EXPECT_NE(pool, nullptr);
      continue;
    }
    EXPECT_EQ(pool, nullptr);
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace quarn_decoder
