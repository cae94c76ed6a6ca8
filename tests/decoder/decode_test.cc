// The decoder's loop in this process over a socketpair, as a worker asks
// it: every kind the file manager reads, what it refuses whatever the
// file's name, the memory budget told from the header, and a client that
// leaves while its picture is drawn.
#include "host/thumbnailer/decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/base/error_codes.h"
#include "host/decoder/client.h"
#include "host/ipc/decode.h"
#include "host/ipc/message.h"
#include "host/thumbnailer/loop.h"
#include "testing/hostile_pictures.h"
#include "testing/picture_shape.h"

namespace quarn_thumbnailer {
namespace {

using quarn_decoder::ClientOptions;
using quarn_decoder::DecoderClient;
using quarn_decoder::kDefaultDecodeMemory;
using quarn_decoder::kDefaultDecodeTimeMs;

using quarn_ipc::DecodeReply;
using quarn_ipc::DecodeRequest;
using quarn_ipc::Encode;
using quarn_ipc::kMaxEdge;

using quarn::UniqueFd;

// A picture decoded line by line, so that the decode looks at its watch
// often. (A document is drawn in large steps, between which only the
// decoder process's own alarm stops it: see the pool's tests.)
constexpr char kSlow[] = "big.png";

using qeld_testing::Shape;
using qeld_testing::ShapeOf;

class DecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made before the decoder's settings block the savers of kinds it does
    // not read.
    ASSERT_EQ(VIPS_INIT("decoder_tests"), 0);
    char pattern[] = "/tmp/decode-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    MakePictures();
    ASSERT_TRUE(InitImageLibrary());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    ASSERT_TRUE(quarn_ipc::MakeSocketPair(&client_end_, &decoder_end_));
    // No hard stop: it would end the test's own process.
    loop_ = std::thread([fd = decoder_end_.get()] {
      LoopOptions options;
      options.hard_stop_grace_ms = 0;
      ServeDecodes(fd, options);
    });
  }
  void TearDown() override {
    client_end_.Reset();  // ends the loop
    loop_.join();
  }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }

  static void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

  // A ramp `width` x `height` with `bands`, saved as `name` (the
  // saver's options after it in brackets, as the image library reads them).
  static void Save(const std::string& name, int width, int height, int bands,
                   const std::string& options = "", int pages = 1) {
    VipsImage* ramp = nullptr;
    VipsImage* image = nullptr;
    ASSERT_EQ(vips_xyz(&ramp, width, height * pages, nullptr), 0);
    // Rows numbered modulo 256: each frame of an animation differs.
    VipsImage* rows = nullptr;
    ASSERT_EQ(vips_extract_band(ramp, &rows, 1, nullptr), 0);
    g_object_unref(ramp);
    VipsImage* bands_image = nullptr;
    ASSERT_EQ(vips_remainder_const1(rows, &bands_image, 256, nullptr), 0);
    g_object_unref(rows);
    VipsImage* all[4] = {bands_image, bands_image, bands_image, bands_image};
    ASSERT_EQ(vips_bandjoin(all, &image, bands, nullptr), 0);
    g_object_unref(bands_image);
    VipsImage* cast = nullptr;
    ASSERT_EQ(vips_cast_uchar(image, &cast, nullptr), 0);
    g_object_unref(image);
    if (pages > 1) vips_image_set_int(cast, VIPS_META_PAGE_HEIGHT, height);
    std::string target = Path(name) + options;
    ASSERT_EQ(vips_image_write_to_file(cast, target.c_str(), nullptr), 0)
        << vips_error_buffer();
    g_object_unref(cast);
  }

  static void MakePictures() {
    Save("photo.jpg", 800, 600, 3);
    Save("alpha.png", 800, 600, 4);
    {
      // An 8-bit CMYK JPEG.
      VipsImage* black = nullptr;
      VipsImage* cmyk = nullptr;
      ASSERT_EQ(vips_black(&black, 800, 600, "bands", 4, nullptr), 0);
      ASSERT_EQ(vips_copy(black, &cmyk, "format", VIPS_FORMAT_UCHAR,
                          "interpretation", VIPS_INTERPRETATION_CMYK, nullptr),
                0);
      g_object_unref(black);
      ASSERT_EQ(
          vips_image_write_to_file(cmyk, Path("cmyk.jpg").c_str(), nullptr), 0);
      g_object_unref(cmyk);
    }
    Save("spinner.gif", 300, 200, 3, "", 8);
    {
      // The animated WebP from the GIF, which carries the frames' timing.
      VipsImage* frames = vips_image_new_from_file(Path("spinner.gif").c_str(),
                                                   "n", -1, nullptr);
      ASSERT_NE(frames, nullptr);
      ASSERT_EQ(vips_image_write_to_file(frames, Path("spinner.webp").c_str(),
                                         nullptr),
                0);
      g_object_unref(frames);
    }
    Save("tall.tif", 600, 800, 3);
    Save("photo.heic", 640, 480, 3);
    Save("photo.avif", 640, 480, 3, "[compression=av1]");
    Save("photo.jxl", 640, 480, 3);
    Write("drawing.svg",
          "<svg xmlns='http://www.w3.org/2000/svg' width='400' height='200'>"
          "<rect width='400' height='200' fill='teal'/>"
          "<text x='10' y='100' font-size='40'>text</text></svg>");
    Write("document.pdf", qeld_testing::PdfOfPages(3, 600, 300));
    // Loaders the file manager does not offer, each named like a photo.
    Save("portable.ppm", 64, 64, 3);
    Save("radiance.hdr", 64, 64, 3);
    Save("matrix.mat", 8, 8, 1);
    Save("jpeg2000.j2k", 64, 64, 3);
    for (const char* name :
         {"portable.ppm", "radiance.hdr", "matrix.mat", "jpeg2000.j2k"}) {
      std::filesystem::rename(Path(name), Path(std::string(name) + ".jpg"));
    }
    Write("notes.txt", "not a picture\n");
    std::string jpeg;
    {
      std::ifstream in(Path("photo.jpg"), std::ios::binary);
      jpeg.assign(std::istreambuf_iterator<char>(in), {});
    }
    Write("truncated.jpg", jpeg.substr(0, 300));
    Save("progressive.jpg", 2000, 2000, 3, "[interlace]");
    Save("baseline.jpg", 2000, 2000, 3);
    Save("big.png", 5000, 5000, 3, "[compression=1]");
    Write("bomb.png", qeld_testing::PngClaiming(10000, 10000, 16, 6, true));
    Write("huge.png", qeld_testing::PngClaiming(20000, 20000));
    // A quarter of a second or more to draw, in one call.
    Write("slow.pdf", qeld_testing::SlowPdf(300000, 1000, 1000));
  }

  DecodeReply Ask(const std::string& name, int edge, bool animate,
                  int64_t max_bytes = kDefaultDecodeMemory,
                  int64_t max_ms = kDefaultDecodeTimeMs,
                  int client_gone_fd = -1) {
    ClientOptions options;
    options.queue = client_end_.get();
    options.max_bytes = max_bytes;
    options.max_ms = max_ms;
    DecoderClient client(options);
    UniqueFd fd(open(Path(name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << name;
    DecodeReply reply;
    std::string why;
    client.Decode(fd.get(), edge, animate, client_gone_fd, &reply, &why);
    return reply;
  }

  // How long the slow picture takes to decode whole, once measured.
  std::chrono::milliseconds FullDecode() {
    static std::chrono::milliseconds full{0};
    if (full.count() == 0) {
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Ask(kSlow, 1024, true, kDefaultDecodeMemory, 600000).code, 0);
      full = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    return full;
  }

  static std::string dir_;
  UniqueFd client_end_, decoder_end_;
  std::thread loop_;
};
std::string DecodeTest::dir_;

// A still thumbnail is 8-bit sRGB whatever the picture's colour space, as
// the media code makes its own: an 8-bit CMYK JPEG is converted, not
// written as CMYK.
TEST_F(DecodeTest, AStillThumbnailIsSrgbWhateverThePicture) {
  for (const char* name : {"cmyk.jpg", "photo.jpg", "alpha.png"}) {
    SCOPED_TRACE(name);
    DecodeReply reply = Ask(name, 256, false);
    ASSERT_EQ(reply.code, 0);
    VipsImage* thumbnail = vips_image_new_from_buffer(
        reply.data.data(), reply.data.size(), "", nullptr);
    ASSERT_NE(thumbnail, nullptr);
    EXPECT_EQ(thumbnail->Bands, 3);
    EXPECT_EQ(vips_image_guess_interpretation(thumbnail),
              VIPS_INTERPRETATION_sRGB);
    g_object_unref(thumbnail);
  }
}

TEST_F(DecodeTest, EverySupportedKindBecomesAThumbnail) {
  struct Case {
    std::string name;
    bool animate;
    std::string content_type;
    Shape shape;
  } cases[] = {
      {"photo.jpg", true, "image/jpeg", {256, 192, 1}},
      {"alpha.png", true, "image/jpeg", {256, 192, 1}},
      {"spinner.gif", true, "image/gif", {256, 171, 8}},
      {"spinner.gif", false, "image/jpeg", {256, 171, 1}},
      {"spinner.webp", true, "image/webp", {256, 171, 8}},
      {"tall.tif", true, "image/jpeg", {192, 256, 1}},
      {"photo.heic", true, "image/jpeg", {256, 192, 1}},
      {"photo.avif", true, "image/jpeg", {256, 192, 1}},
      {"photo.jxl", true, "image/jpeg", {256, 192, 1}},
      {"drawing.svg", true, "image/jpeg", {256, 128, 1}},
      // The first page only, drawn at the size asked.
      {"document.pdf", true, "image/jpeg", {256, 128, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.animate ? " animated" : " still"));
    DecodeReply reply = Ask(c.name, 256, c.animate);
    ASSERT_EQ(reply.code, 0);
    EXPECT_EQ(reply.content_type, c.content_type);
    Shape shape = ShapeOf(reply.data, c.shape.pages > 1);
    EXPECT_EQ(shape.width, c.shape.width);
    EXPECT_EQ(shape.height, c.shape.height);
    EXPECT_EQ(shape.pages, c.shape.pages);
  }
}

TEST_F(DecodeTest, RefusalsCarryTheirCodes) {
  struct Case {
    std::string name;
    int64_t max_bytes;
    int code;
  } cases[] = {
      {"portable.ppm.jpg", kDefaultDecodeMemory, harbex::kErrorNotAnImage},
      {"radiance.hdr.jpg", kDefaultDecodeMemory, harbex::kErrorNotAnImage},
      {"matrix.mat.jpg", kDefaultDecodeMemory, harbex::kErrorNotAnImage},
      {"jpeg2000.j2k.jpg", kDefaultDecodeMemory, harbex::kErrorNotAnImage},
      {"notes.txt", kDefaultDecodeMemory, harbex::kErrorNotAnImage},
      {"truncated.jpg", kDefaultDecodeMemory, harbex::kErrorNotAnImage},
      // 778 KB on disk in the wild, 800 MB of pixels to hold.
      {"bomb.png", kDefaultDecodeMemory, harbex::kErrorDecodeMemory},
      {"huge.png", kDefaultDecodeMemory, harbex::kErrorImageTooLarge},
      // 24 MB of coefficients progressive, 3 MB shrunk on load baseline.
      {"progressive.jpg", 16 << 20, harbex::kErrorDecodeMemory},
      {"baseline.jpg", 16 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeReply reply = Ask(c.name, 256, true, c.max_bytes);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.data.empty(), c.code != 0);
  }
}

// No answer but a closed reply socket, and the next request is served.
TEST_F(DecodeTest, AMalformedRequestIsRefusedAndTheNextServed) {
  quarn_ipc::Message wrong_shape;
  wrong_shape.type = quarn_ipc::Type::kDecodeRequest;
  wrong_shape.meta["edge"] = "huge";
  quarn_ipc::Message out_of_range;
  UniqueFd picture(open("/dev/null", O_RDONLY | O_CLOEXEC));
  DecodeRequest request;
  request.edge = kMaxEdge + 1;
  request.max_bytes = 1 << 20;
  request.max_ms = 1000;
  ASSERT_TRUE(Encode(request, picture.get(), &out_of_range));
  for (const quarn_ipc::Message* refused : {&wrong_shape, &out_of_range}) {
    quarn_ipc::Message reply;
    EXPECT_EQ(quarn_ipc::Call(client_end_.get(), *refused, &reply,
                              quarn_ipc::Deadline::In(5000)),
              quarn_ipc::Status::kClosed);
  }
  EXPECT_EQ(Ask("photo.jpg", 256, true).code, 0);
}

TEST_F(DecodeTest, TheTimeBudgetStopsADecode) {
  std::chrono::milliseconds full = FullDecode();
  auto start = std::chrono::steady_clock::now();
  DecodeReply reply = Ask(kSlow, 1024, true, kDefaultDecodeMemory, 100);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.code, harbex::kErrorDecodeTime);
  // Stopped before the drawing would have ended (the bound is loose: on a
  // loaded machine the stop and the full decode vary alike).
  EXPECT_LT(took, full * 3 / 4) << "of " << full.count() << " ms";
}

// A page is drawn in one call nothing stops (only the decoder process's
// alarm, off here): finished past its budget, it is answered as late, never
// as a thumbnail, however fast the machine drew it.
TEST_F(DecodeTest, ADrawingThatEndsPastItsBudgetIsLate) {
  DecodeReply reply = Ask("slow.pdf", 1024, true, kDefaultDecodeMemory, 50);
  EXPECT_EQ(reply.code, harbex::kErrorDecodeTime);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_EQ(Ask("slow.pdf", 256, true, kDefaultDecodeMemory, 60000).code, 0);
}

TEST_F(DecodeTest, AClientThatLeavesStopsItsDecode) {
  std::chrono::milliseconds full = FullDecode();
  UniqueFd gone(eventfd(0, EFD_CLOEXEC));
  std::thread leave([fd = gone.get()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof(one));
    (void)ignored;
  });
  auto start = std::chrono::steady_clock::now();
  DecodeReply reply =
      Ask(kSlow, 1024, true, kDefaultDecodeMemory, 600000, gone.get());
  leave.join();
  EXPECT_EQ(reply.code, harbex::kErrorIo);
  // The decoder noticed too: the next picture does not wait for the
  // drawing to finish.
  EXPECT_EQ(Ask("photo.jpg", 256, true).code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, full * 3 / 4)
      << "of " << full.count() << " ms";
}

}  // namespace
}  // namespace quarn_thumbnailer

// Libraries the decoder starts keep what they load for the life of the
// process (font lists, encoder tables) and never free it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libx265.so\n";
}
