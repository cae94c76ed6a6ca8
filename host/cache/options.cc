/*
 * Picks the folder the thumbnail cache lives in and builds the command-line rows that change its
 * settings. The DefaultCacheDir without arguments gathers the facts from the process, and the one
 * with arguments decides from them alone, touching no environment.
 */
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
  // With XDG "cache" and home "/home/u" the result is "/home/u/.cache/webapi-host/thumbnails"; a
  // relative home is refused as a relative XDG value is.
  if (home == nullptr || home[0] != '/') return "";
  return home + std::string("/.cache") + kSubdir;
}

std::string DefaultCacheDir() {
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    // The entry belongs to the C library and a later getpw call may overwrite it, so `home` is
    // used up before this function returns.
    struct passwd* pw = getpwuid(geteuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  return DefaultCacheDir(geteuid() == 0, getenv("XDG_CACHE_HOME"), home);
}

// The rows write through `options` when the command line is read, so it must outlive them.
std::vector<quarn::OptionRow> CacheOptionRows(Options* options,
                                              bool with_off_switch) {
  std::vector<quarn::OptionRow> rows;
  rows.push_back(
      quarn::Path("thumbnail-cache", &options->dir, "DIR", "a folder",
                  "the thumbnail cache's folder, an absolute path")
          .Default("/var/cache/webapi-host/thumbnails as root, else "
                   "$XDG_CACHE_HOME/webapi-host/thumbnails or ~/.cache/...")
          .What("an absolute path")
          .Take([options](const std::string& value, std::string*) {
            // The keeper makes the folder and its parents: a relative one
            // would land wherever the keeper happens to run.
            if (value.empty() || value[0] != '/') return false;
            options->dir = value;
            return true;
          }));
  rows.push_back(quarn::Bytes("thumbnail-cache-size", &options->max_bytes, 1,
                              INT64_MAX, "the cache's total size"));
  if (with_off_switch) {
    rows.push_back(quarn::Flag("no-thumbnail-cache", &options->enabled, false,
                               "every thumbnail is decoded; nothing is read "
                               "or written in the cache"));
  }
  return rows;
}

}  // namespace quarn_cache
