// Every kind of process `serve` runs, as one table: the program it is, the
// account it runs as, what privilege it keeps, every descriptor it holds
// (with its access mode), how it is locked down and how it is replaced.
// The accounts `webapi-host accounts` makes are the table's; the docs'
// table of processes and the test that checks a running server against
// /proc both read it, so a process that holds what its row does not name
// fails that test.
#ifndef QUARN_HOST_BASE_PROCESS_KINDS_H_
#define QUARN_HOST_BASE_PROCESS_KINDS_H_

#include <fcntl.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/lockdown/system_calls.h"

namespace quarn {

inline constexpr char kFrontAccount[] = "webapi-front";
inline constexpr char kDecoderAccount[] = "quarn-decoder";
inline constexpr char kCacheAccount[] = "webapi-cache";
inline constexpr char kIndexAccount[] = "webapi-index";

// Whose identity a kind runs as.
enum class Runs {
  kStarter,      // the identity serve was started with (root to serve others)
  kService,      // its service account (as root), else the starter's
  kRequestUser,  // the login user of the request that started it, for good
};

// What a kind keeps of its capabilities (CapEff).
inline constexpr uint64_t kStartersCapabilities = ~0ULL;  // root's: all
inline constexpr uint64_t kNoCapabilities = 0;
inline constexpr uint64_t kDacReadSearch = 1ULL << 2;  // CAP_DAC_READ_SEARCH

// How a kind is locked down.
enum LockdownFlags : unsigned {
  kNoLockdown = 0,
  kNoNewPrivs = 1u << 0,
  kNotDumpable = 1u << 1,  // nothing of its account may attach or read it
  kNoCore = 1u << 2,       // a hard core limit of 0
};
using quarn_lockdown::SystemCallList;
struct Lockdown {
  unsigned flags;          // LockdownFlags
  SystemCallList seccomp;  // its system-call filter (host/lockdown/)
  const char* landlock;    // what it may reach; nullptr: no Landlock rules
};

// How a descriptor comes to be held.
enum HeldHow : unsigned {
  kHanded = 0,                  // given to it at its start
  kOwn = 1u << 0,               // made by the process itself, perhaps not yet
  kMany = 1u << 1,              // any number of them (connections, replies)
  kIfUsed = 1u << 2,            // only with the option that needs it
  kClosedOnceMapped = 1u << 3,  // handed, mapped, then closed
  kClosedOnceRead = 1u << 4,    // handed, read at its start, then closed
};

struct HeldFd {
  const char* what;
  // As /proc shows it: "socket", "pipe", "memfd:NAME", "dir", "file",
  // "anon:TYPE" (eventpoll, signalfd, eventfd, inotify).
  const char* kind;
  int access;  // O_RDONLY, O_WRONLY or O_RDWR
  unsigned how = kHanded;
};

// How the supervisor replaces a kind that ended. The pause before the next
// start is `pause_ms`, or, while the kind does not start (it ends within
// `quick_end_ms` of its start, or says it cannot), `backoff_ms` after the
// first such end, doubled after each next up to `backoff_most_ms`; and
// two starts are at least `min_gap_ms` apart.
struct RestartPolicy {
  int64_t pause_ms = 0;
  int64_t min_gap_ms = 0;
  int64_t quick_end_ms = 0;  // 0: an early end is not counted
  int64_t backoff_ms = 0;
  int64_t backoff_most_ms = 0;
};

// The pause before the next start after `failures` ends of one that does
// not start (0: it did start).
inline int64_t RestartPause(const RestartPolicy& policy, int failures) {
  if (failures <= 0 || policy.backoff_ms <= 0) return policy.pause_ms;
  int64_t pause = policy.backoff_ms;
  for (int i = 1; i < failures && pause < policy.backoff_most_ms; ++i) {
    pause *= 2;
  }
  return pause < policy.backoff_most_ms ? pause : policy.backoff_most_ms;
}

struct ProcessKind {
  const char* name;     // its name in ps (comm)
  const char* role;     // for the docs
  const char* program;  // its program; nullptr: a fork of the supervisor
  Runs runs;
  const char* account;  // kService: which; else nullptr
  uint64_t capabilities;
  Lockdown lockdown;
  const char* restart;  // when and how fast it is replaced, for the docs
  std::vector<HeldFd> fds;
  RestartPolicy replace = {};  // the same, as the supervisor reads it
  // What it takes of the starter's environment beyond every kind's names
  // (kEveryKindsVariables): names, or prefixes ending in '_', separated by
  // spaces. nullptr: nothing more.
  const char* environment = nullptr;
};

// The names every kind takes from the starter's environment (a prefix ends
// in '_'); nothing else of it reaches a kind's program: not a secret an
// operator exported, not the loader's other variables, not a library's
// settings meant for another kind. The time zone and the locale; the
// sanitizers' settings and LD_PRELOAD as they are set (the runtime, the
// account and identity wrappers the tests run under), and those wrappers'
// own settings.
inline constexpr const char* kEveryKindsVariables[] = {
    "TZ",           "LANG",         "LANGUAGE",      "LC_",
    "LD_PRELOAD",   "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
    "NSS_WRAPPER_", "UID_WRAPPER",  "UID_WRAPPER_",
};

// The memfds, by the names they are made with.
inline constexpr char kSessionsMemfd[] = "memfd:webapi-sessions";
inline constexpr char kActivityMemfd[] = "memfd:webapi-activity";
inline constexpr char kZipSlotsMemfd[] = "memfd:zip-slots";
inline constexpr char kMetricsMemfd[] = "memfd:webapi-metrics";
inline constexpr char kBusyMemfd[] = "memfd:webapi-busy";
inline constexpr char kConnectionsMemfd[] = "memfd:webapi-connections";
inline constexpr char kFrontSettingsMemfd[] = "memfd:webapi-front-settings";

inline const std::vector<ProcessKind>& ProcessKinds() {
  static const std::vector<ProcessKind> kinds = {
      {"webapi-host",
       "the supervisor: starts, replaces and stops the others",
       "webapi-host",
       Runs::kStarter,
       nullptr,
       kStartersCapabilities,
       {kNoLockdown, SystemCallList::kNone, nullptr},
       "-",
       {{"the share root", "dir", O_RDONLY},
        {"the session table", kSessionsMemfd, O_RDWR},
        {"the sessions' last use", kActivityMemfd, O_RDWR},
        {"the zips in flight", kZipSlotsMemfd, O_RDWR},
        {"the workers' busy words", kBusyMemfd, O_RDWR},
        {"the fronts' connections", kConnectionsMemfd, O_RDWR},
        {"the metrics", kMetricsMemfd, O_RDWR, kIfUsed},
        {"the access log's pipe", "pipe", O_RDONLY, kIfUsed},
        {"the access log's pipe", "pipe", O_WRONLY, kIfUsed},
        {"the keeper's reason", "pipe", O_RDONLY, kIfUsed},
        {"the indexer's event queue, kept for the next one", "anon:inotify",
         O_RDONLY, kIfUsed},
        {"queues, listening and control sockets", "socket", O_RDWR, kMany},
        {"its signals", "anon:signalfd", O_RDWR, kOwn}}},
      {"webapi-front",
       "HTTP: connections, bounds, the page, sendfile",
       "webapi-front",
       Runs::kService,
       kFrontAccount,
       kNoCapabilities,
       {kNoNewPrivs | kNotDumpable, SystemCallList::kService,
        "no path: only the descriptors it is handed"},
       "at once; at most once a second",
       {{"its listening socket", "socket", O_RDWR},
        {"the request queue", "socket", O_RDWR},
        {"its control socket", "socket", O_RDWR},
        {"the access log's pipe", "pipe", O_WRONLY, kIfUsed},
        {"the login queue", "socket", O_RDWR, kIfUsed},
        {"its settings", kFrontSettingsMemfd, O_RDWR, kClosedOnceRead},
        {"the session table, read-only", kSessionsMemfd, O_RDONLY},
        {"the sessions' last use", kActivityMemfd, O_RDWR},
        {"the connections of every front", kConnectionsMemfd, O_RDWR,
         kClosedOnceMapped},
        {"the metrics", kMetricsMemfd, O_RDWR, kIfUsed | kClosedOnceMapped},
        {"connections and replies", "socket", O_RDWR, kOwn | kMany},
        {"bodies and zip streams", "pipe", O_RDONLY, kOwn | kMany},
        {"bodies", "file", O_RDONLY, kOwn | kMany},
        {"its event loops", "anon:eventpoll", O_RDWR, kOwn | kMany},
        {"its stop signals", "anon:signalfd", O_RDWR, kOwn}},
       {0, 1000, 0, 0, 0}},
      {"webapi-worker",
       "the module and the file manager, one request at a time",
       "webapi-worker",
       Runs::kStarter,
       nullptr,
       kStartersCapabilities,
       {kNoLockdown, SystemCallList::kNone, nullptr},
       "at once; after 1, 2 ... 32 s while they end within 5 s of their "
       "start; one that holds a request 5 s past --worker-timeout is "
       "killed; on SIGHUP one at a time, each once its replacement is ready",
       {{"the request queue", "socket", O_RDWR},
        {"the share root", "dir", O_RDONLY},
        {"the decoders' queue", "socket", O_RDWR},
        {"the cache's queue", "socket", O_RDWR, kIfUsed},
        {"the indexer's queue", "socket", O_RDWR, kIfUsed},
        {"the session table, read-only", kSessionsMemfd, O_RDONLY},
        {"the sessions' last use", kActivityMemfd, O_RDWR},
        {"the zips in flight", kZipSlotsMemfd, O_RDWR},
        {"its busy word", kBusyMemfd, O_RDWR, kClosedOnceMapped},
        {"the share root's path", "dir", O_RDONLY, kOwn},
        {"a request's replies and files", "socket", O_RDWR, kOwn | kMany}},
       {0, 0, 5000, 1000, 32000}},
      {"webapi-login",
       "sign-in and sign-out through PAM",
       "webapi-login",
       Runs::kStarter,
       nullptr,
       kStartersCapabilities,
       {kNoNewPrivs | kNotDumpable | kNoCore, SystemCallList::kLogin, nullptr},
       "at most once a second",
       {{"the login queue", "socket", O_RDWR},
        {"the session table", kSessionsMemfd, O_RDWR},
        {"the sessions' last use", kActivityMemfd, O_RDWR},
        {"replies", "socket", O_RDWR, kOwn | kMany}},
       {0, 1000, 0, 0, 0},
       "PAM_"},
      {"webapi-cache",
       "the thumbnail cache's keeper",
       "webapi-cache",
       Runs::kService,
       kCacheAccount,
       kNoCapabilities,
       {kNoNewPrivs | kNotDumpable, SystemCallList::kService, "its own folder"},
       "after 2 s; after 4, 8 ... 60 s while it cannot start; every 30 s "
       "while another server's keeper holds the folder",
       {{"its queue", "socket", O_RDWR},
        {"why it cannot start", "pipe", O_WRONLY},
        {"its folder", "dir", O_RDONLY, kOwn | kMany},
        {"its store", "file", O_RDWR, kOwn | kMany},
        {"its socket in the folder and replies", "socket", O_RDWR,
         kOwn | kMany}},
       {2000, 0, 0, 4000, 60000}},
      {"webapi-index",
       "the search index: walks, watches and answers",
       "webapi-index",
       Runs::kService,
       kIndexAccount,
       kDacReadSearch,
       {kNoNewPrivs | kNotDumpable, SystemCallList::kService,
        "listing the share root's folders (with documents' text, reading its "
        "files), its own folder"},
       "after 1, 2 ... 64 s while it ends within 10 s",
       {{"its queue", "socket", O_RDWR},
        {"the text decoders' queue", "socket", O_RDWR, kIfUsed},
        {"its event queue and watches", "anon:inotify", O_RDONLY, kIfUsed},
        {"the share root", "dir", O_RDONLY, kOwn | kMany},
        {"its index", "file", O_RDWR, kOwn | kMany},
        {"its wake-ups", "anon:eventfd", O_RDWR, kOwn | kMany},
        {"replies", "socket", O_RDWR, kOwn | kMany}},
       {1000, 0, 10000, 2000, 64000}},
      {"webapi-log",
       "the access log's writer",
       "webapi-log",
       Runs::kService,
       kFrontAccount,
       kNoCapabilities,
       {kNoNewPrivs | kNotDumpable, SystemCallList::kService,
        "no path: only the descriptors it is handed"},
       "at most every 5 s",
       {{"the access log's pipe", "pipe", O_RDONLY},
        {"its control socket", "socket", O_RDWR},
        {"the access log", "file", O_WRONLY}},
       {0, 5000, 0, 0, 0}},
      {"webapi-metrics",
       "the metrics on their own port",
       "webapi-metrics",
       Runs::kService,
       kFrontAccount,
       kNoCapabilities,
       {kNoNewPrivs | kNotDumpable, SystemCallList::kService,
        "reading /proc (the processes' memory sizes)"},
       "at most every 5 s",
       {{"its listening socket", "socket", O_RDWR},
        {"the metrics", kMetricsMemfd, O_RDONLY, kClosedOnceMapped},
        {"connections", "socket", O_RDWR, kOwn | kMany},
        {"its event loop", "anon:eventpoll", O_RDWR, kOwn}},
       {0, 5000, 0, 0, 0}},
      {"thumbnailer",
       "a decoder: pictures, media and documents' text",
       "thumbnailer",
       Runs::kService,
       kDecoderAccount,
       kNoCapabilities,
       {kNoNewPrivs | kNotDumpable | kNoCore, SystemCallList::kDecoder,
        "no path: only the descriptors it is handed"},
       "on need, by its pool",
       {{"its socket", "socket", O_RDWR},
        {"the file it decodes", "file", O_RDONLY, kOwn | kMany},
        {"its own memory's size", "file", O_RDONLY, kOwn}},
       {},
       "OMP_NUM_THREADS MALLOC_ARENA_MAX VIPSHOME"},
      {"zipwriter",
       "one zip, written to its standard output (its reader's pipe)",
       "zipwriter",
       Runs::kRequestUser,
       nullptr,
       kNoCapabilities,
       {kNoNewPrivs | kNotDumpable | kNoCore, SystemCallList::kZipWriter,
        "reading beneath the share root"},
       "never (one a zip)",
       {{"its slot of the zips in flight", kZipSlotsMemfd, O_RDWR},
        {"the share root", "dir", O_RDONLY},
        {"the stream's end, to the front", "socket", O_RDWR},
        {"the files it reads", "file", O_RDONLY, kOwn | kMany},
        {"folders it walks", "dir", O_RDONLY, kOwn | kMany}}},
  };
  return kinds;
}

// How many descriptors a kind is handed at its start: the start path
// hands that many, in the row's order.
inline size_t HandedCount(const ProcessKind& kind) {
  size_t count = 0;
  for (const HeldFd& fd : kind.fds) count += !(fd.how & kOwn);
  return count;
}

// The number the handed descriptor `what` of `kind` has in its program:
// the handed ones take 3, 4 ... in the row's order, one left out (an option
// that did not call for it) keeping its number closed. -1 when the row
// hands no such descriptor.
inline int HandedFdNumber(const ProcessKind& kind, const char* what) {
  int number = 3;
  for (const HeldFd& fd : kind.fds) {
    if (fd.how & kOwn) continue;
    if (std::string(fd.what) == what) return number;
    ++number;
  }
  return -1;
}

// What the starter (root) keeps for the kinds that run as it and for
// taking the others' accounts: the service unit's CapabilityBoundingSet
// is this list, in this order.
struct StarterCapability {
  const char* name;
  const char* why;
};
inline constexpr StarterCapability kStarterCapabilities[] = {
    {"CAP_SETUID",
     "the workers switch to each login user, every other "
     "kind takes its account"},
    {"CAP_SETGID", "the same for groups"},
    {"CAP_SETPCAP", "the decoders and the indexer drop their bounding set"},
    {"CAP_CHOWN", "the cache's and the index's folders go to their accounts"},
    {"CAP_KILL", "signals to children of other accounts"},
    {"CAP_DAC_OVERRIDE", "root reads the share (and the module's admin paths)"},
    {"CAP_DAC_READ_SEARCH", "the same, and the indexer walks the share"},
};

// Whether `name` matches `pattern`: the name itself, or a prefix ending in
// '_'.
inline bool VariableMatches(const std::string& pattern,
                            const std::string& name) {
  if (!pattern.empty() && pattern.back() == '_') {
    return name.size() > pattern.size() &&
           name.compare(0, pattern.size(), pattern) == 0;
  }
  return name == pattern;
}

// Whether `kind` is started with the starter's variable `name`.
inline bool KindTakesVariable(const ProcessKind& kind,
                              const std::string& name) {
  for (const char* pattern : kEveryKindsVariables) {
    if (VariableMatches(pattern, name)) return true;
  }
  const std::string more = kind.environment ? kind.environment : "";
  for (size_t start = 0; start < more.size();) {
    size_t end = more.find(' ', start);
    if (end == std::string::npos) end = more.size();
    if (end > start && VariableMatches(more.substr(start, end - start), name)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The entries of `from` (NAME=VALUE, as environ is) that `kind` is started
// with, in their order; one without '=' is no variable and is left out.
inline std::vector<std::string> KindEnvironment(const ProcessKind& kind,
                                                char* const* from) {
  std::vector<std::string> taken;
  for (char* const* entry = from; entry != nullptr && *entry != nullptr;
       ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    if (KindTakesVariable(kind, text.substr(0, equals))) taken.push_back(text);
  }
  return taken;
}

// The row of the kind named `name`; nullptr when there is none.
inline const ProcessKind* FindProcessKind(const std::string& name) {
  for (const ProcessKind& kind : ProcessKinds()) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_PROCESS_KINDS_H_
