// Starting the keeper as a process of its own: its folder made and handed
// to its account, its privileges dropped, then its loop over a queue that
// the workers share.
#ifndef QUARN_HOST_CACHE_PROCESS_H_
#define QUARN_HOST_CACHE_PROCESS_H_

#include <sys/types.h>

#include <string>

#include "host/base/unique_fd.h"
#include "host/cache/options.h"

namespace quarn_cache {

// Makes `dir` (absolute; missing parents too) a folder that only `uid`
// can enter: mode 0700, owned by uid:gid, and, when it held a store
// already, the store's files handed over too (never following a link).
// As root any account, and every folder above it must be root's and
// writable by no one else (or sticky); otherwise `uid` must be the
// process's own and an existing folder must be its already. False, with
// `*error` set, when not.
bool PrepareCacheDir(const std::string& dir, uid_t uid, gid_t gid,
                     std::string* error);

// Takes on `uid`:`gid` for good, with no supplementary groups; checks
// that root cannot be regained (the rest of its lockdown is its row's). Needs
// root unless the ids are the process's own already. False, with `*error` set,
// when any step fails (the process must then not go on).
bool DropPrivileges(uid_t uid, gid_t gid, std::string* error);

// The keeper's program, found beside the running one.
constexpr char kKeeperProgram[] = "webapi-cache";

// Starts the keeper (kKeeperProgram): as root it prepares the folder for
// options.account and drops to it; otherwise it keeps its own ids. It then
// opens the store (a failure is logged and ends it with status 1) and serves
// until every copy of `*queue` is closed. `*queue` is the end that workers send
// their lookups and stores to (kept across fork by each worker). Call it from a
// single-threaded process. False, with `*error` set, when it cannot start
// (an unknown account, no socket, no fork); the store's own failures show
// as the child's exit and its log line.
// With `keeper_end`: when it holds a descriptor, the keeper serves that
// end of an existing queue (a replacement: `*queue` is left alone, and the
// workers' copies lead to it); otherwise it is set to a copy of the new
// queue's end, for a replacement later.
// With `reason`: the read end of a pipe on which a keeper that cannot
// start writes why (non-blocking; read it once the keeper has ended).
bool SpawnKeeper(const Options& options, quarn::UniqueFd* queue, pid_t* pid,
                 std::string* error, quarn::UniqueFd* keeper_end = nullptr,
                 quarn::UniqueFd* reason = nullptr);

// The socket in the cache folder through which other programs reach the
// keeper that holds it.
constexpr char kKeeperSocketName[] = "keeper.sock";
// The keeper's side: listens there (replacing a dead keeper's socket).
// Invalid, with a log line, when it cannot.
quarn::UniqueFd ListenInFolder(const std::string& dir);
// Another program's side: connects to the keeper of `dir` and checks that
// it runs as `keeper_uid` (SO_PEERCRED); `*queue` then takes lookups and
// stores as a worker's queue does. False, with `*error` set, when no
// keeper answers there or it is not the cache's.
bool ConnectToKeeper(const std::string& dir, uid_t keeper_uid,
                     quarn::UniqueFd* queue, std::string* error);

// A command's keeper (call, thumbnails): the keeper of a running server
// (or of another command) on `options.dir` when one answers there as the
// cache's account, else one started here, `*pid` being its process (0: the
// other's). `*keeper_uid` is the account a keeper must run as, for asking
// again. False, with `*error` set, when there is neither.
bool ReachOrStartKeeper(const Options& options, quarn::UniqueFd* queue,
                        pid_t* pid, uid_t* keeper_uid, std::string* error);

// The keeper's body in the child, exposed so that a test or a program can
// run it in a process of its own: returns the exit status
// (kKeeperCannotStart, with why on `reason_fd` when it is not -1;
// kKeeperFolderInUse: another keeper, another server's say, holds the
// folder). It ends with `parent` (0: none to watch).
constexpr int kKeeperCannotStart = 1;
constexpr int kKeeperFolderInUse = 2;
int RunKeeperProcess(const Options& options, int queue, uid_t uid, gid_t gid,
                     pid_t parent = 0, int reason_fd = -1);

}  // namespace quarn_cache

#endif  // QUARN_HOST_CACHE_PROCESS_H_
