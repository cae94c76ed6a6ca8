// Text from the file system made fit for JSON: names are bytes, and a JSON
// writer fed bytes that are not UTF-8 eats the ones after them.
#ifndef QUARN_HOST_BASE_UTF8_H_
#define QUARN_HOST_BASE_UTF8_H_

#include <stddef.h>

#include <string>
#include <string_view>

namespace quarn {

// The length of the well-formed UTF-8 sequence at the start of `text`
// (shortest form, no surrogates, at most U+10FFFF), or 0.
inline size_t Utf8SequenceAt(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Whether all of `text` is well-formed UTF-8 (as Utf8SequenceAt says).
inline bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = Utf8SequenceAt(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// `text` with U+FFFD in place of each byte that is not part of a
// well-formed sequence, everything else as it was; `*valid` tells whether
// there was none.
inline std::string ValidUtf8(std::string_view text, bool* valid = nullptr) {
  std::string out;
  out.reserve(text.size());
  bool clean = true;
  while (!text.empty()) {
    size_t length = Utf8SequenceAt(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      clean = false;
      length = 1;
    } else {
      out.append(text.data(), length);
    }
    text.remove_prefix(length);
  }
  if (valid != nullptr) *valid = clean;
  return out;
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_UTF8_H_
