/*
 * Starts the indexer as a process of its own and holds both sides of that start. In the parent,
 * SpawnIndexer writes the options out as arguments, forks, and has the child prepare the index
 * folder and exec under the indexer's ids. The new process reads the arguments back with
 * ReadIndexerArguments, and RunIndexerProcess then opens the root, gives up its wider rights,
 * opens the store and serves queries. The order matters: ownership is handed over before the exec,
 * and what the lockdown would hide is read before LockDown.
 */
#include "host/index/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <type_traits>

#include "host/base/io.h"
#include "host/base/log.h"
#include "host/base/parse.h"
#include "host/base/private_dir.h"
#include "host/index/store.h"
#include "host/ipc/table.h"
#include "host/lockdown/kind.h"
#include "host/supervisor/exec_kind.h"

namespace quarn_index {
namespace {

using quarn::UniqueFd;

using quarn::Errno;

// Names only: folders beneath the root may be listed, no file opened; with
// documents' text, files may be opened for reading (for the text decoders,
// which get the descriptor). Its own folder holds the store and its socket.
quarn_lockdown::LandlockRules FileRules(const std::string& root,
                                        const std::string& dir, bool files) {
  namespace ll = quarn_lockdown;
  ll::LandlockRules rules;
  // With files false the second operand is 0, so the right left on the root is listing alone.
  rules.beneath.push_back(
      {-1, root, ll::kFsReadDir | (files ? ll::kFsReadFile : uint64_t{0})});
  // Making, removing and truncating are granted because RunIndexerProcess opens the store and
  // binds the control socket only after the lockdown. Without kFsMakeSock the bind in
  // ListenControl would fail, and without kFsRemoveFile so would its unlink of an old socket.
  rules.beneath.push_back({-1, dir,
                           ll::kFsReadFile | ll::kFsWriteFile | ll::kFsReadDir |
                               ll::kFsMakeReg | ll::kFsRemoveFile |
                               ll::kFsMakeSock | ll::kFsTruncate});
  return rules;
}

UniqueFd ListenControl(const std::string& dir, std::string* error) {
  std::string path = dir + "/" + kControlSocketName;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the ending zero, hence >= and not >. With Linux's 108 bytes the
  // longest path that passes has 107 characters.
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "the index folder's path is too long for its socket: " + path;
    return UniqueFd();
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  // bind refuses a name that already exists, so a socket left by an earlier run has to go first.
  // On a first run there is none, and the failed unlink is ignored.
  unlink(path.c_str());
  // The mode is narrowed before listen, so by the time a connection can succeed the socket is
  // already open to its owner alone.
  if (!fd.valid() ||
      bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address),
           sizeof(address)) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd.get(), 8) != 0) {
    *error = Errno("cannot listen on " + path);
    return UniqueFd();
  }
  return fd;
}

}  // namespace

// Root gets the system folder. Other accounts get XDG_STATE_HOME, then HOME, then the home in the
// password database, and a value that is not an absolute path is passed over. With HOME=/home/u
// and no XDG_STATE_HOME the result is /home/u/.local/state/webapi-host/index. An empty string
// means no folder could be found.
std::string DefaultIndexDir() {
  if (geteuid() == 0) return "/var/lib/webapi-host/index";
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    return std::string(state) + "/webapi-host/index";
  }
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    struct passwd* pw = getpwuid(geteuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') return "";
  return std::string(home) + "/.local/state/webapi-host/index";
}

// Writes *uid and *gid only when it returns true; on failure they keep what the caller had in
// them.
bool LookUpIndexAccount(const std::string& name, uid_t login_uid,
                        const std::string& decoder_account, uid_t* uid,
                        gid_t* gid, std::string* error) {
  const std::string account = name.empty() ? kDefaultIndexUser : name;
  errno = 0;
  struct passwd* pw = getpwnam(account.c_str());
  if (pw == nullptr) {
    *error =
        "no account " + account +
        " for the indexer (make one, e.g. useradd --system --no-create-home "
        "--shell /usr/sbin/nologin " +
        account + ", or give --index-user or --no-search)";
    return false;
  }
  // Sharing an account would let the other process reach the index's files and signal the indexer.
  // Both the name nobody and the number 65534 are tested, since either may occur without the
  // other.
  if (pw->pw_uid == 0 || pw->pw_gid == 0 || account == "nobody" ||
      pw->pw_uid == 65534 || account == decoder_account ||
      pw->pw_uid == login_uid) {
    *error = "the indexer's account " + account +
             " must be its own (not root, nobody, the decoders' or the login "
             "user's)";
    return false;
  }
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

bool PrepareIndexDir(const std::string& path, uid_t uid, gid_t gid,
                     std::string* error) {
  // The store's files and the control socket, from an earlier run under
  // another account.
  return quarn::PreparePrivateDir(
      path, uid, gid, "the index folder",
      [uid, gid](int dir_fd, std::string* why) {
        for (const char* name : {"names.sqlite", "names.sqlite-wal",
                                 "names.sqlite-shm", kControlSocketName}) {
          // Names are taken relative to the opened folder, and a symbolic link is itself handed
          // over rather than what it points to. A missing file is no error, as on a first run; any
          // other failure stops the start.
          if (fchownat(dir_fd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0 &&
              errno != ENOENT) {
            *why = Errno(std::string("cannot hand over ") + name);
            return false;
          }
        }
        return true;
      },
      error);
}

bool LockDown(const std::string& root, const std::string& dir, bool files,
              std::string* error) {
  // Real, effective and saved ids must all agree: a differing saved id could be taken up again
  // later.
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0 || r != e || e != s) {
    *error = "the indexer's ids are not its account's";
    return false;
  }
  // The calls are tried for real, and success is the failure case. An indexer started as root
  // without another account (r is 0) skips the test, as both calls would trivially succeed.
  if (r != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    *error = "the indexer could regain root";
    return false;
  }
  // syslog's time zone, read now while files may still be opened.
  tzset();
  const quarn_lockdown::LandlockRules rules = FileRules(root, dir, files);
  quarn_lockdown::LandlockOutcome outcome;
  if (!quarn_lockdown::LockDownAsKind("webapi-index", &rules, &outcome,
                                      error)) {
    return false;
  }
  // Restrictions that could not be enforced do not stop the start; they are only named in the log.
  if (!outcome.unenforced.empty()) {
    QUARN_SYSTEM_LOG(kInfo)
        << "the indexer runs without restricting " << outcome.unenforced;
  }
  errno = 0;
  return true;
}

// Returns the process's exit status: 1 when it cannot start, otherwise what Indexer::Serve
// returns. A negative text_queue means names only, and a negative events means no event queue was
// handed over.
int RunIndexerProcess(const IndexOptions& options, const std::string& root,
                      int queue, int text_queue, int events) {
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kIndexer);
  // One heap for every thread: what a query thread freed serves the next
  // query, whichever thread takes it, and goes back when idle, rather than
  // each thread's own heap keeping its largest query.
  mallopt(M_ARENA_MAX, 1);
  const std::string& dir = options.dir;
  std::string error;
  IndexerOptions indexer_options;
  indexer_options.walk.exclude = options.exclude;
  indexer_options.max_candidates = options.max_candidates;
  indexer_options.query_timeout_ms = options.search_timeout_ms;
  indexer_options.query_count_ms = options.search_count_ms;
  indexer_options.query_threads = options.search_threads;
  indexer_options.max_watches = options.max_watches;
  indexer_options.poll_round_ms = options.poll_round_ms;
  indexer_options.contents.text_queue = text_queue;
  indexer_options.contents.jobs = options.index_jobs;
  indexer_options.contents.max_text_bytes = options.max_text_bytes;
  indexer_options.contents.max_read_bytes = options.max_read_bytes;
  indexer_options.contents.max_ms = options.max_ms;
  std::vector<std::string> own = options.own_folders;
  // The index's own folder is left out too; otherwise, when it lies beneath the root, the indexer
  // would list its own store.
  own.push_back(dir);
  for (const std::string& folder : own) {
    struct stat st;
    if (!folder.empty() && stat(folder.c_str(), &st) == 0) {
      // Folders are told by device and inode, so one is recognised however its path is spelled.
      // One that does not exist yet is skipped here.
      indexer_options.walk.exclude_folders.emplace_back(st.st_dev, st.st_ino);
    }
  }
  UniqueFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The watches on a queue an indexer before this one used, read while
  // /proc may still be: the lockdown hides it.
  std::vector<KernelWatch> kernel;
  // True only when a queue was given, the caller says its watches were kept, and they could be
  // read. In any other case Start further down gets null instead of the list.
  const bool kept =
      events >= 0 && options.events_kept && ReadKernelWatches(events, &kernel);
  if (!root_fd.valid()) {
    error = Errno("cannot open the root " + root);
  } else if (LockDown(root, dir, text_queue >= 0, &error)) {
    // An empty error is what the test below takes as success, so text left over from a successful
    // call is cleared.
    error.clear();
  }
  if (!error.empty()) {
    QUARN_SYSTEM_LOG(kError) << "the indexer cannot start: " << error;
    fprintf(stderr, "webapi-host: the indexer cannot start: %s\n",
            error.c_str());
    return 1;
  }
  // Files made from here on carry no rights for group or others: a request for 0666 gives 0600.
  umask(077);
  UniqueFd control;
  if (!options.answer_only) {
    control = ListenControl(dir, &error);
    // Not fatal: without its control socket the indexer still answers on its queue, so the failure
    // is logged and the start goes on.
    if (!control.valid()) QUARN_SYSTEM_LOG(kError) << error;
  }
  std::unique_ptr<Store> store = Store::Open(dir, &error, options.answer_only);
  if (!store) {
    QUARN_SYSTEM_LOG(kError) << "the indexer cannot open its store: " << error;
    fprintf(stderr, "webapi-host: the indexer cannot open its store: %s\n",
            error.c_str());
    return 1;
  }
  std::string other;
  if (store->OfAnotherRoot(root_fd.get(), &other)) {
    if (options.answer_only) {
      fprintf(stderr, "webapi-host: the index in %s is of %s, not of %s\n",
              dir.c_str(), other.c_str(), root.c_str());
      store.release();
      return 1;
    }
    // Serve's indexer owns its folder: an index of another root there is
    // built again for this one.
    QUARN_SYSTEM_LOG(kWarning) << "the index in " << dir << " was of " << other
                               << ": building it again for " << root;
    fprintf(stderr,
            "webapi-host: the index in %s was of %s: building it again for "
            "%s\n",
            dir.c_str(), other.c_str(), root.c_str());
    // The old store is closed before Discard works on its folder, and only then is a new one
    // opened there.
    store.reset();
    Store::Discard(dir);
    store = Store::Open(dir, &error);
    if (!store) {
      QUARN_SYSTEM_LOG(kError)
          << "the indexer cannot open its store: " << error;
      return 1;
    }
  }
  // Written only when it differs, so a restart on the same root begins no transaction here.
  if (!options.answer_only && store->Info("root") != root) {
    store->Begin();
    store->SetRootPath(root);
    store->Commit();
  }
  Indexer indexer(store.get(), root_fd.get(), indexer_options);
  if (options.answer_only) {
    // A store already marked complete is answered from as it stands. The mark is set after Walk
    // returns, so a walk cut short does not leave a store that passes for complete.
    if (store->Info("complete") != "1") {
      Walk(root_fd.get(), store.get(), indexer_options.walk, kRootId, nullptr);
      store->Begin();
      store->SetInfo("complete", "1");
      store->Commit();
      std::string why;
      // A generation only makes answers faster, with the database behind it, so failing to write
      // one is logged and the searches go on.
      if (!store->BuildGeneration(&why)) {
        QUARN_SYSTEM_LOG(kError) << "cannot write the names' index: " << why;
      }
    }
    indexer.StartAnswering();
    int status = indexer.Serve(queue, -1, -1);
    // It wrote nothing: the process ends without taking every folder's row
    // apart first.
    store.release();
    return status;
  }
  // Unlike the answer-only branch, this one takes up the event queue. The kernel's list of watches
  // is passed only if it was read before the lockdown.
  if (!indexer.Start(&error, events, kept ? &kernel : nullptr)) {
    QUARN_SYSTEM_LOG(kError) << "the indexer cannot start: " << error;
    return 1;
  }
  return indexer.Serve(queue, control.get(), -1);
}

// The counterpart of ReadIndexerArguments: a name added here must be added there too, since the
// reader refuses a list holding one it does not know. Call it before the fork, because --parent
// takes the pid of whichever process runs this. The descriptors are not among the arguments;
// SpawnIndexer hands them to ExecKind.
std::vector<std::string> IndexerArguments(const IndexOptions& options,
                                          const std::string& root) {
  std::vector<std::string> args = {
      "--parent=" + std::to_string(getpid()),
      "--root=" + root,
      "--dir=" + (options.dir.empty() ? DefaultIndexDir() : options.dir),
      "--max-candidates=" + std::to_string(options.max_candidates),
      "--search-timeout-ms=" + std::to_string(options.search_timeout_ms),
      "--search-count-ms=" + std::to_string(options.search_count_ms),
      "--search-threads=" + std::to_string(options.search_threads),
      "--max-watches=" + std::to_string(options.max_watches),
      "--poll-round-ms=" + std::to_string(options.poll_round_ms),
      "--index-jobs=" + std::to_string(options.index_jobs),
      "--max-text-bytes=" + std::to_string(options.max_text_bytes),
      "--max-read-bytes=" + std::to_string(options.max_read_bytes),
      "--max-ms=" + std::to_string(options.max_ms)};
  if (options.answer_only) args.push_back("--answer-only");
  if (options.events_kept) args.push_back("--events-kept");
  for (const std::string& name : options.exclude) {
    args.push_back("--exclude=" + name);
  }
  for (const std::string& folder : options.own_folders) {
    args.push_back("--own-folder=" + folder);
  }
  return args;
}

bool ReadIndexerArguments(int argc, char** argv, IndexOptions* options,
                          std::string* root, pid_t* parent) {
  int64_t number = 0;
  bool ok = true;
  // Accepts 0 up to `most` and casts to the type of the field pointed to. Failures gather in ok,
  // so one bad number spoils the whole result even though the loop reads on.
  const auto integer = [&](const std::string& value, int64_t most, auto* into) {
    ok &= quarn::ParseInteger(value, 0, most, &number);
    *into = static_cast<std::remove_pointer_t<decltype(into)>>(number);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto [name, value] = quarn::SplitArgument(arg);
    if (name == "--parent") {
      integer(value, INT32_MAX, parent);
    } else if (name == "--root") {
      *root = value;
    } else if (name == "--dir") {
      options->dir = value;
    } else if (name == "--max-candidates") {
      integer(value, INT32_MAX, &options->max_candidates);
    } else if (name == "--search-timeout-ms") {
      integer(value, INT32_MAX, &options->search_timeout_ms);
    } else if (name == "--search-count-ms") {
      integer(value, INT32_MAX, &options->search_count_ms);
    } else if (name == "--search-threads") {
      integer(value, 1024, &options->search_threads);
    } else if (name == "--max-watches") {
      integer(value, INT32_MAX, &options->max_watches);
    } else if (name == "--poll-round-ms") {
      integer(value, INT32_MAX, &options->poll_round_ms);
    } else if (arg == "--events-kept") {
      // Flags are compared as the whole argument, so --events-kept=1 matches nothing and is
      // refused as unknown.
      options->events_kept = true;
    } else if (name == "--index-jobs") {
      integer(value, 1024, &options->index_jobs);
    } else if (name == "--max-text-bytes") {
      integer(value, INT64_MAX, &options->max_text_bytes);
    } else if (name == "--max-read-bytes") {
      integer(value, INT64_MAX, &options->max_read_bytes);
    } else if (name == "--max-ms") {
      integer(value, INT64_MAX, &options->max_ms);
    } else if (arg == "--answer-only") {
      options->answer_only = true;
    } else if (name == "--exclude") {
      options->exclude.push_back(value);
    } else if (name == "--own-folder") {
      options->own_folders.push_back(value);
    } else {
      ok = false;
    }
  }
  // *parent is read even when no --parent was given, so the caller must set it beforehand;
  // starting from 0 makes a missing one fail. On false the outputs may be partly filled and are
  // not to be used.
  return ok && *parent > 0 && !root->empty() && !options->dir.empty();
}

// True means only that the child was forked. A folder that cannot be prepared or a failed start
// shows later, as the exit of *pid.
bool SpawnIndexer(const IndexOptions& options, const std::string& root,
                  int server, int text_queue, uid_t uid, gid_t gid, pid_t* pid,
                  std::string* error, int events) {
  // Made here: the child only prepares the folder and execs.
  const std::vector<std::string> args = IndexerArguments(options, root);
  // Settled here with the caller's ids, by the same rule as --dir in the arguments.
  // DefaultIndexDir depends on the effective user: asked again under the indexer's account it
  // could name a folder in that account's home instead of /var/lib/webapi-host/index.
  const std::string dir = options.dir.empty() ? DefaultIndexDir() : options.dir;
  // fork copies unwritten stdio buffers, and text still in them could come out twice.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    *error = Errno("cannot start the indexer");
    return false;
  }
  if (child == 0) {
    // The folder is handed to the account while this is still root.
    std::string why;
    if (!PrepareIndexDir(dir, uid, gid, &why)) {
      QUARN_SYSTEM_LOG(kError) << "the indexer cannot start: " << why;
      fprintf(stderr, "webapi-host: the indexer cannot start: %s\n",
              why.c_str());
      // _exit rather than exit, so that the parent's exit handlers, copied by the fork, do not run
      // in the child.
      _exit(1);
    }
    // A record left by an indexer of another event queue says nothing of
    // this one's.
    if (!options.events_kept) unlink((dir + "/" + kEventRecordName).c_str());
    // Its queue and the text decoders' (-1: names only), nothing else.
    int queue = server;
    int text = text_queue;
    int watches = events;
    // The list fixes the order in which the descriptors are handed on: queue, text queue, events.
    // Control must not come back from here, as what follows the block is the parent's path.
    quarn_supervisor::ExecKind("webapi-index", {&queue, &text, &watches}, args,
                               uid, gid);
  }
  *pid = child;
  return true;
}

}  // namespace quarn_index
