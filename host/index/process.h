// The indexer as a program of its own (`webapi-index`): its folder made
// and handed to its account, its privileges cut down to reading folders,
// then its loop over the queue that the workers share.
//
// As root it runs as an account of its own (--index-user, by default
// webapi-index; never root, never nobody, never the decoders' account)
// holding one capability, CAP_DAC_READ_SEARCH, so that it may list every
// folder beneath the root whoever owns it: its start (ExecKind, from its
// row of the process kinds) keeps it across the change of ids and raises
// it as ambient, which the exec carries over. Every other capability
// leaves the bounding set. Landlock then grants reading folders
// (not files) beneath the root and reading and writing in the index's
// folder only, and a seccomp filter refuses what it never needs (exec,
// ptrace, mounts, id changes, open_by_handle_at, sockets other than Unix
// ones). Not as root, it runs as the user, without capabilities. When it
// indexes documents' text, Landlock grants reading files beneath the root
// as well: it opens each document read-only and hands the descriptor to
// the text decoders, and reads no byte of it itself.
#ifndef QUARN_HOST_INDEX_PROCESS_H_
#define QUARN_HOST_INDEX_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/index/indexer.h"

namespace quarn_index {

constexpr char kDefaultIndexUser[] = "webapi-index";
// The socket in the index's folder through which `webapi-host index` asks
// a running indexer to rescan.
constexpr char kControlSocketName[] = "control.sock";

struct IndexOptions {
  bool enabled = true;
  std::string dir;   // empty: DefaultIndexDir()
  std::string user;  // empty: kDefaultIndexUser (only as root)
  std::vector<std::string> exclude;
  // The host's own folders: never indexed when beneath the root.
  std::vector<std::string> own_folders;
  size_t max_candidates = 20000;
  // A query answers what it found by then, with "partial": true.
  int64_t search_timeout_ms = 2000;
  // Once its page is certain, a query counts for at most this long more.
  int64_t search_count_ms = 10;
  // Queries answered at once, each by a thread with its own connection.
  size_t search_threads = 4;
  size_t max_watches = 0;
  int64_t poll_round_ms = 25000;
  // The event queue handed to the indexer was an earlier indexer's (the
  // supervisor keeps it across their ends): this one goes on with it.
  bool events_kept = false;
  // Serve's indexer walks, follows changes and takes rescans; the search
  // command's answers from the index as it is (walking first only when it
  // was never complete), and follows nothing.
  bool answer_only = false;
  // Documents' text: files read at once by the text decoders (0: names
  // only), the text kept of each, and the decoders' budgets.
  int index_jobs = 1;
  int64_t max_text_bytes = 1 << 20;
  int64_t max_read_bytes = 256LL << 20;
  int64_t max_ms = 10000;
};

// /var/lib/webapi-host/index as root, else $XDG_STATE_HOME/webapi-host/index
// or ~/.local/state/webapi-host/index; "" when there is no home.
std::string DefaultIndexDir();

// The account the indexer runs as when started by root. False, with
// `*error`, when it does not exist or may not be used (root, nobody, the
// decoders' or the login user's account).
bool LookUpIndexAccount(const std::string& name, uid_t login_uid,
                        const std::string& decoder_account, uid_t* uid,
                        gid_t* gid, std::string* error);

// Makes `dir` the indexer's folder: 0700, owned by uid:gid (as root every
// folder above it must be root's and writable by no one else), the store's
// files handed over too. False, with `*error`, when not.
bool PrepareIndexDir(const std::string& dir, uid_t uid, gid_t gid,
                     std::string* error);

// In the indexer's program, which runs as its account already (holding
// CAP_DAC_READ_SEARCH alone, as root): sets no_new_privs, checks that root
// cannot be taken back, and restricts the file system (Landlock: with
// `files`, reading files beneath the root too, for documents' text) and
// the system calls (seccomp). False, with `*error`, when a step fails.
bool LockDown(const std::string& root, const std::string& dir, bool files,
              std::string* error);

// The indexer's body in its program: locks down, opens the store in
// `options.dir` and serves `queue` until it is closed; documents' text
// goes to the text decoders at `text_queue` (-1: names only); `events` is
// its inotify descriptor, which the supervisor keeps (-1: one of its own).
// Returns the exit status.
int RunIndexerProcess(const IndexOptions& options, const std::string& root,
                      int queue, int text_queue, int events = -1);

// The indexer program's command line for `options`, and back (false when
// it is not one such line).
std::vector<std::string> IndexerArguments(const IndexOptions& options,
                                          const std::string& root);
bool ReadIndexerArguments(int argc, char** argv, IndexOptions* options,
                          std::string* root, pid_t* parent);

// Starts the indexer's program with `server` (the indexer's end of the
// queue, kept by the caller for the next one) and `text_queue` (the text
// decoders' queue, or -1) as its only descriptors besides the standard
// streams: its folder is prepared for uid:gid first (as root), and it runs
// as that account. False, with `*error`, when it cannot fork.
// `events` (or -1) is the inotify descriptor the caller keeps for it.
bool SpawnIndexer(const IndexOptions& options, const std::string& root,
                  int server, int text_queue, uid_t uid, gid_t gid, pid_t* pid,
                  std::string* error, int events = -1);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_PROCESS_H_
