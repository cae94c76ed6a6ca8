// Copies of build-tree files for a test that takes on another account and
// then runs or reads them. A checkout may lie beneath a folder only its
// owner may enter (root's home is 0700), so the copies go beneath a fresh
// folder of /tmp that every account may traverse, with their modes kept.
#ifndef QELD_TESTING_ACCOUNT_REACH_H_
#define QELD_TESTING_ACCOUNT_REACH_H_

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace qeld_testing {

class ReachableCopies {
 public:
  ReachableCopies() : dir_("reachable") {}

  // Copies the file at `path` beside the others and returns the copy's
  // path; copies of one name replace each other.
  std::string Add(const std::string& path) {
    const std::string copy = dir_ / std::filesystem::path(path).filename();
    std::filesystem::copy_file(
        path, copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
  }

  // Copies every shared library (lib*.so*) directly in `folder`: a copied
  // program finds them with LD_LIBRARY_PATH set to path(), ahead of a
  // RUNPATH the account cannot reach.
  void AddLibraries(const std::string& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      if (entry.is_regular_file() && name.rfind("lib", 0) == 0 &&
          name.find(".so") != std::string::npos) {
        Add(entry.path());
      }
    }
  }

  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace qeld_testing

#endif  // QELD_TESTING_ACCOUNT_REACH_H_
