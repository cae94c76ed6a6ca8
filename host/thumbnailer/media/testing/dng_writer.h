// Writes a small DNG the way cameras lay one out: the first directory holds
// a JPEG preview, a sub-directory the sensor's raw mosaic. For tests and
// benchmarks, which cannot ship a camera's own file.
#ifndef QUARN_HOST_THUMBNAILER_MEDIA_TESTING_DNG_WRITER_H_
#define QUARN_HOST_THUMBNAILER_MEDIA_TESTING_DNG_WRITER_H_

#include <string>

namespace thumbnail_media_testing {

struct DngParts {
  std::string preview_jpeg;  // the encoded preview
  int preview_width = 0;
  int preview_height = 0;
  int raw_width = 64;  // 16-bit samples, all dark
  int raw_height = 64;
  int orientation = 1;    // EXIF orientation: 1, 3, 6 or 8
  std::string date_time;  // "YYYY:MM:DD HH:MM:SS", or none
};

std::string MakeDng(const DngParts& parts);

}  // namespace thumbnail_media_testing

#endif  // QUARN_HOST_THUMBNAILER_MEDIA_TESTING_DNG_WRITER_H_
