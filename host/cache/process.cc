#include "host/cache/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host/base/accounts.h"
#include "host/base/inherited_fds.h"
#include "host/base/io.h"
#include "host/base/log.h"
#include "host/base/private_dir.h"
#include "host/base/programs.h"
#include "host/cache/keeper.h"
#include "host/cache/store.h"
#include "host/ipc/message.h"
#include "host/ipc/table.h"
#include "host/lockdown/identity.h"
#include "host/lockdown/kind.h"
#include "host/lockdown/landlock.h"
#include "host/supervisor/exec_kind.h"

namespace quarn_cache {
namespace {

using quarn::UniqueFd;

using quarn::Errno;

// Hands one name in `dir_fd` to uid:gid without following a link; a name
// that is not there is fine.
bool Chown(int dir_fd, const char* name, uid_t uid, gid_t gid) {
  return fchownat(dir_fd, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ||
         errno == ENOENT;
}

// The store's own files, from an earlier run under another account.
bool ChownStore(int dir_fd, uid_t uid, gid_t gid, std::string* error) {
  for (const char* name :
       {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm", "data"}) {
    if (!Chown(dir_fd, name, uid, gid)) {
      *error = Errno(std::string("cannot hand over ") + name);
      return false;
    }
  }
  UniqueFd data(
      openat(dir_fd, "data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!data.valid()) return errno == ENOENT;
  DIR* listing = fdopendir(data.Release());
  if (listing == nullptr) {
    *error = Errno("cannot list the cache's data");
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(listing)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!Chown(dirfd(listing), e->d_name, uid, gid)) {
      *error = Errno(std::string("cannot hand over data/") + e->d_name);
      ok = false;
      break;
    }
  }
  closedir(listing);
  return ok;
}

}  // namespace

bool PrepareCacheDir(const std::string& path, uid_t uid, gid_t gid,
                     std::string* error) {
  return quarn::PreparePrivateDir(
      path, uid, gid, "the cache folder",
      [uid, gid](int dir_fd, std::string* why) {
        return ChownStore(dir_fd, uid, gid, why);
      },
      error);
}

bool DropPrivileges(uid_t uid, gid_t gid, std::string* error) {
  // Kept as root only when its account is root (as some tests ask).
  if (geteuid() == 0 && uid == 0 && setgroups(0, nullptr) != 0) {
    *error = Errno("cannot clear the groups");
    return false;
  }
  if (geteuid() == 0 && uid != 0 &&
      !quarn_lockdown::DropIdentityForGood(uid, gid, "the cache keeper",
                                           error)) {
    return false;
  }
  errno = 0;
  return true;
}

namespace {

// Why the keeper cannot start: in the system log, and to whoever started
// it on `reason_fd` (-1: none), which says it once however often it fails.
int CannotStart(int reason_fd, const std::string& why) {
  QUARN_SYSTEM_LOG(kError) << "the cache keeper cannot start: " << why;
  if (reason_fd >= 0) quarn::WriteAll(reason_fd, why.data(), why.size());
  return kKeeperCannotStart;
}

}  // namespace

int RunKeeperProcess(const Options& options, int queue, uid_t uid, gid_t gid,
                     pid_t parent, int reason_fd) {
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kKeeper);
  std::string dir = options.dir.empty() ? DefaultCacheDir() : options.dir;
  std::string error;
  if (!PrepareCacheDir(dir, uid, gid, &error) ||
      !DropPrivileges(uid, gid, &error)) {
    return CannotStart(reason_fd, error);
  }
  // Whatever the store or SQLite makes is the account's alone.
  umask(077);
  // Cleared by the change of ids, so set only now: the keeper goes with
  // its parent.
  prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  // A parent that died before it was set sent nothing.
  if (parent > 0 && getppid() != parent) return 0;
  // Named, so that ps and the tests tell it from the supervisor.
  prctl(PR_SET_NAME, "webapi-cache", 0, 0, 0);
  // syslog's time zone, read now while files may still be opened.
  tzset();
  // Its folder is all it reaches from here on: the store, the store's log
  // and its socket. SQLite keeps its temporary data in memory (Store).
  namespace ll = quarn_lockdown;
  ll::LandlockRules rules;
  rules.beneath.push_back({-1, dir,
                           ll::kFsReadFile | ll::kFsWriteFile | ll::kFsReadDir |
                               ll::kFsMakeReg | ll::kFsMakeDir |
                               ll::kFsRemoveFile | ll::kFsMakeSock |
                               ll::kFsTruncate});
  ll::LandlockOutcome outcome;
  if (!ll::LockDownAsKind("webapi-cache", &rules, &outcome, &error)) {
    return CannotStart(reason_fd, error);
  }
  if (!outcome.unenforced.empty()) {
    QUARN_SYSTEM_LOG(kInfo)
        << "the cache keeper runs without restricting " << outcome.unenforced;
  }
  StoreOptions store_options;
  store_options.max_bytes = options.max_bytes;
  store_options.max_age_seconds = options.max_age_seconds;
  store_options.max_entry_bytes = options.max_entry_bytes;
  bool in_use = false;
  std::unique_ptr<Store> store =
      Store::Open(dir, store_options, &error, &in_use);
  if (!store) {
    if (in_use) {
      QUARN_SYSTEM_LOG(kError)
          << "the cache keeper cannot open its store: " << error;
      return kKeeperFolderInUse;
    }
    return CannotStart(reason_fd,
                       "cannot open its store in " + dir + ": " + error);
  }
  KeeperOptions keeper_options;
  keeper_options.lease_ms = options.lease_ms;
  keeper_options.max_hold_ms = options.max_hold_ms;
  keeper_options.max_entry_bytes = options.max_entry_bytes;
  // Other programs on the same folder (`thumbnails` beside serve) reach
  // this keeper through a socket in it: the store is locked for one
  // keeper, whose start-up clean-up would otherwise remove the other's
  // files in progress. Any socket there is a dead keeper's: the lock is
  // held.
  UniqueFd listener = ListenInFolder(dir);
  Keeper keeper(store.get(), keeper_options);
  return keeper.Serve(queue, -1, listener.get());
}

UniqueFd ListenInFolder(const std::string& dir) {
  const std::string path = dir + "/" + kKeeperSocketName;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    QUARN_SYSTEM_LOG(kError)
        << "the cache folder's name is too long for its socket: " << path;
    return UniqueFd();
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  UniqueFd fd(
      socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address),
           sizeof(address)) != 0 ||
      listen(fd.get(), 16) != 0) {
    QUARN_SYSTEM_LOG(kError)
        << "the cache keeper cannot listen in its folder: " << strerror(errno);
    return UniqueFd();
  }
  return fd;
}

bool ReachOrStartKeeper(const Options& options, UniqueFd* queue, pid_t* pid,
                        uid_t* keeper_uid, std::string* error) {
  // As root, the keeper's own account (options.account); else our own.
  uid_t uid = geteuid();
  gid_t gid = 0;
  if (uid == 0 &&
      !quarn::LookUpServiceAccount(
          options.account, "the thumbnail cache's keeper", &uid, &gid, error)) {
    return false;
  }
  *keeper_uid = uid;
  std::string why;
  if (ConnectToKeeper(options.dir, uid, queue, &why)) {
    *pid = 0;
    return true;
  }
  if (!SpawnKeeper(options, queue, pid, error)) {
    *error = "the thumbnail cache cannot start: " + *error;
    return false;
  }
  return true;
}

bool ConnectToKeeper(const std::string& dir, uid_t keeper_uid, UniqueFd* queue,
                     std::string* error) {
  const std::string path = dir + "/" + kKeeperSocketName;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "the cache folder's name is too long for its socket";
    return false;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address),
              sizeof(address)) != 0) {
    *error = Errno("no keeper answers at " + path);
    return false;
  }
  // Only the cache's own keeper: a socket someone else left there would
  // see every lookup.
  struct ucred peer = {};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != keeper_uid) {
    *error = "the socket " + path + " is not the cache keeper's (uid " +
             std::to_string(peer.uid) + ", not " + std::to_string(keeper_uid) +
             ")";
    return false;
  }
  *queue = std::move(fd);
  return true;
}

bool SpawnKeeper(const Options& options, UniqueFd* queue, pid_t* pid,
                 std::string* error, UniqueFd* keeper_end, UniqueFd* reason) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    // Looked up before the fork: no name service in the child.
    struct passwd* pw = getpwnam(options.account.c_str());
    if (pw == nullptr) {
      *error = "no such account for the cache keeper: " + options.account;
      return false;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  UniqueFd workers, keeper;
  const bool replacing = keeper_end != nullptr && keeper_end->valid();
  if (replacing) {
    keeper.Reset(fcntl(keeper_end->get(), F_DUPFD_CLOEXEC, 0));
    if (!keeper.valid()) {
      *error = Errno("cannot reach the keeper's queue");
      return false;
    }
  } else if (!quarn_ipc::MakeSocketPair(&workers, &keeper)) {
    *error = Errno("cannot make the keeper's queue");
    return false;
  } else if (keeper_end != nullptr) {
    keeper_end->Reset(fcntl(keeper.get(), F_DUPFD_CLOEXEC, 0));
  }
  UniqueFd reason_read, reason_write;
  if (reason != nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      *error = Errno("cannot start the cache keeper");
      return false;
    }
    reason_read.Reset(fds[0]);
    reason_write.Reset(fds[1]);
  }
  // The keeper is a program of its own, started with its settings on its
  // command line (made here: the child prepares the folder and execs).
  const std::string dir = options.dir.empty() ? DefaultCacheDir() : options.dir;
  const std::vector<std::string> args = {
      "--dir=" + dir,
      "--uid=" + std::to_string(uid),
      "--gid=" + std::to_string(gid),
      "--parent=" + std::to_string(getpid()),
      "--max-bytes=" + std::to_string(options.max_bytes),
      "--max-age=" + std::to_string(options.max_age_seconds),
      "--max-entry-bytes=" + std::to_string(options.max_entry_bytes),
      "--lease-ms=" + std::to_string(options.lease_ms),
      "--max-hold-ms=" + std::to_string(options.max_hold_ms),
      reason != nullptr ? "--reason-fd=4" : "--reason-fd=-"};
  std::vector<std::string> given;
  for (const std::string& arg : args) {
    if (arg != "--reason-fd=-") given.push_back(arg);
  }
  quarn_supervisor::ExecKindOptions start;
  start.program = options.program;
  start.failure_status = kKeeperCannotStart;
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    *error = Errno("cannot start the cache keeper");
    return false;
  }
  if (child == 0) {
    workers.Reset();
    reason_read.Reset();
    int queue_fd = keeper.Release();
    int reason_fd = reason_write.Release();
    // The folder is handed to the account while this is still root; the
    // program then opens the store as that account.
    std::string why;
    if (!PrepareCacheDir(dir, uid, gid, &why)) {
      _exit(CannotStart(reason_fd, why));
    }
    if (reason_fd >= 0) start.say_on = &reason_fd;
    quarn_supervisor::ExecKind(kKeeperProgram, {&queue_fd, &reason_fd}, given,
                               uid, gid, start);
  }
  if (reason != nullptr) *reason = std::move(reason_read);
  if (!replacing) *queue = std::move(workers);
  *pid = child;
  return true;
}

}  // namespace quarn_cache
