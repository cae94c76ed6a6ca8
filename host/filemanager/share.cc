/*
 * Opens paths beneath one root folder with openat2, so that the kernel decides both containment
 * and read permission, and turns errno into the module's error codes. ResolveAndOpen strips the
 * leading slashes and passes the rest to OpenRelative, which probes with O_PATH and then opens for
 * reading; StatRelative stops at the probe. Opens are checked against the effective identity in
 * force at that moment, so a ScopedIdentity has to be alive around calls meant to run as another
 * user.
 */
#include "share.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "host/base/error_codes.h"

namespace harbex {

// Works on the text alone and follows no links: "/a/./b/../c" gives {"a", "c"}, and a ".." with
// nothing before it is dropped, so "/.." gives an empty list.
bool SplitPlatformPath(const std::string& path,
                       std::vector<std::string>* components) {
  components->clear();
  if (path.empty() || path[0] != '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!components->empty()) components->pop_back();
    } else if (!part.empty() && part != ".") {
      components->push_back(std::move(part));
    }
    start = end + 1;
  }
  return true;
}

namespace {

long OpenBeneath(int dir_fd, const char* path, unsigned long long flags) {
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  // BENEATH rather than IN_ROOT: an escape must be an error of its own, not
  // quietly turned into a lookup from the root.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // With RESOLVE_BENEATH the kernel answers EAGAIN when a rename or mount during the walk keeps it
  // from proving that a ".." stayed inside; trying again is the expected response.
  do {
    fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof(how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

}  // namespace

int ErrorCodeForErrno(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:  // a file on the way
      return kErrorNotFound;
    case ELOOP:  // a loop of links, or a magic link: never beneath the root
      return kErrorOutsideRoot;
    case ENAMETOOLONG:
      return kErrorPathTooLong;
    case EACCES:
    case EPERM:
      return kErrorPermissionDenied;
    // What openat2 reports when RESOLVE_BENEATH stops a path from leaving the root, through ".."
    // or an absolute link.
    case EXDEV:
      return kErrorOutsideRoot;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyFiles;
    default:
      return kErrorIo;
  }
}

namespace {

// openat2 once; on EMFILE once more after raising the limit.
long OpenBeneathRetrying(int dir_fd, const char* path,
                         unsigned long long flags) {
  long fd = OpenBeneath(dir_fd, path, flags);
  if (fd < 0 && errno == EMFILE && RaiseOpenFileLimit()) {
    fd = OpenBeneath(dir_fd, path, flags);
  }
  return fd;
}

}  // namespace

std::unique_ptr<Share> Share::Open(const std::string& root) {
  // O_PATH is enough for a folder that only serves as the starting point of openat2, and it needs
  // no read permission on the folder itself.
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Share>(new Share(fd));
}

std::unique_ptr<Share> Share::Adopt(UniqueFd root_fd) {
  // An invalid descriptor is taken as it is; a caller whose descriptor may be invalid tests
  // root_fd() afterwards, as ListFolder does.
  return std::unique_ptr<Share>(new Share(root_fd.Release()));
}

Share::~Share() { close(root_fd_); }

bool Share::ResolveAndOpen(const std::string& path, OpenedFile* file,
                           Failure* failure, const std::string& report_path,
                           Want want) const {
  const std::string& reported = report_path.empty() ? path : report_path;
  // The kernel gets the path as a C string, so an embedded NUL would cut it short and open
  // something other than the path reported.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    *failure = {kErrorBadParameter, reported};
    return false;
  }
  // openat2 refuses absolute paths under RESOLVE_BENEATH, so "//a/b" becomes "a/b" and "/" becomes
  // ".". Any ".." is left in for the kernel to resolve against the real folders.
  size_t start = path.find_first_not_of('/');
  std::string relative = start == std::string::npos ? "." : path.substr(start);
  return OpenRelative(relative, file, failure, reported, want);
}

bool Share::StatRelative(const std::string& relative, struct stat* st) const {
  UniqueFd fd(static_cast<int>(
      OpenBeneathRetrying(root_fd_, relative.c_str(), O_PATH)));
  return fd.valid() && fstat(fd.get(), st) == 0;
}

bool Share::OpenRelative(const std::string& relative, OpenedFile* file,
                         Failure* failure, const std::string& report_path,
                         Want want) const {
  // Looked at through O_PATH first: opening a device or a pipe for reading
  // could block or have effects of its own.
  UniqueFd probe(static_cast<int>(
      OpenBeneathRetrying(root_fd_, relative.c_str(), O_PATH)));
  struct stat probe_st;
  if (!probe.valid() || fstat(probe.get(), &probe_st) != 0) {
    *failure = {ErrorCodeForErrno(errno), report_path};
    return false;
  }
  bool is_dir = S_ISDIR(probe_st.st_mode);
  if (!is_dir && (want == Want::kFolder || !S_ISREG(probe_st.st_mode))) {
    *failure = {kErrorNotAFile, report_path};
    return false;
  }
  // The probe is closed before the second open, which walks the path afresh and may find something
  // else; the type is therefore checked again below.
  probe = UniqueFd();
  // The real open is what asks the kernel whether this identity may read.
  unsigned long long flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  // If a file has taken the folder's place by now, O_DIRECTORY makes the open fail with ENOTDIR,
  // reported as kErrorNotFound. O_NONBLOCK keeps a pipe swapped in from blocking the open.
  if (is_dir) flags |= O_DIRECTORY;
  UniqueFd fd(
      static_cast<int>(OpenBeneathRetrying(root_fd_, relative.c_str(), flags)));
  if (!fd.valid() || fstat(fd.get(), &file->st) != 0) {
    *failure = {ErrorCodeForErrno(errno), report_path};
    return false;
  }
  if (!S_ISDIR(file->st.st_mode) &&
      (want == Want::kFolder || !S_ISREG(file->st.st_mode))) {
    *failure = {kErrorNotAFile, report_path};  // swapped since the probe
    return false;
  }
  // O_NONBLOCK was wanted for the open alone; it is cleared so that the caller gets a descriptor
  // with ordinary blocking flags.
  int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    *failure = {kErrorIo, report_path};
    return false;
  }
  // The descriptor is handed over only on success, while file->st may already be filled in when a
  // later check fails.
  file->fd = std::move(fd);
  return true;
}

bool Identity::Current(Identity* identity) {
  identity->uid = geteuid();
  identity->gid = getegid();
  int count = getgroups(0, nullptr);
  if (count < 0) return false;
  identity->groups.resize(static_cast<size_t>(count));
  count = getgroups(count, identity->groups.data());
  if (count < 0) return false;
  identity->groups.resize(static_cast<size_t>(count));
  // Sorted and without duplicates, as in ForUser, so that operator== compares the groups as sets
  // whatever order the system lists them in.
  std::sort(identity->groups.begin(), identity->groups.end());
  identity->groups.erase(
      std::unique(identity->groups.begin(), identity->groups.end()),
      identity->groups.end());
  return true;
}

bool Identity::ForUser(const std::string& user, uid_t uid, gid_t gid,
                       Identity* identity) {
  identity->uid = uid;
  identity->gid = gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
    // A buffer that is too small makes getgrouplist store the needed size in count: for 100 groups
    // the first call fails with 100 against 64, and the second fits. If count did not grow, the
    // failure has another cause and repeating would never end.
    if (count <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  identity->groups = std::move(groups);
  return true;
}

namespace {

// Groups and ids may only be changed as root; an ordinary effective uid
// gets there through the saved one.
bool PutInForce(const Identity& identity) {
  if (geteuid() != 0 && seteuid(0) != 0) return false;
  // The uid goes last: once the effective uid is an ordinary user's, the kernel refuses setgroups
  // and changes to foreign gids.
  return setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
         setegid(identity.gid) == 0 && seteuid(identity.uid) == 0;
}

}  // namespace

ScopedIdentity::ScopedIdentity(const Identity& identity) {
  if (!Identity::Current(&before_)) return;
  // Nothing to change, so this also works in a process that cannot become root.
  if (before_ == identity) {
    ok_ = true;
    return;
  }
  switched_ = true;
  ok_ = PutInForce(identity);
  // PutInForce may fail halfway, say with the groups set but not the gid, so the earlier identity
  // is put back. errno is kept from the first failure, which is the one the caller logs.
  if (!ok_) {
    int saved_errno = errno;
    PutInForce(before_);
    errno = saved_errno;
    switched_ = false;
  }
}

ScopedIdentity::~ScopedIdentity() {
  // Should this fail, the host finds its identity changed and replaces the
  // process; there is nothing better to do here.
  if (switched_) PutInForce(before_);
}

bool RaiseOpenFileLimit() {
  struct rlimit limit;
  // With a soft limit of 1024 and a hard one of 4096 the soft one becomes 4096 and
  // OpenBeneathRetrying tries again. Already at 4096, false ends the attempt with errno still
  // EMFILE.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur >= limit.rlim_max) {
    return false;
  }
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace harbex
