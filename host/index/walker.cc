#include "host/index/walker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <set>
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

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
         st.st_mtim.tv_nsec;
}

bool Excluded(const WalkOptions& options, const std::string& name) {
  for (const std::string& pattern : options.exclude) {
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) return true;
  }
  return false;
}

int OpenFolder(int root_fd, const std::string& relative) {
  if (relative.empty()) {
    return openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(
      syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof(how)));
}

bool ReadFolder(Store* store, const WalkOptions& options, int64_t folder,
                int fd, WalkStats* stats, std::vector<int64_t>* subfolders) {
  struct stat before;
  if (fstat(fd, &before) != 0) return false;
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
    Node node;
    node.parent = folder;
    node.name = name;
    node.kind = KindOf(st.st_mode);
    node.size = st.st_size;
    node.mtime = st.st_mtim.tv_sec;
    if (node.kind == Kind::kFolder) {
      node.dev = st.st_dev;
      node.ino = st.st_ino;
    } else {
      ++stats->files;
    }
    auto it = known.find(name);
    int64_t id;
    if (it != known.end() && it->second.kind == node.kind &&
        it->second.size == node.size && it->second.mtime == node.mtime &&
        it->second.dev == node.dev && it->second.ino == node.ino) {
      id = it->second.id;  // unchanged: no write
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
  // makes the next reconcile read the folder again.
  store->SetScanned(folder, MtimeNs(before));
  return true;
}

WalkStats Walk(int root_fd, Store* store, const WalkOptions& options,
               int64_t start, const WalkProgress& progress,
               const std::function<bool()>& stop) {
  WalkStats stats;
  std::set<std::pair<uint64_t, uint64_t>> seen;
  std::deque<int64_t> queue = {start};
  store->Begin();
  uint64_t last_files = 0;
  uint64_t since_commit = 0;
  while (!queue.empty()) {
    if (stop && stop()) break;
    int64_t folder = queue.front();
    queue.pop_front();
    Node row;
    if (!store->Folder(folder, &row)) continue;
    UniqueFd fd(OpenFolder(root_fd, store->FolderPath(folder)));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
      ++stats.unreadable;
      continue;
    }
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    ++stats.folders;
    if (folder == kRootId) store->SetRoot(st.st_dev, st.st_ino);
    if (!store->Folder(folder, &row)) continue;
    std::vector<int64_t> subfolders;
    if (options.full || row.scanned != MtimeNs(st) || row.ino != st.st_ino ||
        row.dev != st.st_dev) {
      if (ReadFolder(store, options, folder, fd.get(), &stats, &subfolders)) {
        ++stats.read;
      } else {
        ++stats.unreadable;
        continue;
      }
    } else {
      for (const Node& child : store->Children(folder)) {
        if (child.kind == Kind::kFolder) subfolders.push_back(child.id);
      }
    }
    queue.insert(queue.end(), subfolders.begin(), subfolders.end());
    stats.queued = queue.size();
    // Committed often enough that a kill loses little and a search sees
    // the first walk advance.
    if (++since_commit >= 256 || stats.files - last_files >= options.batch) {
      store->Commit();
      store->Begin();
      since_commit = 0;
      last_files = stats.files;
      if (progress) progress(stats);
    }
  }
  store->Commit();
  stats.queued = queue.size();
  if (progress) progress(stats);
  return stats;
}

}  // namespace quarn_index
