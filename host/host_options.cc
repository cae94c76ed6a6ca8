/*
 * Settles the module path and root folder, falling back to the program's own directory for the
 * module.
 */
#include "host/host_options.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUARN_SAMPLE_SHARE
#error "QUARN_SAMPLE_SHARE must name the sample share"
#endif

namespace quarn_host {
namespace {

constexpr char kModuleFileName[] = "QELD.Quarn.File.so";

std::string ModuleBesideProgram() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from `n`.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return kModuleFileName;
  std::string self(buffer, static_cast<size_t>(n));
  // "/opt/q/host" keeps "/opt/q/", slash included.
  return self.substr(0, self.rfind('/') + 1) + kModuleFileName;
}

}  // namespace

std::string SampleShare() { return QUARN_SAMPLE_SHARE; }

// `root` is replaced on success alone, with symbolic links resolved; an empty root fails.
bool ResolveHostOptions(HostOptions* options, std::string* error) {
  if (options->module_path.empty())
    options->module_path = ModuleBesideProgram();
  char resolved[PATH_MAX];
  struct stat st;
  if (realpath(options->root.c_str(), resolved) == nullptr ||
      stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "--root is not a folder: " + options->root;
    return false;
  }
  options->root = resolved;
  return true;
}

}  // namespace quarn_host
