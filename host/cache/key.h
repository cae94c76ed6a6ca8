// What identifies one cached thumbnail, and the HTTP validators made from it.
//
// The key comes from fstat of the descriptor the worker opened beneath the
// root as the login user, so every hit follows the kernel's own permission
// check for that user. Any change to the source (a rewrite, a touch, a
// chmod, a rename over it) changes a field, so a stale entry is never found
// again and ages out.
#ifndef QUARN_HOST_CACHE_KEY_H_
#define QUARN_HOST_CACHE_KEY_H_

#include <stdint.h>
#include <sys/stat.h>

#include <string>

namespace quarn_cache {

// Raised whenever the decoder's output for the same source changes (a new
// encoder setting, a new format), so old entries stop matching.
constexpr uint32_t kFormatVersion = 1;

struct Key {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint32_t edge = 0;
  bool animate = false;
  uint32_t version = kFormatVersion;

  bool operator==(const Key& other) const;
  bool operator!=(const Key& other) const { return !(*this == other); }
};

// The key of a thumbnail `edge` pixels wide of the file that `st` describes.
Key KeyFromStat(const struct stat& st, uint32_t edge, bool animate);

// The key as text: lowercase hex fields joined by '-', only [0-9a-z-], at
// most kMaxKeyText characters. It names the entry's file in the store, so
// it can never hold a '/' or a '.'.
std::string KeyText(const Key& key);
constexpr size_t kMaxKeyText = 128;
// Reads KeyText back; false for any text KeyText would not have written.
bool ParseKeyText(const std::string& text, Key* key);

// The ETag of the thumbnail for `key`, known before anything is decoded:
// quoted, strong (the bytes depend only on the key), and a digest of the
// key so that a client learns no inode or device number from it.
std::string ETagForKey(const Key& key);
// The source file's stamp: a digest of its device, inode, size and
// modification time, unquoted hex (no inode or device number can be read
// from it). The listing gives it for each file, the page puts it in a
// thumbnail's address, and an address whose stamp is the file's own is
// cached by the browser for good (kCacheControlStamped).
std::string SourceStamp(const struct stat& st);
// The source's modification time as an HTTP date, for Last-Modified (the
// C locale's day and month names).
std::string LastModifiedForKey(const Key& key);
// What a thumbnail answer carries: the browser keeps it for this user only
// and asks again each time, which the ETag makes a cheap 304.
constexpr char kCacheControl[] = "private, no-cache";
// What a thumbnail answer whose address carries its source's current stamp
// carries: the address changes with the file, so the browser need not ask
// again; a day bounds how long it keeps one after a permission is taken.
constexpr char kCacheControlStamped[] = "private, max-age=86400, immutable";

}  // namespace quarn_cache

#endif  // QUARN_HOST_CACHE_KEY_H_
