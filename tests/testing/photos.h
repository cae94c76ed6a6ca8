// Photos made by the tests and benchmarks with the image library, carrying
// the camera data a camera writes (EXIF, an XMP packet), in the formats
// the image library saves.
#ifndef QUARN_TESTS_TESTING_PHOTOS_H_
#define QUARN_TESTS_TESTING_PHOTOS_H_

#include <string>

namespace qeld_testing {

struct PhotoTags {
  std::string make;
  std::string model;
  std::string lens;
  std::string date_time;  // EXIF's form: "2019:07:14 10:00:00"
  int orientation = 0;    // 0: none
  std::string xmp;        // a whole packet, or none
  int width = 64;
  int height = 48;
};

// A small grey picture with `tags`, saved as `suffix` (".jpg", ".heic",
// ".avif", ".webp", ".png", ".jxl"); "" when the library cannot save it.
std::string PhotoWith(const PhotoTags& tags, const char* suffix = ".jpg");

}  // namespace qeld_testing

#endif  // QUARN_TESTS_TESTING_PHOTOS_H_
