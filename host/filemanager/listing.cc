#include "host/filemanager/listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <queue>
#include <vector>

#include "host/base/log.h"
#include "host/base/utf8.h"
#include "host/cache/key.h"
#include "host/filemanager/harbex.h"
#include "host/filemanager/share.h"
#include "qeld/user.h"

namespace harbex {
namespace {

struct Listed {
  std::string name;
  bool folder = false;
  long long size = 0;
  long long mtime = 0;
};

// A link that stays beneath the root stands for what it leads to, a folder
// or a file, as a download sees it: `*st` becomes that, and true. One that
// leads out, nowhere or round in a loop stays as it is.
bool LinkTarget(const harbex::Share& share, const std::string& relative,
                struct stat* st) {
  struct stat target;
  if (!S_ISLNK(st->st_mode) || !share.StatRelative(relative, &target) ||
      !(S_ISDIR(target.st_mode) || S_ISREG(target.st_mode))) {
    return false;
  }
  *st = target;
  return true;
}

// The folder's path relative to the root, ending in "/" unless empty.
std::string FolderRelative(const std::string& path) {
  size_t start = path.find_first_not_of('/');
  if (start == std::string::npos) return "";
  std::string relative = path.substr(start);
  if (relative.back() != '/') relative += '/';
  return relative;
}

// Whether `a` comes before `b` in `order`.
bool Before(const ListOrder& order, const Listed& a, const Listed& b) {
  if (a.folder != b.folder) return a.folder;
  if (order.key != ListOrder::Key::kName) {
    long long x = order.key == ListOrder::Key::kSize ? a.size : a.mtime;
    long long y = order.key == ListOrder::Key::kSize ? b.size : b.mtime;
    if (x != y) return order.descending ? x > y : x < y;
    return NaturalLess(a.name, b.name);
  }
  return order.descending ? NaturalLess(b.name, a.name)
                          : NaturalLess(a.name, b.name);
}

// The first `order.offset + order.limit` entries of the folder open at
// `dir_fd` in `order`, sorted, and how many it holds in all. Memory stays
// bounded by the page's end however large the folder.
bool FirstEntries(int dir_fd, const harbex::Share& share,
                  const std::string& relative, const ListOrder& order,
                  std::vector<Listed>* entries, size_t* total) {
  // A description of its own, so that every listing starts at the top.
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(fd), closedir);
  if (stream == nullptr) {
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return false;
  }
  const size_t keep = order.offset + order.limit;
  auto before = [&order](const Listed& a, const Listed& b) {
    return Before(order, a, b);
  };
  std::priority_queue<Listed, std::vector<Listed>, decltype(before)>
      last_on_top(before);
  *total = 0;
  errno = 0;
  while (struct dirent* item = readdir(stream.get())) {
    Listed entry;
    entry.name = item->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    // Sorting by name needs only the type, which most filesystems give; a
    // link sorts as what it leads to beneath the root.
    if (order.key != ListOrder::Key::kName || item->d_type == DT_UNKNOWN ||
        item->d_type == DT_LNK) {
      struct stat st;
      if (fstatat(dirfd(stream.get()), item->d_name, &st,
                  AT_SYMLINK_NOFOLLOW) != 0) {
        errno = 0;
        continue;  // gone since it was read
      }
      LinkTarget(share, relative + entry.name, &st);
      errno = 0;
      entry.folder = S_ISDIR(st.st_mode);
      entry.size = st.st_size;
      entry.mtime = st.st_mtim.tv_sec;
    } else {
      entry.folder = item->d_type == DT_DIR;
    }
    ++*total;
    if (last_on_top.size() < keep) {
      last_on_top.push(std::move(entry));
    } else if (before(entry, last_on_top.top())) {
      last_on_top.pop();
      last_on_top.push(std::move(entry));
    }
    errno = 0;
  }
  if (errno != 0) return false;
  entries->resize(last_on_top.size());
  for (size_t i = entries->size(); i > 0; --i) {
    (*entries)[i - 1] = last_on_top.top();
    last_on_top.pop();
  }
  return true;
}

bool ParseCount(const std::string& text, size_t low, size_t high, size_t* out) {
  if (text.empty()) return true;
  if (text.size() > 9) return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

const char* SortName(const ListOrder& order) {
  switch (order.key) {
    case ListOrder::Key::kSize:
      return order.descending ? "-size" : "size";
    case ListOrder::Key::kMtime:
      return order.descending ? "-mtime" : "mtime";
    case ListOrder::Key::kName:
      break;
  }
  return order.descending ? "-name" : "name";
}

bool Fail(int code, const std::string& path, Json::Value* data, int* out) {
  *out = code;
  *data = Json::Value(Json::objectValue);
  (*data)["path"] = quarn::ValidUtf8(path);
  return false;
}

const char* TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "link";
  return "other";
}

}  // namespace

bool ParseListOrder(const std::string& sort, const std::string& offset,
                    const std::string& limit, ListOrder* order) {
  *order = ListOrder();
  if (!sort.empty()) {
    std::string key = sort;
    if (key[0] == '-') {
      order->descending = true;
      key.erase(0, 1);
    }
    if (key == "size") {
      order->key = ListOrder::Key::kSize;
    } else if (key == "mtime") {
      order->key = ListOrder::Key::kMtime;
    } else if (key != "name") {
      return false;
    }
  }
  return ParseCount(offset, 0, kMaxListOffset, &order->offset) &&
         ParseCount(limit, 1, kMaxListedEntries, &order->limit);
}

bool NaturalLess(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t i_end = i, j_end = j;
      while (i_end < a.size() && digit(a[i_end])) ++i_end;
      while (j_end < b.size() && digit(b[j_end])) ++j_end;
      // Leading zeros do not change a number.
      size_t i_lead = i, j_lead = j;
      while (i_lead + 1 < i_end && a[i_lead] == '0') ++i_lead;
      while (j_lead + 1 < j_end && b[j_lead] == '0') ++j_lead;
      if (i_end - i_lead != j_end - j_lead) {
        return i_end - i_lead < j_end - j_lead;
      }
      int c = a.compare(i_lead, i_end - i_lead, b, j_lead, j_end - j_lead);
      if (c != 0) return c < 0;
      i = i_end;
      j = j_end;
      continue;
    }
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[j]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y;
    ++i;
    ++j;
  }
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  return a < b;
}

bool ListFolder(int root_fd, const std::string& path, const ListOrder& order,
                Json::Value* data, int* code) {
  // The file manager's own walk: the same codes as a download of the path.
  // Never the root's own descriptor: its offset is shared with every
  // earlier listing.
  std::unique_ptr<harbex::Share> share = harbex::Share::Adopt(
      harbex::UniqueFd(fcntl(root_fd, F_DUPFD_CLOEXEC, 0)));
  if (share->root_fd() < 0) {
    return Fail(harbex::ErrorCodeForErrno(errno), path, data, code);
  }
  harbex::OpenedFile folder;
  harbex::Failure failure;
  if (!share->ResolveAndOpen(path, &folder, &failure, path,
                             harbex::Want::kFolder)) {
    return Fail(failure.code, path, data, code);
  }
  const harbex::UniqueFd& dir = folder.fd;
  const std::string relative = FolderRelative(path);

  std::vector<Listed> sorted;
  size_t total = 0;
  if (!FirstEntries(dir.get(), *share, relative, order, &sorted, &total)) {
    return Fail(harbex::ErrorCodeForErrno(errno), path, data, code);
  }
  *data = Json::Value(Json::objectValue);
  (*data)["path"] = quarn::ValidUtf8(path);
  (*data)["sort"] = SortName(order);
  (*data)["offset"] = static_cast<Json::UInt64>(order.offset);
  (*data)["total"] = static_cast<Json::UInt64>(total);
  (*data)["truncated"] = order.offset + order.limit < total;
  Json::Value& list = (*data)["entries"] = Json::Value(Json::arrayValue);
  for (size_t i = order.offset; i < sorted.size(); ++i) {
    const std::string& name = sorted[i].name;
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone since it was read
    }
    const bool link = LinkTarget(*share, relative + name, &st);
    struct stat cover;
    Json::Value item(Json::objectValue);
    bool valid = true;
    item["name"] = quarn::ValidUtf8(name, &valid);
    if (!valid) item["name_valid"] = false;
    item["type"] = TypeOf(st.st_mode);
    item["size"] = static_cast<Json::Int64>(st.st_size);
    item["mtime"] = static_cast<Json::Int64>(st.st_mtim.tv_sec);
    if (S_ISREG(st.st_mode)) item["stamp"] = quarn_cache::SourceStamp(st);
    if (link) item["link"] = true;
    // Through a link, only beneath the root.
    if (S_ISDIR(st.st_mode) &&
        (link ? share->StatRelative(relative + name + "/cover.jpg", &cover)
              : fstatat(dir.get(), (name + "/cover.jpg").c_str(), &cover,
                        AT_SYMLINK_NOFOLLOW) == 0) &&
        S_ISREG(cover.st_mode)) {
      item["album"] = true;
    }
    list.append(item);
  }
  return true;
}

bool ListFolderAsUser(int root_fd, const std::string& path,
                      const ListOrder& order, const std::string& user,
                      uid_t uid, gid_t gid, Json::Value* data, int* code) {
  // The module acts as root for an administrator; so does the listing.
  if (QLIBGroupIsAdminGroupMem(user.c_str(), 0) == 1) {
    return ListFolder(root_fd, path, order, data, code);
  }
  // The file manager's identity switch, as for a zip's late opens: the
  // kernel checks every open of the walk against the user.
  harbex::Identity identity;
  if (!harbex::Identity::ForUser(user, uid, gid, &identity)) {
    quarn::Log() << "cannot read the groups of " << user;
    return Fail(harbex::kErrorIo, path, data, code);
  }
  harbex::ScopedIdentity as_user(identity);
  if (!as_user.ok()) {
    quarn::Log() << "cannot list as " << user << ": " << strerror(errno);
    return Fail(harbex::kErrorIo, path, data, code);
  }
  return ListFolder(root_fd, path, order, data, code);
}

}  // namespace harbex
