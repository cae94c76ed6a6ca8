// Platform paths resolved beneath the file manager's share root: no path may
// open, or hand back, anything outside it.
//
// Input: one platform path a line; each is resolved on its own (and made
// into a zip entry name), then all are planned as one download (which also
// walks any folder named and writes its zip). An
// input that starts with "{" is instead the download's whole parameter
// object as JSON text.
//
// The root lies in a small temporary tree beside a file and a folder that
// must stay out of reach, with symbolic links inside the root that point
// at them, at "/" and at themselves. Every descriptor the kernel hands the
// file manager is checked as it is opened: its target must lie in the root.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "download.h"
#include "fuzz/fuzz_check.h"
#include "harbex.h"
#include "share.h"
#include "zip_writer.h"

namespace {

struct Tree {
  std::string top;   // the temporary folder holding everything
  std::string root;  // the share root, with no link on the way to it
  std::vector<std::pair<dev_t, ino_t>> outside;  // must never be opened
  std::unique_ptr<harbex::Share> share;
};

Tree* g_tree = nullptr;

void Die(const char* what, const std::string& path) {
  fprintf(stderr, "%s: %s\n", what, path.c_str());
  abort();
}

void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) Die("mkdir", path);
}

void MakeFile(const std::string& path, const std::string& content) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) Die("create", path);
  fwrite(content.data(), 1, content.size(), file);
  fclose(file);
}

void MakeLink(const std::string& target, const std::string& path) {
  if (symlink(target.c_str(), path.c_str()) != 0) Die("symlink", path);
}

void RememberOutside(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) Die("stat", path);
  g_tree->outside.emplace_back(st.st_dev, st.st_ino);
}

void RemoveTree() {
  if (g_tree == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(g_tree->top, ignored);
}

void BuildTree() {
  g_tree = new Tree;
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/quarn-share-fuzz-XXXXXX";
  std::vector<char> top(pattern.begin(), pattern.end());
  top.push_back('\0');
  if (mkdtemp(top.data()) == nullptr) Die("mkdtemp", pattern);
  char* real_top = realpath(top.data(), nullptr);
  if (real_top == nullptr) Die("realpath", top.data());
  g_tree->top = real_top;
  free(real_top);
  atexit(RemoveTree);

  const std::string& t = g_tree->top;
  const std::string r = t + "/root";
  g_tree->root = r;
  MakeFile(t + "/outside.txt", "outside\n");
  MakeDir(t + "/outside_dir");
  MakeFile(t + "/outside_dir/secret.txt", "secret\n");
  MakeDir(t + "/rootish");  // shares the root's name as a prefix
  MakeFile(t + "/rootish/near.txt", "near\n");

  MakeDir(r);
  MakeFile(r + "/a.txt", "a\n");
  MakeFile(r + "/empty", "");
  MakeDir(r + "/dir");
  MakeFile(r + "/dir/b.jpg", "not a picture\n");
  MakeDir(r + "/dir/sub");
  MakeFile(r + "/dir/sub/c.txt", "c\n");
  MakeDir(r + "/empty_dir");
  MakeLink("../a.txt", r + "/dir/up");  // stays inside
  MakeLink("sub", r + "/dir/sub_link");
  MakeLink(t + "/outside.txt", r + "/esc_abs");
  MakeLink("../outside.txt", r + "/esc_rel");
  MakeLink("../outside_dir", r + "/esc_dir");
  MakeLink("../../outside_dir/secret.txt", r + "/dir/esc_deep");
  MakeLink("../rootish", r + "/esc_prefix");
  MakeLink("/", r + "/esc_slash");
  MakeLink("/proc/self/root", r + "/esc_proc");
  MakeLink("loop", r + "/loop");
  MakeLink("missing", r + "/dangling");
  if (mkfifo((r + "/fifo").c_str(), 0644) != 0) Die("mkfifo", r + "/fifo");

  for (const char* name :
       {"", "/outside.txt", "/outside_dir", "/outside_dir/secret.txt",
        "/rootish", "/rootish/near.txt"}) {
    RememberOutside(t + name);
  }
  RememberOutside("/");

  g_tree->share = harbex::Share::Open(r);
  if (!g_tree->share) Die("open the root", r);
}

// Aborts unless `fd` (as the kernel just handed it out) lies in the root.
void CheckInsideRoot(long fd) {
  if (fd < 0 || g_tree == nullptr) return;
  struct stat st;
  FUZZ_CHECK(fstat(static_cast<int>(fd), &st) == 0);
  for (const auto& outside : g_tree->outside) {
    if (st.st_dev == outside.first && st.st_ino == outside.second) {
      Die("opened outside the root", "inode " + std::to_string(st.st_ino));
    }
  }
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%ld", fd);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  FUZZ_CHECK(n > 0);
  const std::string where(target, static_cast<size_t>(n));
  const std::string& root = g_tree->root;
  if (where != root && where.compare(0, root.size() + 1, root + "/") != 0) {
    Die("opened outside the root", where);
  }
}

void CheckOpened(const harbex::OpenedFile& file) {
  FUZZ_CHECK(file.fd.valid());
  CheckInsideRoot(file.fd.get());
  FUZZ_CHECK(S_ISREG(file.st.st_mode) || S_ISDIR(file.st.st_mode));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void CheckSplit(const std::string& path) {
  std::vector<std::string> components;
  const bool absolute = harbex::SplitPlatformPath(path, &components);
  FUZZ_CHECK(absolute == (!path.empty() && path[0] == '/'));
  for (const std::string& part : components) {
    FUZZ_CHECK(!part.empty() && part != "." && part != "..");
    FUZZ_CHECK(part.find('/') == std::string::npos);
  }
}

void ResolveOne(const std::string& path) {
  CheckSplit(path);
  harbex::OpenedFile file;
  harbex::Failure failure;
  if (g_tree->share->ResolveAndOpen(path, &file, &failure)) {
    CheckOpened(file);
  } else {
    FUZZ_CHECK(failure.code >= harbex::kErrorBadParameter &&
               failure.code <= harbex::kErrorPathTooLong);
    FUZZ_CHECK(failure.path == path);
    FUZZ_CHECK(!file.fd.valid());
  }
}

// Whatever bytes a name on disk holds, its zip entry name is valid UTF-8
// without control characters or "\\", and making it safe again changes
// nothing.
void CheckSafeName(const std::string& name) {
  const std::string safe = harbex::ZipSafeName(name);
  FUZZ_CHECK(harbex::ZipSafeName(safe) == safe);
  FUZZ_CHECK(safe.find('\\') == std::string::npos);
  size_t i = 0;
  while (i < safe.size()) {
    unsigned char c = static_cast<unsigned char>(safe[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    FUZZ_CHECK(c < 0x80 || c >= 0xC2);
    FUZZ_CHECK(i + length <= safe.size());
    for (size_t k = 1; k < length; ++k) {
      FUZZ_CHECK((static_cast<unsigned char>(safe[i + k]) & 0xC0) == 0x80);
    }
    i += length;
  }
}

void PlanDownload(const Json::Value& params) {
  harbex::DownloadPlan plan;
  harbex::Failure failure;
  harbex::DownloadLimits limits;
  limits.max_entries = 1000;
  if (!harbex::PrepareDownload(*g_tree->share, params, limits, &plan,
                               &failure)) {
    FUZZ_CHECK(failure.code >= harbex::kErrorBadParameter &&
               failure.code <= harbex::kErrorTooManyEntries);
    return;
  }
  if (plan.single_file) {
    CheckOpened(plan.file);
    FUZZ_CHECK(S_ISREG(plan.file.st.st_mode));
    return;
  }
  for (const harbex::ZipItem& item : plan.items) {
    FUZZ_CHECK(!item.name.empty() && item.name[0] != '/');
    FUZZ_CHECK(item.name.find("../") == std::string::npos);
    FUZZ_CHECK(item.name.find('\\') == std::string::npos);
    FUZZ_CHECK(harbex::ZipSafeName(item.name) == item.name);
  }
  // The files are opened again as the zip is written: those opens are
  // checked by the same hook. Nothing in the tree changes meanwhile.
  size_t bytes = 0;
  FUZZ_CHECK(harbex::WriteZip(*g_tree->share, plan.identity, plan.items,
                              [&bytes](const char*, size_t size) {
                                bytes += size;
                                return true;
                              }));
  FUZZ_CHECK(bytes > 0);
}

bool ParseObject(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), value,
                         &errors) &&
           value->isObject();
  } catch (const Json::Exception&) {
    return false;  // nested too deep for the reader: not this target's case
  }
}

}  // namespace

// Every openat2 of the file manager comes through here; the rest of the
// process's syscall() calls pass straight on. All six argument words are
// passed on, as many as the caller gave or not: reading past the ones
// given is harmless here, but AddressSanitizer would take it for an
// overflow of the caller's frame.
extern "C" __attribute__((no_sanitize("address"))) long syscall(long number,
                                                                ...) {
  using Real = long (*)(long, ...);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syscall"));
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == SYS_openat2) {
    const int saved_errno = errno;
    CheckInsideRoot(result);
    errno = saved_errno;
  }
  return result;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  BuildTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text[0] == '{') {
    Json::Value params;
    if (ParseObject(text, &params)) PlanDownload(params);
    return 0;
  }
  Json::Value params(Json::objectValue);
  params["mode"] = "download";
  params["path"] = Json::Value(Json::arrayValue);
  for (const std::string& path : Lines(text)) {
    CheckSafeName(path);
    ResolveOne(path);
    params["path"].append(path);
  }
  PlanDownload(params);
  return 0;
}
