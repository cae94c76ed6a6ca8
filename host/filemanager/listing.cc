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

// The names in the folder open at `dir_fd`, at most `keep` of them, the
// first by byte value, sorted; `*more` when there were others. Memory stays
// bounded however large the folder.
bool FirstNames(int dir_fd, size_t keep, std::vector<std::string>* names,
                bool* more) {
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
  std::priority_queue<std::string> largest_on_top;
  *more = false;
  errno = 0;
  while (struct dirent* item = readdir(stream.get())) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    if (largest_on_top.size() < keep) {
      largest_on_top.push(std::move(name));
    } else {
      *more = true;
      if (keep > 0 && name < largest_on_top.top()) {
        largest_on_top.pop();
        largest_on_top.push(std::move(name));
      }
    }
    errno = 0;
  }
  if (errno != 0) return false;
  names->resize(largest_on_top.size());
  for (size_t i = names->size(); i > 0; --i) {
    (*names)[i - 1] = largest_on_top.top();
    largest_on_top.pop();
  }
  return true;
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
  (*data)["path"] = path;
  return false;
}

const char* TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "link";
  return "other";
}

}  // namespace

bool ListFolder(int root_fd, const std::string& path, Json::Value* data,
                int* code) {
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

  std::vector<std::string> names;
  bool truncated = false;
  if (!FirstNames(dir.get(), kMaxListedEntries, &names, &truncated)) {
    return Fail(CodeForErrno(errno), path, data, code);
  }
  struct Entry {
    std::string name;
    struct stat st;
    bool album;
  };
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    Entry entry{std::move(name), {}, false};
    if (fstatat(dir.get(), entry.name.c_str(), &entry.st,
                AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone since it was read
    }
    struct stat cover;
    entry.album = S_ISDIR(entry.st.st_mode) &&
                  fstatat(dir.get(), (entry.name + "/cover.jpg").c_str(),
                          &cover, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(cover.st_mode);
    entries.push_back(std::move(entry));
  }

  *data = Json::Value(Json::objectValue);
  (*data)["path"] = path;
  (*data)["truncated"] = truncated;
  Json::Value& list = (*data)["entries"] = Json::Value(Json::arrayValue);
  for (const Entry& entry : entries) {
    Json::Value item(Json::objectValue);
    item["name"] = entry.name;
    item["type"] = TypeOf(entry.st.st_mode);
    item["size"] = static_cast<Json::Int64>(entry.st.st_size);
    item["mtime"] = static_cast<Json::Int64>(entry.st.st_mtim.tv_sec);
    if (entry.album) item["album"] = true;
    list.append(item);
  }
  return true;
}

bool ListFolderAsUser(int root_fd, const std::string& path,
                      const std::string& user, uid_t uid, gid_t gid,
                      Json::Value* data, int* code) {
  // The module acts as root for an administrator; so does the listing.
  if (QLIBGroupIsAdminGroupMem(user.c_str(), 0) == 1) {
    return ListFolder(root_fd, path, data, code);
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
    if (ListFolder(root_fd, path, &listed, &listed_code)) {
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
