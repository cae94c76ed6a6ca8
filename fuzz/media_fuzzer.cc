// File bytes through the media thumbnails: sniffing the first bytes, then
// whatever the kind's reader makes of the rest (the container and codec
// libraries, the raw library, the PDF loader, and the adapters that feed
// them from a descriptor). Then the same bytes as a file a request names,
// whatever they look like: through the decoder's whole decode, so that
// what no sniffer recognises (nothing at all, one byte, a picture cut
// short) reaches the image library's loaders as it does in a server, and
// through the reading of a picture's camera data (EXIF, XMP, RAW headers).
//
// Input: the whole file. It is served from an anonymous file, as the
// worker would hand over a descriptor. A thumbnail that comes back must be
// a picture that fits the edge; a failure must carry one of the known
// codes; no library may abort; and the media readers must leave the
// descriptor's offset where it was (the image library's own source reads
// through it).
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "host/base/error_codes.h"
#include "host/ipc/decode.h"
#include "host/thumbnailer/decode.h"
#include "internal.h"
#include "media.h"
#include "properties.h"

namespace {

constexpr int kEdge = 64;

bool KnownFailure(int code) {
  return code == harbex::kErrorNotAnImage ||
         code == harbex::kErrorImageTooLarge || code == harbex::kErrorIo ||
         code == harbex::kErrorDecodeMemory || code == harbex::kErrorDecodeTime;
}

void CheckFits(const std::string& picture) {
  VipsImage* image =
      vips_image_new_from_buffer(picture.data(), picture.size(), "", nullptr);
  FUZZ_CHECK(image != nullptr);
  FUZZ_CHECK(image->Xsize <= kEdge &&
             vips_image_get_page_height(image) <= kEdge);
  g_object_unref(image);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(thumbnail_media::Init());
  FUZZ_CHECK(quarn_thumbnailer::InitImageLibrary());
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
    thumbnail_media::Limits limits{4LL << 20, 64LL << 20, 5000};
    std::string jpeg;
    int code = 0;
    if (thumbnail_media::Thumbnail(fd, kind, kEdge, limits, &jpeg, &code)) {
      CheckFits(jpeg);
    } else {
      FUZZ_CHECK(KnownFailure(code));
    }
    vips_error_clear();
  }
  FUZZ_CHECK(lseek(fd, 0, SEEK_CUR) == 3);

  // What the file says of itself comes out bounded, whatever it claims.
  if (kind == thumbnail_media::Kind::kVideo ||
      kind == thumbnail_media::Kind::kSong) {
    thumbnail_media::MediaProperties properties;
    if (thumbnail_media::ReadMediaProperties(fd, {4LL << 20, 64LL << 20, 5000},
                                             &properties)) {
      for (const std::string* text : {&properties.title, &properties.artist,
                                      &properties.album, &properties.genre}) {
        FUZZ_CHECK(text->size() <= thumbnail_media::kMaxPropertyBytes);
        FUZZ_CHECK(thumbnail_media::BoundedText(*text, text->size()) == *text);
      }
      FUZZ_CHECK(properties.duration_seconds <=
                 thumbnail_media::kMaxDurationSeconds);
    }
    FUZZ_CHECK(lseek(fd, 0, SEEK_CUR) == 3);
  } else {
    // A picture's camera data: bounded texts, a canonical date or none.
    thumbnail_media::PictureProperties picture;
    if (thumbnail_media::ReadPictureProperties(
            fd, {4LL << 20, 64LL << 20, 5000}, &picture)) {
      for (const std::string* text :
           {&picture.camera, &picture.lens, &picture.title, &picture.author}) {
        FUZZ_CHECK(text->size() <= thumbnail_media::kMaxPropertyBytes);
        FUZZ_CHECK(thumbnail_media::BoundedText(*text, text->size()) == *text);
      }
      int64_t seconds;
      FUZZ_CHECK(picture.taken.empty() ||
                 quarn_ipc::CivilTimeSeconds(picture.taken, &seconds));
      FUZZ_CHECK(picture.orientation == -1 ||
                 (picture.orientation >= 1 && picture.orientation <= 8));
    }
    vips_error_clear();
    FUZZ_CHECK(lseek(fd, 0, SEEK_CUR) == 3);
  }

  quarn_ipc::DecodeRequest request;
  request.edge = kEdge;
  request.animate = true;
  request.max_bytes = 64LL << 20;
  request.max_ms = 5000;
  quarn_ipc::DecodeReply reply;
  quarn_thumbnailer::Decode(fd, request, -1, &reply);
  if (reply.code == 0) {
    CheckFits(reply.data);
  } else {
    FUZZ_CHECK(KnownFailure(reply.code) && reply.data.empty());
  }
  close(fd);
  return 0;
}
