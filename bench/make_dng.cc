// Writes a made-up camera RAW (DNG) around a JPEG preview, for the media
// rows of bench/run.sh: no camera's own file can be shipped or fetched.
//
//   make_dng PREVIEW.jpg WIDTH HEIGHT RAW_WIDTH RAW_HEIGHT > out.dng
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "dng_writer.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: make_dng PREVIEW.jpg WIDTH HEIGHT RAW_WIDTH "
                 "RAW_HEIGHT > out.dng\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream preview;
  preview << in.rdbuf();
  thumbnail_media_testing::DngParts parts;
  parts.preview_jpeg = preview.str();
  parts.preview_width = atoi(argv[2]);
  parts.preview_height = atoi(argv[3]);
  parts.raw_width = atoi(argv[4]);
  parts.raw_height = atoi(argv[5]);
  if (!in || parts.preview_jpeg.empty()) {
    std::cerr << "make_dng: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::cout << thumbnail_media_testing::MakeDng(parts);
  return std::cout ? 0 : 1;
}
