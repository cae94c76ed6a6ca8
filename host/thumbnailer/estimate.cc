#include "host/thumbnailer/estimate.h"

#include <string.h>

#include <algorithm>

namespace quarn_thumbnailer {
namespace {

bool IsLoader(const HeaderFacts& facts, const char* name) {
  return facts.loader.compare(0, strlen(name), name) == 0;
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// How many times the picture is larger than the box, rounded down.
int64_t Shrink(const HeaderFacts& facts, int edge) {
  if (edge <= 0) return 1;
  int64_t longest = std::max(facts.width, facts.height);
  return std::max<int64_t>(1, longest / edge);
}

}  // namespace

int64_t ShrinkOnLoad(const HeaderFacts& facts, int edge) {
  int64_t shrink = Shrink(facts, edge);
  if (IsLoader(facts, "jpegload")) {
    if (facts.interlaced) return 1;
    // The library leaves at least a factor of two to its own resize and
    // the JPEG decoder scales by 1/2, 1/4 or 1/8 only.
    for (int64_t block : {8, 4, 2}) {
      if (shrink >= 2 * block) return block;
    }
    return 1;
  }
  // Vector pictures are drawn, and WebP decoded, at the size asked.
  if (IsLoader(facts, "pdfload") || IsLoader(facts, "svgload") ||
      IsLoader(facts, "webpload")) {
    return shrink;
  }
  return 1;
}

int64_t EstimateDecodeBytes(const HeaderFacts& facts, int edge) {
  if (facts.width <= 0 || facts.height <= 0 || facts.bands <= 0 ||
      facts.sample_bytes <= 0 || facts.frames <= 0) {
    return 0;
  }
  int64_t shrink = ShrinkOnLoad(facts, edge);
  int64_t pixels = CeilDiv(facts.width, shrink) * CeilDiv(facts.height, shrink);
  int64_t sample = facts.sample_bytes;
  // Coefficients are 16-bit whatever the samples are.
  if (IsLoader(facts, "jpegload") && facts.interlaced) {
    sample = std::max<int64_t>(sample, 2);
  }
  // Past 2^63 the picture is refused anyway; saturate rather than wrap.
  const int64_t kMax = INT64_MAX / 4;
  int64_t bytes = pixels;
  for (int64_t factor : {static_cast<int64_t>(facts.bands), sample,
                         static_cast<int64_t>(facts.frames)}) {
    if (bytes > kMax / factor) return kMax;
    bytes *= factor;
  }
  return bytes;
}

}  // namespace quarn_thumbnailer
