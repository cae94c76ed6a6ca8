#include "host/cache/options.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace quarn_cache {
namespace {

constexpr char kSubdir[] = "/webapi-host/thumbnails";

}  // namespace

std::string DefaultCacheDir(bool root, const char* xdg_cache_home,
                            const char* home) {
  if (root) return std::string("/var/cache") + kSubdir;
  // The XDG base directory rules: a relative value is to be ignored.
  if (xdg_cache_home != nullptr && xdg_cache_home[0] == '/') {
    return xdg_cache_home + std::string(kSubdir);
  }
  if (home == nullptr || home[0] != '/') return "";
  return home + std::string("/.cache") + kSubdir;
}

std::string DefaultCacheDir() {
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    struct passwd* pw = getpwuid(geteuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  return DefaultCacheDir(geteuid() == 0, getenv("XDG_CACHE_HOME"), home);
}

bool ParseSize(const std::string& text, uint64_t* bytes) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return false;
  std::string suffix = text.substr(digits);
  int shift = 0;
  if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else if (!suffix.empty()) {
    return false;
  }
  if (value == 0 || value > (UINT64_MAX >> shift)) return false;
  *bytes = value << shift;
  return true;
}

const char kCacheUsage[] =
    "  [--thumbnail-cache DIR] [--thumbnail-cache-size BYTES] "
    "[--no-thumbnail-cache]\n";

bool TakeCacheOption(int id, const char* value, Options* options,
                     std::string* error) {
  error->clear();
  switch (id) {
    case kOptionThumbnailCache:
      // The keeper makes the folder and its parents: a relative one would
      // land wherever the keeper happens to run.
      if (value == nullptr || value[0] != '/') {
        *error = std::string("--thumbnail-cache is not an absolute path: ") +
                 (value != nullptr ? value : "");
        return false;
      }
      options->dir = value;
      return true;
    case kOptionThumbnailCacheSize:
      if (value == nullptr || !ParseSize(value, &options->max_bytes)) {
        *error = std::string("--thumbnail-cache-size is not a size: ") +
                 (value != nullptr ? value : "");
        return false;
      }
      return true;
    case kOptionNoThumbnailCache:
      options->enabled = false;
      return true;
    default:
      return false;
  }
}

}  // namespace quarn_cache
