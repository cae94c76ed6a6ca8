// The memory a decode is told to need from its header alone.
#include "host/thumbnailer/estimate.h"

#include <gtest/gtest.h>

namespace quarn_thumbnailer {
namespace {

TEST(EstimateTest, CountsThePixelsActuallyDecoded) {
  struct Case {
    const char* what;
    HeaderFacts facts;
    int edge;
    int64_t bytes;
  } cases[] = {
      // 4000x3000 RGB to 256: shrink 15, so the decoder scales by 1/4.
      {"baseline JPEG",
       {"jpegload_source", 4000, 3000, 3, 1, 1, false},
       256,
       1000 * 750 * 3},
      // To 1024 (shrink 3) it decodes at full size.
      {"baseline JPEG, large",
       {"jpegload_source", 4000, 3000, 3, 1, 1, false},
       1024,
       4000 * 3000 * 3},
      {"baseline JPEG, 1/8",
       {"jpegload", 8000, 8000, 3, 1, 1, false},
       256,
       1000 * 1000 * 3},
      // Every coefficient, two bytes each, whatever the size asked.
      {"progressive CMYK JPEG",
       {"jpegload_source", 10000, 10000, 4, 1, 1, true},
       256,
       10000LL * 10000 * 4 * 2},
      {"interlaced 16-bit RGBA PNG",
       {"pngload_source", 10000, 10000, 4, 2, 1, true},
       256,
       10000LL * 10000 * 4 * 2},
      {"plain PNG",
       {"pngload_source", 2000, 1000, 3, 1, 1, false},
       256,
       2000 * 1000 * 3},
      {"every frame of an animation",
       {"gifload_source", 600, 400, 4, 1, 30, false},
       256,
       600 * 400 * 4 * 30},
      // Drawn at the size asked.
      {"PDF page",
       {"pdfload_source", 5120, 2560, 4, 1, 1, false},
       512,
       512 * 256 * 4},
      {"WebP",
       {"webpload_source", 4096, 4096, 3, 1, 1, false},
       1024,
       1024 * 1024 * 3},
      {"HEIF at full size",
       {"heifload_source", 4000, 3000, 3, 1, 1, false},
       256,
       4000 * 3000 * 3},
      {"never enlarged",
       {"svgload_source", 100, 50, 4, 1, 1, false},
       1024,
       100 * 50 * 4},
      {"float TIFF",
       {"tiffload_source", 1000, 1000, 1, 4, 1, false},
       256,
       1000 * 1000 * 4},
      {"no picture at all", {"pngload", 0, 0, 3, 1, 1, false}, 256, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EstimateDecodeBytes(c.facts, c.edge), c.bytes);
  }
}

TEST(EstimateTest, HugeClaimsSaturateInsteadOfWrapping) {
  HeaderFacts facts{"gifload", 10000000, 10000000, 4, 8, 1 << 30, false};
  EXPECT_GT(EstimateDecodeBytes(facts, 256), int64_t{1} << 60);
}

}  // namespace
}  // namespace quarn_thumbnailer
