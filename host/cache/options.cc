#include "host/cache/options.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "host/base/parse.h"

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
    case kOptionThumbnailCacheSize: {
      int64_t bytes = 0;
      if (value == nullptr || !quarn::ParseBytes(value, &bytes)) {
        *error = std::string("--thumbnail-cache-size is not a size: ") +
                 (value != nullptr ? value : "");
        return false;
      }
      options->max_bytes = static_cast<uint64_t>(bytes);
      return true;
    }
    case kOptionNoThumbnailCache:
      options->enabled = false;
      return true;
    default:
      return false;
  }
}

}  // namespace quarn_cache
