// The share root of the file manager and how platform paths are opened
// beneath it with the caller's current identity.
#ifndef HOST_FILEMANAGER_SHARE_H_
#define HOST_FILEMANAGER_SHARE_H_

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace harbex {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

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

class Share {
 public:
  // Opens `root` once as an O_PATH folder; null, with errno kept, when it
  // cannot be opened.
  static std::unique_ptr<Share> Open(const std::string& root);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Opens the platform path `path` ("/" is the root) for reading, with the
  // current effective identity: a regular file, or a folder (O_DIRECTORY).
  // Nothing outside the root is ever reached. On failure `*failure` names
  // `report_path`, or `path` when that is empty.
  bool ResolveAndOpen(const std::string& path, OpenedFile* file,
                      Failure* failure,
                      const std::string& report_path = "") const;

  // The same for a path relative to the root (no leading "/").
  bool OpenRelative(const std::string& relative, OpenedFile* file,
                    Failure* failure, const std::string& report_path) const;

  int root_fd() const { return root_fd_; }

 private:
  explicit Share(int root_fd) : root_fd_(root_fd) {}
  int root_fd_;
};

// Raises the soft limit of open files to the hard one; false when it was
// already there or could not be raised.
bool RaiseOpenFileLimit();

}  // namespace harbex

#endif  // HOST_FILEMANAGER_SHARE_H_
