// The `thumbnails` subcommand: fills the thumbnail cache for a folder tree
// beneath the root, as a login user, with several decoders at once.
#ifndef QUARN_HOST_COMMANDS_THUMBNAILS_H_
#define QUARN_HOST_COMMANDS_THUMBNAILS_H_

namespace quarn_host {

struct CommandDoc;

// Exit status of the command.
enum ThumbnailsExit {
  kThumbnailsRan = 0,            // single files may have failed
  kThumbnailsNotRun = 2,         // bad arguments, no root or folder, no cache
  kThumbnailsInterrupted = 130,  // SIGINT or SIGTERM
};

// argv[0] is the subcommand's name. Returns the exit status.
int RunThumbnailsCommand(int argc, char** argv);
// Its usage and option rows, for --help and the man page.
CommandDoc ThumbnailsDoc();

}  // namespace quarn_host

#endif  // QUARN_HOST_COMMANDS_THUMBNAILS_H_
