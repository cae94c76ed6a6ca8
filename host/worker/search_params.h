// /search's parameters: one row each, read by the option reader, and the
// checks between them.
#ifndef QUARN_HOST_WORKER_SEARCH_PARAMS_H_
#define QUARN_HOST_WORKER_SEARCH_PARAMS_H_

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

#include "host/base/options.h"
#include "host/index/client.h"

namespace quarn_worker {

// The rows of q, category, in, sort, offset and limit, into `*search`;
// `*has_words`: whether q gave anything to look up.
std::vector<quarn::OptionRow> SearchParamRows(quarn_index::SearchParams* search,
                                              bool* has_words);

// Reads the parameters of a search. False, with `*data` set to {"name":
// the parameter, "reason"}, for a value out of range, an unknown word, a
// parameter given twice or nothing to search for: the caller answers 1001.
// `search->max_candidates` is kept.
bool ReadSearchParams(
    const std::vector<std::pair<std::string, std::string>>& params,
    quarn_index::SearchParams* search, Json::Value* data);

}  // namespace quarn_worker

#endif  // QUARN_HOST_WORKER_SEARCH_PARAMS_H_
