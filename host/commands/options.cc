#include "host/commands/options.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/cache/options.h"
#include "host/decoder/options.h"

#ifndef QUARN_SAMPLE_SHARE
#error "QUARN_SAMPLE_SHARE must name the sample share"
#endif

namespace quarn_host {
namespace {

constexpr char kModuleFileName[] = "QELD.Quarn.File.so";

std::string ModuleBesideProgram() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return kModuleFileName;
  std::string self(buffer, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + kModuleFileName;
}

}  // namespace

std::string SampleShare() { return QUARN_SAMPLE_SHARE; }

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

std::vector<struct option> WithPictureOptions(
    std::initializer_list<struct option> own) {
  std::vector<struct option> table(own);
  table.insert(table.end(),
               {
                   {"decoder-user", required_argument, nullptr,
                    quarn_decoder::kOptionDecoderUser},
                   {"decode-memory", required_argument, nullptr,
                    quarn_decoder::kOptionDecodeMemory},
                   {"decoder-address-space", required_argument, nullptr,
                    quarn_decoder::kOptionDecoderAddressSpace},
                   {"decode-time", required_argument, nullptr,
                    quarn_decoder::kOptionDecodeTime},
                   {"thumbnail-cache", required_argument, nullptr,
                    quarn_cache::kOptionThumbnailCache},
                   {"thumbnail-cache-size", required_argument, nullptr,
                    quarn_cache::kOptionThumbnailCacheSize},
                   {"no-thumbnail-cache", no_argument, nullptr,
                    quarn_cache::kOptionNoThumbnailCache},
                   {nullptr, 0, nullptr, 0},
               });
  return table;
}

bool TakePictureOption(int id, const char* value, HostOptions* options,
                       std::string* error) {
  error->clear();
  if (quarn_decoder::TakeDecoderOption(id, value, &options->decoders, error)) {
    return true;
  }
  if (!error->empty()) return false;
  return quarn_cache::TakeCacheOption(id, value, &options->cache, error);
}

std::string BadOption(char** argv) {
  return optopt != 0 ? std::string("bad option -") + static_cast<char>(optopt)
                     : std::string("bad option ") + argv[optind - 1];
}

}  // namespace quarn_host
