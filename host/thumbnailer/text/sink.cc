// The text being gathered, and reading a descriptor without moving it.
#include <errno.h>
#include <unistd.h>

#include "host/base/clock.h"
#include "internal.h"

namespace text_extract {
namespace {

// Newline is absent because Append() turns it into a break before asking here. The no-break space
// and the ideographic space count as blanks.
bool IsSpace(uint32_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' ||
         c == 0xA0 || c == 0x3000;
}

// Decodes one UTF-8 character at `p` (before `end`); its length, or 0 for
// a broken sequence.
size_t DecodeUtf8(const unsigned char* p, const unsigned char* end,
                  uint32_t* c) {
  // Needs at least one byte at `p`. C0, C1 and F5 upwards can never start a valid sequence and
  // fall through to 0.
  unsigned char b = p[0];
  size_t length;
  uint32_t value;
  if (b < 0x80) {
    *c = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    value = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    value = b & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) ||
      (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return 0;
  }
  *c = value;
  return length;
}

}  // namespace

// The time limit runs from construction, not from the first read.
Sink::Sink(const Limits& limits)
    : limits_(limits), deadline_ms_(quarn::NowMs() + limits.max_ms) {}

// Separators are written only in front of later text, so blanks never pile up, lead or trail. A
// break outranks a space: "a \n b" becomes "a\nb".
void Sink::Put(const char* bytes, size_t size) {
  if (full_) return;
  const char* separator = nullptr;
  if (!text_.empty()) {
    if (pending_break_) {
      separator = "\n";
    } else if (pending_space_) {
      separator = " ";
    }
  }
  size_t needed = size + (separator ? 1 : 0);
  // The separator and the character go in together or not at all, and landing exactly on the limit
  // is allowed. Once full, the sink stays full, so a shorter character cannot slip in after a
  // dropped one.
  if (static_cast<int64_t>(text_.size() + needed) > limits_.max_text_bytes) {
    full_ = true;
    truncated_ = true;
    return;
  }
  if (separator) text_ += separator;
  text_.append(bytes, size);
  pending_break_ = pending_space_ = false;
}

void Sink::Append(std::string_view utf8) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const unsigned char* end = p + utf8.size();
  while (p < end && !full_) {
    uint32_t c = 0;
    size_t length = DecodeUtf8(p, end, &c);
    if (length == 0) {
      Put("\xEF\xBF\xBD", 3);  // U+FFFD for a broken byte
      // Only one byte is skipped, so decoding can resume at the next valid character. A lone E2 82
      // gives two replacement marks.
      ++p;
      continue;
    }
    if (c == '\n') {
      Break();
    } else if (IsSpace(c)) {
      Space();
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFEFF) {
      // Control characters and byte-order marks carry no words.
    } else {
      Put(reinterpret_cast<const char*>(p), length);
    }
    p += length;
  }
}

void Sink::AppendPiece(std::string_view utf8) {
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(utf8);
    // The view now points into `joined`, which therefore has to live until Append() returns.
    utf8 = joined;
  }
  // A moved-from string has no guaranteed content, so it is emptied explicitly.
  carry_.clear();
  // A lead byte among the last three whose sequence runs past the end.
  size_t size = utf8.size();
  // If a piece ends in E2 82, the second step back finds E2, which needs 3 bytes but has 2, so
  // both wait for the next piece. Append() would otherwise mark them as broken.
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    unsigned char b = static_cast<unsigned char>(utf8[size - back]);
    if ((b & 0xC0) == 0x80) continue;
    size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (length > back) {
      carry_.assign(utf8.substr(size - back));
      utf8 = utf8.substr(0, size - back);
    }
    break;
  }
  Append(utf8);
}

void Sink::Break() { pending_break_ = true; }

void Sink::Space() { pending_space_ = true; }

// Reading exactly up to the limit is allowed; the first byte past it stops the sink for good.
bool Sink::Read(int64_t bytes) {
  read_ += bytes;
  if (read_ > limits_.max_read_bytes) {
    truncated_ = true;
    spent_ = true;
    return false;
  }
  return true;
}

// Asking can change the state: the first call past the deadline latches the timeout. The clock is
// not read once another reason holds.
bool Sink::stop() {
  if (full_ || spent_ || timed_out_) return true;
  if (quarn::NowMs() >= deadline_ms_) timed_out_ = true;
  return timed_out_;
}

// Moves the text out, so call it once, when gathering is over.
std::string Sink::Take() { return std::move(text_); }

// Repeats short reads until `size` bytes are in, so a smaller count means the end of the file. An
// error returns -1 even if some bytes had arrived.
ssize_t ReadAt(int fd, void* buffer, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, static_cast<char*>(buffer) + done, size - done,
                      offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace text_extract
