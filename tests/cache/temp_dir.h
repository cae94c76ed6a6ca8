// A scratch folder for one test, removed with everything in it.
#ifndef QUARN_TESTS_CACHE_TEMP_DIR_H_
#define QUARN_TESTS_CACHE_TEMP_DIR_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace quarn_cache_testing {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/quarn-cache-test-XXXXXX";
    path_ = mkdtemp(pattern);
    // Passable by any account, so that a keeper dropped to another one
    // reaches the cache folder inside.
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quarn_cache_testing

#endif  // QUARN_TESTS_CACHE_TEMP_DIR_H_
