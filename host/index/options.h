// The search index's command-line options (rows of host/base/options.h),
// shared by serve, index and search.
#ifndef QUARN_HOST_INDEX_OPTIONS_H_
#define QUARN_HOST_INDEX_OPTIONS_H_

#include <vector>

#include "host/base/options.h"
#include "host/index/process.h"
#include "host/index/protocol.h"

namespace quarn_index {

// --search-index, --search-exclude, --index-user, --search-max-candidates,
// --search-max-watches, --search-poll-round, --index-jobs, --max-text-bytes;
// `off_switch` adds --no-search.
std::vector<quarn::OptionRow> SearchOptionRows(IndexOptions* options,
                                               bool off_switch);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_OPTIONS_H_
