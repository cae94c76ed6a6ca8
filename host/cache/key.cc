#include "host/cache/key.h"

#include <inttypes.h>
#include <nettle/sha2.h>
#include <stdio.h>
#include <time.h>

namespace quarn_cache {
namespace {

int64_t Nanoseconds(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Reads one lowercase hex field without leading zeros ("0" alone for 0)
// up to the next '-' or the end; advances `*pos` past the separator.
bool ReadField(const std::string& text, size_t* pos, bool last,
               uint64_t* value) {
  size_t start = *pos;
  size_t end = text.find('-', start);
  // A '-' must follow each field but the last and none may follow the last, so a ninth field fails
  // here.
  if (last != (end == std::string::npos)) return false;
  if (last) end = text.size();
  size_t length = end - start;
  // One spelling per number: "0a" is refused where "a" is taken, so two different texts never give
  // equal keys. Sixteen digits fill 64 bits, so the shift below loses nothing.
  if (length == 0 || length > 16 || (length > 1 && text[start] == '0')) {
    return false;
  }
  uint64_t v = 0;
  for (size_t i = start; i < end; ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<uint64_t>(digit);
  }
  *value = v;
  *pos = end + 1;
  return true;
}

// The first `bytes` bytes of the SHA-256 of `text`, in lower-case hex.
std::string Sha256Hex(const std::string& text, int bytes) {
  uint8_t digest[SHA256_DIGEST_SIZE];
  struct sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, text.size(),
                reinterpret_cast<const uint8_t*>(text.data()));
  sha256_digest(&context, sizeof(digest), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < bytes; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

bool Key::operator==(const Key& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns &&
         edge == other.edge && animate == other.animate &&
         version == other.version;
}

Key KeyFromStat(const struct stat& st, uint32_t edge, bool animate) {
  Key key;
  key.device = static_cast<uint64_t>(st.st_dev);
  key.inode = static_cast<uint64_t>(st.st_ino);
  key.size = static_cast<uint64_t>(st.st_size);
  key.mtime_ns = Nanoseconds(st.st_mtim);
  // A program can set mtime back after a rewrite, but that itself moves ctime.
  key.ctime_ns = Nanoseconds(st.st_ctim);
  key.edge = edge;
  key.animate = animate;
  return key;
}

std::string KeyText(const Key& key) {
  // Times go as their two's-complement bits: a time before 1970 is rare
  // but must not make a text that cannot be read back.
  char text[kMaxKeyText + 1];
  // The longest text is 104 characters: five fields of 16 digits, two of 8, one of 1 and seven
  // separators. It fits kMaxKeyText, so nothing is cut.
  snprintf(text, sizeof(text),
           "%" PRIx32 "-%" PRIx64 "-%" PRIx64 "-%" PRIx64 "-%" PRIx64
           "-%" PRIx64 "-%" PRIx32 "-%d",
           key.version, key.device, key.inode, key.size,
           static_cast<uint64_t>(key.mtime_ns),
           static_cast<uint64_t>(key.ctime_ns), key.edge, key.animate ? 1 : 0);
  return text;
}

bool ParseKeyText(const std::string& text, Key* key) {
  if (text.size() > kMaxKeyText) return false;
  uint64_t f[8];
  size_t pos = 0;
  for (int i = 0; i < 8; ++i) {
    if (!ReadField(text, &pos, i == 7, &f[i])) return false;
  }
  // Checked before the casts, which would cut hex 100000001 to 1, another key's value.
  if (f[0] > UINT32_MAX || f[6] > UINT32_MAX || f[7] > 1) return false;
  Key parsed;
  parsed.version = static_cast<uint32_t>(f[0]);
  parsed.device = f[1];
  parsed.inode = f[2];
  parsed.size = f[3];
  parsed.mtime_ns = static_cast<int64_t>(f[4]);
  parsed.ctime_ns = static_cast<int64_t>(f[5]);
  parsed.edge = static_cast<uint32_t>(f[6]);
  parsed.animate = f[7] == 1;
  *key = parsed;
  return true;
}

std::string ETagForKey(const Key& key) {
  // 128 bits are plenty to tell versions of one file apart.
  return "\"" + Sha256Hex(KeyText(key), 16) + "\"";
}

std::string SourceStamp(const struct stat& st) {
  Key key = KeyFromStat(st, 0, false);
  return Sha256Hex(
      std::to_string(key.device) + "-" + std::to_string(key.inode) + "-" +
          std::to_string(key.size) + "-" + std::to_string(key.mtime_ns),
      12);
}

std::string LastModifiedForKey(const Key& key) {
  // Floor division: a time just before 1970 belongs to the second before.
  int64_t seconds = key.mtime_ns / 1000000000;
  // Division rounds towards zero: -1 ns gives 0 with remainder -1, so it becomes second -1, or
  // 23:59:59 on 31 December 1969.
  if (key.mtime_ns % 1000000000 < 0) --seconds;
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char text[64];
  if (gmtime_r(&t, &tm) == nullptr ||
      strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0) {
    return "";
  }
  return text;
}

}  // namespace quarn_cache
