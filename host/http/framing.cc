/*
 * Runs a request header through a small state machine, byte by byte, and keeps the first reason
 * its framing is ambiguous. While a name is read, Match follows it against both framing headers at
 * once; the colon is where the result is counted and judged. Neither a refusal nor the final state
 * is ever left, so each header needs a fresh FramingWatch.
 */
#include "host/http/framing.h"

#include <ctype.h>

namespace quarn_http {
namespace {

constexpr char kLength[] = "content-length";
constexpr char kEncoding[] = "transfer-encoding";
constexpr int kLengthSize = sizeof(kLength) - 1;
constexpr int kEncodingSize = sizeof(kEncoding) - 1;

// Indexed by refused_, so the order must agree with the numbers Feed assigns.
constexpr const char* kReasons[] = {nullptr, "duplicate", "folded",
                                    "space before colon", "both"};

// One more byte of a name against `name`: how far it matches now.
int8_t Match(int8_t at, const char* name, int size, char c) {
  // A mismatch is permanent, and so is overrunning: "content-lengthx" reaches 14, then drops to
  // -1.
  if (at < 0 || at >= size) return -1;
  return tolower(static_cast<unsigned char>(c)) == name[at] ? at + 1 : -1;
}

}  // namespace

const char* FramingWatch::refused() const { return kReasons[refused_]; }

bool FramingWatch::Feed(char c) {
  if (refused_ != 0) return false;
  switch (state_) {
    case kDone:
      return true;
    case kRequestLine:
      if (c == '\n') state_ = kLineStart;
      return true;
    case kValue:
      if (c == '\n') state_ = kLineStart;
      return true;
    case kLineStart:
      if (c == '\r') return true;
      if (c == '\n') {
        state_ = kDone;  // the blank line: the header is whole
        return true;
      }
      if (c == ' ' || c == '\t') {
        refused_ = 2;
        return false;
      }
      // This byte already belongs to the name, so it goes on to the matching below.
      state_ = kName;
      space_in_name_ = false;
      length_at_ = 0;
      encoding_at_ = 0;
      break;
    case kName:
      break;
  }
  // In a field's name.
  if (c == '\n') {  // a line with no colon: the library's to refuse
    state_ = kLineStart;
    return true;
  }
  if (c == ':') {
    state_ = kValue;
    const bool length = length_at_ == kLengthSize;
    const bool encoding = encoding_at_ == kEncodingSize;
    if (space_in_name_) {
      refused_ = 3;
      return false;
    }
    // Values are not compared: two identical Content-Length fields are refused too.
    if (length && ++lengths_ > 1) refused_ = 1;
    if (encoding && ++encodings_ > 1) refused_ = 1;
    if (refused_ == 0 && lengths_ != 0 && encodings_ != 0) refused_ = 4;
    return refused_ == 0;
  }
  if (c == ' ' || c == '\t') {
    space_in_name_ = true;
    return true;
  }
  length_at_ = Match(length_at_, kLength, kLengthSize, c);
  encoding_at_ = Match(encoding_at_, kEncoding, kEncodingSize, c);
  return true;
}

}  // namespace quarn_http
