// How names are compared in search: one folded form of a name or a query
// word (compatibility decomposition, marks removed, full case folding), so
// that "STRASSE" finds "Straße", "cafe" finds "Café" and a precomposed and
// a decomposed "é" are the same; where words start in it; and the file-type
// category of a name.
#ifndef QUARN_HOST_INDEX_TEXT_H_
#define QUARN_HOST_INDEX_TEXT_H_

#include <stddef.h>

#include <string>
#include <vector>

namespace quarn_index {

// The folded form of `bytes` (a name as the filesystem has it: bytes that
// need not be UTF-8; a bad byte folds as U+FFFD), in UTF-8. The bytes 1-3,
// which the index uses as markers, fold to a blank.
std::string Fold(const std::string& bytes);

// Byte offsets in a folded text where a word starts: 0, and every letter or
// digit after a character that is neither.
std::vector<size_t> WordStarts(const std::string& folded);

// Number of code points of a UTF-8 text.
size_t CodePoints(const std::string& utf8);

// `bytes` as valid UTF-8, each bad byte replaced by U+FFFD; `*valid` tells
// whether there was none.
std::string DisplayName(const std::string& bytes, bool* valid);

// The four categories, in the order their counts are given, then "other":
// asked for and counted only, the files in none of the four (InCategory).
enum Category : int {
  kNoCategory = -1,
  kDocument = 0,
  kAudio = 1,
  kVideo = 2,
  kImage = 3,
  kOtherFiles = 4,
};
constexpr int kCategories = 4;
const char* CategoryName(int category);
// kNoCategory for a word that is not one of the four names nor "other".
int CategoryByName(const std::string& name);
// The category of a file named `name`: the extension after its last dot,
// compared without case, against the package's lists and the host's
// additions to them (HEIF, AVIF, WebP, JPEG XL, more camera RAWs, WebM,
// Opus...).
int CategoryOf(const std::string& name);
// What CategoryOf answers, as a version kept in the index: an index made
// with another has its files' categories made again.
constexpr char kCategoriesVersion[] = "2";

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_TEXT_H_
