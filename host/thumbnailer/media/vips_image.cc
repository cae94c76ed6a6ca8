/*
 * Turns a picture into JPEG bytes in two steps: PrepareForJpeg replaces the caller's image with a
 * converted or flattened one where needed, and WriteJpeg encodes the result.
 */
#include "vips_image.h"

namespace thumbnail_media {

bool PrepareForJpeg(ImageRef* image) {
  VipsInterpretation interpretation =
      vips_image_guess_interpretation(image->get());
  if (vips_image_get_format(image->get()) != VIPS_FORMAT_UCHAR ||
      (interpretation != VIPS_INTERPRETATION_sRGB &&
       interpretation != VIPS_INTERPRETATION_B_W)) {
    VipsImage* converted = nullptr;
    if (vips_colourspace(image->get(), &converted, VIPS_INTERPRETATION_sRGB,
                         nullptr) != 0) {
      return false;
    }
    image->Reset(converted);
  }
  if (vips_image_hasalpha(image->get())) {
    // One value serves grey and RGB bands alike; 255 means white because the picture is 8-bit by
    // this point.
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    VipsImage* flat = nullptr;
    int status =
        vips_flatten(image->get(), &flat, "background", white, nullptr);
    // Dropped before the status check, so a failed flatten does not leak it.
    vips_area_unref(VIPS_AREA(white));
    if (status != 0) return false;
    image->Reset(flat);
  }
  return true;
}

bool WriteJpeg(VipsImage* image, std::string* jpeg) {
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_image_write_to_buffer(image, ".jpg", &buffer, &length, "Q", 80,
                                 "strip", TRUE, nullptr) != 0) {
    return false;
  }
  jpeg->assign(static_cast<const char*>(buffer), length);
  // The library allocated this buffer for the caller to free; the string has its own copy.
  g_free(buffer);
  return true;
}

}  // namespace thumbnail_media
