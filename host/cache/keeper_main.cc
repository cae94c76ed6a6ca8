// `webapi-cache`: the thumbnail cache's keeper, a program of its own so
// that it maps only the store and its database, not the image of whoever
// starts it. SpawnKeeper starts it with its queue on descriptor 3 and,
// with --reason-fd, the pipe on which it says why it cannot start, and
// nothing else open but the standard streams.
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "host/base/log.h"
#include "host/base/parse.h"
#include "host/cache/options.h"
#include "host/cache/process.h"

int main(int argc, char** argv) {
  quarn::SetLogName("webapi-cache");
  quarn_cache::Options options;
  int64_t uid = -1, gid = -1, parent = 0, reason_fd = -1;
  int64_t max_bytes = -1, max_age = -1, max_entry = -1, lease = -1, hold = -1;
  constexpr int64_t kMost = INT64_MAX;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const auto [name, value] = quarn::SplitArgument(argv[i]);
    if (name == "--dir") {
      options.dir = value;
    } else if (name == "--uid") {
      ok &= quarn::ParseInteger(value, 0, UINT32_MAX - 1, &uid);
    } else if (name == "--gid") {
      ok &= quarn::ParseInteger(value, 0, UINT32_MAX - 1, &gid);
    } else if (name == "--parent") {
      ok &= quarn::ParseInteger(value, 0, INT32_MAX, &parent);
    } else if (name == "--reason-fd") {
      ok &= quarn::ParseInteger(value, 3, 1024, &reason_fd);
    } else if (name == "--max-bytes") {
      ok &= quarn::ParseInteger(value, 0, kMost, &max_bytes);
    } else if (name == "--max-age") {
      ok &= quarn::ParseInteger(value, 0, kMost, &max_age);
    } else if (name == "--max-entry-bytes") {
      ok &= quarn::ParseInteger(value, 0, kMost, &max_entry);
    } else if (name == "--lease-ms") {
      ok &= quarn::ParseInteger(value, 0, INT32_MAX, &lease);
    } else if (name == "--max-hold-ms") {
      ok &= quarn::ParseInteger(value, 0, INT32_MAX, &hold);
    } else {
      ok = false;
    }
  }
  if (!ok || uid < 0 || gid < 0 || options.dir.empty() || max_bytes < 0 ||
      max_age < 0 || max_entry < 0 || lease < 0 || hold < 0) {
    quarn::Log() << "it is started by webapi-host, which names "
                    "its folder, account and bounds";
    return quarn_cache::kKeeperCannotStart;
  }
  options.max_bytes = static_cast<uint64_t>(max_bytes);
  options.max_age_seconds = max_age;
  options.max_entry_bytes = static_cast<uint64_t>(max_entry);
  options.lease_ms = static_cast<int>(lease);
  options.max_hold_ms = static_cast<int>(hold);
  // Ended without exit handlers: a leak check at exit would stop the
  // process's threads with ptrace, which its filter ends it for.
  _exit(quarn_cache::RunKeeperProcess(
      options, 3, static_cast<uid_t>(uid), static_cast<gid_t>(gid),
      static_cast<pid_t>(parent), static_cast<int>(reason_fd)));
}
