// The searching side (a worker, the search command): the route's
// parameters read and checked, the query sent to the indexer over its
// queue, and while the indexer answers, its questions of what may be seen
// answered as the kernel decides for the current identity: a folder when
// it and every folder on the way from the root can be opened for reading
// (listed) beneath the root, never by comparing modes or owners, each once
// per query; a content match's file when it can be opened for reading and
// is the very file that was read. The page's hits are checked once more.
#ifndef QUARN_HOST_INDEX_CLIENT_H_
#define QUARN_HOST_INDEX_CLIENT_H_

#include <json/json.h>
#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "host/index/protocol.h"

namespace quarn_index {

constexpr size_t kMaxLimit = 200;
constexpr size_t kDefaultLimit = 50;
constexpr size_t kMaxOffset = kMaxCandidatesLimit;

struct SearchParams {
  std::string q;
  int category = -1;
  std::string in;  // "" for the whole root, else a platform path "/a/b"
  Sort sort = Sort::kRelevance;
  bool descending = false;
  size_t offset = 0;
  size_t limit = kDefaultLimit;
  // The answer counts the facets (protocol.h) as well.
  bool facets = false;
  // The candidates asked of the indexer (it may answer fewer).
  size_t max_candidates = 20000;
};

// Runs the search under the current identity against the indexer at
// `queue`. True with `*data` the answer's data; false with `*code` (1002,
// 1003, 1004, 1010 for `in`; 1007 when the indexer cannot be reached) and
// `*data` {"path"} or {"reason"}.
bool Search(int root_fd, int queue, const SearchParams& search,
            Json::Value* data, int* code);

// The same under the identity the module takes for `user`: when
// `switch_identity`, in a child process that takes on the user's groups,
// gid and uid for good first, so the caller's identity is never touched.
bool SearchAsUser(int root_fd, int queue, const SearchParams& search,
                  bool switch_identity, const std::string& user, uid_t uid,
                  gid_t gid, Json::Value* data, int* code);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_CLIENT_H_
