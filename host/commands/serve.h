// webapi-host serve: the module on a local web server, with a page to look
// at what its APIs return for a folder of one's own.
#ifndef QUARN_HOST_COMMANDS_SERVE_H_
#define QUARN_HOST_COMMANDS_SERVE_H_

namespace quarn_host {

struct CommandDoc;

// Exit status for a server that could not start (bad option, port in use,
// no such root or user, a module that does not load).
constexpr int kServeNotStarted = 2;

// Runs `webapi-host serve`; argv[0] is "serve". Returns when stopped.
int RunServeCommand(int argc, char** argv);
// Its usage and option rows, for --help and the man page.
CommandDoc ServeDoc();

}  // namespace quarn_host

#endif  // QUARN_HOST_COMMANDS_SERVE_H_
