// The thumbnail cache's settings, with their defaults, and the options
// that set them from the command line.
#ifndef QUARN_HOST_CACHE_OPTIONS_H_
#define QUARN_HOST_CACHE_OPTIONS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "host/base/accounts.h"
#include "host/base/options.h"

namespace quarn_cache {

struct Options {
  bool enabled = true;  // --no-thumbnail-cache clears it
  std::string dir;      // --thumbnail-cache; empty: DefaultCacheDir()
  uint64_t max_bytes = 1ULL << 30;  // --thumbnail-cache-size
  // An entry not used for this long goes, whatever the size: the file it
  // was made from may be gone, and nothing else would ever remove it.
  int64_t max_age_seconds = 30LL * 24 * 3600;
  // The account the keeper drops to when started as root: its own, so
  // that no login user and no other kind of process can read the cache.
  std::string account = quarn::kCacheAccount;
  // How long the first lookup of a key may take to store its thumbnail
  // before a waiting lookup gets the decode instead.
  int lease_ms = 20000;
  // The longest a lookup is held waiting for another one's decode.
  int max_hold_ms = 30000;
  // The largest thumbnail stored; larger ones are served but not kept.
  uint64_t max_entry_bytes = 32ULL << 20;
  // The keeper's program; empty: the one beside the running program.
  std::string program;
};

// Where the cache lives when no folder is given: /var/cache/... for root,
// else under $XDG_CACHE_HOME (or ~/.cache when that is unset or relative).
// Empty when there is no home to put it in.
std::string DefaultCacheDir();
// The same from the given facts (null: unset); `home` is $HOME, else the
// account's home folder.
std::string DefaultCacheDir(bool root, const char* xdg_cache_home,
                            const char* home);

// The cache's command-line options, taken into `options`:
// --thumbnail-cache and --thumbnail-cache-size, and --no-thumbnail-cache
// for a command that can do without the cache.
std::vector<quarn::OptionRow> CacheOptionRows(Options* options,
                                              bool with_off_switch);

}  // namespace quarn_cache

#endif  // QUARN_HOST_CACHE_OPTIONS_H_
