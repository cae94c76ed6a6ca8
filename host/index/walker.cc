#include "host/index/walker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <unordered_map>

#include "host/base/unique_fd.h"

namespace quarn_index {
namespace {

using quarn::UniqueFd;

Kind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISREG(mode)) return Kind::kFile;
  if (S_ISLNK(mode)) return Kind::kLink;
  return Kind::kOther;
}

}  // namespace

Node NodeOfStat(int64_t parent, const std::string& name,
                const struct stat& st) {
  Node node;
  node.parent = parent;
  node.name = name;
  node.kind = KindOf(st.st_mode);
  node.size = st.st_size;
  node.mtime = st.st_mtim.tv_sec;
  if (node.kind == Kind::kFolder) {
    node.dev = st.st_dev;
    node.ino = st.st_ino;
  }
  return node;
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
         st.st_mtim.tv_nsec;
}

int64_t CtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 +
         st.st_ctim.tv_nsec;
}

int64_t ClockTickNs() {
  static const int64_t tick = [] {
    struct timespec res;
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0)
      return int64_t{10000000};
    int64_t ns = static_cast<int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec;
    return ns > 0 ? ns : int64_t{10000000};
  }();
  return tick;
}

bool Excluded(const WalkOptions& options, const std::string& name) {
  for (const std::string& pattern : options.exclude) {
    // FNM_PERIOD makes a leading dot match only a literal dot: "*.tmp" leaves out "a.tmp" but not
    // ".a.tmp".
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) return true;
  }
  return false;
}

bool ReadFolder(Store* store, const WalkOptions& options, int64_t folder,
                int fd, WalkStats* stats, std::vector<int64_t>* subfolders) {
  // The clock before the folder's own status: whatever changed within a
  // tick before it (the folder, or any name in it) may change again with
  // the same times, unseen by the next comparison. The fine clock: a
  // change's time is the coarse clock's, or finer, and never later.
  const int64_t tick = options.tick_ns > 0 ? options.tick_ns : ClockTickNs();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t read_at =
      static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  struct stat before;
  if (fstat(fd, &before) != 0) return false;
  bool racy = read_at - MtimeNs(before) < tick;
  int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return false;
  }
  std::unordered_map<std::string, Node> known;
  for (Node& node : store->Children(folder)) {
    known.emplace(node.name, std::move(node));
  }
  std::set<uint64_t> excluded_inodes;
  for (const auto& [dev, ino] : options.exclude_folders) {
    if (dev == before.st_dev) excluded_inodes.insert(ino);
  }
  errno = 0;
  bool ok = true;
  while (struct dirent* item = readdir(dir)) {
    if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) {
      continue;
    }
    std::string name = item->d_name;
    struct stat st;
    if (Excluded(options, name) ||
        fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (S_ISDIR(st.st_mode) && excluded_inodes.count(st.st_ino) != 0)) {
      ++stats->excluded;
      errno = 0;
      continue;
    }
    if (read_at - CtimeNs(st) < tick) racy = true;
    const Node node = NodeOfStat(folder, name, st);
    if (node.kind != Kind::kFolder) ++stats->files;
    auto it = known.find(name);
    int64_t id;
    if (it != known.end() && it->second.kind == node.kind &&
        it->second.size == node.size && it->second.mtime == node.mtime &&
        it->second.dev == node.dev && it->second.ino == node.ino) {
      id = it->second.id;  // unchanged: no write
    } else if (it == known.end()) {
      id = store->Insert(node);
    } else {
      id = store->Put(node);
    }
    if (it != known.end()) known.erase(it);
    if (node.kind == Kind::kFolder && subfolders != nullptr) {
      subfolders->push_back(id);
    }
    errno = 0;
  }
  if (errno != 0) ok = false;
  closedir(dir);
  if (!ok) return false;
  for (const auto& [name, node] : known) store->Remove(node.id);
  // The mtime from before the names were read: a change while reading
  // makes the next reconcile read the folder again, and so does a change
  // within the tick of the reading.
  store->SetScanned(folder, racy ? kReadAgain : MtimeNs(before));
  return true;
}

Walker::Walker(int root_fd, Store* store, const WalkOptions& options,
               int64_t start, std::function<void(int64_t, int)> visit)
    : root_fd_(root_fd),
      store_(store),
      options_(options),
      visit_(std::move(visit)),
      queue_({start}) {}

Walker::Walker(int root_fd, Store* store, const WalkOptions& options,
               const std::vector<int64_t>& reread,
               std::function<void(int64_t, int)> visit, bool force)
    : root_fd_(root_fd),
      store_(store),
      options_(options),
      visit_(std::move(visit)),
      queue_(reread.begin(), reread.end()) {
  if (force) forced_.insert(reread.begin(), reread.end());
}

std::vector<int64_t> Walker::TakeUnreadable() {
  std::vector<int64_t> out;
  out.swap(unreadable_);
  return out;
}

std::vector<int64_t> Walker::TakeUnresolved() {
  std::vector<int64_t> out;
  out.swap(unresolved_);
  return out;
}

bool Walker::Step(size_t folders) {
  store_->Begin();
  for (size_t done = 0; done < folders && !queue_.empty(); ++done) {
    int64_t folder = queue_.front();
    queue_.pop_front();
    const bool forced = forced_.erase(folder) != 0;
    Node row;
    if (!store_->Folder(folder, &row)) continue;
    UniqueFd fd(OpenFolder(root_fd_, store_->FolderPath(folder)));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
      // Gone, or moved with its events still to come: the indexer tries
      // again once they are in.
      if (folder != kRootId && (errno == ENOENT || errno == ENOTDIR ||
                                errno == ELOOP || errno == EXDEV)) {
        unresolved_.push_back(folder);
      } else {
        ++stats_.unreadable;
        unreadable_.push_back(folder);
      }
      errno = 0;
      continue;
    }
    if (folder != kRootId && !SameFolder(row, st)) {
      // Its path holds another folder now: reading that into this row
      // would put names where they are not.
      unresolved_.push_back(folder);
      continue;
    }
    auto seen = seen_.emplace(std::make_pair(st.st_dev, st.st_ino), folder);
    if (!seen.second) {
      // The same folder under another row (moved, with the events that
      // say so still to come): tried again once they are in.
      if (seen.first->second != folder) unresolved_.push_back(folder);
      continue;
    }
    ++stats_.folders;
    if (folder == kRootId) store_->SetRoot(st.st_dev, st.st_ino);
    if (!store_->Folder(folder, &row)) continue;
    if (visit_) visit_(folder, fd.get());
    std::vector<int64_t> subfolders;
    if (forced || options_.full || row.scanned != MtimeNs(st) ||
        row.ino != st.st_ino || row.dev != st.st_dev) {
      if (!ReadFolder(store_, options_, folder, fd.get(), &stats_,
                      &subfolders)) {
        ++stats_.unreadable;
        continue;
      }
      ++stats_.read;
    } else {
      for (const Node& child : store_->Children(folder)) {
        if (child.kind == Kind::kFolder) subfolders.push_back(child.id);
      }
    }
    queue_.insert(queue_.end(), subfolders.begin(), subfolders.end());
  }
  stats_.queued = queue_.size();
  store_->Commit();
  return !queue_.empty();
}

// With 600 folders the steps take 256, 256 and 88, so `progress` runs twice in the loop and once
// after it. `stop` is asked only between steps, and what was committed stays.
WalkStats Walk(int root_fd, Store* store, const WalkOptions& options,
               int64_t start, const WalkProgress& progress,
               const std::function<bool()>& stop) {
  Walker walker(root_fd, store, options, start);
  // Committed every few hundred folders: a kill loses little and a search
  // sees the first walk advance.
  while (walker.Step(256)) {
    if (progress) progress(walker.stats());
    if (stop && stop()) break;
  }
  if (progress) progress(walker.stats());
  return walker.stats();
}

}  // namespace quarn_index
