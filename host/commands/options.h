// What the host's subcommands share about their options: where the module
// and the files are (the defaults and the checks made before anything is
// loaded), the rows every command takes, and how a refused command line
// is told.
#ifndef QUARN_HOST_COMMANDS_OPTIONS_H_
#define QUARN_HOST_COMMANDS_OPTIONS_H_

#include <string>
#include <vector>

#include "host/base/options.h"
#include "host/runner/module_runner.h"

namespace quarn_host {

// The sample share the project ships: the default root.
std::string SampleShare();

// Fills in the module built beside this program when none was given, and
// makes the root an absolute path. False, with `*error` set, when the root
// is not a folder.
bool ResolveHostOptions(quarn_runner::HostOptions* options, std::string* error);

// The rows of --module and --root, into `options`.
quarn::OptionRow ModuleRow(quarn_runner::HostOptions* options);
quarn::OptionRow RootRow(quarn_runner::HostOptions* options);

// The rows of the decoders (host/decoder/options.h) and of the thumbnail
// cache (host/cache/options.h), which every command that makes thumbnails
// takes; `cache_off_switch` adds --no-thumbnail-cache.
std::vector<quarn::OptionRow> PictureOptionRows(
    quarn_runner::HostOptions* options, bool cache_off_switch);

// What a command's --help and its man page are made of: the synopsis
// ("usage: webapi-host ...") and what the command does, and its option
// rows, bound to defaults that live as long as the program.
struct CommandDoc {
  std::string usage;
  std::vector<quarn::OptionRow> rows;
};

// The --help text: `usage` (the synopsis and what the command does), then
// one entry per row.
std::string CommandHelp(const std::string& usage,
                        const std::vector<quarn::OptionRow>& rows);
std::string CommandHelp(const CommandDoc& doc);

// The one line on stderr for a command line that cannot run:
// "webapi-host COMMAND: ERROR; try 'webapi-host COMMAND --help'".
void PrintUsageError(const std::string& command, const std::string& error);

}  // namespace quarn_host

#endif  // QUARN_HOST_COMMANDS_OPTIONS_H_
