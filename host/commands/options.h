// What the host's subcommands share about where the module and the files
// are: the defaults and the checks made before anything is loaded.
#ifndef QUARN_HOST_COMMANDS_OPTIONS_H_
#define QUARN_HOST_COMMANDS_OPTIONS_H_

#include <getopt.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "host/worker/module_runner.h"

namespace quarn_host {

// The sample share the project ships: the default root.
std::string SampleShare();

// Fills in the module built beside this program when none was given, and
// makes the root an absolute path. False, with `*error` set, when the root
// is not a folder.
bool ResolveHostOptions(HostOptions* options, std::string* error);

// A subcommand's option table for getopt_long: its own rows, then those of
// the decoders (host/decoder/options.h) and the thumbnail cache
// (host/cache/options.h), which every command that makes thumbnails takes,
// then the end row.
std::vector<struct option> WithPictureOptions(
    std::initializer_list<struct option> own);

// Takes one of those shared options into `options`. True when it did; false
// with `*error` set for a value it cannot take, false with `*error` empty
// when `id` is not one of them.
bool TakePictureOption(int id, const char* value, HostOptions* options,
                       std::string* error);

// What getopt_long refused, for the one line on stderr.
std::string BadOption(char** argv);

}  // namespace quarn_host

#endif  // QUARN_HOST_COMMANDS_OPTIONS_H_
