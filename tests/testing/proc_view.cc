/*
 * Reads a process's state from its /proc entries, as text files or as the symlinks under its fd
 * directory. Descriptor listing joins both: the link gives the target and kind, and the matching
 * fdinfo file gives the access mode. The process may change during a read, so failures end in
 * empty or partial results, not exceptions.
 */
#include "testing/proc_view.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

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
    // The colon is part of the match, so "Sig" does not match "SigQ:".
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
  // The command name may itself hold spaces or parentheses, so the last ")" ends it. In "42 (a) b)
  // S 7", four characters past that ")" is the 7.
  size_t close = stat.rfind(')');
  return close == std::string::npos ? 0 : atoi(stat.c_str() + close + 4);
}

bool Holds(pid_t pid, const std::string& path) {
  std::error_code error;
  std::filesystem::directory_iterator fds(
      "/proc/" + std::to_string(pid) + "/fd", error);
  for (; !error && fds != std::filesystem::directory_iterator();
       fds.increment(error)) {
    // A link that cannot be read sets `error`, but the increment overwrites it before the loop
    // tests it, so the walk goes on.
    if (std::filesystem::read_symlink(fds->path(), error) == path) return true;
  }
  return false;
}

std::vector<Descriptor> DescriptorsOf(pid_t pid) {
  std::vector<Descriptor> all;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code error;
  std::filesystem::directory_iterator fds(dir + "/fd", error);
  for (; !error && fds != std::filesystem::directory_iterator();
       fds.increment(error)) {
    Descriptor one;
    one.fd = atoi(fds->path().filename().c_str());
    std::error_code link_error;
    one.target = std::filesystem::read_symlink(fds->path(), link_error);
    if (link_error) continue;  // closed meanwhile
    const std::string& t = one.target;
    if (t.rfind("socket:", 0) == 0) {
      one.kind = "socket";
    } else if (t.rfind("pipe:", 0) == 0) {
      one.kind = "pipe";
    } else if (t.rfind("/memfd:", 0) == 0) {
      // For "/memfd:doc (deleted)" the space is at 10, so 10 - 7 = 3 characters are taken: "doc".
      one.kind = "memfd:" + t.substr(7, t.find(' ') - 7);
    } else if (t.rfind("anon_inode:", 0) == 0) {
      std::string type = t.substr(11);
      if (!type.empty() && type.front() == '[') {
        type = type.substr(1, type.size() - 2);
      }
      one.kind = "anon:" + type;
    } else {
      struct stat st;
      // stat follows the link to the open object itself.
      one.kind = stat(fds->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                     ? "dir"
                     : "file";
    }
    std::istringstream info(
        ProcFile(pid, ("fdinfo/" + std::to_string(one.fd)).c_str()));
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("flags:", 0) == 0) {
        // The flags are octal: 0100002 masked with O_ACCMODE leaves 2, O_RDWR.
        one.access =
            static_cast<int>(strtol(line.c_str() + 6, nullptr, 8)) & O_ACCMODE;
      }
    }
    all.push_back(one);
  }
  return all;
}

}  // namespace qeld_testing
