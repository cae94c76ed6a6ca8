// A scratch folder for one test, removed with everything in it.
#ifndef QELD_TESTING_TEMP_DIR_H_
#define QELD_TESTING_TEMP_DIR_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace qeld_testing {

class TempDir {
 public:
  // Made as /tmp/PREFIX-XXXXXX.
  explicit TempDir(const std::string& prefix = "quarn-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    path_ = mkdtemp(pattern.data());
    // Passable by any account, so that a process dropped to another one
    // reaches what the test puts inside.
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

}  // namespace qeld_testing

#endif  // QELD_TESTING_TEMP_DIR_H_
