// A full disk under the index: a small tmpfs mounted on its folder and
// filled, where the test may mount one (as root), else an SQLite VFS that
// refuses every write with SQLITE_FULL while the disk is "full".
#ifndef QUARN_TESTS_INDEX_FULL_DISK_H_
#define QUARN_TESTS_INDEX_FULL_DISK_H_

#include <string>

namespace quarn_index_testing {

class FullDisk {
 public:
  // Over the folder `dir` (empty, made by the caller), before the store is
  // opened there.
  explicit FullDisk(const std::string& dir);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void Fill();
  void Free();
  // "tmpfs" or "vfs".
  const char* how() const { return mounted_ ? "tmpfs" : "vfs"; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace quarn_index_testing

#endif  // QUARN_TESTS_INDEX_FULL_DISK_H_
