#include "host/cache/options.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace quarn_cache {
namespace {

constexpr char kSubdir[] = "/webapi-host/thumbnails";

}  // namespace

std::string DefaultCacheDir() {
  if (geteuid() == 0) return std::string("/var/cache") + kSubdir;
  // The XDG base directory rules: a relative value is to be ignored.
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg + std::string(kSubdir);
  const char* home = getenv("HOME");
  std::string base;
  if (home != nullptr && home[0] == '/') {
    base = home;
  } else if (struct passwd* pw = getpwuid(geteuid());
             pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    base = pw->pw_dir;
  } else {
    return "";
  }
  return base + "/.cache" + kSubdir;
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

}  // namespace quarn_cache
