#include "host/base/private_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "host/base/io.h"
#include "host/base/unique_fd.h"

namespace quarn {

namespace {

// As root, every folder on the way must be root's and writable by no one
// else (or sticky, where others cannot move root's entries): otherwise
// another user could swap the folder for one of theirs and read what the
// service keeps for every user.
bool SafePath(const std::string& dir, const std::string& what,
              std::string* error) {
  std::vector<std::string> parents = {"/"};
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    parents.push_back(dir.substr(0, slash));
  }
  for (const std::string& parent : parents) {
    struct stat st;
    if (stat(parent.c_str(), &st) != 0) {
      *error = Errno("cannot check " + parent);
      return false;
    }
    if (st.st_uid != 0 ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(st.st_mode & S_ISVTX))) {
      *error = what + "'s parent " + parent +
               " can be changed by another user than root";
      return false;
    }
  }
  return true;
}

}  // namespace

bool PreparePrivateDir(
    const std::string& path, uid_t uid, gid_t gid, const std::string& what,
    const std::function<bool(int dir_fd, std::string* error)>& hand_over,
    std::string* error) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir[0] != '/' || dir == "/") {
    *error = what + " must be an absolute path: " + dir;
    return false;
  }
  const bool root = geteuid() == 0;
  if (!root && uid != geteuid()) {
    *error = "only root can make " + what + " for another account";
    return false;
  }
  // The parents are ordinary folders (root's readable ones, or the user's
  // own private ones); only the last one is the service's.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    mode_t mode = root ? 0755 : 0700;
    if (mkdir(parent.c_str(), mode) == 0) {
      // Whatever the umask: the service's account must pass through.
      chmod(parent.c_str(), mode);
    } else if (errno != EEXIST) {
      *error = Errno("cannot make " + parent);
      return false;
    }
  }
  if (root && !SafePath(dir, what, error)) return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno("cannot make " + dir);
    return false;
  }
  UniqueFd fd(
      open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    *error = Errno("cannot open " + what + " " + dir +
                   " (it must be a folder, not a link)");
    return false;
  }
  // Only when it is not 0700 already, and before the hand-over: root under
  // the service's unit keeps no CAP_FOWNER, so it may not change the mode of
  // a folder it no longer owns.
  const auto make_private = [&] {
    if ((st.st_mode & 07777) == 0700 || fchmod(fd.get(), 0700) == 0) {
      return true;
    }
    *error = Errno("cannot set the mode of " + dir);
    return false;
  };
  if (root) {
    if (!make_private()) return false;
    if (fchown(fd.get(), uid, gid) != 0) {
      *error = Errno("cannot hand " + dir + " over");
      return false;
    }
    if (hand_over && !hand_over(fd.get(), error)) return false;
  } else if (st.st_uid != uid) {
    *error = what + " " + dir + " belongs to another user";
    return false;
  } else if (!make_private()) {
    return false;
  }
  errno = 0;
  return true;
}

}  // namespace quarn
