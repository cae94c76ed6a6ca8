// What the host's subcommands share about where the module and the files
// are: the defaults and the checks made before anything is loaded.
#ifndef QUARN_HOST_HOST_OPTIONS_H_
#define QUARN_HOST_HOST_OPTIONS_H_

#include <string>

#include "host/request_runner.h"

namespace quarn_host {

// The sample share the project ships: the default root.
std::string SampleShare();

// Fills in the module built beside this program when none was given, and
// makes the root an absolute path. False, with `*error` set, when the root
// is not a folder.
bool ResolveHostOptions(HostOptions* options, std::string* error);

}  // namespace quarn_host

#endif  // QUARN_HOST_HOST_OPTIONS_H_
