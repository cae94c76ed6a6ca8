// serve's decoders: none until a picture waits for one, locked down, the
// only processes that map the image library; budgets and a killed decoder
// are answered in the envelope, in time, and the next picture is served by
// a decoder started for it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/filemanager/harbex.h"
#include "server_process.h"
#include "testing/hostile_pictures.h"
#include "testing/proc_view.h"
#include "testing/temp_dir.h"
#include "thumbnail_target.h"

namespace quarn_test {
namespace {

using qeld_testing::Holds;
using qeld_testing::ProcFile;
using qeld_testing::StatusField;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kToken[] = "decoder-token";

std::string ThumbnailTarget(const std::string& path,
                            const std::string& size = "small") {
  return quarn_test::ThumbnailTarget(kToken, path, size);
}

httplib::Result Get(int port, const std::string& target) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  return client.Get(target.c_str());
}

TEST(ServeDecoderTest, DecodersAreLockedDownAndWorkersMapNoImageLibrary) {
  // No search: its text decoders are named thumbnailer while they start.
  ServerProcess server({"--token", kToken, "--workers", "2", "--no-search"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  // The first picture is served although no decoder ran before it.
  EXPECT_TRUE(DecodersOf(server.pid()).empty());
  for (const char* path : {"/photos/harbour.jpg", "/pictures/diagram.png",
                           "/pictures/spinner.gif", "/pictures/spinner.webp"}) {
    SCOPED_TRACE(path);
    auto res = Get(server.port(), ThumbnailTarget(path, "medium"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type").find("image/"), 0u);
  }
  // One after the other, one decoder serves them all; never more than the
  // default of one per worker here.
  std::vector<pid_t> decoders = DecodersOf(server.pid());
  ASSERT_GE(decoders.size(), 1u);
  ASSERT_LE(decoders.size(), 2u);
  for (pid_t decoder : decoders) {
    SCOPED_TRACE("decoder " + std::to_string(decoder));
    for (const char* ids : {"Uid", "Gid"}) {
      std::istringstream four(StatusField(decoder, ids));
      std::string id;
      int count = 0;
      while (four >> id) {
        ++count;
        if (geteuid() == 0) {
          EXPECT_NE(id, "0") << ids;
        }
      }
      EXPECT_EQ(count, 4);
    }
    for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      EXPECT_EQ(StatusField(decoder, caps), "0000000000000000") << caps;
    }
    EXPECT_EQ(StatusField(decoder, "NoNewPrivs"), "1");
    EXPECT_EQ(StatusField(decoder, "Seccomp"), "2");
  }
  std::vector<pid_t> workers = WorkersOf(server.pid());
  ASSERT_EQ(workers.size(), 2u);
  for (pid_t worker : workers) {
    SCOPED_TRACE("worker " + std::to_string(worker));
    EXPECT_EQ(StatusField(worker, "Threads"), "1");
    EXPECT_EQ(ProcFile(worker, "maps").find("libvips"), std::string::npos);
  }
}

class ServeBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(root_ + "/bomb.png", std::ios::binary)
        << qeld_testing::PngClaiming(10000, 10000, 16, 6, true);
    // Half a minute or more to draw whole, in one call.
    std::ofstream(root_ + "/slow.pdf", std::ios::binary)
        << qeld_testing::SlowPdf(100000, 1000, 1000, 300);
    std::filesystem::copy_file(kShare + "/photos/harbour.jpg",
                               root_ + "/photo.jpg");
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--token", kToken, "--root", root_, "--workers", "1", "--decoders", "1",
        // Well below the slow drawing's second or so, hard stop included
        // (the budget and half a second), so it never finishes in time.
        "--decode-time", "0.2"});
    ASSERT_TRUE(server_->started()) << server_->Stderr();
  }
  void TearDown() override { server_.reset(); }

  // The one decoder (other than `replaced`) once it is locked down.
  pid_t Decoder(pid_t replaced = 0) {
    auto deadline = steady_clock::now() + milliseconds(10000);
    for (;;) {
      std::vector<pid_t> decoders = DecodersOf(server_->pid());
      if (decoders.size() == 1 && decoders[0] != replaced &&
          StatusField(decoders[0], "State").find("Z") == std::string::npos &&
          StatusField(decoders[0], "Seccomp") == "2") {
        return decoders[0];
      }
      if (steady_clock::now() > deadline) return 0;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // A size not asked for before is decoded, not taken from the cache.
  void ExpectThePhotoIsServed(const std::string& size = "small") {
    auto res = Get(server_->port(), ThumbnailTarget("/photo.jpg", size));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  }

  qeld_testing::TempDir share_{"serve-budget"};
  const std::string root_ = share_.path();
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServeBudgetTest, ABombIsRefusedBeforeDecoding) {
  auto start = steady_clock::now();
  EXPECT_EQ(ErrorCode(Get(server_->port(), ThumbnailTarget("/bomb.png"))),
            harbex::kErrorDecodeMemory);
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  ExpectThePhotoIsServed();
}

TEST_F(ServeBudgetTest, ASlowDrawingEndsAtItsBudgetAndItsDecoderIsReplaced) {
  ExpectThePhotoIsServed();
  pid_t first = Decoder();
  ASSERT_NE(first, 0);
  auto start = steady_clock::now();
  EXPECT_EQ(
      ErrorCode(Get(server_->port(), ThumbnailTarget("/slow.pdf", "large"))),
      harbex::kErrorDecodeTime);
  // The budget, the decoder's grace, and a margin.
  EXPECT_LT(steady_clock::now() - start, milliseconds(200 + 500 + 1500));
  // Replaced when the next picture needs one.
  ExpectThePhotoIsServed("medium");
  EXPECT_NE(Decoder(first), 0) << "not replaced";
}

TEST_F(ServeBudgetTest, AKilledDecoderIsAnsweredAndReplaced) {
  ExpectThePhotoIsServed();
  pid_t decoder = Decoder();
  ASSERT_NE(decoder, 0);
  // The decoder gives up by itself (1013) once past its budget, and only
  // then: a kill within the budget (0.2 s) of when the decoder took the
  // drawing is what it answers for. A busy machine can hold this test up
  // for longer; the drawing is then asked for again, of the next decoder.
  const std::string slow = root_ + "/slow.pdf";
  pid_t killed = 0, gone = 0;
  for (int attempt = 1; killed == 0; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_LE(attempt, 5) << "never killed within the budget";
    // Not yet taken as of this time.
    steady_clock::time_point before = steady_clock::now();
    std::future<httplib::Result> busy = std::async(std::launch::async, [&] {
      return Get(server_->port(), ThumbnailTarget("/slow.pdf", "large"));
    });
    const auto deadline = before + milliseconds(10000);
    for (;;) {
      const steady_clock::time_point looked = steady_clock::now();
      if (decoder == 0) {
        for (pid_t pid : DecodersOf(server_->pid())) {
          if (pid != gone) decoder = pid;
        }
      }
      if (decoder != 0 && Holds(decoder, slow)) break;
      ASSERT_LT(looked, deadline) << "no decoder took the drawing";
      before = looked;
      std::this_thread::sleep_for(milliseconds(1));
    }
    const int sent = kill(decoder, SIGKILL);
    const bool in_time = steady_clock::now() - before < milliseconds(200);
    const int code = ErrorCode(busy.get());
    if (in_time) {
      ASSERT_EQ(sent, 0);
      EXPECT_EQ(code, harbex::kErrorDecoderFailed);
      killed = decoder;
    } else {
      EXPECT_TRUE(code == harbex::kErrorDecoderFailed ||
                  code == harbex::kErrorDecodeTime)
          << code;
      gone = decoder;  // ended, either way; the next starts on need
      decoder = 0;
    }
  }
  // The answer can come before the decoder's end is reaped and logged.
  const std::string said =
      "decoder " + std::to_string(killed) + " was killed by signal";
  const auto deadline = steady_clock::now() + milliseconds(5000);
  while (server_->Stderr().find(said) == std::string::npos &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_NE(server_->Stderr().find(said), std::string::npos)
      << server_->Stderr();
  ExpectThePhotoIsServed("medium");
  EXPECT_NE(Decoder(killed), 0) << "not replaced";
}

}  // namespace
}  // namespace quarn_test
