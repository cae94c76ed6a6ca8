// Real text decoders (`thumbnailer --text`): every format is read inside
// the lockdown, so every library was started before it; they run at idle
// priority; a budget, a dead decoder and a decoder of the other kind each
// come back as their own outcome, and the thumbnail decoders are untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "host/decoder/client.h"
#include "host/decoder/pool.h"
#include "testing/child_wait.h"
#include "testing/documents.h"
#include "testing/proc_view.h"

namespace quarn_decoder {
namespace {

using quarn_ipc::DecodeReply;
using quarn_ipc::ExtractReply;
using quarn_ipc::TextOutcome;
using quarn_ipc::TextOutcomeName;

using qeld_testing::Holds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Starts pools of real decoder processes, sends them files through a client and checks the text,
// the properties or the outcome that comes back. The sample files are written once for the whole
// suite into a shared temporary folder and are only read by the tests. Each test starts its own
// pool, so a decoder that is killed or runs out of time cannot disturb another test. Extract opens
// a sample, passes its descriptor to the pool's queue and returns the reply; the tests themselves
// act as the parent that tells a pool when a decoder has died.
class TextPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/text-pool-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    using namespace qeld_testing;
    const std::string japanese =
        "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。"
        "何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶して"
        "いる。";
    std::string sjis;
    for (int i = 0; i < 3; ++i) sjis += Encoded(japanese + "\n", "Shift_JIS");
    // The ELF header holds zero bytes, so its string is given an explicit length: 1 + 3 + 4 = 8.
    // Its literal is split after \x7f because E is a hex digit too and would be read as part of
    // the escape.
    const std::pair<const char*, std::string> files[] = {
        {"a.pdf", PdfWith("Portable pelicans paddle past")},
        {"a.docx", DocxWith("Wordy walruses wander westward")},
        {"a.xlsx", XlsxWith("Spreadsheet sparrows sing")},
        {"a.pptx", PptxWith("Slide show salamanders slither")},
        {"a.odt", OdtWith("Open otters obey octopuses")},
        {"a.epub", EpubWith("Electronic eagles read eagerly")},
        {"a.html", HtmlWith("Hypertext hedgehogs hop")},
        {"a.eml", MailWith("Épistolary émus écrivent", "sémaphore")},
        {"a.txt", Encoded("Little ënd ☃", "UTF-16LE", true)},
        {"sjis.txt", sjis},
        {"bomb.docx", DocxBomb("Before the bomb", 64LL << 20)},
        {"long.pdf", PdfWith("Page after page", 20000)},
        {"song.wav", WavWith(2, {{"INAM", "Harbour Lights"},
                                 {"IART", "\xC6r\xF8 Band"},
                                 {"ICRD", "2019"}})},
        {"program.txt", std::string("\x7f"
                                    "ELF\0\0\0\0",
                                    8) +
                            "words"},
    };
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes each
    // file before a test can open it.
    for (const auto& [name, bytes] : files) {
      std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // A null pool means that Create failed, and callers must check for it before use. A failed Start
  // is recorded as a test failure, but the pool is still returned.
  static std::unique_ptr<DecoderPool> StartPool(bool text) {
    PoolOptions options;
    options.text = text;
    std::string error;
    std::unique_ptr<DecoderPool> pool = DecoderPool::Create(options, &error);
    EXPECT_NE(pool, nullptr) << error;
    if (pool != nullptr) {
      EXPECT_TRUE(pool->Start(&error)) << error;
    }
    return pool;
  }

  // The limits default to roomy values so that a test lowers just the one it is about. The
  // client's own result and its message are dropped: a failure has to show in the reply's outcome,
  // which is what the tests compare.
  static ExtractReply Extract(int queue, const std::string& name,
                              int64_t max_ms = 10000,
                              int64_t max_bytes = kDefaultDecodeMemory) {
    ClientOptions options;
    options.queue = queue;
    options.max_ms = max_ms;
    options.max_bytes = max_bytes;
    DecoderClient client(options);
    quarn::UniqueFd fd(open((dir_ + "/" + name).c_str(), O_RDONLY));
    ExtractReply reply;
    std::string why;
    client.Extract(fd.get(), -1, &reply, &why);
    return reply;
  }

  static std::string dir_;
};
std::string TextPoolTest::dir_;

TEST_F(TextPoolTest, EveryFormatIsReadLockedDownAtIdlePriority) {
  std::unique_ptr<DecoderPool> pool = StartPool(true);
  ASSERT_NE(pool, nullptr);
  // The pid is remembered so that the checks on priority and filter, and the last line of the
  // test, all concern the same process.
  pid_t decoder = pool->pids().at(0);
  std::ifstream comm("/proc/" + std::to_string(decoder) + "/comm");
  std::string name;
  comm >> name;
  EXPECT_EQ(name, "text-decoder");
  EXPECT_EQ(sched_getscheduler(decoder), SCHED_IDLE);
  constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3;
  // The kernel packs the class above 13 bits of priority data, so idle, class 3, reads as 3 << 13
  // = 24576 plus that data. The shift leaves the class alone.
  EXPECT_EQ(syscall(SYS_ioprio_get, kIoprioWhoProcess, decoder) >> 13,
            kIoprioClassIdle);
  EXPECT_EQ(qeld_testing::StatusField(decoder, "Seccomp"), "2");
  const struct {
    const char* name;
    const char* format;
    const char* sentence;
  } cases[] = {
      {"a.pdf", "pdf", "Portable pelicans paddle past"},
      {"a.docx", "docx", "Wordy walruses wander westward"},
      {"a.xlsx", "xlsx", "Spreadsheet sparrows sing"},
      {"a.pptx", "pptx", "Slide show salamanders slither"},
      {"a.odt", "odt", "Open otters obey octopuses"},
      {"a.epub", "epub", "Electronic eagles read eagerly"},
      {"a.html", "html", "Hypertext hedgehogs hop"},
      {"a.eml", "mail", "Épistolary émus écrivent"},
      {"a.eml", "mail", "sémaphore"},
      {"a.txt", "text", "Little ënd ☃"},
      {"sjis.txt", "text", "吾輩は猫である。"},
  };
  // The requests go one after another to the same decoder, so a library that needs a forbidden
  // call on its first use would fail here. a.eml is read twice because its two phrases are looked
  // for separately.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractReply reply = Extract(pool->queue(), c.name);
    EXPECT_EQ(TextOutcomeName(reply.outcome), std::string("text"));
    EXPECT_EQ(reply.format, c.format);
    EXPECT_NE(reply.text.find(c.sentence), std::string::npos) << reply.text;
  }
  EXPECT_EQ(pool->pids(), std::vector<pid_t>{decoder}) << "one lived through";
}

TEST_F(TextPoolTest, BudgetsAndForeignFilesComeBackAsTheirOwnOutcomes) {
  std::unique_ptr<DecoderPool> pool = StartPool(true);
  ASSERT_NE(pool, nullptr);
  // The memory budget is 4 << 20 bytes for a file built with 64LL << 20, sixteen times as much.
  // Running into it is not an error: the text read so far comes back, marked as truncated.
  ExtractReply bomb = Extract(pool->queue(), "bomb.docx", 10000, 4 << 20);
  EXPECT_EQ(bomb.outcome, TextOutcome::kText);
  EXPECT_TRUE(bomb.truncated);
  EXPECT_NE(bomb.text.find("Before the bomb"), std::string::npos);
  EXPECT_EQ(Extract(pool->queue(), "program.txt").outcome,
            TextOutcome::kNotDocument);
  EXPECT_FALSE(Extract(pool->queue(), "program.txt").has_properties);
  // A sound is no document, but says what it is, bounded, from the lockdown.
  ExtractReply song = Extract(pool->queue(), "song.wav");
  EXPECT_EQ(song.outcome, TextOutcome::kNotDocument);
  // The tags written into the file return as named fields: INAM as title, IART as artist, ICRD as
  // year. The artist's Latin-1 byte C6 becomes C3 86, the UTF-8 form of the same letter.
  ASSERT_TRUE(song.has_properties);
  EXPECT_EQ(song.properties.title, "Harbour Lights");
  EXPECT_EQ(song.properties.artist, "\xC3\x86r\xC3\xB8 Band");  // Latin-1
  EXPECT_EQ(song.properties.year, 2019);
  EXPECT_EQ(song.properties.duration_seconds, 2);
  EXPECT_EQ(song.properties.codec, "pcm_u8");
  // Last: a decoder starved past its budget (idle priority on a busy
  // machine) ends itself, and nobody here replaces it.
  EXPECT_EQ(Extract(pool->queue(), "long.pdf", 100).outcome,
            TextOutcome::kTime);
}

TEST_F(TextPoolTest, AKilledDecoderIsAFailureNotAVerdictOnTheFile) {
  std::unique_ptr<DecoderPool> pool = StartPool(true);
  ASSERT_NE(pool, nullptr);
  pid_t decoder = pool->pids().at(0);
  // The request blocks until it is answered, so it runs on another thread while this one kills the
  // decoder. Its budget of 60 seconds keeps a time-out from being mistaken for the failure
  // expected here.
  std::future<ExtractReply> busy = std::async(std::launch::async, [&] {
    return Extract(pool->queue(), "long.pdf", 60000);
  });
  auto deadline = steady_clock::now() + milliseconds(10000);
  // The signal must land while the file is being read, so the loop waits until the decoder holds
  // the sample open, for ten seconds at most. Killed sooner, the decoder might not have taken the
  // request yet.
  while (!Holds(decoder, dir_ + "/long.pdf") &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_EQ(kill(decoder, SIGKILL), 0);
  EXPECT_EQ(busy.get().outcome, TextOutcome::kFailed);
  int status = 0;
  EXPECT_TRUE(qeld_testing::WaitForExit(decoder, 10000, &status));
  // The child has been reaped by now, and the pool learns of it only through this call. It must
  // recognise the pid as its own and start another decoder, which then answers the request below.
  EXPECT_TRUE(pool->OnChildEnded(decoder, status));
  ASSERT_EQ(pool->pids().size(), 1u);
  EXPECT_EQ(Extract(pool->queue(), "a.docx").outcome, TextOutcome::kText);
}

TEST_F(TextPoolTest, EachKindOfDecoderRefusesTheOthersRequests) {
  std::unique_ptr<DecoderPool> pictures = StartPool(false);
  ASSERT_NE(pictures, nullptr);
  EXPECT_EQ(Extract(pictures->queue(), "a.docx").outcome, TextOutcome::kFailed);
  std::unique_ptr<DecoderPool> text = StartPool(true);
  ASSERT_NE(text, nullptr);
  ClientOptions options;
  options.queue = text->queue();
  DecoderClient client(options);
  quarn::UniqueFd fd(open((dir_ + "/a.pdf").c_str(), O_RDONLY));
  DecodeReply reply;
  std::string why;
  // The request is well formed and the file readable; it is refused because this decoder serves
  // the other kind.
  client.Decode(fd.get(), 256, false, -1, &reply, &why);
  EXPECT_NE(reply.code, 0);
  // Both kinds still serve their own.
  EXPECT_EQ(Extract(text->queue(), "a.docx").outcome, TextOutcome::kText);
  options.queue = pictures->queue();
  DecoderClient thumbnails(options);
  // `reply` still holds the error from the refused request, so a code of 0 can only come from this
  // answer.
  thumbnails.Decode(fd.get(), 256, false, -1, &reply, &why);
  EXPECT_EQ(reply.code, 0) << why;
}

}  // namespace
}  // namespace quarn_decoder
