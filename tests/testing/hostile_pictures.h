// Pictures that attack a decoder, made as bytes: headers that claim far more
// than the file holds, and documents that take long to draw.
#ifndef QUARN_TESTS_TESTING_HOSTILE_PICTURES_H_
#define QUARN_TESTS_TESTING_HOSTILE_PICTURES_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace qeld_testing {

// A PNG whose header claims `width` x `height` at `bit_depth` bits per
// sample, of `color_type` (2 RGB, 6 RGBA), interlaced or not; its few
// pixel bytes are zeros.
std::string PngClaiming(uint32_t width, uint32_t height, int bit_depth = 8,
                        int color_type = 2, bool interlaced = false);

// A PDF of `objects` (without their "N 0 obj" lines), numbered from 1 in
// order, with a cross-reference table that points at each; object 1 is the
// catalogue. `info`, when not 0, is the number of the document information
// dictionary.
std::string Pdf(const std::vector<std::string>& objects, size_t info = 0);

// A one-page PDF, `width` x `height` points, that fills `squares` tiny
// squares: small to read, slow to draw. With `repeats` above 1 the squares
// are a form the page draws that many times over: the file stays as small,
// the drawing takes `repeats` times as long.
std::string SlowPdf(int squares, int width = 500, int height = 500,
                    int repeats = 1);

// A PDF of `pages` pages of `width` x `height` points, each with a line of
// text.
std::string PdfOfPages(int pages, int width, int height);

}  // namespace qeld_testing

#endif  // QUARN_TESTS_TESTING_HOSTILE_PICTURES_H_
