// A configuration file for a command: one "option = value" a line, naming
// the command's long options without their dashes ("listen =
// 127.0.0.1:5080"); a flag alone or "= true" (or "yes", "1"; "false", "no"
// and "0" leave it off); "#" starts a comment line. Each value is taken by
// the option's own row, as on the command line.
#ifndef QUARN_HOST_COMMANDS_CONFIG_FILE_H_
#define QUARN_HOST_COMMANDS_CONFIG_FILE_H_

#include <set>
#include <string>
#include <vector>

#include "host/base/options.h"

namespace quarn_host {

// Applies `text` (the file's contents, named `path` in messages) to `rows`,
// leaving out the options in `*given` (the command line wins) and adding
// those it applied. False, with
// "PATH:LINE: ..." in `*error`, for an unknown option, a refused value or a
// line that is not "option = value".
bool ApplyConfig(const std::string& path, const std::string& text,
                 const std::vector<quarn::OptionRow>& rows,
                 std::set<std::string>* given, std::string* error);

// Reads the file and applies it; false with `*error` when it cannot be read.
bool ApplyConfigFile(const std::string& path,
                     const std::vector<quarn::OptionRow>& rows,
                     std::set<std::string>* given, std::string* error);

}  // namespace quarn_host

#endif  // QUARN_HOST_COMMANDS_CONFIG_FILE_H_
