#include "thumbnail.h"

#include <vips/vips.h>

#include <mutex>
#include <vector>

#include "harbex.h"
#include "media.h"

namespace harbex {

namespace {

// Drops a GObject reference when it goes out of scope.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* object) : object_(object) {}
  ~Ref() {
    if (object_) g_object_unref(object_);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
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

bool HasPrefix(const char* text, const char* prefix) {
  return text && g_str_has_prefix(text, prefix);
}

// A still picture ready for JPEG: 8-bit, nothing transparent.
bool PrepareForJpeg(Ref<VipsImage>* image) {
  if (vips_image_get_format(image->get()) != VIPS_FORMAT_UCHAR) {
    VipsImage* converted = nullptr;
    if (vips_colourspace(image->get(), &converted, VIPS_INTERPRETATION_sRGB,
                         nullptr) != 0) {
      return false;
    }
    image->Reset(converted);
  }
  if (vips_image_hasalpha(image->get())) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    VipsImage* flat = nullptr;
    int status =
        vips_flatten(image->get(), &flat, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (status != 0) return false;
    image->Reset(flat);
  }
  return true;
}

bool Encode(VipsImage* image, const char* suffix, std::string* data) {
  void* buffer = nullptr;
  size_t length = 0;
  int status;
  if (g_str_equal(suffix, ".jpg")) {
    status = vips_image_write_to_buffer(image, suffix, &buffer, &length, "Q",
                                        80, "strip", TRUE, nullptr);
  } else {
    status = vips_image_write_to_buffer(image, suffix, &buffer, &length,
                                        "strip", TRUE, nullptr);
  }
  if (status != 0) return false;
  data->assign(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return true;
}

std::string Stem(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

bool InitImageLibrary(int threads) {
  static bool started = false;
  static std::once_flag once;
  std::call_once(once, [] {
    started = VIPS_INIT("harbex") == 0;
    if (started) vips_cache_set_max(0);
  });
  if (started) vips_concurrency_set(threads);
  return started;
}

int EdgeForSize(const std::string& size) {
  if (size == "small") return 256;
  if (size == "medium") return 512;
  if (size == "large") return 1024;
  return 0;
}

bool ThumbnailFromDescriptor(int fd, int edge, bool animate,
                             Thumbnail* thumbnail, int* code) {
  // Videos, songs, camera RAW and PDF pages: the media decoder's.
  if (thumbnail_media::Kind kind = thumbnail_media::Sniff(fd);
      kind != thumbnail_media::Kind::kNone) {
    // 1 GiB of estimated decode memory, no time budget: in-process, the
    // request's own limits apply.
    thumbnail_media::Limits limits{kMaxThumbnailPixels, 1LL << 30, 0};
    if (!thumbnail_media::Thumbnail(fd, kind, edge, limits, &thumbnail->data,
                                    code)) {
      return false;
    }
    thumbnail->content_type = "image/jpeg";
    thumbnail->filename = ".jpg";
    return true;
  }
  if (!InitImageLibrary()) {
    *code = kErrorIo;
    return false;
  }
  // Whatever fails below leaves its text in the thread's error buffer; the
  // error code is the answer, the text is not wanted.
  struct ClearErrors {
    ~ClearErrors() { vips_error_clear(); }
  } clear_errors;

  // The source takes a duplicate of the descriptor: the caller keeps its own.
  Ref<VipsSource> source(vips_source_new_from_descriptor(fd));
  if (!source.get()) {
    *code = kErrorIo;
    return false;
  }

  // The header alone first: a bomb is refused before any pixel is decoded.
  bool animated = false;
  const char* suffix = ".jpg";
  {
    Ref<VipsImage> header(vips_image_new_from_source(
        source.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!header.get()) {
      *code = kErrorNotAnImage;
      return false;
    }
    const char* loader = nullptr;
    if (vips_image_get_typeof(header.get(), VIPS_META_LOADER)) {
      vips_image_get_string(header.get(), VIPS_META_LOADER, &loader);
    }
    int pages = vips_image_get_n_pages(header.get());
    bool gif = HasPrefix(loader, "gifload");
    bool webp = HasPrefix(loader, "webpload");
    animated = animate && pages > 1 && (gif || webp);
    if (animated) suffix = gif ? ".gif" : ".webp";
    long long pixels = static_cast<long long>(header.get()->Xsize) *
                       header.get()->Ysize * (animated ? pages : 1);
    if (pixels > kMaxThumbnailPixels) {
      *code = kErrorImageTooLarge;
      return false;
    }
  }

  Ref<VipsImage> image;
  int status;
  if (animated) {
    status = vips_thumbnail_source(source.get(), image.out(), edge, "height",
                                   edge, "size", VIPS_SIZE_DOWN,
                                   "option_string", "n=-1", nullptr);
  } else {
    status = vips_thumbnail_source(source.get(), image.out(), edge, "height",
                                   edge, "size", VIPS_SIZE_DOWN, nullptr);
  }
  if (status != 0 || (!animated && !PrepareForJpeg(&image))) {
    *code = kErrorNotAnImage;
    return false;
  }
  // Encoding pulls the pixels through: a file broken past its header fails
  // here.
  if (!Encode(image.get(), suffix, &thumbnail->data)) {
    *code = kErrorNotAnImage;
    return false;
  }
  thumbnail->content_type = g_str_equal(suffix, ".gif")    ? "image/gif"
                            : g_str_equal(suffix, ".webp") ? "image/webp"
                                                           : "image/jpeg";
  thumbnail->filename = suffix;
  return true;
}

bool MakeThumbnail(const Share& share, const Json::Value& params,
                   Thumbnail* thumbnail, Failure* failure) {
  *failure = {};
  if (!params.isObject() || !params["path"].isString() ||
      !params["size"].isString() ||
      (params.isMember("animate") && !params["animate"].isBool())) {
    *failure = {kErrorBadParameter, ""};
    return false;
  }
  std::string path = params["path"].asString();
  int edge = EdgeForSize(params["size"].asString());
  std::vector<std::string> components;
  if (edge == 0 || !SplitPlatformPath(path, &components)) {
    *failure = {kErrorBadParameter, edge == 0 ? "" : path};
    return false;
  }
  bool animate = params.get("animate", true).asBool();

  OpenedFile file;
  if (!share.ResolveAndOpen(path, &file, failure)) {
    if (failure->code == kErrorNotAFile) failure->code = kErrorNotAnImage;
    return false;
  }
  if (!S_ISREG(file.st.st_mode)) {
    *failure = {kErrorNotAnImage, path};
    return false;
  }
  int code = 0;
  if (!ThumbnailFromDescriptor(file.fd.get(), edge, animate, thumbnail,
                               &code)) {
    *failure = {code, path};
    return false;
  }
  std::string name = components.empty() ? "thumbnail" : components.back();
  thumbnail->filename = Stem(name) + thumbnail->filename;
  return true;
}

}  // namespace harbex
