// Reading the names beneath the root into the store: each folder once (by
// device and inode), symbolic links as names (never followed), what cannot
// be read counted and left out. A reconcile reads again only the folders
// whose mtime differs from when they were last read, so a restart does not
// walk everything.
#ifndef QUARN_HOST_INDEX_WALKER_H_
#define QUARN_HOST_INDEX_WALKER_H_

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/index/store.h"

namespace quarn_index {

struct WalkOptions {
  // Names (fnmatch patterns) left out with everything beneath them.
  std::vector<std::string> exclude;
  // Folders left out by identity (the index's own, the thumbnail cache).
  std::vector<std::pair<uint64_t, uint64_t>> exclude_folders;
  // Read every folder even when its mtime says nothing changed.
  bool full = false;
  // The filesystem's clock tick (0: the coarse clock's resolution). A
  // change within one tick of a reading may leave the same time behind it.
  int64_t tick_ns = 0;
};

// A folder's recorded mtime when its reading cannot vouch for it: it, or
// one of its names, changed within a tick of the reading, and a change
// later in that tick would leave the same times. Never a real mtime, so
// the next look at the folder reads it again.
constexpr int64_t kReadAgain = INT64_MIN;

// The resolution of the clock the filesystems stamp changes with.
int64_t ClockTickNs();

struct WalkStats {
  uint64_t folders = 0;     // folders seen
  uint64_t read = 0;        // of them, folders whose names were read
  uint64_t files = 0;       // other names seen in the folders read
  uint64_t unreadable = 0;  // folders that could not be opened or read
  uint64_t excluded = 0;
  uint64_t queued = 0;  // folders still to visit (for progress)
};

// Called now and then during a walk, and once at the end.
using WalkProgress = std::function<void(const WalkStats&)>;

// Whether `name` is left out by `options`.
bool Excluded(const WalkOptions& options, const std::string& name);

// Reads the folder `path` (relative to the root; "" the root) whose row is
// `folder`, open at `fd`, into the store: new names entered, changed ones
// updated, vanished ones removed. Appends its subfolders' rows to
// `*subfolders` when given. False when it cannot be read.
bool ReadFolder(Store* store, const WalkOptions& options, int64_t folder,
                int fd, WalkStats* stats, std::vector<int64_t>* subfolders);

// A walk taken a few folders at a time, so that the indexer answers
// queries and events between the steps.
class Walker {
 public:
  // From `start` (a folder's row; kRootId for the whole tree) beneath
  // `root_fd` (the root, open as a folder). `visit`, when set, is called
  // with each folder's row and open descriptor (to watch it).
  Walker(int root_fd, Store* store, const WalkOptions& options, int64_t start,
         std::function<void(int64_t, int)> visit = nullptr);
  // From several folders, each of them read whatever its mtime says (their
  // changes were lost; with `force` false, as the options say), the
  // folders beneath them as the options say.
  Walker(int root_fd, Store* store, const WalkOptions& options,
         const std::vector<int64_t>& reread,
         std::function<void(int64_t, int)> visit, bool force = true);
  // Visits up to `folders` folders, committing what it changed; false once
  // there is nothing left to visit.
  bool Step(size_t folders);
  bool done() const { return queue_.empty(); }
  // The folders still to visit.
  const std::deque<int64_t>& queued() const { return queue_; }
  const WalkStats& stats() const { return stats_; }
  // The folders whose path led nowhere or to another folder (moved
  // meanwhile: the events that say so are still to come), since the last
  // call. They were not read.
  std::vector<int64_t> TakeUnresolved();
  // The folders that could not be opened (no permission), since the last
  // call: neither read nor watched.
  std::vector<int64_t> TakeUnreadable();

 private:
  int root_fd_;
  Store* store_;
  WalkOptions options_;
  std::function<void(int64_t, int)> visit_;
  // The folders visited, by identity, and the row each was visited as.
  std::map<std::pair<uint64_t, uint64_t>, int64_t> seen_;
  std::deque<int64_t> queue_;
  std::set<int64_t> forced_;
  std::vector<int64_t> unresolved_;
  std::vector<int64_t> unreadable_;
  WalkStats stats_;
};

// Walks the whole tree at once; `progress` is called now and then and at
// the end, `stop` (when set and true) ends it early.
WalkStats Walk(int root_fd, Store* store, const WalkOptions& options,
               int64_t start, const WalkProgress& progress,
               const std::function<bool()>& stop = nullptr);

// Opens the folder at `relative` beneath `root_fd` without following any
// symbolic link, for reading its names. -1 on failure (errno set). Inline:
// the search's side uses it without linking the walker and its store.
inline int OpenFolder(int root_fd, const std::string& relative) {
  if (relative.empty()) {
    return openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(
      syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof(how)));
}

// The row of the entry `name` of the folder `parent`, as `st` (not
// followed through a link) says it is: a folder keeps its identity.
Node NodeOfStat(int64_t parent, const std::string& name, const struct stat& st);
int64_t MtimeNs(const struct stat& st);
int64_t CtimeNs(const struct stat& st);

// Whether the folder open at `fd` (whose status is `st`) is the one the
// row says; a row that has no identity yet is any.
inline bool SameFolder(const Node& row, const struct stat& st) {
  return row.ino == 0 || (row.ino == st.st_ino && row.dev == st.st_dev);
}

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_WALKER_H_
