// The size and page count of an encoded picture, read back through the
// image library, for checking the thumbnails the tests are given.
#ifndef QELD_TESTING_PICTURE_SHAPE_H_
#define QELD_TESTING_PICTURE_SHAPE_H_

#include <vips/vips.h>

#include <string>

namespace qeld_testing {

struct Shape {
  int width = 0, height = 0, pages = 0;
};

// One page's width and height and the picture's page count; all zero when
// the bytes are not a picture. `all_pages` loads every page, as an
// animation is read.
inline Shape ShapeOf(const std::string& bytes, bool all_pages = false) {
  Shape shape;
  VipsImage* image = vips_image_new_from_buffer(
      bytes.data(), bytes.size(), all_pages ? "n=-1" : "", nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return shape;
  }
  shape.width = vips_image_get_width(image);
  shape.height = vips_image_get_page_height(image);
  shape.pages = vips_image_get_n_pages(image);
  g_object_unref(image);
  return shape;
}

}  // namespace qeld_testing

#endif  // QELD_TESTING_PICTURE_SHAPE_H_
