// What the kinds share inside the library: the time budget, and scaling and
// encoding with the image library so that every thumbnail comes out alike.
#ifndef QUARN_HOST_THUMBNAILER_MEDIA_INTERNAL_H_
#define QUARN_HOST_THUMBNAILER_MEDIA_INTERNAL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "media.h"
#include "properties.h"

typedef struct _VipsImage VipsImage;

namespace thumbnail_media {

// When the time budget runs out; none when max_millis is 0.
class Deadline {
 public:
  explicit Deadline(long long max_millis);
  bool Passed() const;

 private:
  bool set_;
  std::chrono::steady_clock::time_point end_;
};

// Clockwise quarter turns; kFollowTags lets the picture's own EXIF
// orientation decide.
constexpr int kFollowTags = -1;

// Fits an encoded picture (a cover, a preview) into edge x edge and encodes
// it as JPEG, turned by `degrees` (0, 90, 180, 270, or kFollowTags). The
// header is checked against `limits` first.
bool ScaleEncoded(const void* data, size_t size, int edge, int degrees,
                  const Limits& limits, std::string* jpeg, int* code);

// Fits decoded pixels into edge x edge (when larger), turns and encodes
// them. Takes the image's reference.
bool ScaleImage(VipsImage* image, int edge, int degrees, std::string* jpeg,
                int* code);

// Packed 8-bit RGB rows, already at their final size, turned and encoded.
bool EncodeRgb(const uint8_t* rgb, int width, int height, int degrees,
               std::string* jpeg, int* code);

// The first bytes alone: what they say, or kTiff for a TIFF container,
// which may be a camera RAW or a plain TIFF.
enum class Head { kNone, kVideo, kSong, kCameraRaw, kPdf, kTiff };
Head SniffHead(const unsigned char* data, size_t size);

// How many bytes SniffHead wants to see.
constexpr size_t kSniffBytes = 512;

bool IsCameraRaw(int fd);

// A camera RAW's properties from its headers (LibRaw's), and what they
// become: `flip` is LibRaw's (0, 3, 5, 6), `timestamp` its reading of the
// camera's clock (0: none).
bool ReadCameraRawProperties(int fd, PictureProperties* out);
bool CameraRawPropertiesFrom(const char* make, const char* model,
                             const char* lens, int64_t timestamp, int width,
                             int height, int flip, PictureProperties* out);

// A descriptor as FFmpeg's custom input: pread from `position`, so the
// descriptor's own offset is left alone.
struct Source {
  int fd;
  int64_t position;
  int64_t size;
};
int ReadPacket(void* opaque, uint8_t* buffer, int length);
int64_t SeekSource(void* opaque, int64_t offset, int whence);

bool VideoThumbnail(int fd, Kind kind, int edge, const Limits& limits,
                    const Deadline& deadline, std::string* jpeg, int* code);
bool CameraRawThumbnail(int fd, int edge, const Limits& limits,
                        const Deadline& deadline, std::string* jpeg, int* code);
bool PdfThumbnail(int fd, int edge, const Limits& limits,
                  const Deadline& deadline, std::string* jpeg, int* code);

}  // namespace thumbnail_media

#endif  // QUARN_HOST_THUMBNAILER_MEDIA_INTERNAL_H_
