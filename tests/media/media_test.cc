// Thumbnails of what the image library does not read by itself, through
// the file manager's thumbnail (which sends them to the media library) and
// through the media library directly for its budgets.
#include "media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dng_writer.h"
#include "harbex.h"
#include "host/decoder/pool.h"
#include "host/thumbnailer/decode.h"
#include "internal.h"
#include "media_fixtures.h"
#include "thumbnail.h"

namespace media_test {
namespace {

using thumbnail_media::Head;
using thumbnail_media::Kind;

// Dng() paints its preview with these two and WhatEachShows expects them back, so a changed value
// stays in step on both sides. They must remain further apart than Near's tolerance: red is 240
// against 40 here, so paper cannot pass for the bar.
constexpr Rgb kPaper{240, 238, 220};
constexpr Rgb kBar{40, 40, 90};
// The first page of ThreePagePdf is kRed and the others kBlue. Their red channels differ by 161,
// well past a tolerance of 40, so a thumbnail of the wrong page fails.
constexpr Rgb kRed{230, 57, 70};
constexpr Rgb kBlue{69, 123, 157};

// A camera RAW whose 1500x1000 preview has a dark bar along its top.
std::string Dng(int orientation, int preview_width = 1500,
                int preview_height = 1000) {
  thumbnail_media_testing::DngParts parts;
  parts.preview_jpeg = MakeJpeg(preview_width, preview_height, kPaper, kBar);
  parts.preview_width = preview_width;
  parts.preview_height = preview_height;
  // The JPEG is drawn upright whatever the orientation is, so a turned thumbnail can only come
  // from code that honours this value.
  parts.orientation = orientation;
  return thumbnail_media_testing::MakeDng(parts);
}

// Three pages, 600x800 points: red, then blue, then blue.
std::string ThreePagePdf() {
  return MakePdf({{600, 800, kRed}, {600, 800, kBlue}, {600, 800, kBlue}});
}

// A named file: shipped in data/, or made here.
Fd Open(const std::string& name) {
  // Made names are matched first, so a file with one of these names in data/ would not be opened.
  if (name == "camera.dng") return InMemory(Dng(1));
  if (name == "camera-turned.dng") return InMemory(Dng(6));
  if (name == "pages.pdf") return InMemory(ThreePagePdf());
  // 20000x14000 points: 280 megapixels at 72 dpi, drawn small all the same.
  if (name == "poster.pdf") return InMemory(MakePdf({{20000, 14000, kBlue}}));
  return OpenData(name);
}

// Each channel is compared by itself and the bound is inclusive: at 40, a grey of 192 accepts 152
// to 232. The slack absorbs what scaling and lossy JPEG coding do to a flat colour.
bool Near(Rgb a, Rgb b, int tolerance = 40) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// What a decoder answers for the picture `fd`, decoded in-process with the
// default budgets (the same code the thumbnailer runs).
bool DecodeInProcess(int fd, int edge, bool animate,
                     harbex::Thumbnail* thumbnail, int* code) {
  quarn_ipc::DecodeRequest request;
  request.edge = edge;
  request.animate = animate;
  request.max_bytes = quarn_decoder::kDefaultDecodeMemory;
  request.max_ms = quarn_decoder::kDefaultDecodeTimeMs;
  quarn_ipc::DecodeReply reply;
  quarn_thumbnailer::Decode(fd, request, -1, &reply);
  *code = reply.code;
  // Data and type are handed over even when the code is not 0, so callers must look at the return
  // value before using them.
  thumbnail->data = std::move(reply.data);
  thumbnail->content_type = reply.content_type;
  return reply.code == 0;
}

// When ok is false the picture is never filled in and stays 0x0; code then tells why.
struct Made {
  bool ok = false;
  int code = 0;
  std::string content_type;
  Picture picture;
};

Made ThroughFileManager(const std::string& name, int edge) {
  Fd fd = Open(name);
  // gtest's ASSERT macros return without a value and cannot stand in a function that returns one,
  // so a missing file is only recorded here and the decode still runs.
  EXPECT_GE(fd.get(), 0) << name;
  harbex::Thumbnail thumbnail;
  Made made;
  made.ok = DecodeInProcess(fd.get(), edge, true, &thumbnail, &made.code);
  made.content_type = thumbnail.content_type;
  if (made.ok) made.picture = Decode(thumbnail.data);
  return made;
}

TEST(MediaSniffTest, KindsFromTheFirstBytes) {
  struct Case {
    std::string name;
    Kind kind;
  } cases[] = {
      {"video.mp4", Kind::kVideo},
      {"clip.webm", Kind::kVideo},
      {"clip.avi", Kind::kVideo},
      {"clip.flv", Kind::kVideo},
      {"rotated.mp4", Kind::kVideo},
      {"song.mp3", Kind::kSong},
      {"no-cover.mp3", Kind::kSong},
      {"song.flac", Kind::kSong},
      {"song.m4a", Kind::kSong},
      {"song.opus", Kind::kSong},
      {"camera.dng", Kind::kCameraRaw},
      {"pages.pdf", Kind::kPdf},
      // Still pictures in the video container are the image library's.
      {"photo.heic", Kind::kNone},
      {"photo.avif", Kind::kNone},
      {"make-fixtures.sh", Kind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = Open(c.name);
    // This ends the whole test at the first missing fixture, so later rows are not tried.
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(thumbnail_media::Sniff(fd.get()), c.kind);
  }
  // A plain TIFF is not a camera's, though it starts the same.
  Fd tiff = InMemory([] {
    VipsImage* image = nullptr;
    vips_black(&image, 64, 48, "bands", 3, nullptr);
    void* buffer = nullptr;
    size_t length = 0;
    vips_image_write_to_buffer(image, ".tif", &buffer, &length, nullptr);
    g_object_unref(image);
    // The string copies the bytes before g_free gives the buffer back, because libvips hands the
    // caller ownership of it.
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
  }());
  // From the first bytes alone such a file is just Head::kTiff, as the next test shows. Sniff has
  // the whole descriptor and must settle on a kind.
  EXPECT_EQ(thumbnail_media::Sniff(tiff.get()), Kind::kNone);
  Fd empty = InMemory("");
  EXPECT_EQ(thumbnail_media::Sniff(empty.get()), Kind::kNone);
}

TEST(MediaSniffTest, HeadsOfFormatsNotShippedHere) {
  // Builds an ISO media "ftyp" box: a big-endian size, the type, the major brand, four bytes of
  // minor version and the compatible brands. The fixed part is 16 bytes, so "mif1heic" gives a
  // size of 24. Only the lowest size byte is written, so the compatible brands must stay under 240
  // bytes.
  auto box = [](const std::string& brand, const std::string& compatible) {
    std::string size(4, '\0');
    size[3] = static_cast<char>(16 + compatible.size());
    return size + "ftyp" + brand + std::string(4, '\0') + compatible;
  };
  std::string ts(400, '\0');
  // Transport stream packets are 188 bytes long and each starts with 0x47. The third would start
  // at byte 376, which is left zero, so two sync bytes have to be enough.
  ts[0] = ts[188] = 0x47;
  // An Ogg page header with a single segment: 26 bytes, the segment count 1 and the segment's
  // length 42. The codec's own magic, appended by the cases, therefore starts at byte 28, and the
  // page promises more bytes than the head holds.
  std::string ogg_page =
      std::string("OggS") + std::string(22, '\0') + '\x01' + '\x2a';
  // Heads with NUL bytes are built with an explicit length, since a string made from a bare
  // literal would end at the first NUL. The length must be kept right when a literal is edited.
  struct Case {
    std::string what, head;
    Head expected;
  } cases[] = {
      {"quicktime", box("qt  ", ""), Head::kVideo},
      {"quicktime without a brand",
       std::string("\0\0\0\x08"
                   "free\0\0\0\x10mdat",
                   16),
       Head::kVideo},
      {"generic brand naming a still", box("isom", "mif1heic"), Head::kNone},
      {"canon cr3", box("crx ", ""), Head::kCameraRaw},
      {"audio book", box("M4B ", ""), Head::kSong},
      {"matroska", std::string("\x1a\x45\xdf\xa3", 4), Head::kVideo},
      {"avi", std::string("RIFF\0\0\0\0AVI LIST", 16), Head::kVideo},
      {"wave", std::string("RIFF\0\0\0\0WAVEfmt ", 16), Head::kSong},
      {"mpeg-ts", ts, Head::kVideo},
      {"ogg theora", ogg_page + "\x80theora", Head::kVideo},
      {"ogg vorbis", ogg_page + "\x01vorbis", Head::kSong},
      {"canon cr2", std::string("II*\0\x10\0\0\0CR\x02\0", 12),
       Head::kCameraRaw},
      {"nikon nef, or any tiff", std::string("MM\0*\0\0\0\x08", 8),
       Head::kTiff},
      {"fujifilm raf", "FUJIFILMCCD-RAW 0201", Head::kCameraRaw},
      {"olympus orf", std::string("IIRO\x08\0\0\0", 8), Head::kCameraRaw},
      {"jpeg", "\xff\xd8\xff\xe0", Head::kNone},
      {"cut short", "ftyp", Head::kNone},
      {"nothing", "", Head::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(thumbnail_media::SniffHead(
                  reinterpret_cast<const unsigned char*>(c.head.data()),
                  c.head.size()),
              c.expected);
  }
}

TEST(MediaThumbnailTest, EachKindAtEachSize) {
  struct Case {
    std::string name;
    // Sizes are rounded from the source's shape: poster.pdf gives 14000 / 20000 * 1024 = 716.8, so
    // 717, and the RAW 1000 / 1500 * 1024 = 682.7, so 683.
    int width, height;  // at 1024; the smaller sizes scale alike
  } cases[] = {
      {"video.mp4", 1024, 576},
      {"clip.webm", 1024, 576},
      {"clip.avi", 1024, 576},
      {"clip.flv", 1024, 576},
      {"song.mp3", 1024, 1024},
      {"song.flac", 1024, 1024},
      {"song.m4a", 1024, 1024},
      {"song.opus", 1024, 1024},
      {"photo.heic", 1024, 768},
      {"photo.avif", 1024, 768},
      {"pages.pdf", 768, 1024},
      {"poster.pdf", 1024, 717},
      {"camera.dng", 1024, 683},
      // Turned: the display matrix, the RAW's orientation.
      {"rotated.mp4", 360, 640},
      {"camera-turned.dng", 683, 1024},
  };
  for (const Case& c : cases) {
    // The expected factor brings the longer side to the edge. For pages.pdf at 256 it is 0.25, so
    // 192x256; for rotated.mp4 at 512 it is 512 / 640 = 0.8, so 288x512.
    for (int edge : {256, 512, 1024}) {
      SCOPED_TRACE(c.name + " at " + std::to_string(edge));
      Made made = ThroughFileManager(c.name, edge);
      ASSERT_TRUE(made.ok) << made.code;
      EXPECT_EQ(made.content_type, "image/jpeg");
      // The loader that libvips picked shows that the bytes really are a JPEG, whatever content
      // type was reported.
      EXPECT_EQ(made.picture.loader, "jpegload_buffer");
      // Never enlarged: a frame smaller than the edge keeps its size.
      double factor = std::min(
          1.0, edge / static_cast<double>(std::max(c.width, c.height)));
      if (c.name == "rotated.mp4" && edge == 1024) factor = 1;
      // One pixel of leeway covers rounding: poster.pdf at 512 is expected to be 358.5 high, which
      // no real picture can be.
      EXPECT_NEAR(made.picture.width, c.width * factor, 1);
      EXPECT_NEAR(made.picture.height, c.height * factor, 1);
    }
  }
}

TEST(MediaThumbnailTest, WhatEachShows) {
  struct Case {
    std::string name, what;
    // Fractions keep the points valid for any thumbnail size. In camera.dng at 256, about 171 rows
    // high, 0.02 falls near row 3, inside a bar some 17 rows deep.
    double x, y;
    Rgb colour;
  } cases[] = {
      // 10% in is a black keyframe; the thumbnail moves on to the bars.
      {"video.mp4",
       "the bars, not the black start",
       0.05,
       0.3,
       {192, 192, 192}},
      {"rotated.mp4",
       "the top bar turned to the left",
       0.03,
       0.5,
       {61, 64, 91}},
      {"rotated.mp4", "paper on the right", 0.97, 0.5, {244, 241, 222}},
      {"song.mp3", "the cover's red band on top", 0.5, 0.03, {230, 57, 70}},
      {"song.opus", "the cover's red band on top", 0.5, 0.03, {230, 57, 70}},
      {"pages.pdf", "the first page", 0.5, 0.5, kRed},
      {"camera.dng", "the preview's bar on top", 0.5, 0.02, kBar},
      // Orientation 6: turned clockwise, the top bar lies along the right.
      {"camera-turned.dng", "the bar on the right", 0.98, 0.5, kBar},
      {"camera-turned.dng", "paper on the left", 0.02, 0.5, kPaper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.what);
    Made made = ThroughFileManager(c.name, 256);
    ASSERT_TRUE(made.ok) << made.code;
    Rgb seen = made.picture.At(c.x, c.y);
    EXPECT_TRUE(Near(seen, c.colour))
        << seen.r << "," << seen.g << "," << seen.b;
  }
}

// Every row must end in the same kErrorNotAnImage, whether the bytes are junk, cut short or a
// sound file that merely lacks a cover.
TEST(MediaThumbnailTest, WhatHasNothingToShow) {
  // The cuts below are byte offsets into this very file. Replacing the fixture moves its index and
  // first frame, and the offsets must then be chosen again.
  std::string video = ReadData("video.mp4");
  struct Case {
    std::string what, bytes;
  } cases[] = {
      {"a song without a cover", ReadData("no-cover.mp3")},
      {"junk named .mp4", std::string(4096, '\x5a')},
      {"junk behind a video's first box",
       video.substr(0, 32) + std::string(4096, '\x5a')},
      {"a video cut inside its index", video.substr(0, 600)},
      {"a video cut before its first frame", video.substr(0, 1200)},
      {"a pdf cut short", ThreePagePdf().substr(0, 40)},
      {"a camera raw without its preview",
       [] {
         // Unlike Dng(), this leaves the parts at their defaults and supplies no preview JPEG.
         thumbnail_media_testing::DngParts parts;
         return thumbnail_media_testing::MakeDng(parts);
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fd fd = InMemory(c.bytes);
    harbex::Thumbnail thumbnail;
    int code = 0;
    EXPECT_FALSE(DecodeInProcess(fd.get(), 256, true, &thumbnail, &code));
    EXPECT_EQ(code, harbex::kErrorNotAnImage);
  }
}

TEST(MediaThumbnailTest, AVideoCutShortShowsWhatItHas) {
  // Its index promises three seconds; only the first keyframe's group is
  // there, and the places further in are missing.
  Fd fd = InMemory(ReadData("video.mp4").substr(0, 2322));
  harbex::Thumbnail thumbnail;
  int code = 0;
  // This has to succeed where the 1200-byte cut of the same file in WhatHasNothingToShow has to
  // fail; the first keyframe makes the difference.
  ASSERT_TRUE(DecodeInProcess(fd.get(), 256, true, &thumbnail, &code)) << code;
  Picture picture = Decode(thumbnail.data);
  EXPECT_EQ(picture.width, 256);
  // The shape is still that of the full video: 720 / 1280 * 256 = 144.
  EXPECT_EQ(picture.height, 144);
}

TEST(MediaThumbnailTest, BudgetsRefuseBeforeDecoding) {
  // Each row tightens one budget and leaves the other at this value, so the error code shows which
  // one refused. The pixel limits are one short of the picture: 1280 * 720 - 1 = 921599 must
  // already be too little.
  constexpr long long kPlenty = 1LL << 30;
  struct Case {
    std::string name;
    thumbnail_media::Limits limits;
    int code;
  } cases[] = {
      {"video.mp4", {1280 * 720 - 1, kPlenty, 0}, harbex::kErrorImageTooLarge},
      {"video.mp4", {kPlenty, 1 << 20, 0}, harbex::kErrorDecodeMemory},
      {"song.flac", {1200 * 1200 - 1, kPlenty, 0}, harbex::kErrorImageTooLarge},
      {"song.m4a", {kPlenty, 1 << 20, 0}, harbex::kErrorDecodeMemory},
      {"camera.dng",
       {1500 * 1000 - 1, kPlenty, 0},
       harbex::kErrorImageTooLarge},
      {"camera.dng", {kPlenty, 1 << 20, 0}, harbex::kErrorDecodeMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.code));
    Fd fd = Open(c.name);
    std::string jpeg;
    int code = 0;
    // The media library is called directly because DecodeInProcess fills in the default budgets
    // itself and offers no way to lower them.
    EXPECT_FALSE(thumbnail_media::Thumbnail(fd.get(),
                                            thumbnail_media::Sniff(fd.get()),
                                            256, c.limits, &jpeg, &code));
    EXPECT_EQ(code, c.code);
    // A refusal must leave the output untouched, with no partial JPEG in it.
    EXPECT_TRUE(jpeg.empty());
  }
}

TEST(MediaThumbnailTest, OnlyTheDescriptorIsRead) {
  // Its offset stays where the caller left it, and nothing else stays open.
  auto open_count = [] {
    int n = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++n;
    }
    return n;
  };
  for (std::string name :
       {"video.mp4", "song.opus", "camera.dng", "pages.pdf"}) {
    SCOPED_TRACE(name);
    Fd fd = Open(name);
    // An offset other than 0 catches a reader that rewinds the file, and also one that starts at
    // the current position, since the thumbnail below must still succeed.
    ASSERT_EQ(lseek(fd.get(), 7, SEEK_SET), 7);
    // Counted after Open, so that the test's own descriptor is part of the baseline.
    int before = open_count();
    std::string jpeg;
    int code = 0;
    EXPECT_TRUE(thumbnail_media::Thumbnail(
        fd.get(), thumbnail_media::Sniff(fd.get()), 256,
        {harbex::kMaxThumbnailPixels, 1LL << 30, 10000}, &jpeg, &code))
        << code;
    // Moving by 0 from the current position reports the offset without changing it.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 7);
    EXPECT_EQ(open_count(), before);
  }
}

}  // namespace
}  // namespace media_test
