#include "host/index/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace quarn_index {
namespace {

const icu::Normalizer2* Nfkd() {
  static const icu::Normalizer2* nfkd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return nfkd;
}

bool IsMark(UChar32 c) {
  int8_t type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// Decomposes and drops the marks.
icu::UnicodeString Strip(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString decomposed = Nfkd()->normalize(text, status);
  if (U_FAILURE(status)) decomposed = text;
  icu::UnicodeString out;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (c >= 1 && c <= 3) c = ' ';
    if (!IsMark(c)) out.append(c);
  }
  return out;
}

}  // namespace

std::string Fold(const std::string& bytes) {
  // Most names are ASCII: lower case is all folding does to them.
  bool ascii = true;
  for (unsigned char c : bytes) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out = bytes;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c >= 1 && c <= 3) c = ' ';
    }
    return out;
  }
  // Folding can make new marks and compositions ("ǰ" folds to j and a
  // caron), so decompose and strip on both sides of it.
  icu::UnicodeString text = Strip(icu::UnicodeString::fromUTF8(bytes));
  text.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  Strip(text).toUTF8String(out);
  return out;
}

std::vector<size_t> WordStarts(const std::string& folded) {
  std::vector<size_t> starts;
  bool previous_alnum = false;
  int32_t length = static_cast<int32_t>(folded.size());
  for (int32_t i = 0; i < length;) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(folded.data(), i, length, c);
    bool alnum = c >= 0 && u_isalnum(c);
    if (at == 0 || (alnum && !previous_alnum)) {
      starts.push_back(static_cast<size_t>(at));
    }
    previous_alnum = alnum;
  }
  return starts;
}

}  // namespace quarn_index
