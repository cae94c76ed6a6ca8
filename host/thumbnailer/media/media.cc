// The entry points: which kind goes where, and starting the libraries.
#include "media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}
// clang-format off
#include <vips/vips.h>
#include <vips/vector.h>  // after vips.h, which it needs
// clang-format on

#include <mutex>

#include "host/base/error_codes.h"
#include "internal.h"

namespace thumbnail_media {

bool Init() {
  static bool started = false;
  static std::once_flag once;
  std::call_once(once, [] {
    // Decode errors come back as codes; the library's own lines would only
    // repeat them on stderr.
    av_log_set_level(AV_LOG_QUIET);
    // The image library loads its optional loaders (PDF, HEIF) here.
    started = VIPS_INIT("thumbnail_media") == 0;
    if (!started) return;
    // One thread, and no operation cache holding pictures between files.
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    // No code generated at run time: the vector compiler would open a
    // temporary file to map as executable at every resize.
    vips_vector_set_enabled(FALSE);
    // One small picture through the whole path, so that what the libraries
    // set up at first use (threads, tables, files they read once) is done.
    VipsImage* black = nullptr;
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_black(&black, 64, 48, "bands", 3, nullptr) == 0 &&
        vips_image_write_to_buffer(black, ".jpg", &buffer, &length, nullptr) ==
            0) {
      std::string jpeg;
      int code = 0;
      ScaleEncoded(buffer, length, 16, 90, {1 << 20, 1 << 24, 0}, &jpeg, &code);
    }
    if (black) g_object_unref(black);
    g_free(buffer);
    vips_error_clear();
    // Walk the demuxer and decoder tables once, so that nothing of them is
    // first touched inside the sandbox.
    void* state = nullptr;
    while (av_demuxer_iterate(&state)) {
    }
    state = nullptr;
    while (av_codec_iterate(&state)) {
    }
  });
  return started;
}

bool Thumbnail(int fd, Kind kind, int edge, const Limits& limits,
               std::string* jpeg, int* code) {
  *code = 0;
  if (!Init()) {
    *code = harbex::kErrorIo;
    return false;
  }
  if (edge <= 0) {
    *code = harbex::kErrorBadParameter;
    return false;
  }
  Deadline deadline(limits.max_millis);
  switch (kind) {
    case Kind::kVideo:
    case Kind::kSong:
      return VideoThumbnail(fd, kind, edge, limits, deadline, jpeg, code);
    case Kind::kCameraRaw:
      return CameraRawThumbnail(fd, edge, limits, deadline, jpeg, code);
    case Kind::kPdf:
      return PdfThumbnail(fd, edge, limits, deadline, jpeg, code);
    case Kind::kNone:
      break;
  }
  *code = harbex::kErrorNotAnImage;
  return false;
}

}  // namespace thumbnail_media
