// Running the built `webapi-host call` and reading back what it produced:
// its JSON, zips and pictures.
#ifndef QUARN_TESTS_HOST_CALL_SUPPORT_H_
#define QUARN_TESTS_HOST_CALL_SUPPORT_H_

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "subprocess.h"
#include "testing/temp_dir.h"

namespace quarn_test {

extern const std::string kHost;   // the built webapi-host
extern const std::string kShare;  // the sample share

struct CallResult {
  ProgramResult program;
  Json::Value json;  // null when stdout was not one JSON object
};

// Runs `webapi-host call ARGS...` (`host`: a copy of the built program).
CallResult Call(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {},
                const RunAs* run_as = nullptr, const std::string& host = kHost);
// Exit status and both outputs, for failure messages.
std::string Describe(const CallResult& result);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
Json::Value JsonOf(const std::string& text);
std::string CurrentUserName();

// A fresh folder, removed with everything in it.
class TempDir : public qeld_testing::TempDir {
 public:
  TempDir() : qeld_testing::TempDir("quarn-host-test") {}
  // What the folder holds, sorted, hidden names included.
  std::vector<std::string> Names() const;
};

struct ImageInfo {
  int width = 0;
  int height = 0;
  int pages = 1;
};
ImageInfo ReadImageInfo(const std::string& path);

}  // namespace quarn_test

#endif  // QUARN_TESTS_HOST_CALL_SUPPORT_H_
