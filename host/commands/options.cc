/*
 * Settles where the module and the root folder are, and builds the option rows, help text and
 * usage errors that the subcommands share. The row makers bind rows to the HostOptions they are
 * given, so that object has to outlive the rows. ResolveHostOptions belongs after the options are
 * read, since it fills in or rewrites what they stored.
 */
#include "host/commands/options.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "host/base/log.h"
#include "host/base/programs.h"
#include "host/cache/options.h"
#include "host/decoder/options.h"

#ifndef QUARN_SAMPLE_SHARE
#error "QUARN_SAMPLE_SHARE must name the sample share"
#endif

namespace quarn_host {

using quarn_runner::HostOptions;

namespace {

constexpr char kModuleFileName[] = "QELD.Quarn.File.so";

std::string ModuleBesideProgram() {
  return quarn::HostProgram(kModuleFileName);
}

}  // namespace

std::string SampleShare() { return QUARN_SAMPLE_SHARE; }

bool ResolveHostOptions(HostOptions* options, std::string* error) {
  // Empty means that no --module was given; a given path is kept as typed and is not checked here.
  if (options->module_path.empty())
    options->module_path = ModuleBesideProgram();
  char resolved[PATH_MAX];
  struct stat st;
  // realpath follows symbolic links and fails for a missing path; stat then tells a folder from a
  // file. A root of "/srv/a/../b" becomes "/srv/b". On failure the root stays as typed, which the
  // message shows.
  if (realpath(options->root.c_str(), resolved) == nullptr ||
      stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "--root is not a folder: " + options->root;
    return false;
  }
  options->root = resolved;
  return true;
}

quarn::OptionRow ModuleRow(HostOptions* options) {
  return quarn::Path("module", &options->module_path, "FILE", "a file",
                     "the module to load")
      .Default(std::string(kModuleFileName) + " beside the program");
}

quarn::OptionRow RootRow(HostOptions* options) {
  return quarn::Path("root", &options->root, "DIR", "a folder",
                     "the folder the platform's absolute paths name")
      .Default("the sample share");
}

std::vector<quarn::OptionRow> PictureOptionRows(HostOptions* options,
                                                bool cache_off_switch) {
  std::vector<quarn::OptionRow> rows =
      quarn_decoder::DecoderOptionRows(&options->decoders);
  quarn::AddRows(
      &rows, quarn_cache::CacheOptionRows(&options->cache, cache_off_switch));
  return rows;
}

std::string CommandHelp(const std::string& usage,
                        const std::vector<quarn::OptionRow>& rows) {
  return usage + "\n\noptions:\n" + quarn::OptionsHelp(rows);
}

std::string CommandHelp(const CommandDoc& doc) {
  return CommandHelp(doc.usage, doc.rows);
}

void PrintUsageError(const std::string& command, const std::string& error) {
  quarn::Log() << error << "; try 'webapi-host " << command << " --help'";
}

}  // namespace quarn_host
