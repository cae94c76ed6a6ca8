// Scaling and encoding through the image library, as the rest of the
// thumbnails are made: fitted with size "down", then JPEG as vips_image.h
// makes it.
#include <vips/vips.h>

#include "host/base/error_codes.h"
#include "internal.h"
#include "vips_image.h"

namespace thumbnail_media {

namespace {

// The image is small by now: it is made in memory first, since a turn reads
// it out of order and the loaders deliver it in order only.
bool Turn(ImageRef* image, int degrees) {
  VipsAngle angle;
  switch (degrees) {
    case 90:
      angle = VIPS_ANGLE_D90;
      break;
    case 180:
      angle = VIPS_ANGLE_D180;
      break;
    case 270:
      angle = VIPS_ANGLE_D270;
      break;
    default:
      return true;
  }
  VipsImage* whole = vips_image_copy_memory(image->get());
  if (!whole) return false;
  image->Reset(whole);
  VipsImage* turned = nullptr;
  if (vips_rot(image->get(), &turned, angle, nullptr) != 0) return false;
  image->Reset(turned);
  return true;
}

// Encoding pulls the pixels through: a picture broken past its header
// fails here.
bool Finish(ImageRef* image, int degrees, std::string* jpeg, int* code) {
  if (!Turn(image, degrees) || !PrepareForJpeg(image) ||
      !WriteJpeg(image->get(), jpeg)) {
    vips_error_clear();
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  return true;
}

}  // namespace

Deadline::Deadline(long long max_millis)
    : set_(max_millis > 0),
      end_(std::chrono::steady_clock::now() +
           std::chrono::milliseconds(max_millis > 0 ? max_millis : 0)) {}

bool Deadline::Passed() const {
  return set_ && std::chrono::steady_clock::now() >= end_;
}

bool ScaleEncoded(const void* data, size_t size, int edge, int degrees,
                  const Limits& limits, std::string* jpeg, int* code) {
  {
    ImageRef header(vips_image_new_from_buffer(
        data, size, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!header.get()) {
      vips_error_clear();
      *code = harbex::kErrorNotAnImage;
      return false;
    }
    long long pixels =
        static_cast<long long>(header.get()->Xsize) * header.get()->Ysize;
    if (pixels > limits.max_pixels) {
      *code = harbex::kErrorImageTooLarge;
      return false;
    }
    // The encoded bytes, and at worst the whole picture decoded at once
    // (a progressive JPEG, a PNG without shrink-on-load).
    long long bytes = static_cast<long long>(size) +
                      pixels * header.get()->Bands *
                          vips_format_sizeof(header.get()->BandFmt);
    if (bytes > limits.max_bytes) {
      *code = harbex::kErrorDecodeMemory;
      return false;
    }
  }
  ImageRef image;
  int status;
  if (degrees == kFollowTags) {
    status =
        vips_thumbnail_buffer(const_cast<void*>(data), size, image.out(), edge,
                              "height", edge, "size", VIPS_SIZE_DOWN, nullptr);
  } else {
    status = vips_thumbnail_buffer(const_cast<void*>(data), size, image.out(),
                                   edge, "height", edge, "size", VIPS_SIZE_DOWN,
                                   "no_rotate", TRUE, nullptr);
  }
  if (status != 0) {
    vips_error_clear();
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  return Finish(&image, degrees == kFollowTags ? 0 : degrees, jpeg, code);
}

bool ScaleImage(VipsImage* image, int edge, int degrees, std::string* jpeg,
                int* code) {
  ImageRef in(image);
  ImageRef out;
  if (vips_thumbnail_image(in.get(), out.out(), edge, "height", edge, "size",
                           VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr) != 0) {
    vips_error_clear();
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  return Finish(&out, degrees, jpeg, code);
}

bool EncodeRgb(const uint8_t* rgb, int width, int height, int degrees,
               std::string* jpeg, int* code) {
  // The rows are the caller's; the image only borrows them until encoded.
  ImageRef image(
      vips_image_new_from_memory(rgb, static_cast<size_t>(width) * height * 3,
                                 width, height, 3, VIPS_FORMAT_UCHAR));
  if (!image.get()) {
    vips_error_clear();
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  image.get()->Type = VIPS_INTERPRETATION_sRGB;
  return Finish(&image, degrees, jpeg, code);
}

}  // namespace thumbnail_media
