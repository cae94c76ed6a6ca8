// The share root of the file manager and how platform paths are opened
// beneath it with the caller's current identity.
#ifndef HOST_FILEMANAGER_SHARE_H_
#define HOST_FILEMANAGER_SHARE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "host/base/unique_fd.h"

namespace harbex {

using UniqueFd = quarn::UniqueFd;

// Why a request failed: an ErrorCode and the path to blame (may be empty).
struct Failure {
  int code = 0;
  std::string path;
};

// A file or folder opened beneath the root.
struct OpenedFile {
  UniqueFd fd;
  struct stat st = {};
};

// The components of an absolute platform path, with "." dropped and ".."
// taking off the one before, as a name for display; empty for the root.
// False when the path is not absolute. The kernel still checks the real
// path, so this never decides what may be opened.
bool SplitPlatformPath(const std::string& path,
                       std::vector<std::string>* components);

// What an open may find at the end of the path.
enum class Want {
  kFileOrFolder,  // a regular file or a folder
  kFolder,        // a folder only: anything else is kErrorNotAFile
};

// How every path beneath the root is opened, whatever asks (downloads,
// zips, thumbnails, the listing), and so what each failure is:
//
//   a component on the way that is missing, or is not a folder   1002
//   the identity may not search or read                           1003
//   ".." above the root, a link that leads out, a loop of links   1004
//   the end is neither a file nor a folder (or, for Want::kFolder,
//   not a folder)                                                 1009
//   a name or the path too long                                   1010
//
// A symbolic link that stays beneath the root is followed, wherever it is
// on the way.
class Share {
 public:
  // Opens `root` once as an O_PATH folder; null, with errno kept, when it
  // cannot be opened.
  static std::unique_ptr<Share> Open(const std::string& root);
  // The share of the folder open at `root_fd`, which it then owns.
  static std::unique_ptr<Share> Adopt(UniqueFd root_fd);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Opens the platform path `path` ("/" is the root) for reading, with the
  // current effective identity: a regular file, or a folder (O_DIRECTORY).
  // Nothing outside the root is ever reached. On failure `*failure` names
  // `report_path`, or `path` when that is empty.
  bool ResolveAndOpen(const std::string& path, OpenedFile* file,
                      Failure* failure, const std::string& report_path = "",
                      Want want = Want::kFileOrFolder) const;

  // The same for a path relative to the root (no leading "/").
  bool OpenRelative(const std::string& relative, OpenedFile* file,
                    Failure* failure, const std::string& report_path,
                    Want want = Want::kFileOrFolder) const;

  // What the path relative to the root leads to, beneath the root, without
  // opening it for reading (O_PATH): for what a link in a listing stands
  // for. False, with errno set, when it leads nowhere beneath the root.
  bool StatRelative(const std::string& relative, struct stat* st) const;

  int root_fd() const { return root_fd_; }

 private:
  explicit Share(int root_fd) : root_fd_(root_fd) {}
  int root_fd_;
};

// The file manager's error code for a failed open or read (an ErrorCode),
// as in the table above Share.
int ErrorCodeForErrno(int error_number);

// The effective identity that the kernel checks opens against: uid, gid
// and supplementary groups (sorted).
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;

  // The identity now in force. False when it cannot be read.
  static bool Current(Identity* identity);
  // The login identity of `user`: `uid`, `gid` and the user's groups.
  // False when the groups cannot be read.
  static bool ForUser(const std::string& user, uid_t uid, gid_t gid,
                      Identity* identity);
  bool operator==(const Identity& other) const {
    return uid == other.uid && gid == other.gid && groups == other.groups;
  }
};

// Puts `identity` in force for the life of the object, when it is not
// already, and the one before it back afterwards. A zip's files are opened
// late, after the caller may have switched back to its own identity, so
// the kernel must still see the user who asked for them. Needs a saved
// uid of root for an actual switch.
class ScopedIdentity {
 public:
  explicit ScopedIdentity(const Identity& identity);
  ~ScopedIdentity();
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;

  // False when the switch failed (errno set); nothing was changed then.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool switched_ = false;
  Identity before_;
};

// Raises the soft limit of open files to the hard one; false when it was
// already there or could not be raised.
bool RaiseOpenFileLimit();

}  // namespace harbex

#endif  // HOST_FILEMANAGER_SHARE_H_
