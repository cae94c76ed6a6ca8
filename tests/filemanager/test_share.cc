/*
 * Builds a throwaway share under /tmp and gives tests helpers to write and read files, call the
 * API and collect response bodies. The first use of Base or Root creates the tree, and later calls
 * in the process reuse it, so a file one test writes stays visible to the next. Download and Thumb
 * only fill in parameters and pass them to Call, which runs the request as alice.
 */
#include "test_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qeld/host.h"

namespace fs = std::filesystem;

namespace harbex_test {

namespace {

std::string MakeBase() {
  char pattern[] = "/tmp/harbex-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  std::string base = pattern;
  // Searchable by everyone: the permission test looks as another user.
  chmod(base.c_str(), 0755);
  fs::copy(HARBEX_SAMPLE_SHARE, base + "/root", fs::copy_options::recursive);
  fs::create_directories(base + "/outside");
  std::ofstream(base + "/outside/secret.txt") << "not for you\n";

  std::string traps = base + "/root/traps";
  fs::create_directories(traps);
  fs::create_symlink(base + "/outside/secret.txt", traps + "/abs-link");
  // Relative targets resolve from the link's own directory: from root/traps, two steps up reach
  // the base, so this link leaves the share, while ../photos below stays inside it.
  fs::create_symlink("../../outside/secret.txt", traps + "/up-link");
  fs::create_symlink("../photos/harbour.jpg", traps + "/inner-link");
  fs::create_directory_symlink("../../outside", traps + "/out-dir");
  // Each link names the other, so resolving either one fails with ELOOP.
  fs::create_symlink("loop-b", traps + "/loop-a");
  fs::create_symlink("loop-a", traps + "/loop-b");

  fs::create_directories(base + "/root/loopy");
  std::ofstream(base + "/root/loopy/a.txt") << "a\n";
  // Points at its own directory, so loopy/self/self/a.txt is still a.txt and a walk that follows
  // links meets the same files again at each level.
  fs::create_directory_symlink(".", base + "/root/loopy/self");
  return base;
}

}  // namespace

const std::string& Base() {
  static const std::string base = MakeBase();
  return base;
}

const std::string& Root() {
  static const std::string root = Base() + "/root";
  return root;
}

harbex::Options ShareOptions(const std::string& root, bool record_only) {
  harbex::Options options;
  options.root = root;
  options.record_only = record_only;
  return options;
}

std::string WriteFile(const std::string& platform_path,
                      const std::string& bytes) {
  std::string real = Root() + platform_path;
  fs::create_directories(fs::path(real).parent_path());
  std::ofstream(real, std::ios::binary) << bytes;
  return real;
}

std::string ReadRealFile(const std::string& real_path) {
  std::ifstream in(real_path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string SampleFile(const std::string& platform_path) {
  return ReadRealFile(std::string(HARBEX_SAMPLE_SHARE) + platform_path);
}

int Call(const char* api, const char* method, const Json::Value& params,
         QELD::APIResponse* response, const QELD::RequestContext& context) {
  Root();  // made before any test looks at descriptors
  QELD::RequestScope scope(response, context);
  Json::Value result;
  return QELD::APIRunner::Exec(result, api, 2, method, params, "alice");
}

int Download(const std::vector<std::string>& paths,
             QELD::APIResponse* response) {
  Json::Value params;
  // Set first so that an empty list goes out as an empty array, not null.
  params["path"] = Json::arrayValue;
  for (const std::string& path : paths) params["path"].append(path);
  params["mode"] = "download";
  return Call("QELD.Harbex.Download", "download", params, response);
}

int Thumb(const std::string& path, const std::string& size,
          QELD::APIResponse* response, const Json::Value& animate) {
  Json::Value params;
  params["path"] = path;
  params["size"] = size;
  if (!animate.isNull()) params["animate"] = animate;
  return Call("QELD.Harbex.Thumb", "get", params, response);
}

bool BodyBytes(QELD::ResponseBody* body, std::string* bytes) {
  bytes->clear();
  if (body->fd >= 0) {
    char buffer[65536];
    off_t offset = 0;
    ssize_t got;
    // pread takes an explicit offset and leaves the descriptor's own position where it was.
    while ((got = pread(body->fd, buffer, sizeof(buffer), offset)) > 0) {
      bytes->append(buffer, static_cast<size_t>(got));
      offset += got;
    }
    // Zero means end of file; -1 is a read error, and bytes then holds just the part read before
    // it.
    return got == 0;
  }
  return body->produce([bytes](const char* data, size_t size) {
    bytes->append(data, size);
    return true;
  });
}

// Counts the . and .. entries and the descriptor opendir itself holds, so 5 open descriptors give
// 8; compare two counts rather than reading one as a total.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

}  // namespace harbex_test
