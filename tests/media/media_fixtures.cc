/*
 * Makes and reads the pictures and documents that media tests work on. Test data comes from files
 * under MEDIA_TEST_DATA, while JPEGs and PDFs of plain colours are built in memory and can be
 * handed on as descriptors through InMemory. Decode turns an encoded result back into RGB bytes,
 * and At samples those by relative position, so a test can check colours without knowing the
 * output size. The libvips calls need the library to be initialised beforehand.
 */
#include "media_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testing/hostile_pictures.h"

namespace media_test {

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd OpenData(const std::string& name) {
  return Fd(open((std::string(MEDIA_TEST_DATA) + "/" + name).c_str(),
                 O_RDONLY | O_CLOEXEC));
}

std::string ReadData(const std::string& name) {
  // A file that cannot be opened yields an empty string, not a test failure.
  std::ifstream in(std::string(MEDIA_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

Fd InMemory(const std::string& bytes) {
  int fd = memfd_create("media-test", MFD_CLOEXEC);
  if (fd < 0) return Fd();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += n;
  }
  // The writes left the offset at the end, so without this a reader of the descriptor would see no
  // bytes.
  lseek(fd, 0, SEEK_SET);
  return Fd(fd);
}

std::string MakeJpeg(int width, int height, Rgb paper, Rgb band) {
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    // The band covers the top tenth, rounded down: rows 0 to 9 at height 100, and none below
    // height 10.
    Rgb c = y < height / 10 ? band : paper;
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  // libvips does not copy these pixels, so rgb has to outlive image.
  VipsImage* image = vips_image_new_from_memory(rgb.data(), rgb.size(), width,
                                                height, 3, VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(image, ".jpg", &buffer, &length, "Q", 70,
                                       nullptr),
            0);
  g_object_unref(image);
  std::string jpeg(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return jpeg;
}

std::string MakePdf(const std::vector<Page>& pages) {
  // Objects: 1 catalogue, 2 page tree, then a page and its content for each.
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) {
    // Page i is object 3 + 2i and its content 4 + 2i: the first page has 3 and 4, the second 5 and
    // 6. The pushes below must keep that order.
    kids += std::to_string(3 + 2 * i) + " 0 R ";
  }
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                    std::to_string(pages.size()) + " >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    const Page& page = pages[i];
    char content[128];
    // PDF colours run from 0 to 1, so 255 becomes 1.000 and 51 becomes 0.200. The rectangle fills
    // the whole MediaBox.
    snprintf(content, sizeof content, "%.3f %.3f %.3f rg 0 0 %d %d re f",
             page.fill.r / 255.0, page.fill.g / 255.0, page.fill.b / 255.0,
             page.width, page.height);
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                      std::to_string(page.width) + " " +
                      std::to_string(page.height) + "] /Contents " +
                      std::to_string(4 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(strlen(content)) +
                      " >>\nstream\n" + content + "\nendstream");
  }
  return qeld_testing::Pdf(objects);
}

Rgb Picture::At(double x, double y) const {
  // x and y are fractions of the size: 0.5 of 200 columns is column 100. The min keeps 1.0 on the
  // last column, 199.
  int px = std::min(width - 1, static_cast<int>(x * width));
  int py = std::min(height - 1, static_cast<int>(y * height));
  size_t at = (static_cast<size_t>(py) * width + px) * 3;
  // Without pixels the answer is -1 throughout, which equals no real colour.
  if (at + 2 >= pixels.size()) return {-1, -1, -1};
  return {pixels[at], pixels[at + 1], pixels[at + 2]};
}

Picture Decode(const std::string& bytes) {
  Picture out;
  VipsImage* image =
      vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!image) {
    ADD_FAILURE() << "not a picture: " << vips_error_buffer();
    vips_error_clear();
    return out;
  }
  const char* loader = "";
  vips_image_get_string(image, VIPS_META_LOADER, &loader);
  // Copied now, because the string belongs to image and goes with it. Without a loader field the
  // name stays empty.
  out.loader = loader;
  out.width = image->Xsize;
  out.height = image->Ysize;
  VipsImage* rgb = nullptr;
  if (vips_colourspace(image, &rgb, VIPS_INTERPRETATION_sRGB, nullptr) == 0) {
    size_t size = 0;
    void* memory = vips_image_write_to_memory(rgb, &size);
    // Any other band count, such as 4 with alpha, leaves pixels empty, while loader, width and
    // height stay filled in.
    if (memory && rgb->Bands == 3) {
      const unsigned char* p = static_cast<const unsigned char*>(memory);
      out.pixels.assign(p, p + size);
    }
    g_free(memory);
    g_object_unref(rgb);
  }
  g_object_unref(image);
  return out;
}

}  // namespace media_test
