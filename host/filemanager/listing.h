// The serve page's folder listing: what one folder beneath the share root
// holds, resolved so that nothing outside the root is ever listed.
#ifndef QUARN_HOST_FILEMANAGER_LISTING_H_
#define QUARN_HOST_FILEMANAGER_LISTING_H_

#include <json/json.h>
#include <sys/types.h>

#include <string>

namespace harbex {

// One page of a listing holds at most this many entries; larger folders
// are read page by page ("offset").
constexpr size_t kMaxListedEntries = 10000;
// How deep into one folder a page may start: the entries before it are held
// while the folder is read, so this bounds the listing's memory.
constexpr size_t kMaxListOffset = 1000000;

// Which page of a folder, in which order. Folders always come first; ties
// are broken by name, so that pages never repeat or skip an entry.
struct ListOrder {
  enum class Key { kName, kSize, kMtime };
  Key key = Key::kName;
  bool descending = false;
  size_t offset = 0;
  size_t limit = kMaxListedEntries;
};

// Reads `sort` ("name", "size", "mtime", each with a leading "-" for
// descending), `offset` and `limit` (1 to kMaxListedEntries); an empty
// text keeps the default. False for anything else.
bool ParseListOrder(const std::string& sort, const std::string& offset,
                    const std::string& limit, ListOrder* order);

// The order people expect of names: runs of digits compare as numbers
// ("file 2" before "file 10"), letters without regard to ASCII case, then
// byte by byte so that no two different names compare equal.
bool NaturalLess(const std::string& a, const std::string& b);

// Lists `path` ("/" is the root, "/a/b" a folder beneath it) under the
// current identity, opened as a download opens it (harbex::Share: beneath
// the root, links that stay beneath it followed), with the same codes; a
// path that is not a folder is harbex::kErrorNotAFile. On success `*data`
// is {"path", "sort", "offset", "total", "entries": [{"name", "type",
// "size", "mtime", "album"?, "link"?}], "truncated"}, where "truncated"
// says that entries follow this page, and a link beneath the root is
// listed (and sorted) as what it leads to, with "link": true, one that
// leads out or nowhere as type "link"; on failure `*code` is one of the
// file manager's error codes (harbex::ErrorCode) and `*data` is {"path"}.
bool ListFolder(int root_fd, const std::string& path, const ListOrder& order,
                Json::Value* data, int* code);

// The same under the identity the module takes for `user`: for a member of
// the administrators' group the caller's own (root); for anyone else the
// user's (groups, gid, uid), put in force for the listing and the caller's
// back afterwards (harbex::ScopedIdentity), so that the listing shows only
// what that user may see.
bool ListFolderAsUser(int root_fd, const std::string& path,
                      const ListOrder& order, const std::string& user,
                      uid_t uid, gid_t gid, Json::Value* data, int* code);

}  // namespace harbex

#endif  // QUARN_HOST_FILEMANAGER_LISTING_H_
