#include "host/index/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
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

#include "host/base/io.h"
#include "host/base/log.h"
#include "host/base/private_dir.h"
#include "host/index/store.h"
#include "host/ipc/table.h"
#include "host/lockdown/identity.h"
#include "host/lockdown/kind.h"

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
  rules.beneath.push_back(
      {-1, root, ll::kFsReadDir | (files ? ll::kFsReadFile : uint64_t{0})});
  rules.beneath.push_back({-1, dir,
                           ll::kFsReadFile | ll::kFsWriteFile | ll::kFsReadDir |
                               ll::kFsMakeReg | ll::kFsRemoveFile |
                               ll::kFsMakeSock | ll::kFsTruncate});
  return rules;
}

bool KeepOnlyReadSearch(std::string* error) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  const uint32_t bit = 1u << CAP_DAC_READ_SEARCH;  // below 32
  data[0].effective = bit;
  data[0].permitted = bit;
  data[0].inheritable = bit;
  if (syscall(SYS_capset, &header, data) != 0) {
    *error = Errno("cannot keep CAP_DAC_READ_SEARCH");
    return false;
  }
  // Ambient as well: it then survives anything but an exec of a file with
  // capabilities of its own, which no_new_privs and seccomp rule out.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_READ_SEARCH, 0, 0) !=
      0) {
    *error = Errno("cannot raise CAP_DAC_READ_SEARCH as ambient");
    return false;
  }
  return true;
}

UniqueFd ListenControl(const std::string& dir, std::string* error) {
  std::string path = dir + "/" + kControlSocketName;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "the index folder's path is too long for its socket: " + path;
    return UniqueFd();
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  unlink(path.c_str());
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

bool LockDown(const std::string& root, const std::string& dir, uid_t uid,
              gid_t gid, bool files, std::string* error) {
  if (geteuid() == 0 && uid != 0) {
    // Every capability but the one out of the bounding set first (that
    // needs CAP_SETPCAP, which goes last).
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
      if (cap == CAP_DAC_READ_SEARCH || cap == CAP_SETPCAP) continue;
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        *error = Errno("cannot drop a capability");
        return false;
      }
    }
    prctl(PR_CAPBSET_DROP, CAP_SETPCAP, 0, 0, 0);
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
      *error = Errno("cannot keep the capability it needs");
      return false;
    }
    if (!quarn_lockdown::DropIdentityForGood(uid, gid, "the indexer", error)) {
      return false;
    }
    if (!KeepOnlyReadSearch(error)) return false;
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  }
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) {
    *error = "the indexer's ids are not its account's";
    return false;
  }
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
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
  if (!outcome.unenforced.empty()) {
    QUARN_SYSTEM_LOG(kInfo)
        << "the indexer runs without restricting " << outcome.unenforced;
  }
  errno = 0;
  return true;
}

int RunIndexerProcess(const IndexOptions& options, const std::string& root,
                      int queue, int text_queue, uid_t uid, gid_t gid) {
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kIndexer);
  prctl(PR_SET_NAME, "webapi-index", 0, 0, 0);
  // One heap for every thread: what a query thread freed serves the next
  // query, whichever thread takes it, and goes back when idle, rather than
  // each thread's own heap keeping its largest query.
  mallopt(M_ARENA_MAX, 1);
  std::string dir = options.dir.empty() ? DefaultIndexDir() : options.dir;
  std::string error;
  if (!PrepareIndexDir(dir, uid, gid, &error)) {
    QUARN_SYSTEM_LOG(kError) << "the indexer cannot start: " << error;
    fprintf(stderr, "webapi-host: the indexer cannot start: %s\n",
            error.c_str());
    return 1;
  }
  IndexerOptions indexer_options;
  indexer_options.walk.exclude = options.exclude;
  indexer_options.max_candidates = options.max_candidates;
  indexer_options.query_timeout_ms = options.search_timeout_ms;
  indexer_options.query_threads = options.search_threads;
  indexer_options.max_watches = options.max_watches;
  indexer_options.poll_round_ms = options.poll_round_ms;
  indexer_options.contents.text_queue = text_queue;
  indexer_options.contents.jobs = options.index_jobs;
  indexer_options.contents.max_text_bytes = options.max_text_bytes;
  indexer_options.contents.max_read_bytes = options.max_read_bytes;
  indexer_options.contents.max_ms = options.max_ms;
  std::vector<std::string> own = options.own_folders;
  own.push_back(dir);
  for (const std::string& folder : own) {
    struct stat st;
    if (!folder.empty() && stat(folder.c_str(), &st) == 0) {
      indexer_options.walk.exclude_folders.emplace_back(st.st_dev, st.st_ino);
    }
  }
  UniqueFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    error = Errno("cannot open the root " + root);
  } else if (LockDown(root, dir, uid, gid, text_queue >= 0, &error)) {
    error.clear();
  }
  if (!error.empty()) {
    QUARN_SYSTEM_LOG(kError) << "the indexer cannot start: " << error;
    fprintf(stderr, "webapi-host: the indexer cannot start: %s\n",
            error.c_str());
    return 1;
  }
  umask(077);
  // Cleared by the change of ids, so set only now.
  prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  UniqueFd control;
  if (!options.answer_only) {
    control = ListenControl(dir, &error);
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
    store.reset();
    Store::Discard(dir);
    store = Store::Open(dir, &error);
    if (!store) {
      QUARN_SYSTEM_LOG(kError)
          << "the indexer cannot open its store: " << error;
      return 1;
    }
  }
  if (!options.answer_only && store->Info("root") != root) {
    store->Begin();
    store->SetRootPath(root);
    store->Commit();
  }
  Indexer indexer(store.get(), root_fd.get(), indexer_options);
  if (options.answer_only) {
    if (store->Info("complete") != "1") {
      Walk(root_fd.get(), store.get(), indexer_options.walk, kRootId, nullptr);
      store->Begin();
      store->SetInfo("complete", "1");
      store->Commit();
    }
    indexer.StartAnswering();
    int status = indexer.Serve(queue, -1, -1);
    // It wrote nothing: the process ends without taking every folder's row
    // apart first.
    store.release();
    return status;
  }
  if (!indexer.Start(&error)) {
    QUARN_SYSTEM_LOG(kError) << "the indexer cannot start: " << error;
    return 1;
  }
  return indexer.Serve(queue, control.get(), -1);
}

bool SpawnIndexer(const IndexOptions& options, const std::string& root,
                  int server, int text_queue, uid_t uid, gid_t gid, pid_t* pid,
                  std::string* error) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    *error = Errno("cannot start the indexer");
    return false;
  }
  if (child == 0) {
    // Nothing of the parent's but the queues and the standard streams (the
    // text queue moved out of the way first).
    int text = text_queue >= 0 ? fcntl(text_queue, F_DUPFD_CLOEXEC, 10) : -1;
    if (text_queue >= 0 && text < 0) _exit(1);
    if (dup2(server, 3) != 3) _exit(1);
    if (text >= 0 && dup2(text, 4) != 4) _exit(1);
    close_range(text_queue >= 0 ? 5 : 4, ~0U, 0);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    _exit(RunIndexerProcess(options, root, 3, text_queue >= 0 ? 4 : -1, uid,
                            gid));
  }
  *pid = child;
  return true;
}

}  // namespace quarn_index
