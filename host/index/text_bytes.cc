// The parts of text.h that need no Unicode tables (and so no ICU): the
// searching side links these without the folding.
#include <unicode/utf8.h>  // U8_NEXT, a macro only

#include <string>
#include <unordered_map>

#include "common/quarn_common.h"
#include "host/index/text.h"

namespace quarn_index {

size_t CodePoints(const std::string& utf8) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts once.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::string DisplayName(const std::string& bytes, bool* valid) {
  *valid = true;
  std::string out;
  out.reserve(bytes.size());
  int32_t length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    int32_t at = i;
    UChar32 c;
    // Moves i past what it read even when c comes back negative, so the loop ends on malformed
    // input too.
    U8_NEXT(bytes.data(), i, length, c);
    if (c < 0) {
      *valid = false;
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, static_cast<size_t>(at), static_cast<size_t>(i - at));
    }
  }
  return out;
}

const char* CategoryName(int category) {
  static const char* const kNames[kOtherFiles + 1] = {
      "document", "audio", "video", "image", "other"};
  // Null for kNoCategory and anything else outside the table.
  return category >= 0 && category <= kOtherFiles ? kNames[category] : nullptr;
}

int CategoryByName(const std::string& name) {
  for (int i = 0; i <= kOtherFiles; ++i) {
    if (name == CategoryName(i)) return i;
  }
  return kNoCategory;
}

namespace {

// The host's additions to the package's lists (which stay as they are):
// kinds the page shows as a picture, or plays as a video or a sound, that
// the lists leave out. A change here is a change of kCategoriesVersion.
constexpr struct {
  const char* extension;
  int category;
} kAddedExtensions[] = {
    {"heic", kImage}, {"heif", kImage}, {"hif", kImage},  {"avif", kImage},
    {"webp", kImage}, {"jxl", kImage},  {"svg", kImage},  {"cr3", kImage},
    {"nrw", kImage},  {"rwl", kImage},  {"srw", kImage},  {"iiq", kImage},
    {"webm", kVideo}, {"ogv", kVideo},  {"opus", kAudio}, {"oga", kAudio},
};

}  // namespace

int CategoryOf(const std::string& name) {
  // Built once from the package's own expressions ("ext OR ext OR ...")
  // and the additions.
  static const std::unordered_map<std::string, int> by_extension = [] {
    std::unordered_map<std::string, int> map;
    for (const auto& added : kAddedExtensions) {
      map.emplace(added.extension, added.category);
    }
    for (int i = 0; i < kCategories; ++i) {
      const std::string& list = qeldquarn::gFileTypeQuery.at(CategoryName(i));
      size_t start = 0;
      while (start <= list.size()) {
        size_t end = list.find(" OR ", start);
        if (end == std::string::npos) end = list.size();
        map.emplace(list.substr(start, end - start), i);
        start = end + 4;
      }
    }
    return map;
  }();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 >= name.size()) {
    return kNoCategory;
  }
  std::string extension = name.substr(dot + 1);
  if (extension.size() > 8) return kNoCategory;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = by_extension.find(extension);
  return it == by_extension.end() ? kNoCategory : it->second;
}

}  // namespace quarn_index
