/*
 * Builds a flat grey image in memory, attaches the non-empty tags as libvips metadata, and has the
 * saver chosen by `suffix` encode pixels and metadata into a string. Each image reference and the
 * encoded buffer is released here, so the caller owns only the returned bytes.
 */
#include "testing/photos.h"

#include <vips/vips.h>

namespace qeld_testing {

std::string PhotoWith(const PhotoTags& tags, const char* suffix) {
  if (VIPS_INIT("photos") != 0) return "";
  VipsImage* black = nullptr;
  VipsImage* photo = nullptr;
  // Black pixels are 0, so 1.0 * 0 + 128 makes all three bands 128; "uchar" keeps the result in 8
  // bits instead of float.
  if (vips_black(&black, tags.width, tags.height, "bands", 3, nullptr) != 0 ||
      vips_linear1(black, &photo, 1.0, 128.0, "uchar", TRUE, nullptr) != 0) {
    if (black != nullptr) g_object_unref(black);
    vips_error_clear();
    return "";
  }
  // `photo` holds its own reference to its input.
  g_object_unref(black);
  // The saver writes the EXIF block from these fields.
  const struct {
    const char* field;
    const std::string& value;
  } texts[] = {{"exif-ifd0-Make", tags.make},
               {"exif-ifd0-Model", tags.model},
               {"exif-ifd2-LensModel", tags.lens},
               {"exif-ifd2-DateTimeOriginal", tags.date_time}};
  for (const auto& text : texts) {
    if (!text.value.empty()) {
      vips_image_set_string(photo, text.field, text.value.c_str());
    }
  }
  if (tags.orientation > 0) {
    vips_image_set_int(photo, VIPS_META_ORIENTATION, tags.orientation);
  }
  if (!tags.xmp.empty()) {
    vips_image_set_blob_copy(photo, VIPS_META_XMP_NAME, tags.xmp.data(),
                             tags.xmp.size());
  }
  void* buffer = nullptr;
  size_t length = 0;
  const int status =
      vips_image_write_to_buffer(photo, suffix, &buffer, &length, nullptr);
  g_object_unref(photo);
  if (status != 0) {
    vips_error_clear();
    return "";
  }
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

}  // namespace qeld_testing
