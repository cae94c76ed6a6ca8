// What every thumbnail made with the image library shares, whether the
// decoder makes it from a picture or the media code from a video frame, a
// cover or a RAW preview: a reference that drops itself, and the one way a
// still picture becomes a JPEG (8-bit sRGB or grey, flattened on white,
// quality 80, metadata stripped).
#ifndef QUARN_HOST_THUMBNAILER_MEDIA_VIPS_IMAGE_H_
#define QUARN_HOST_THUMBNAILER_MEDIA_VIPS_IMAGE_H_

#include <vips/vips.h>

#include <string>

namespace thumbnail_media {

// Drops a GObject reference when it goes out of scope.
template <typename T>
class VipsRef {
 public:
  VipsRef() = default;
  explicit VipsRef(T* object) : object_(object) {}
  ~VipsRef() {
    if (object_) g_object_unref(object_);
  }
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  T* get() const { return object_; }
  T** out() { return &object_; }
  // Replaces the object with one made from it.
  void Reset(T* object) {
    if (object_) g_object_unref(object_);
    object_ = object;
  }

 private:
  T* object_ = nullptr;
};

using ImageRef = VipsRef<VipsImage>;

// Makes `*image` ready for JPEG: 8-bit sRGB, or grey, without transparency
// (flattened on white). Anything else (16-bit, CMYK, Lab, 8-bit pictures of
// other colour spaces) is converted to sRGB first. False when the library
// fails (its error left set).
bool PrepareForJpeg(ImageRef* image);

// The picture as JPEG bytes, quality 80, metadata stripped. Pulls the
// pixels through, so a picture broken past its header fails here.
bool WriteJpeg(VipsImage* image, std::string* jpeg);

}  // namespace thumbnail_media

#endif  // QUARN_HOST_THUMBNAILER_MEDIA_VIPS_IMAGE_H_
