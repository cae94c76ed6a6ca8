// Thumbnails of what the image library does not read by itself: a frame of
// a video, the cover inside a song, the preview inside a camera RAW, and the
// first page of a PDF drawn at the size asked. Everything is read from a
// descriptor that is already open (pread only, the offset is left alone),
// so the code runs in a decoder that may no longer open paths.
#ifndef QUARN_HOST_THUMBNAILER_MEDIA_MEDIA_H_
#define QUARN_HOST_THUMBNAILER_MEDIA_MEDIA_H_

#include <string>

namespace thumbnail_media {

// What the file is, told from its first bytes (never from its name).
// kNone: leave it to the image library.
enum class Kind { kNone, kVideo, kSong, kCameraRaw, kPdf };

Kind Sniff(int fd);

// What one thumbnail may cost; a file above them is refused before its
// pixels are decoded.
struct Limits {
  long long max_pixels;  // width * height of what is decoded (error 1006)
  long long max_bytes;   // memory the decode is estimated to need (1012)
  long long max_millis;  // wall-clock time; 0 for none (1013)
};

// An encoded still (JPEG) that fits `edge` x `edge`, never enlarged (a PDF
// page, having no pixels of its own, is drawn to fit). False with `*code` a
// harbex ErrorCode: 1005 when there is nothing to show (a song without a
// cover, a broken file), 1006, 1012 (kErrorDecodeMemory) or 1013
// (kErrorDecodeTime) as above.
bool Thumbnail(int fd, Kind kind, int edge, const Limits& limits,
               std::string* jpeg, int* code);

// Starts the libraries once per process, before any sandbox: nothing is
// loaded or looked up lazily at decode time after it. Sets the image
// library for the whole process: one thread, no cache, no run-time code
// generation. False when one of them cannot start.
bool Init();

}  // namespace thumbnail_media

#endif  // QUARN_HOST_THUMBNAILER_MEDIA_MEDIA_H_
