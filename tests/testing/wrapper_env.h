// The environment wrapper_env.cmake hands a test as one string of
// NAME=VALUE items joined by "|", taken apart for the children it starts.
#ifndef QELD_TESTING_WRAPPER_ENV_H_
#define QELD_TESTING_WRAPPER_ENV_H_

#include <map>
#include <string>

namespace qeld_testing {

// NAME to VALUE; an item without "=" is skipped.
inline std::map<std::string, std::string> WrapperEnvironment(
    const std::string& text) {
  std::map<std::string, std::string> env;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('|', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    size_t eq = item.find('=');
    if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
    start = end + 1;
  }
  return env;
}

}  // namespace qeld_testing

#endif  // QELD_TESTING_WRAPPER_ENV_H_
