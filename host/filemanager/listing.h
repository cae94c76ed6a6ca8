// The serve page's folder listing: what one folder beneath the share root
// holds, resolved so that nothing outside the root is ever listed.
#ifndef QUARN_HOST_FILEMANAGER_LISTING_H_
#define QUARN_HOST_FILEMANAGER_LISTING_H_

#include <json/json.h>
#include <sys/types.h>

#include <string>

namespace quarn_host {

// A folder holding more entries than this is listed in part ("truncated"):
// the first ones by name.
constexpr size_t kMaxListedEntries = 10000;

// Lists `path` ("/" is the root, "/a/b" a folder beneath it) under the
// current identity. Every component is opened without following symbolic
// links, and "." and ".." are refused, so the walk cannot leave the root.
// On success `*data` is {"path", "entries": [{"name", "type", "size",
// "mtime", "album"?}], "truncated"}; on failure `*code` is one of the file
// manager's error codes (harbex::ErrorCode) and `*data` is {"path"}.
bool ListFolder(int root_fd, const std::string& path, Json::Value* data,
                int* code);

// The same under the identity the module takes for `user`: for a member of
// the administrators' group the caller's own (root); for anyone else a
// child process that first takes on the user's identity for good (groups,
// gid, uid), so that the listing shows only what that user may see and the
// caller's identity is never touched.
bool ListFolderAsUser(int root_fd, const std::string& path,
                      const std::string& user, uid_t uid, gid_t gid,
                      Json::Value* data, int* code);

}  // namespace quarn_host

#endif  // QUARN_HOST_FILEMANAGER_LISTING_H_
