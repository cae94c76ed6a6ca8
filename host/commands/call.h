// The `call` subcommand: runs one request given on the command line and
// prints what it left behind as one JSON object.
#ifndef QUARN_HOST_COMMANDS_CALL_H_
#define QUARN_HOST_COMMANDS_CALL_H_

namespace quarn_host {

struct CommandDoc;

// Exit status of the command.
enum CallExit {
  kCallAnswered = 0,  // the answer is not an error
  kCallError = 1,     // the answer is an error
  kCallNotRun = 2,    // the request could not be run
};

// argv[0] is the subcommand's name. Returns the exit status.
int RunCallCommand(int argc, char** argv);
// Its usage and option rows, for --help and the man page.
CommandDoc CallDoc();

}  // namespace quarn_host

#endif  // QUARN_HOST_COMMANDS_CALL_H_
