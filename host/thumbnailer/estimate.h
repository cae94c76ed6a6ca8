// How much memory a decode will need, told from the picture's header before
// any pixel is decoded, so that a small file claiming a huge picture is
// refused instead of taking the decoder's memory.
#ifndef QUARN_HOST_THUMBNAILER_ESTIMATE_H_
#define QUARN_HOST_THUMBNAILER_ESTIMATE_H_

#include <stdint.h>

#include <string>

namespace quarn_thumbnailer {

// What the header says.
struct HeaderFacts {
  std::string loader;  // the image library's loader, e.g. "jpegload_source"
  int64_t width = 0;
  int64_t height = 0;  // of one frame
  int bands = 0;
  int sample_bytes = 0;     // bytes of one band of one pixel
  int frames = 1;           // frames that will be decoded
  bool interlaced = false;  // progressive JPEG, interlaced PNG
};

// The factor the loader itself shrinks by for a picture that must fit
// `edge` x `edge` (1 when it decodes at full size).
int64_t ShrinkOnLoad(const HeaderFacts& facts, int edge);

// Bytes of pixels the decode holds: bands x sample size x the pixels
// decoded, for every frame. Loaders that shrink while they decode count at
// the shrunk size; a progressive JPEG keeps every coefficient (two bytes a
// sample) and an interlaced PNG every pixel at full size, whatever size is
// asked.
int64_t EstimateDecodeBytes(const HeaderFacts& facts, int edge);

}  // namespace quarn_thumbnailer

#endif  // QUARN_HOST_THUMBNAILER_ESTIMATE_H_
