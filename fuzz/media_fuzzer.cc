// File bytes through the media thumbnails: sniffing the first bytes, then
// whatever the kind's reader makes of the rest (the container and codec
// libraries, the raw library, the PDF loader, and the adapters that feed
// them from a descriptor).
//
// Input: the whole file. It is served from an anonymous file, as the
// worker would hand over a descriptor. A thumbnail that comes back must be
// a JPEG that fits the edge; a failure must carry one of the known codes;
// and the descriptor's offset must be where it was.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "host/base/error_codes.h"
#include "internal.h"
#include "media.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(thumbnail_media::Init());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  thumbnail_media::SniffHead(data, size);

  int fd = memfd_create("media-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
  FUZZ_CHECK(lseek(fd, 3, SEEK_SET) == 3);

  thumbnail_media::Kind kind = thumbnail_media::Sniff(fd);
  if (kind != thumbnail_media::Kind::kNone) {
    constexpr int kEdge = 64;
    thumbnail_media::Limits limits{4LL << 20, 64LL << 20, 5000};
    std::string jpeg;
    int code = 0;
    if (thumbnail_media::Thumbnail(fd, kind, kEdge, limits, &jpeg, &code)) {
      VipsImage* image =
          vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
      FUZZ_CHECK(image != nullptr);
      FUZZ_CHECK(image->Xsize <= kEdge && image->Ysize <= kEdge);
      g_object_unref(image);
    } else {
      FUZZ_CHECK(code == harbex::kErrorNotAnImage ||
                 code == harbex::kErrorImageTooLarge ||
                 code == harbex::kErrorIo ||
                 code == harbex::kErrorDecodeMemory ||
                 code == harbex::kErrorDecodeTime);
    }
    vips_error_clear();
  }
  FUZZ_CHECK(lseek(fd, 0, SEEK_CUR) == 3);
  close(fd);
  return 0;
}
