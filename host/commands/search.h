// The `index` and `search` subcommands: build or refresh the search index
// of a root, and print the hits of one query as a user.
#ifndef QUARN_HOST_COMMANDS_SEARCH_H_
#define QUARN_HOST_COMMANDS_SEARCH_H_

namespace quarn_host {

struct CommandDoc;

enum SearchExit {
  kSearchHits = 0,    // index: done
  kSearchNoHits = 1,  // index: it failed
  kSearchUsage = 2,   // bad arguments (or, for search, a refused query)
  kSearchFailed = 3,  // search: no index to ask
};

// argv[0] is the subcommand's name. Return the exit status.
int RunIndexCommand(int argc, char** argv);
int RunSearchCommand(int argc, char** argv);
// Their usage and option rows, for --help and the man pages.
CommandDoc IndexDoc();
CommandDoc SearchDoc();

}  // namespace quarn_host

#endif  // QUARN_HOST_COMMANDS_SEARCH_H_
