#include "host/filemanager/listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <queue>
#include <vector>

#include "host/base/utf8.h"
#include "host/filemanager/harbex.h"
#include "qeld/user.h"

namespace quarn_host {
namespace {

int CodeForErrno(int error) {
  switch (error) {
    case ENOENT:
      return harbex::kErrorNotFound;
    case EACCES:
    case EPERM:
      return harbex::kErrorPermissionDenied;
    case ELOOP:  // a symbolic link on the way: it might lead anywhere
      return harbex::kErrorOutsideRoot;
    case ENOTDIR:
      return harbex::kErrorNotAFile;
    case ENAMETOOLONG:
      return harbex::kErrorPathTooLong;
    default:
      return harbex::kErrorIo;
  }
}

// Why `name` in `dir` could not be opened as a folder: a symbolic link is
// refused as one (O_DIRECTORY reports it as "not a folder").
int CodeForOpen(int dir_fd, const std::string& name, int error) {
  struct stat st;
  if ((error == ENOTDIR || error == ELOOP) &&
      fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return harbex::kErrorOutsideRoot;
  }
  return CodeForErrno(error);
}

struct Listed {
  std::string name;
  bool folder = false;
  long long size = 0;
  long long mtime = 0;
};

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
bool FirstEntries(int dir_fd, const ListOrder& order,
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
    // Sorting by name needs only the type, which most filesystems give.
    if (order.key != ListOrder::Key::kName || item->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(stream.get()), item->d_name, &st,
                  AT_SYMLINK_NOFOLLOW) != 0) {
        errno = 0;
        continue;  // gone since it was read
      }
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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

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
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return Fail(harbex::kErrorBadParameter, path, data, code);
  }
  // Never the root's own descriptor: its offset is shared with every
  // earlier listing.
  Fd dir(openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(CodeForErrno(errno), path, data, code);
  std::string::size_type start = 1;
  while (start <= path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") {
      return Fail(harbex::kErrorOutsideRoot, path, data, code);
    }
    int next = openat(dir.get(), name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      return Fail(CodeForOpen(dir.get(), name, errno), path, data, code);
    }
    dir.Reset(next);
  }

  std::vector<Listed> sorted;
  size_t total = 0;
  if (!FirstEntries(dir.get(), order, &sorted, &total)) {
    return Fail(CodeForErrno(errno), path, data, code);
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
    struct stat cover;
    Json::Value item(Json::objectValue);
    bool valid = true;
    item["name"] = quarn::ValidUtf8(name, &valid);
    if (!valid) item["name_valid"] = false;
    item["type"] = TypeOf(st.st_mode);
    item["size"] = static_cast<Json::Int64>(st.st_size);
    item["mtime"] = static_cast<Json::Int64>(st.st_mtim.tv_sec);
    if (S_ISDIR(st.st_mode) &&
        fstatat(dir.get(), (name + "/cover.jpg").c_str(), &cover,
                AT_SYMLINK_NOFOLLOW) == 0 &&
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
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(harbex::kErrorIo, path, data, code);
  }
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return Fail(harbex::kErrorIo, path, data, code);
  }
  if (child == 0) {
    close(fds[0]);
    Json::Value answer(Json::objectValue);
    if (initgroups(user.c_str(), gid) != 0 || setgid(gid) != 0 ||
        setuid(uid) != 0) {
      _exit(3);
    }
    Json::Value listed;
    int listed_code = 0;
    if (ListFolder(root_fd, path, order, &listed, &listed_code)) {
      answer["data"] = listed;
    } else {
      answer["code"] = listed_code;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string text = Json::writeString(builder, answer);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(4);
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Json::Value answer;
  Json::CharReaderBuilder reader;
  std::string errors;
  std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !parser->parse(text.data(), text.data() + text.size(), &answer,
                     &errors)) {
    return Fail(harbex::kErrorIo, path, data, code);
  }
  if (answer.isMember("data")) {
    *data = answer["data"];
    return true;
  }
  return Fail(answer["code"].asInt(), path, data, code);
}

}  // namespace quarn_host
