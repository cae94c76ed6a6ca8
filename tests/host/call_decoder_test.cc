// `call` decodes through a decoder it starts on demand: the decoder runs
// locked down while `call` itself maps no image library, and each budget
// answers with its own code, within its time, and writes nothing.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call_support.h"
#include "host/decoder/pool.h"
#include "host/filemanager/harbex.h"
#include "testing/hostile_pictures.h"
#include "testing/proc_view.h"

namespace quarn_test {
namespace {

using qeld_testing::Holds;
using qeld_testing::ParentOf;
using qeld_testing::ProcFile;
using qeld_testing::StatusField;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The `call` whose command line names `marker`, and the decoder it started.
bool FindCallAndDecoder(const std::string& marker, pid_t* call,
                        pid_t* decoder) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = atoi(name.c_str());
    if (ProcFile(pid, "comm") != "thumbnailer\n") continue;
    pid_t parent = ParentOf(pid);
    if (ProcFile(parent, "cmdline").find(marker) == std::string::npos) continue;
    *call = parent;
    *decoder = pid;
    return true;
  }
  return false;
}

class CallDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    WriteFile(*root_ / "bomb.png",
              qeld_testing::PngClaiming(10000, 10000, 16, 6, true));
    // Half a minute or more to draw whole, in one call.
    WriteFile(*root_ / "slow.pdf",
              qeld_testing::SlowPdf(100000, 1000, 1000, 300));
    ProgramResult made = RunProgram({"/usr/bin/vips", "black",
                                     *root_ / "progressive.jpg[interlace]",
                                     "2000", "2000", "--bands", "3"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  static CallResult Thumbnail(const std::string& path,
                              std::vector<std::string> options,
                              const std::string& output = "") {
    std::vector<std::string> args = {"--root", root_->path()};
    args.insert(args.end(), options.begin(), options.end());
    if (!output.empty()) args.insert(args.end(), {"--output", output});
    args.insert(args.end(), {"QELD.Quarn.File.Thumbnail", "1", "get",
                             "full_path=" + path, "size=large"});
    return Call(args);
  }

  static TempDir* root_;
  TempDir out_;
};
TempDir* CallDecoderTest::root_ = nullptr;

TEST_F(CallDecoderTest, BudgetsAnswerWithTheirCodesWithinTheirTime) {
  struct Case {
    std::string path;
    std::vector<std::string> options;
    int code;
    milliseconds within;
  } cases[] = {
      {"/bomb.png", {}, harbex::kErrorDecodeMemory, milliseconds(5000)},
      {"/progressive.jpg",
       {"--decode-memory", "16M"},
       harbex::kErrorDecodeMemory,
       milliseconds(5000)},
      // Drawing it whole takes about 26 s; start-up (the decoder's too, under
      // a sanitizer on a loaded machine) takes some of these 5.
      {"/slow.pdf",
       {"--decode-time", "0.3"},
       harbex::kErrorDecodeTime,
       milliseconds(5000)},
      {"/progressive.jpg", {}, 0, milliseconds(5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + ::testing::PrintToString(c.options));
    auto start = steady_clock::now();
    CallResult r = Thumbnail(c.path, c.options, out_ / "thumb.jpg");
    EXPECT_LT(steady_clock::now() - start, c.within);
    if (c.code == 0) {
      EXPECT_EQ(r.program.exit_status, 0) << Describe(r);
      EXPECT_EQ(out_.Names(), std::vector<std::string>{"thumb.jpg"});
      continue;
    }
    EXPECT_EQ(r.program.exit_status, 1) << Describe(r);
    EXPECT_EQ(r.json["error"]["code"], c.code) << Describe(r);
    EXPECT_EQ(r.json["error"]["data"]["path"], c.path);
    ASSERT_EQ(r.json["log"].size(), 1u) << Describe(r);
    EXPECT_NE(r.json["log"][0].asString().find(std::to_string(c.code)),
              std::string::npos);
    EXPECT_TRUE(out_.Names().empty());
  }
}

// An empty file of any kind is not a picture (exit status 1, 1005), and
// nothing aborts on the way: no library's last words on stderr.
TEST_F(CallDecoderTest, AnEmptyFileIsNotAPicture) {
  for (const char* name : {"empty.jpg", "empty.png", "empty.gif", "empty.webp",
                           "empty.heic", "empty.mp4", "empty.pdf"}) {
    SCOPED_TRACE(name);
    WriteFile(*root_ / name, "");
    const std::string path = std::string("/") + name;
    CallResult r =
        Thumbnail(path, {"--no-thumbnail-cache"}, out_ / "thumb.jpg");
    EXPECT_EQ(r.program.exit_status, 1) << Describe(r);
    EXPECT_EQ(r.json["error"]["code"], harbex::kErrorNotAnImage) << Describe(r);
    EXPECT_EQ(r.json["error"]["data"]["path"], path);
    for (const char* said : {"ERROR", "Bail out", "crash"}) {
      EXPECT_EQ(r.program.err.find(said), std::string::npos) << r.program.err;
    }
    EXPECT_TRUE(out_.Names().empty());
  }
}

TEST_F(CallDecoderTest, BadBudgetAndCacheOptionsDoNotRun) {
  for (std::vector<std::string> options :
       {std::vector<std::string>{"--decode-memory", "lots"},
        {"--decode-time", "-1"},
        {"--decoder-address-space", "1M"},
        {"--decoder-user", ""},
        {"--thumbnail-cache-size", "1T"},
        {"--thumbnail-cache", "relative/cache"}}) {
    SCOPED_TRACE(options[0]);
    CallResult r = Thumbnail("/bomb.png", options);
    EXPECT_EQ(r.program.exit_status, 2) << Describe(r);
    EXPECT_NE(r.program.err.find(options[0]), std::string::npos)
        << r.program.err;
  }
}

// A call with --decode-memory 1K cannot decode: a thumbnail it still
// answers came from the cache, which a later call finds where the first
// one left it.
TEST_F(CallDecoderTest, TheCacheServesALaterCallUnlessTurnedOff) {
  std::string cache = "/tmp/call-cache-XXXXXX";
  ASSERT_NE(mkdtemp(&cache[0]), nullptr);
  // Made by the keeper: as root, every folder above it must be root's.
  ASSERT_EQ(rmdir(cache.c_str()), 0);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    int code;  // 0: the thumbnail, the first call's bytes
  } cases[] = {
      {"a miss fills the cache", {"--thumbnail-cache", cache}, 0},
      {"a hit needs no decode",
       {"--thumbnail-cache", cache, "--decode-memory", "1K"},
       0},
      {"turned off, the decode is tried",
       {"--thumbnail-cache", cache, "--no-thumbnail-cache", "--decode-memory",
        "1K"},
       harbex::kErrorDecodeMemory},
  };
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallResult r = Thumbnail("/progressive.jpg", c.options, out_ / "t.jpg");
    if (c.code != 0) {
      EXPECT_EQ(r.json["error"]["code"], c.code) << Describe(r);
      continue;
    }
    ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
    std::string bytes = ReadFile(out_ / "t.jpg");
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first);
  }
  // Never the login user's: as root, the decoders' account keeps it.
  struct stat st;
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (geteuid() == 0) {
    EXPECT_NE(st.st_uid, 0u);
  }
  std::filesystem::remove_all(cache);
}

// `call` warms its decoder for the kind the file's name says; a file that
// is another kind is answered exactly as under its own name.
TEST_F(CallDecoderTest, AFileOfAnotherKindThanItsNameIsAnsweredTheSame) {
  struct Case {
    const char* sample;  // beneath the sample share
    const char* named;   // what it is called here
  } cases[] = {
      {"pictures/diagram.png", "png-named.jpg"},
      {"photos/harbour.jpg", "jpeg-named.gif"},
      {"pictures/spinner.gif", "gif-named.webp"},
      {"papers/leaflet.pdf", "pdf-named.png"},
      {"videos/harbour-walk.mp4", "video-named.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string own_name =
        std::filesystem::path(c.sample).filename().string();
    std::filesystem::copy_file(kShare + "/" + c.sample, *root_ / own_name,
                               std::filesystem::copy_options::skip_existing);
    std::filesystem::copy_file(kShare + "/" + c.sample, *root_ / c.named,
                               std::filesystem::copy_options::skip_existing);
    CallResult right =
        Thumbnail("/" + own_name, {"--no-thumbnail-cache"}, out_ / "right");
    CallResult other = Thumbnail("/" + std::string(c.named),
                                 {"--no-thumbnail-cache"}, out_ / "other");
    ASSERT_EQ(right.program.exit_status, 0) << Describe(right);
    ASSERT_EQ(other.program.exit_status, 0) << Describe(other);
    EXPECT_EQ(other.json["body"]["content_type"],
              right.json["body"]["content_type"]);
    EXPECT_EQ(ReadFile(out_ / "other"), ReadFile(out_ / "right"));
  }
}

TEST_F(CallDecoderTest, TheDecoderIsLockedDownAndCallMapsNoImageLibrary) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  std::future<CallResult> running = std::async(std::launch::async, [] {
    return Thumbnail("/slow.pdf", {"--decode-time", "20"});
  });
  // Looked at once it holds the picture: it reads nothing before it has
  // locked itself down.
  pid_t call = 0, decoder = 0;
  auto deadline = steady_clock::now() + milliseconds(10000);
  while (steady_clock::now() < deadline &&
         !(FindCallAndDecoder(root_->path(), &call, &decoder) &&
           Holds(decoder, *root_ / "slow.pdf"))) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(Holds(decoder, *root_ / "slow.pdf")) << "no decoder seen";
  // The decoder: another account than root and the login user (root
  // here), for good, and nothing it could regain.
  // The account is the one the pool picks (whether or not it had to
  // fall back).
  quarn_decoder::Account account;
  std::string error;
  ASSERT_TRUE(quarn_decoder::LookUpDecoderAccount("", &account, &error))
      << error;
  const auto four = [](unsigned id) {
    const std::string one = std::to_string(id);
    return one + " " + one + " " + one + " " + one;
  };
  EXPECT_EQ(StatusField(decoder, "Uid"), four(account.uid));
  EXPECT_EQ(StatusField(decoder, "Gid"), four(account.gid));
  EXPECT_EQ(StatusField(decoder, "Groups"), "");
  for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(StatusField(decoder, caps), "0000000000000000") << caps;
  }
  EXPECT_EQ(StatusField(decoder, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(decoder, "Seccomp"), "2");
  // `call` itself: one thread, no image library.
  EXPECT_EQ(StatusField(call, "Threads"), "1");
  EXPECT_EQ(ProcFile(call, "maps").find("libvips"), std::string::npos);
  EXPECT_NE(ProcFile(decoder, "maps").find("libvips"), std::string::npos);
  // A decoder that dies is answered for at once.
  kill(decoder, SIGKILL);
  CallResult r = running.get();
  EXPECT_EQ(r.json["error"]["code"], harbex::kErrorDecoderFailed)
      << Describe(r);
}

}  // namespace
}  // namespace quarn_test
