// The thumbnail API: sizes, orientation, animation, and the pictures it
// refuses.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harbex.h"
#include "qeld/host.h"
#include "test_share.h"

namespace harbex_test {
namespace {

struct Decoded {
  int width = 0;
  int height = 0;  // of one page
  int pages = 0;
  std::string loader;
  int orientation = 1;
  std::vector<int> delays;  // ms, one a frame; empty for a still
  int loop = -1;            // repeats, 0 for ever; -1 when not said
};

// Reads back what the API answered, every page of it.
Decoded Decode(const std::string& bytes) {
  Decoded out;
  const char* loader =
      vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  bool animatable = loader && (g_str_has_prefix(loader, "VipsForeignLoadGif") ||
                               g_str_has_prefix(loader, "VipsForeignLoadWebp"));
  VipsImage* image = vips_image_new_from_buffer(
      bytes.data(), bytes.size(), animatable ? "n=-1" : "", nullptr);
  if (image == nullptr) {
    ADD_FAILURE() << vips_error_buffer();
    vips_error_clear();
    return out;
  }
  out.width = image->Xsize;
  out.pages = vips_image_get_n_pages(image);
  out.height = vips_image_get_page_height(image);
  const char* name = "";
  vips_image_get_string(image, VIPS_META_LOADER, &name);
  out.loader = name;
  if (vips_image_get_typeof(image, VIPS_META_ORIENTATION)) {
    vips_image_get_int(image, VIPS_META_ORIENTATION, &out.orientation);
  }
  int* delays = nullptr;
  int count = 0;
  if (vips_image_get_typeof(image, "delay") &&
      vips_image_get_array_int(image, "delay", &delays, &count) == 0) {
    out.delays.assign(delays, delays + count);
  }
  if (vips_image_get_typeof(image, "loop")) {
    vips_image_get_int(image, "loop", &out.loop);
  }
  g_object_unref(image);
  return out;
}

Decoded ThumbOf(const std::string& path, const std::string& size,
                const Json::Value& animate = {},
                std::string* content_type = nullptr) {
  QELD::APIResponse response;
  EXPECT_EQ(Thumb(path, size, &response, animate), 0)
      << response.GetErrorCode();
  QELD::ResponseBody* body = response.GetBody();
  if (body == nullptr) return {};
  EXPECT_EQ(body->fd, -1);
  if (content_type) *content_type = body->content_type;
  std::string bytes;
  EXPECT_TRUE(BodyBytes(body, &bytes));
  return Decode(bytes);
}

TEST(ThumbnailTest, EachSizeFitsTheLongestEdge) {
  struct Case {
    std::string path, size;
    int width, height;
  } cases[] = {
      {"/photos/harbour.jpg", "small", 256, 192},
      {"/photos/harbour.jpg", "medium", 512, 384},
      {"/photos/harbour.jpg", "large", 1024, 768},
      {"/pictures/diagram.png", "small", 256, 192},
      // Stored 640x480 with orientation 6: shown, and shrunk, as 480x640.
      {"/photos/portrait-rotated.jpg", "medium", 384, 512},
      {"/photos/portrait-rotated.jpg", "large", 480, 640},
      // Never enlarged.
      {"/music/Night Drive/cover.jpg", "large", 600, 600},
      {"/Fotos für Oma/Straße.jpg", "small", 256, 171},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.size);
    std::string content_type;
    Decoded thumb = ThumbOf(c.path, c.size, {}, &content_type);
    EXPECT_EQ(content_type, "image/jpeg");
    EXPECT_EQ(thumb.loader, "jpegload_buffer");
    EXPECT_EQ(thumb.width, c.width);
    EXPECT_EQ(thumb.height, c.height);
    EXPECT_EQ(thumb.pages, 1);
    EXPECT_EQ(thumb.orientation, 1);
  }
}

TEST(ThumbnailTest, TheRotatedPhotoIsTurnedClockwise) {
  // The dark bar along the top of the stored pixels lies along the right
  // once turned clockwise (along the left if turned the wrong way).
  QELD::APIResponse response;
  ASSERT_EQ(Thumb("/photos/portrait-rotated.jpg", "small", &response), 0);
  std::string bytes;
  ASSERT_TRUE(BodyBytes(response.GetBody(), &bytes));
  VipsImage* image =
      vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  ASSERT_NE(image, nullptr);
  double* left = nullptr;
  double* right = nullptr;
  int n = 0;
  int middle = image->Ysize / 2;
  ASSERT_EQ(vips_getpoint(image, &left, &n, 4, middle, nullptr), 0);
  ASSERT_EQ(vips_getpoint(image, &right, &n, image->Xsize - 5, middle, nullptr),
            0);
  EXPECT_GT(left[1], 200);   // paper #f4f1de
  EXPECT_LT(right[1], 100);  // bar #3d405b
  g_free(left);
  g_free(right);
  g_object_unref(image);
}

TEST(ThumbnailTest, AnimationKeepsEveryFrameOrOnlyTheFirst) {
  struct Case {
    std::string path;
    Json::Value animate;
    std::string content_type;
    int pages;
  } cases[] = {
      {"/pictures/spinner.gif", true, "image/gif", 8},
      {"/pictures/spinner.gif", Json::Value(), "image/gif", 8},
      {"/pictures/spinner.gif", false, "image/jpeg", 1},
      {"/pictures/spinner.webp", true, "image/webp", 8},
      {"/pictures/spinner.webp", false, "image/jpeg", 1},
      // A still picture stays still whatever is asked.
      {"/pictures/diagram.png", true, "image/jpeg", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.animate.toStyledString());
    std::string content_type;
    Decoded thumb = ThumbOf(c.path, "small", c.animate, &content_type);
    EXPECT_EQ(content_type, c.content_type);
    EXPECT_EQ(thumb.pages, c.pages);
  }
  // Frames are shrunk one by one, not as a strip.
  Decoded large = ThumbOf("/pictures/spinner.gif", "small");
  EXPECT_EQ(large.width, 200);
  EXPECT_EQ(large.height, 200);
}

TEST(ThumbnailTest, AnimatedFramesAreShrunkEachToTheSize) {
  // 8 frames of 600x400 made here, each shown for its own time and the
  // whole played 3 times: each frame must fit 256, and keep its time and
  // the count.
  VipsImage* frame = nullptr;
  ASSERT_EQ(vips_black(&frame, 600, 400 * 8, "bands", 3, nullptr), 0);
  VipsImage* copy = nullptr;
  ASSERT_EQ(vips_copy(frame, &copy, nullptr), 0);
  g_object_unref(frame);
  vips_image_set_int(copy, VIPS_META_PAGE_HEIGHT, 400);
  std::vector<int> delays = {20, 40, 60, 80, 100, 120, 140, 2000};
  vips_image_set_array_int(copy, "delay", delays.data(),
                           static_cast<int>(delays.size()));
  vips_image_set_int(copy, "loop", 3);
  void* buffer = nullptr;
  size_t length = 0;
  ASSERT_EQ(vips_image_write_to_buffer(copy, ".gif", &buffer, &length, nullptr),
            0);
  g_object_unref(copy);
  WriteFile("/made/wide.gif",
            std::string(static_cast<const char*>(buffer), length));
  g_free(buffer);
  Decoded thumb = ThumbOf("/made/wide.gif", "small");
  EXPECT_EQ(thumb.pages, 8);
  EXPECT_EQ(thumb.width, 256);
  EXPECT_EQ(thumb.height, 171);
  EXPECT_EQ(thumb.delays, delays);
  EXPECT_EQ(thumb.loop, 3);
}

TEST(ThumbnailTest, TheCoverBesideAnAlbumTrack) {
  // What the cover API sends: the path and the size, nothing else.
  Json::Value params;
  params["path"] = "/music/Night Drive/cover.jpg";
  params["size"] = "small";
  QELD::APIResponse response;
  ASSERT_EQ(Call("QELD.Harbex.Thumb", "get", params, &response), 0);
  EXPECT_EQ(response.GetBody()->filename, "cover.jpg");
  std::string bytes;
  ASSERT_TRUE(BodyBytes(response.GetBody(), &bytes));
  Decoded thumb = Decode(bytes);
  EXPECT_EQ(thumb.width, 256);
  EXPECT_EQ(thumb.height, 256);
}

uint32_t Crc(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xedb88320u & -(crc & 1));
  }
  return ~crc;
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
          static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Le16(unsigned v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

std::string PngChunk(const std::string& type, const std::string& data) {
  return Be32(static_cast<uint32_t>(data.size())) + type + data +
         Be32(Crc(type + data));
}

// A PNG whose header claims `width` x `height`; its pixels never follow.
std::string PngClaiming(uint32_t width, uint32_t height) {
  std::string ihdr =
      Be32(width) + Be32(height) + std::string("\x08\x02\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) +
         PngChunk("IDAT", std::string("\x78\x9c\x03\0\0\0\0\x01", 8)) +
         PngChunk("IEND", "");
}

// A GIF of one frame claiming `width` x `height`.
std::string GifClaiming(unsigned width, unsigned height) {
  return "GIF89a" + Le16(width) + Le16(height) + std::string("\0\0\0", 3) +
         "," + Le16(0) + Le16(0) + Le16(width) + Le16(height) +
         std::string("\0\x02\x02\x44\x01\0;", 7);
}

TEST(ThumbnailTest, RefusedPictures) {
  WriteFile("/bombs/huge.png", PngClaiming(20000, 20000));
  WriteFile("/bombs/huge.gif", GifClaiming(12000, 9000));
  WriteFile("/bombs/truncated.jpg",
            SampleFile("/photos/harbour.jpg").substr(0, 300));
  struct Case {
    std::string path, size;
    int code;
    std::string blamed;
  } cases[] = {
      {"/bombs/huge.png", "small", harbex::kErrorImageTooLarge,
       "/bombs/huge.png"},
      {"/bombs/huge.gif", "small", harbex::kErrorImageTooLarge,
       "/bombs/huge.gif"},
      {"/documents/notes.txt", "small", harbex::kErrorNotAnImage,
       "/documents/notes.txt"},
      {"/music/Night Drive/01 Intro.flac", "small", harbex::kErrorNotAnImage,
       "/music/Night Drive/01 Intro.flac"},
      {"/photos", "small", harbex::kErrorNotAnImage, "/photos"},
      {"/bombs/truncated.jpg", "small", harbex::kErrorNotAnImage,
       "/bombs/truncated.jpg"},
      {"/photos/none.jpg", "small", harbex::kErrorNotFound, "/photos/none.jpg"},
      {"/../outside/secret.txt", "small", harbex::kErrorOutsideRoot,
       "/../outside/secret.txt"},
      {"/traps/abs-link", "small", harbex::kErrorOutsideRoot,
       "/traps/abs-link"},
      {"/traps/loop-a", "small", harbex::kErrorOutsideRoot, "/traps/loop-a"},
      {"/photos/harbour.jpg", "huge", harbex::kErrorBadParameter, ""},
      {"photos/harbour.jpg", "small", harbex::kErrorBadParameter,
       "photos/harbour.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.size);
    QELD::APIResponse response;
    EXPECT_EQ(Thumb(c.path, c.size, &response), c.code);
    EXPECT_EQ(response.GetErrorCode(), c.code);
    EXPECT_EQ(response.GetErrorData()["path"].asString(), c.blamed);
    EXPECT_EQ(response.GetBody(), nullptr);
  }
}

TEST(ThumbnailTest, MalformedParametersAreRefused) {
  Json::Value no_size, animate_text, path_number;
  no_size["path"] = "/photos/harbour.jpg";
  animate_text = no_size;
  animate_text["size"] = "small";
  animate_text["animate"] = "yes";
  path_number["path"] = 3;
  path_number["size"] = "small";
  for (const Json::Value& params : {no_size, animate_text, path_number}) {
    SCOPED_TRACE(params.toStyledString());
    QELD::APIResponse response;
    EXPECT_EQ(Call("QELD.Harbex.Thumb", "get", params, &response),
              harbex::kErrorBadParameter);
    EXPECT_EQ(response.GetBody(), nullptr);
  }
}

// The validators come with the request they belong to: a match is "not
// modified" without a decode, and the next request, without them, gets
// the picture again. A whole answer is handed on as soon as it is made.
TEST(ThumbnailTest, TheRequestsValidatorsHoldForItAlone) {
  Json::Value params;
  params["path"] = "/photos/harbour.jpg";
  params["size"] = "small";
  QELD::APIResponse first;
  ASSERT_EQ(Call("QELD.Harbex.Thumb", "get", params, &first), 0);
  ASSERT_NE(first.GetBody(), nullptr);
  const std::string etag = first.GetBody()->etag;
  ASSERT_FALSE(etag.empty());

  QELD::RequestContext context;
  context.if_none_match = etag;
  int ready = 0;
  context.answer_ready = [&](QELD::APIResponse*) { ++ready; };
  QELD::APIResponse matched;
  ASSERT_EQ(Call("QELD.Harbex.Thumb", "get", params, &matched, context), 0);
  ASSERT_NE(matched.GetBody(), nullptr);
  EXPECT_TRUE(matched.GetBody()->not_modified);
  EXPECT_EQ(ready, 1);

  QELD::APIResponse again;
  ASSERT_EQ(Call("QELD.Harbex.Thumb", "get", params, &again), 0);
  ASSERT_NE(again.GetBody(), nullptr);
  EXPECT_FALSE(again.GetBody()->not_modified);
  std::string bytes;
  EXPECT_TRUE(BodyBytes(again.GetBody(), &bytes));
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(ready, 1);
}

TEST(ThumbnailTest, NoDescriptorOutlivesTheRequest) {
  // The decoder, started on the first thumbnail, keeps its queue open.
  QELD::APIResponse first;
  ASSERT_EQ(Thumb("/photos/harbour.jpg", "small", &first), 0);
  int before = OpenDescriptorCount();
  for (const char* path : {"/photos/harbour.jpg", "/pictures/spinner.gif",
                           "/documents/notes.txt"}) {
    QELD::APIResponse response;
    Thumb(path, "small", &response);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace harbex_test
