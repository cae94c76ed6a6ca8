// A folder of a service's own (the thumbnail cache's, the search index's):
// made with its parents, handed to the service's account, mode 0700, and,
// as root, only where no other user can swap it for one of theirs.
#ifndef QUARN_HOST_BASE_PRIVATE_DIR_H_
#define QUARN_HOST_BASE_PRIVATE_DIR_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace quarn {

// Makes `path` (absolute; missing parents too, 0755 as root, else 0700) a
// folder that only `uid` can enter: mode 0700, owned by uid:gid. As root
// every folder above it must be root's and writable by no one else (or
// sticky), and `hand_over` is called with the open folder to give what an
// earlier run left in it to uid:gid too; otherwise `uid` must be the
// process's own and an existing folder must be its already. `what` names
// the folder in messages ("the cache folder"). False, with `*error` set,
// when not.
bool PreparePrivateDir(
    const std::string& path, uid_t uid, gid_t gid, const std::string& what,
    const std::function<bool(int dir_fd, std::string* error)>& hand_over,
    std::string* error);

}  // namespace quarn

#endif  // QUARN_HOST_BASE_PRIVATE_DIR_H_
