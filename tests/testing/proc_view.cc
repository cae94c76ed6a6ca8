/*
 * Reads /proc entries as text and picks single facts out of them. A process that has gone yields
 * empty text, which the parsers turn into an empty field or a zero pid.
 */
#include "testing/proc_view.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qeld_testing {

std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string StatusField(pid_t pid, const std::string& field) {
  std::istringstream status(ProcFile(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // Matching the colon too keeps a field from matching a longer name that starts the same.
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      std::istringstream rest(line.substr(field.size() + 1));
      std::string words, word;
      while (rest >> word) words += (words.empty() ? "" : " ") + word;
      return words;
    }
  }
  return "";
}

pid_t ParentOf(pid_t pid) {
  std::string stat = ProcFile(pid, "stat");
  size_t close = stat.rfind(')');
  // The command name may itself contain ")" or spaces, so the last ")" is sought; 4 skips ") S ".
  return close == std::string::npos ? 0 : atoi(stat.c_str() + close + 4);
}

bool Holds(pid_t pid, const std::string& path) {
  std::error_code error;
  std::filesystem::directory_iterator fds(
      "/proc/" + std::to_string(pid) + "/fd", error);
  for (; !error && fds != std::filesystem::directory_iterator();
       fds.increment(error)) {
    // A link that cannot be read matches no real path, and the increment resets `error`, so the
    // scan goes on.
    if (std::filesystem::read_symlink(fds->path(), error) == path) return true;
  }
  return false;
}

}  // namespace qeld_testing
